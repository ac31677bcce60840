/*
 * Checks semaphore counts, status codes and wake-ups, from threads and from interrupts. Each test
 * creates its semaphores inside run_firmware and, apart from the expected crashes, frees them
 * before the body ends. Objects shared with a thread body or an interrupt handler are static, so
 * the lambdas reach them without captures. Timing is checked in whole ticks, by comparing
 * kelo_get_tick before and after a wait.
 */
#include <gtest/gtest.h>

#include "kelo/core/kernel.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

TEST(SemaphoreTest, SingleCountGivenAtCreation) {
    run_firmware([] {
        KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 1);
        EXPECT_EQ(kelo_semaphore_get_count(semaphore), 1u);
        EXPECT_EQ(kelo_semaphore_get_space(semaphore), 0u);
        EXPECT_EQ(kelo_semaphore_acquire(semaphore, 0), KeloStatusOk);
        // The only count was taken on the line before. A zero timeout reports a lack of resource,
        // while the 10-tick wait below reports a time-out.
        EXPECT_EQ(kelo_semaphore_acquire(semaphore, 0), KeloStatusErrorResource);
        uint32_t start = kelo_get_tick();
        EXPECT_EQ(kelo_semaphore_acquire(semaphore, 10), KeloStatusErrorTimeout);
        EXPECT_EQ(kelo_get_tick() - start, 10u);
        EXPECT_EQ(kelo_semaphore_release(semaphore), KeloStatusOk);
        // The release before this one brought the count back to its maximum of 1, so a second is
        // refused.
        EXPECT_EQ(kelo_semaphore_release(semaphore), KeloStatusErrorResource);
        kelo_semaphore_free(semaphore);

        // The same kind of semaphore with an initial count of 0 must have nothing to take until it
        // is released.
        KeloSemaphore* empty = kelo_semaphore_alloc(1, 0);
        EXPECT_EQ(kelo_semaphore_acquire(empty, 0), KeloStatusErrorResource);
        kelo_semaphore_free(empty);
    });
}

TEST(SemaphoreTest, CountingUpToItsMaximum) {
    run_firmware([] {
        KeloSemaphore* semaphore = kelo_semaphore_alloc(3, 1);
        EXPECT_EQ(kelo_semaphore_get_count(semaphore), 1u);
        EXPECT_EQ(kelo_semaphore_get_space(semaphore), 2u);
        // From a count of 1, two releases reach the maximum of 3; the third fails and must leave
        // the count at 3.
        EXPECT_EQ(kelo_semaphore_release(semaphore), KeloStatusOk);
        EXPECT_EQ(kelo_semaphore_release(semaphore), KeloStatusOk);
        EXPECT_EQ(kelo_semaphore_release(semaphore), KeloStatusErrorResource);
        EXPECT_EQ(kelo_semaphore_get_count(semaphore), 3u);
        // Three successful takes followed by a failure show that the refused release added
        // nothing.
        for(int i = 0; i < 3; i++) EXPECT_EQ(kelo_semaphore_acquire(semaphore, 0), KeloStatusOk);
        EXPECT_EQ(kelo_semaphore_acquire(semaphore, 0), KeloStatusErrorResource);
        kelo_semaphore_free(semaphore);
    });
}

TEST(SemaphoreTest, FromInterrupts) {
    run_firmware([] {
        static KeloSemaphore* semaphore;
        static KeloStatus results[4];
        static uint32_t space;
        semaphore = kelo_semaphore_alloc(2, 0);
        // Results are stored here and compared after the interrupt has ended.
        kelo_test::run_in_isr([] {
            results[0] = kelo_semaphore_acquire(semaphore, 5);
            results[1] = kelo_semaphore_acquire(semaphore, 0);
            results[2] = kelo_semaphore_release(semaphore);
            results[3] = kelo_semaphore_acquire(semaphore, 0);
            // The count goes 0, 1, 0 and, with this release, 1 again, so the space out of 2 is 1
            // and one acquire succeeds afterwards.
            kelo_semaphore_release(semaphore);
            space = kelo_semaphore_get_space(semaphore);
        });
        EXPECT_EQ(results[0], KeloStatusErrorParameter);
        EXPECT_EQ(results[1], KeloStatusErrorResource);
        EXPECT_EQ(results[2], KeloStatusOk);
        EXPECT_EQ(results[3], KeloStatusOk);
        EXPECT_EQ(space, 1u);
        EXPECT_EQ(kelo_semaphore_acquire(semaphore, 0), KeloStatusOk);
        kelo_semaphore_free(semaphore);
    });
}

TEST(SemaphoreTest, ReleaseFromAnInterruptWakesTheWaiter) {
    run_firmware([] {
        static KeloSemaphore* semaphore;
        semaphore = kelo_semaphore_alloc(1, 0);
        static uint32_t woke_at;
        KeloThread* waiter = kelo_thread_alloc_ex(
            "Waiter", 2048, [](void*) -> int32_t {
                EXPECT_EQ(kelo_semaphore_acquire(semaphore, KeloWaitForever), KeloStatusOk);
                woke_at = kelo_get_tick();
                return 0;
            },
            nullptr);
        // At high priority the waiter runs as soon as it is woken, which the tick comparison below
        // depends on.
        kelo_thread_set_priority(waiter, KeloThreadPriorityHigh);
        kelo_thread_start(waiter);
        // Lets the waiter block first; otherwise it could find the count already given and no
        // wake-up would be tested.
        kelo_delay_tick(7);
        uint32_t released_at = kelo_get_tick();
        kelo_test::run_in_isr([] { kelo_semaphore_release(semaphore); });
        kelo_thread_join(waiter);
        EXPECT_EQ(woke_at, released_at);
        kelo_thread_free(waiter);
        kelo_semaphore_free(semaphore);
    });
}

TEST(SemaphoreDeathTest, BadCountsAreCheckFailures) {
    // The first case starts with more than the maximum, 2 over 1; the second has a maximum of 0.
    KELO_EXPECT_CRASH(run_firmware([] { kelo_semaphore_alloc(1, 2); }), "kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] { kelo_semaphore_alloc(0, 0); }), "kelo_check failed");
}

}  // namespace
