/*
 * Checks the event flag calls inside simulated firmware: return values without blocking, waking a
 * waiting thread, changes deferred from an interrupt, and rejected bits. The tests read the
 * current word by setting or clearing 0, which changes nothing. Flags and results shared with
 * other threads or interrupts are static, since those bodies cannot capture.
 */
#include <gtest/gtest.h>

#include "kelo/core/event_flag.h"
#include "kelo/core/kernel.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

TEST(EventFlagTest, SetClearAndWaitWithoutBlocking) {
    run_firmware([] {
        KeloEventFlag* flag = kelo_event_flag_alloc();
        EXPECT_EQ(kelo_event_flag_set(flag, 1 | 4), 5u);
        EXPECT_EQ(kelo_event_flag_wait(flag, 2, KeloFlagWaitAny, 0), KeloFlagErrorResource);
        // The word is 5, and 5 & 3 is 1 rather than 3, so not all bits are there; with timeout 0
        // this is a resource error, not a timeout.
        EXPECT_EQ(kelo_event_flag_wait(flag, 1 | 2, KeloFlagWaitAll, 0), KeloFlagErrorResource);
        // One common bit is enough here, and the whole word comes back, including bit 4 that was
        // not asked for.
        EXPECT_EQ(kelo_event_flag_wait(flag, 1 | 2, KeloFlagWaitAny | KeloFlagNoClear, 0), 5u);
        EXPECT_EQ(kelo_event_flag_wait(flag, 1 | 4, KeloFlagWaitAll, 0), 5u);
        EXPECT_EQ(kelo_event_flag_set(flag, 0), 0u); /* the wait cleared what it waited for */
        EXPECT_EQ(kelo_event_flag_set(flag, 0x800000), 0x800000u);
        EXPECT_EQ(kelo_event_flag_clear(flag, 0x800000), 0x800000u);
        EXPECT_EQ(kelo_event_flag_clear(flag, 1), 0u);
        uint32_t start = kelo_get_tick();
        EXPECT_EQ(kelo_event_flag_wait(flag, 1, KeloFlagWaitAny, 10), KeloFlagErrorTimeout);
        EXPECT_EQ(kelo_get_tick() - start, 10u);
        kelo_event_flag_free(flag);
    });
}

TEST(EventFlagTest, SettingWakesAWaiterWhichClearsAtOnce) {
    run_firmware([] {
        static KeloEventFlag* flag;
        static uint32_t woke_with;
        flag = kelo_event_flag_alloc();
        KeloThread* waiter = kelo_thread_alloc_ex(
            "Waiter", 2048, [](void*) -> int32_t {
                woke_with = kelo_event_flag_wait(flag, 1 | 2, KeloFlagWaitAll, KeloWaitForever);
                return 0;
            },
            nullptr);
        // The waiter outranks this thread, so it is already blocked in its wait when the first set
        // runs.
        kelo_thread_set_priority(waiter, KeloThreadPriorityHigh);
        kelo_thread_start(waiter);
        EXPECT_EQ(kelo_event_flag_set(flag, 1), 1u);
        /* the woken waiter cleared its bits before set returned */
        EXPECT_EQ(kelo_event_flag_set(flag, 2 | 8), 8u);
        kelo_thread_join(waiter);
        // The word was 1 | 2 | 8 = 11 when the wait ended; the waiter took away 3 and left the 8
        // seen above.
        EXPECT_EQ(woke_with, 1u | 2u | 8u);
        kelo_thread_free(waiter);
        kelo_event_flag_free(flag);
    });
}

TEST(EventFlagTest, FromAnInterruptTheChangeIsDeferred) {
    run_firmware([] {
        static KeloEventFlag* flag;
        static uint32_t set_result;
        static uint32_t clear_result;
        flag = kelo_event_flag_alloc();
        kelo_test::run_in_isr([] { set_result = kelo_event_flag_set(flag, 6); });
        EXPECT_EQ(set_result, 6u);
        // Waiting up to 5 ticks lets the timer-service thread carry out the set.
        EXPECT_EQ(kelo_event_flag_wait(flag, 6, KeloFlagWaitAll | KeloFlagNoClear, 5), 6u);
        kelo_test::run_in_isr([] { clear_result = kelo_event_flag_clear(flag, 2); });
        // The interrupt variant returns the word read before the deferred clear, so bit 2 is still
        // in it.
        EXPECT_EQ(clear_result, 6u);
        kelo_delay_tick(1);
        EXPECT_EQ(kelo_event_flag_clear(flag, 0), 4u);
        kelo_event_flag_free(flag);
    });
}

TEST(EventFlagDeathTest, BitsFrom24UpAreCheckFailures) {
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloEventFlag* flag = kelo_event_flag_alloc();
                          // Bit 24 is the lowest one in the kernel's reserved top byte.
                          kelo_event_flag_set(flag, 1u << 24);
                      }),
                      "kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloEventFlag* flag = kelo_event_flag_alloc();
                          kelo_event_flag_wait(flag, 1u << 30, KeloFlagWaitAny, 0);
                      }),
                      "kelo_check failed");
}

}  // namespace
