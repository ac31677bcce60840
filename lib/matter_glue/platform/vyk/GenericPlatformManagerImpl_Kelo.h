/* The kernel-specific half of the platform manager, on the core OS layer: the Matter thread's
 * event queue (64 device events), the stack lock, the loop and the one platform timer that
 * wakes the loop for the system layer's timers.
 *
 * The Matter thread is the thread that calls InitChipStack; it runs the loop and holds the
 * stack lock except while it waits for the next event. Other threads post events and schedule
 * work at any time, and take the lock when they touch Matter state directly. */
#pragma once

#include <atomic>
#include <cstdint>

#include "kelo/core/message_queue.h"
#include "kelo/core/mutex.h"
#include "kelo/core/thread.h"
#include "platform/internal/GenericPlatformManagerImpl.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

constexpr uint32_t kChipEventQueueLength = 64;

template <class ImplClass>
class GenericPlatformManagerImpl_Kelo : public GenericPlatformManagerImpl<ImplClass> {
public:
    // the generic half calls these through the implementation class
    CHIP_ERROR _InitChipStack() override;
    void _LockChipStack() override;
    bool _TryLockChipStack() override;
    void _UnlockChipStack() override;
    bool _IsChipStackLockedByCurrentThread() const override;
    CHIP_ERROR _PostEvent(const ChipDeviceEvent* event) override;
    CHIP_ERROR _PostBackgroundEvent(const ChipDeviceEvent* event) override { return _PostEvent(event); }
    void _RunEventLoop() override;
    CHIP_ERROR _StopEventLoopTask() override;
    CHIP_ERROR _StartChipTimer(System::Clock::Timeout duration) override;
    void _Shutdown() override { GenericPlatformManagerImpl<ImplClass>::_Shutdown(); }

protected:
    uint32_t mNextTimerBaseTime = 0;       /* tick at which the platform timer was started */
    uint32_t mNextTimerDurationTicks = 0;  /* its delay */
    bool mChipTimerActive = false;
    KeloThread* mEventLoopTask = nullptr;  /* the Matter thread */
    KeloMutex* mChipStackLock = nullptr;
    KeloMessageQueue* mChipEventQueue = nullptr;
    std::atomic<bool> mShouldRunEventLoop{false};

private:
    ImplClass* Impl() { return static_cast<ImplClass*>(this); }
    bool TimerDue(uint32_t now) const { return now - mNextTimerBaseTime >= mNextTimerDurationTicks; }
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
