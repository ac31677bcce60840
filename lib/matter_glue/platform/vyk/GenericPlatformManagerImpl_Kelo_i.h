/* The kernel-specific half of the platform manager (GenericPlatformManagerImpl_Kelo.h),
 * included once by PlatformManagerImpl.cpp for its one instantiation. */
#pragma once

#include <inttypes.h>

#include "GenericPlatformManagerImpl_Kelo.h"
#include "SystemLayerImplKelo.h"
#include "kelo/core/check.h"
#include "kelo/core/kernel.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

// Makes the calling thread the Matter thread. The lock and the queue are created once and kept for
// later calls; a repeated call only empties the queue, so events of an earlier run are not
// dispatched in the new one.
template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Kelo<ImplClass>::_InitChipStack() {
    mNextTimerBaseTime = kelo_get_tick();
    mNextTimerDurationTicks = 0;
    mChipTimerActive = false;
    mEventLoopTask = kelo_thread_get_current();
    if(mChipStackLock == nullptr) mChipStackLock = kelo_mutex_alloc(KeloMutexTypeNormal);
    if(mChipEventQueue == nullptr) {
        mChipEventQueue = kelo_message_queue_alloc(kChipEventQueueLength, sizeof(ChipDeviceEvent));
    } else {
        kelo_message_queue_reset(mChipEventQueue);
    }
    mShouldRunEventLoop.store(false);
    return GenericPlatformManagerImpl<ImplClass>::_InitChipStack();
}

// Waits without limit. Calling it before _InitChipStack has created the lock is misuse and
// crashes, as does a failed acquire.
template <class ImplClass>
void GenericPlatformManagerImpl_Kelo<ImplClass>::_LockChipStack() {
    kelo_check(mChipStackLock);
    kelo_check(kelo_mutex_acquire(mChipStackLock, KeloWaitForever) == KeloStatusOk);
}

template <class ImplClass>
bool GenericPlatformManagerImpl_Kelo<ImplClass>::_TryLockChipStack() {
    kelo_check(mChipStackLock);
    return kelo_mutex_acquire(mChipStackLock, 0) == KeloStatusOk;
}

template <class ImplClass>
void GenericPlatformManagerImpl_Kelo<ImplClass>::_UnlockChipStack() {
    kelo_check(mChipStackLock);
    kelo_check(kelo_mutex_release(mChipStackLock) == KeloStatusOk);
}

template <class ImplClass>
bool GenericPlatformManagerImpl_Kelo<ImplClass>::_IsChipStackLockedByCurrentThread() const {
    // before the stack runs there is nobody to race with
    if(mEventLoopTask == nullptr || mChipStackLock == nullptr) return true;
    return kelo_mutex_get_owner(mChipStackLock) == kelo_thread_get_current_id();
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Kelo<ImplClass>::_PostEvent(const ChipDeviceEvent* event) {
    if(mChipEventQueue == nullptr) return CHIP_ERROR_INTERNAL;
    // an interrupt handler cannot wait: it posts only into free room
    KeloWait timeout = kelo_kernel_is_irq_or_masked() ? 0 : 1;
    // Outside interrupts the caller waits at most one tick for room. If the queue is still full
    // the event is dropped, and the returned error carries the kernel's status.
    KeloStatus status = kelo_message_queue_put(mChipEventQueue, event, timeout);
    if(status != KeloStatusOk) {
        ChipLogError(DeviceLayer, "Failed to post event to CHIP Platform event queue");
        return CHIP_ERROR_PLATFORM(static_cast<uint32_t>(status));
    }
    return CHIP_NO_ERROR;
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Kelo<ImplClass>::_StartChipTimer(System::Clock::Timeout duration) {
    // There is one platform timer, so a new start replaces the earlier deadline.
    mNextTimerBaseTime = kelo_get_tick();
    // A duration of 50 gives 50 ticks. The product is formed in 64 bits so that a large 32-bit
    // count cannot wrap before the division.
    mNextTimerDurationTicks = static_cast<uint32_t>(static_cast<uint64_t>(duration.count()) * 1000u / 1000u);
    mChipTimerActive = true;
    // the loop may be waiting without a limit: wake it so it takes the new deadline
    if(kelo_thread_get_current() != mEventLoopTask) {
        ChipDeviceEvent event{};
        event.Type = DeviceEventType::kNoOp;
        ReturnErrorOnFailure(_PostEvent(&event));
    }
    return CHIP_NO_ERROR;
}

template <class ImplClass>
void GenericPlatformManagerImpl_Kelo<ImplClass>::_RunEventLoop() {
    _LockChipStack();
    bool expected = false;
    // The flag goes from false to true in one atomic step, so a second caller finds it set and
    // leaves instead of running a second loop.
    if(!mShouldRunEventLoop.compare_exchange_strong(expected, true)) {
        ChipLogError(DeviceLayer, "Error trying to run the event loop while it is already running");
        _UnlockChipStack();
        return;
    }
    while(mShouldRunEventLoop.load()) {
        KeloWait wait = KeloWaitForever;
        if(mChipTimerActive) {
            uint32_t now = kelo_get_tick();
            // Elapsed time is an unsigned difference and survives the tick counter's wrap: a start
            // at 0xFFFFFFF0 and now at 0x10 give 32 ticks.
            if(TimerDue(now)) {
                // Cleared before the handler runs, because the handler may start the timer again;
                // clearing afterwards would lose that new deadline.
                mChipTimerActive = false;
                CHIP_ERROR err = SystemLayerImpl().HandlePlatformTimer();
                if(!err.IsSuccess()) ChipLogError(DeviceLayer, "Error handling CHIP timers: %" PRIx32, err.AsInteger());
                // The queue is only polled this time, so the next round soon looks at a timer the
                // handler may have started.
                wait = 0;
            } else {
                // Started at 1000 for 50 ticks and now at 1020, the loop waits the remaining 30.
                wait = mNextTimerDurationTicks - (now - mNextTimerBaseTime);
            }
        }
        // The lock is free only during this wait; that is when other threads get their turn at
        // Matter state.
        _UnlockChipStack();
        ChipDeviceEvent event;
        KeloStatus status = kelo_message_queue_get(mChipEventQueue, &event, wait);
        _LockChipStack();
        // Takes everything already queued under one hold of the lock. The timer and the stop flag
        // are looked at again only once the queue is empty.
        while(status == KeloStatusOk) {
            this->_DispatchEvent(&event);
            status = kelo_message_queue_get(mChipEventQueue, &event, 0);
        }
    }
    _UnlockChipStack();
}

template <class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl_Kelo<ImplClass>::_StopEventLoopTask() {
    // The flag is cleared before the no-op event is posted, so a loop woken from an unlimited wait
    // sees it. The call does not wait for the loop to end.
    mShouldRunEventLoop.store(false);
    ChipDeviceEvent event{};
    event.Type = DeviceEventType::kNoOp;
    return _PostEvent(&event);
}

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
