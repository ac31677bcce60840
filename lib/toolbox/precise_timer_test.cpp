/*
 * Runs the timers on the simulated CPU, whose 64-bit clock serves as an independent measure of the
 * 32-bit cycle arithmetic. Covers expiry, waiting on a condition, a wrap of the counter and the
 * upper limit of the timeout.
 */
#include "toolbox/precise_timer.h"

#include <gtest/gtest.h>
#include <sim_cpu.h>

#include "kelo/core/kernel.h"
#include "kelo_test.h"

namespace {

bool never(void*) {
    return false;
}

// Counts down through the context: starting from 3, the third call is the first to return true.
bool after_calls(void* context) {
    return --*static_cast<int*>(context) <= 0;
}

TEST(PreciseTimer, ExpiresAfterItsLengthInCycles) {
    kelo_test::run_firmware([] {
        uint64_t start = sim_cpu_now();
        PreciseTimer timer = precise_timer_create(100);
        EXPECT_EQ(timer.length, 100u * SIM_CYCLES_PER_US);
        EXPECT_FALSE(precise_timer_is_expired(timer));
        EXPECT_FALSE(precise_timer_wait_for(timer, never, nullptr));
        EXPECT_TRUE(precise_timer_is_expired(timer));
        EXPECT_GE(sim_cpu_now() - start, 100u * SIM_CYCLES_PER_US);

        int calls = 3;
        EXPECT_TRUE(precise_timer_wait_for(precise_timer_create(1000), after_calls, &calls));
        EXPECT_EQ(calls, 0);
        // A condition that holds only after expiry does not count.
        calls = 1;
        // A timeout of 0 gives a length of 0, so the timer has expired even with no cycles
        // elapsed.
        EXPECT_FALSE(precise_timer_wait_for(precise_timer_create(0), after_calls, &calls));
    });
}

TEST(PreciseTimer, ElapsedTimeWrapsAroundTheCounter) {
    kelo_test::run_firmware([] {
        // Sleep (virtual time) until about 1 ms before the 32-bit cycle counter wraps.
        const uint64_t wrap = 1ull << 32;
        uint64_t target = wrap - SIM_CYCLES_PER_TICK;
        // Rounding down and taking off two more ticks makes the sleep end before the wrap; the
        // assertions below confirm that it ends within three ticks of it.
        kelo_delay_ms(static_cast<uint32_t>((target - sim_cpu_now()) / SIM_CYCLES_PER_TICK) - 2);
        ASSERT_LT(sim_cpu_now(), wrap - 1000);
        ASSERT_GT(sim_cpu_now(), wrap - 3 * SIM_CYCLES_PER_TICK);

        uint64_t start = sim_cpu_now();
        PreciseTimer timer = precise_timer_create(5000); // runs across the wrap
        EXPECT_FALSE(precise_timer_is_expired(timer));
        EXPECT_FALSE(precise_timer_wait_for(timer, never, nullptr));
        EXPECT_GT(sim_cpu_now(), wrap);
        EXPECT_GE(sim_cpu_now() - start, 5000u * SIM_CYCLES_PER_US);
    });
}

TEST(PreciseTimerDeathTest, TimeoutMustFitTheCounter) {
    // The check is a strict comparison, so this quotient is the smallest timeout that it refuses.
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] { precise_timer_create(0xFFFFFFFFu / SIM_CYCLES_PER_US); }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
}

} // namespace
