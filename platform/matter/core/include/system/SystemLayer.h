/* The system layer: timers and work on the Matter thread. The platform layer implements it
 * (LayerImplKelo) and DeviceLayer::SystemLayer() returns that instance. Every call except
 * ScheduleWork from the loop's own events requires the Matter stack lock. */
#pragma once

#include <stdint.h>

#include "lib/core/CHIPError.h"
#include "system/SystemClock.h"

namespace chip {
namespace System {

class Layer;

/* A timer's or a work item's callback, on the Matter thread with the stack lock held.
 * `appState` is the pointer given when it was started. */
using TimerCompleteCallback = void (*)(Layer* aLayer, void* appState);

class Layer {
public:
    virtual ~Layer() = default;

    virtual CHIP_ERROR Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool IsInitialized() const = 0;

    /* Starts a one-shot timer; one with the same callback and state is replaced. */
    virtual CHIP_ERROR StartTimer(Clock::Timeout aDelay, TimerCompleteCallback aComplete, void* aAppState) = 0;
    /* Restarts the timer with `aDelay` only when less than that remains. */
    virtual CHIP_ERROR ExtendTimerTo(Clock::Timeout aDelay, TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual bool IsTimerActive(TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual Clock::Timeout GetRemainingTime(TimerCompleteCallback aComplete, void* aAppState) = 0;
    virtual void CancelTimer(TimerCompleteCallback aComplete, void* aAppState) = 0;
    /* Runs the callback on the Matter thread as soon as possible. */
    virtual CHIP_ERROR ScheduleWork(TimerCompleteCallback aComplete, void* aAppState) = 0;
};

}  // namespace System
}  // namespace chip
