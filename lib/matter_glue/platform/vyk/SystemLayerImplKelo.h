/* The system layer on the platform manager: up to 32 timers in a fixed pool, kept in due
 * order, and the one platform timer (PlatformManager::StartChipTimer) set to the earliest of
 * them. The loop calls HandlePlatformTimer when that timer is due; it runs at most 32 expired
 * timers per turn, so a storm of timers cannot starve the loop's events. Every call needs the
 * Matter stack lock. */
#pragma once

#include <cstdint>

#include "system/SystemLayer.h"

namespace chip {
namespace System {

class LayerImplKelo final : public Layer {
public:
    static constexpr uint32_t kTimerPoolSize = 32;

    CHIP_ERROR Init() override;
    void Shutdown() override;
    bool IsInitialized() const override { return mLayerState == LayerState::kInitialized; }
    CHIP_ERROR StartTimer(Clock::Timeout delay, TimerCompleteCallback complete, void* appState) override;
    CHIP_ERROR ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback complete, void* appState) override;
    bool IsTimerActive(TimerCompleteCallback complete, void* appState) override;
    Clock::Timeout GetRemainingTime(TimerCompleteCallback complete, void* appState) override;
    void CancelTimer(TimerCompleteCallback complete, void* appState) override;
    CHIP_ERROR ScheduleWork(TimerCompleteCallback complete, void* appState) override;

    /* Runs the timers that are due (called by the loop). */
    CHIP_ERROR HandlePlatformTimer();
    /* Asks the platform manager to wake the loop after `delay`. */
    CHIP_ERROR StartPlatformTimer(Clock::Timeout delay);

private:
    enum class LayerState : uint8_t { kUninitialized, kInitializing, kInitialized };

    struct TimerNode {
        Clock::Timestamp due;
        TimerCompleteCallback complete;
        void* appState;
        TimerNode* next;
        bool inUse;
    };

    TimerNode* Take(Clock::Timestamp due, TimerCompleteCallback complete, void* appState);
    void Release(TimerNode* node);
    void Insert(TimerNode* node);
    TimerNode* Remove(TimerCompleteCallback complete, void* appState);
    TimerNode* Find(TimerCompleteCallback complete, void* appState) const;

    TimerNode mTimerPool[kTimerPoolSize] = {};
    TimerNode* mTimerList = nullptr;  /* earliest first */
    bool mHandlingTimerComplete = false;
    LayerState mLayerState = LayerState::kUninitialized;
};

}  // namespace System

namespace DeviceLayer {
/* The device's system layer as its own type, for the loop. */
System::LayerImplKelo& SystemLayerImpl();
}  // namespace DeviceLayer
}  // namespace chip
