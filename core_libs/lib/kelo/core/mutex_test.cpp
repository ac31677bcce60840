/*
 * Exercises the mutex wrapper inside the test firmware, using a second thread for contention and a
 * simulated interrupt for the calls that are refused there. Ownership is checked after the steps
 * that should change it and after those that should not. Tick counts show how long a wait lasted
 * and when a waiter got through.
 */
#include <gtest/gtest.h>

#include "kelo/core/kernel.h"
#include "kelo/core/mutex.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

/* Runs `body(context)` in a helper thread and joins it. */
void in_other_thread(int32_t (*body)(void*), void* context, KeloThreadPriority priority = KeloThreadPriorityNormal) {
    KeloThread* thread = kelo_thread_alloc_ex("Other", 2048, body, context);
    // Set before the start, so the body runs at the requested priority from its first instruction.
    kelo_thread_set_priority(thread, priority);
    kelo_thread_start(thread);
    // Waiting here keeps the caller's context alive for as long as the body uses it, and makes the
    // body's expectations finish before the test goes on.
    kelo_thread_join(thread);
    kelo_thread_free(thread);
}

TEST(MutexTest, RecursiveMutexNeedsAsManyReleases) {
    run_firmware([] {
        KeloMutex* mutex = kelo_mutex_alloc(KeloMutexTypeRecursive);
        EXPECT_EQ(kelo_mutex_acquire(mutex, 0), KeloStatusOk);
        EXPECT_EQ(kelo_mutex_acquire(mutex, 0), KeloStatusOk);
        EXPECT_EQ(kelo_mutex_get_owner(mutex), kelo_thread_get_current_id());
        EXPECT_EQ(kelo_mutex_release(mutex), KeloStatusOk);
        // One of two takes is still open, so the owner stays. The second release clears it and a
        // third is refused.
        EXPECT_EQ(kelo_mutex_get_owner(mutex), kelo_thread_get_current_id());
        EXPECT_EQ(kelo_mutex_release(mutex), KeloStatusOk);
        EXPECT_EQ(kelo_mutex_get_owner(mutex), nullptr);
        EXPECT_EQ(kelo_mutex_release(mutex), KeloStatusErrorResource);
        kelo_mutex_free(mutex);
    });
}

TEST(MutexTest, HeldByAnotherThread) {
    run_firmware([] {
        KeloMutex* mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
        // Stops the test body here on failure, since the rest makes sense only while this thread
        // holds the mutex.
        ASSERT_EQ(kelo_mutex_acquire(mutex, KeloWaitForever), KeloStatusOk);
        in_other_thread(
            [](void* context) -> int32_t {
                KeloMutex* m = static_cast<KeloMutex*>(context);
                EXPECT_EQ(kelo_mutex_acquire(m, 0), KeloStatusErrorResource);
                uint32_t start = kelo_get_tick();
                // The holder is blocked in the join and cannot release, so the full 10 ticks must
                // pass.
                EXPECT_EQ(kelo_mutex_acquire(m, 10), KeloStatusErrorTimeout);
                EXPECT_EQ(kelo_get_tick() - start, 10u);
                /* only the holder may release */
                EXPECT_EQ(kelo_mutex_release(m), KeloStatusErrorResource);
                return 0;
            },
            mutex);
        // Neither the failed acquires nor the refused release of the other thread may disturb the
        // ownership.
        EXPECT_EQ(kelo_mutex_get_owner(mutex), kelo_thread_get_current_id());
        EXPECT_EQ(kelo_mutex_release(mutex), KeloStatusOk);
        kelo_mutex_free(mutex);
    });
}

TEST(MutexTest, WaiterGetsTheMutexWhenReleased) {
    run_firmware([] {
        static KeloMutex* mutex;
        static uint32_t acquired_at;
        mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
        kelo_mutex_acquire(mutex, KeloWaitForever);
        KeloThread* waiter = kelo_thread_alloc_ex(
            "Waiter", 2048, [](void*) -> int32_t {
                EXPECT_EQ(kelo_mutex_acquire(mutex, KeloWaitForever), KeloStatusOk);
                acquired_at = kelo_get_tick();
                EXPECT_EQ(kelo_mutex_release(mutex), KeloStatusOk);
                return 0;
            },
            nullptr);
        // High priority is meant to let the waiter run as soon as the mutex is released, within
        // the same tick.
        kelo_thread_set_priority(waiter, KeloThreadPriorityHigh);
        kelo_thread_start(waiter);
        // Leaves the waiter ample time to start and block on the held mutex.
        kelo_delay_tick(20);
        // Read before the release, because the waiter may run before the release call returns.
        uint32_t released_at = kelo_get_tick();
        kelo_mutex_release(mutex);
        kelo_thread_join(waiter);
        EXPECT_EQ(acquired_at, released_at);
        kelo_thread_free(waiter);
        kelo_mutex_free(mutex);
    });
}

TEST(MutexTest, InterruptsMayOnlyAskForTheOwner) {
    run_firmware([] {
        static KeloMutex* mutex;
        static KeloStatus acquire;
        static KeloStatus release;
        static KeloThreadId owner;
        mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
        kelo_mutex_acquire(mutex, 0);
        kelo_test::run_in_isr([] {
            acquire = kelo_mutex_acquire(mutex, 0);
            release = kelo_mutex_release(mutex);
            owner = kelo_mutex_get_owner(mutex);
        });
        EXPECT_EQ(acquire, KeloStatusErrorISR);
        EXPECT_EQ(release, KeloStatusErrorISR);
        // The owner is the thread that took the mutex, not the interrupt that asked.
        EXPECT_EQ(owner, kelo_thread_get_current_id());
        kelo_mutex_release(mutex);
        kelo_mutex_free(mutex);
    });
}

TEST(MutexDeathTest, UnknownTypeIsACrash) {
    // The value 2 is neither Normal (0) nor Recursive (1), so the allocation ends in its crash
    // branch.
    KELO_EXPECT_CRASH(run_firmware([] { kelo_mutex_alloc(static_cast<KeloMutexType>(2)); }), "Fatal Error");
}

}  // namespace
