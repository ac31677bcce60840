/* The platform manager: the Matter thread's event queue, stack lock and loop.
 *
 * The public calls are thin wrappers over the `_`-named virtual operations that the platform
 * layer implements (PlatformManagerImpl over GenericPlatformManagerImpl_Kelo over
 * Internal::GenericPlatformManagerImpl, which supplies the generic half: the handler list,
 * dispatch, work scheduling and the stack start-up steps). PlatformMgr() returns the one
 * instance; the platform layer defines it. */
#pragma once

#include <stdint.h>

#include "lib/core/CHIPError.h"
#include "platform/CHIPDeviceEvent.h"
#include "system/SystemClock.h"

namespace chip {
namespace DeviceLayer {

class PlatformManager {
public:
    /* An application's event handler: on the Matter thread with the stack lock held; the event
     * is valid only during the call. */
    using EventHandlerFunct = void (*)(const ChipDeviceEvent* event, intptr_t arg);

    /* Once: later calls return CHIP_NO_ERROR and do nothing. */
    CHIP_ERROR InitChipStack();
    bool IsInitialized() const { return mInitialized; }
    /* The same handler and argument are registered only once. */
    CHIP_ERROR AddEventHandler(EventHandlerFunct handler, intptr_t arg = 0) { return _AddEventHandler(handler, arg); }
    /* Removes every entry of this handler and argument. */
    void RemoveEventHandler(EventHandlerFunct handler, intptr_t arg = 0) { _RemoveEventHandler(handler, arg); }
    CHIP_ERROR ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg = 0) { return _ScheduleWork(workFunct, arg); }
    CHIP_ERROR ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg = 0) {
        return _ScheduleBackgroundWork(workFunct, arg);
    }
    /* Runs the loop on the calling thread until StopEventLoopTask or Shutdown. */
    void RunEventLoop() { _RunEventLoop(); }
    CHIP_ERROR StopEventLoopTask() { return _StopEventLoopTask(); }
    void LockChipStack() { _LockChipStack(); }
    bool TryLockChipStack() { return _TryLockChipStack(); }
    void UnlockChipStack() { _UnlockChipStack(); }
    bool IsChipStackLockedByCurrentThread() const { return _IsChipStackLockedByCurrentThread(); }
    CHIP_ERROR PostEvent(const ChipDeviceEvent* event) { return _PostEvent(event); }
    /* A failed post stops the firmware. */
    void PostEventOrDie(const ChipDeviceEvent* event);
    CHIP_ERROR PostBackgroundEvent(const ChipDeviceEvent* event) { return _PostBackgroundEvent(event); }
    /* Runs `lambda` on the Matter thread (a kChipLambdaEvent). */
    template <typename Lambda>
    CHIP_ERROR ScheduleLambda(const Lambda& lambda) {
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kChipLambdaEvent;
        event.LambdaEvent.Initialize(lambda);
        return PostEvent(&event);
    }
    /* Dispatches one event at once on the calling thread (the loop uses it). */
    void DispatchEvent(const ChipDeviceEvent* event) { _DispatchEvent(event); }
    /* Asks the loop to handle the system layer's timers after `duration`. */
    CHIP_ERROR StartChipTimer(System::Clock::Timeout duration) { return _StartChipTimer(duration); }
    void Shutdown();

    /* The server's start and stop, for platforms that act on them. */
    virtual void HandleServerStarted() {}
    virtual void HandleServerShuttingDown() {}

protected:
    PlatformManager() = default;
    virtual ~PlatformManager() = default;
    PlatformManager(const PlatformManager&) = delete;
    PlatformManager& operator=(const PlatformManager&) = delete;

    virtual CHIP_ERROR _InitChipStack() = 0;
    virtual CHIP_ERROR _AddEventHandler(EventHandlerFunct handler, intptr_t arg) = 0;
    virtual void _RemoveEventHandler(EventHandlerFunct handler, intptr_t arg) = 0;
    virtual CHIP_ERROR _ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg) = 0;
    virtual CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg) = 0;
    virtual void _RunEventLoop() = 0;
    virtual CHIP_ERROR _StopEventLoopTask() = 0;
    virtual void _LockChipStack() = 0;
    virtual bool _TryLockChipStack() = 0;
    virtual void _UnlockChipStack() = 0;
    virtual bool _IsChipStackLockedByCurrentThread() const = 0;
    virtual CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) = 0;
    virtual CHIP_ERROR _PostBackgroundEvent(const ChipDeviceEvent* event) = 0;
    virtual void _DispatchEvent(const ChipDeviceEvent* event) = 0;
    virtual CHIP_ERROR _StartChipTimer(System::Clock::Timeout duration) = 0;
    virtual void _Shutdown() = 0;

private:
    bool mInitialized = false;
};

/* The platform layer's instance. */
PlatformManager& PlatformMgr();

}  // namespace DeviceLayer

namespace Platform {
namespace Internal {
/* The stack's lock assertion: stops the firmware with "Chip stack locking error at '%s:%d'.
 * Code is unsafe/racy" when the calling thread does not hold the stack lock. */
void AssertChipStackLockedByCurrentThread(const char* file, int line);
}  // namespace Internal
}  // namespace Platform
}  // namespace chip

#define assertChipStackLockedByCurrentThread() \
    ::chip::Platform::Internal::AssertChipStackLockedByCurrentThread(__FILE__, __LINE__)
