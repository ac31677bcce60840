/*
 * Runs timers inside run_firmware and compares the ticks at which their callbacks fired with the
 * ticks expected from the start call. The cases cover periodic and one-shot firing, restart, stop,
 * freeing a running timer and the check on an infinite period.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kelo/core/kernel.h"
#include "kelo/core/thread.h"
#include "kelo/core/timer.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

// Stores the tick of each callback; the timer's context points to the object, which must therefore
// outlive the timer.
struct Firings {
    std::vector<uint32_t> ticks;
    static void record(void* context) {
        static_cast<Firings*>(context)->ticks.push_back(kelo_get_tick());
    }
};

TEST(TimerTest, PeriodicAndOneShot) {
    run_firmware([] {
        Firings periodic_firings;
        Firings once_firings;
        KeloTimer* periodic = kelo_timer_alloc(Firings::record, KeloTimerTypePeriodic, &periodic_firings);
        KeloTimer* once = kelo_timer_alloc(Firings::record, KeloTimerTypeOnce, &once_firings);
        EXPECT_FALSE(kelo_timer_is_running(periodic));
        uint32_t start = kelo_get_tick();
        EXPECT_EQ(kelo_timer_start(periodic, 10), KeloStatusOk);
        EXPECT_EQ(kelo_timer_start(once, 15), KeloStatusOk);
        // Start merely queues a command, so the flush is needed before the running state can be
        // relied on.
        kelo_timer_flush();
        EXPECT_TRUE(kelo_timer_is_running(periodic));
        // 35 ticks take in the periodic firings at 10, 20 and 30 but not the one at 40, and the
        // one-shot at 15.
        kelo_delay_tick(35);
        EXPECT_EQ(periodic_firings.ticks, (std::vector<uint32_t>{start + 10, start + 20, start + 30}));
        EXPECT_EQ(once_firings.ticks, std::vector<uint32_t>{start + 15});
        EXPECT_FALSE(kelo_timer_is_running(once));

        EXPECT_EQ(kelo_timer_stop(periodic), KeloStatusOk);
        kelo_delay_tick(20);
        EXPECT_EQ(periodic_firings.ticks.size(), 3u);
        kelo_timer_free(periodic);
        kelo_timer_free(once);
    });
}

TEST(TimerTest, RestartCountsFromNow) {
    run_firmware([] {
        Firings firings;
        KeloTimer* timer = kelo_timer_alloc(Firings::record, KeloTimerTypeOnce, &firings);
        kelo_timer_start(timer, 10);
        kelo_delay_tick(8);
        uint32_t restarted = kelo_get_tick();
        // With 8 of the 10 ticks gone, this moves the expiry from tick 10 to tick 18. The wait
        // then runs to tick 23, past both, so a single recorded firing shows that the old expiry
        // was dropped.
        kelo_timer_start(timer, 10);
        kelo_delay_tick(15);
        EXPECT_EQ(firings.ticks, std::vector<uint32_t>{restarted + 10});
        kelo_timer_free(timer);
    });
}

TEST(TimerTest, FreeOfARunningPeriodicTimerEndsItsCallbacks) {
    run_firmware([] {
        // Static because a lambda that converts to a plain function pointer cannot capture a
        // local.
        static int calls;
        calls = 0;
        KeloTimer* timer = kelo_timer_alloc([](void*) { calls++; }, KeloTimerTypePeriodic, nullptr);
        kelo_timer_start(timer, 1);
        kelo_delay_tick(5);
        kelo_timer_free(timer);
        int after_free = calls;
        EXPECT_GT(after_free, 0);
        kelo_delay_tick(10);
        EXPECT_EQ(calls, after_free);
    });
}

TEST(TimerDeathTest, StartWithAnInfinitePeriodIsACheckFailure) {
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloTimer* timer = kelo_timer_alloc([](void*) {}, KeloTimerTypeOnce, nullptr);
                          kelo_timer_start(timer, KeloWaitForever);
                      }),
                      "kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] { kelo_timer_alloc(nullptr, KeloTimerTypeOnce, nullptr); }), "kelo_check failed");
}

}  // namespace
