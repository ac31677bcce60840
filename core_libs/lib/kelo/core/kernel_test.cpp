/*
 * Checks the kernel services from three contexts: a firmware thread on the simulated CPU, an
 * interrupt raised from such a thread, and the reset handler before the scheduler runs. Most tests
 * pass a lambda to run_firmware and measure ticks or simulated cycles around a call. Values that a
 * captureless interrupt lambda hands back go through static variables, which the thread then
 * compares. The last test expects a crash report instead of a result.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include "kelo/core/critical.h"
#include "kelo/core/kernel.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

TEST(KernelTest, TickAndConversions) {
    EXPECT_EQ(kelo_kernel_get_tick_frequency(), 1000u);
    EXPECT_EQ(kelo_ms_to_ticks(0), 0u);
    EXPECT_EQ(kelo_ms_to_ticks(1234), 1234u);
    run_firmware([] {
        EXPECT_TRUE(kelo_kernel_is_running());
        EXPECT_FALSE(kelo_kernel_is_irq_or_masked());
        // Static because the lambda for the interrupt captures nothing and can reach only
        // variables with static storage.
        static uint32_t isr_tick;
        static bool isr_irq;
        kelo_delay_tick(5);
        kelo_test::run_in_isr([] {
            isr_tick = kelo_get_tick();
            isr_irq = kelo_kernel_is_irq_or_masked();
        });
        // The thread and interrupt paths of kelo_get_tick use different FreeRTOS calls, and both
        // must read the same counter.
        EXPECT_EQ(isr_tick, kelo_get_tick());
        EXPECT_TRUE(isr_irq);
    });
}

TEST(KernelTest, TickWrapsAroundLikeAnyCounter) {
    kelo_test::BootOptions options;
    // Starts 16 ticks before the 32-bit counter wraps, so the 30 ms delay below runs across zero.
    options.cpu.start_tick = 0xFFFFFFF0u;
    run_firmware(
        [] {
            uint32_t start = kelo_get_tick();
            kelo_delay_ms(30);
            // Unsigned subtraction gives the elapsed time across the wrap: from 0xFFFFFFF0, 31
            // ticks later the counter reads 0x0000000F, and the difference is still 31. The next
            // check proves that the wrap took place.
            EXPECT_EQ(kelo_get_tick() - start, 31u);
            EXPECT_LT(kelo_get_tick(), start);
        },
        options);
}

// One delay in milliseconds and the exact number of ticks it must take. From 1 ms up that is one
// tick more than asked, so 10 ms takes 11; 0 only yields and takes none.
struct DelayCase {
    uint32_t ms;
    uint32_t ticks;
};

class DelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(DelayTest, BlocksAtLeastTheFullTime) {
    static DelayCase c;
    // Assigned apart from the declaration: an initialiser on a static would run once per process
    // and keep the first case for all the later ones.
    c = GetParam();
    run_firmware([] {
        kelo_delay_tick(1); /* start on a tick boundary */
        uint32_t start = kelo_get_tick();
        kelo_delay_ms(c.ms);
        EXPECT_EQ(kelo_get_tick() - start, c.ticks);
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, DelayTest, ::testing::Values(DelayCase{0, 0}, DelayCase{1, 2}, DelayCase{10, 11}));

TEST(KernelTest, DelayZeroYieldsToEqualPriority) {
    run_firmware([] {
        static bool other_ran;
        // Reset by hand, since a static keeps its value if the test is repeated in the same
        // process.
        other_ran = false;
        KeloThread* other = kelo_thread_alloc_ex(
            "Other", 2048, [](void*) -> int32_t {
                other_ran = true;
                return 0;
            },
            nullptr);
        kelo_thread_start(other);
        // Starting a thread of equal priority only makes it ready; it gets the CPU when this
        // thread yields, which the zero delay below does through taskYIELD.
        EXPECT_FALSE(other_ran);
        kelo_delay_ms(0);
        EXPECT_TRUE(other_ran);
        // The thread must have ended before it is freed, hence the join first.
        kelo_thread_join(other);
        kelo_thread_free(other);
    });
}

TEST(KernelTest, DelaysSpinInInterruptsAndWithTheSchedulerLocked) {
    run_firmware([] {
        static uint64_t isr_cycles;
        kelo_test::run_in_isr([] {
            // Measured in cycles, not ticks, because a spinning delay burns CPU time: 2 ms are two
            // rounds of kelo_delay_us(1000), so at least two ticks' worth of cycles must pass.
            uint64_t start = sim_cpu_now();
            kelo_delay_ms(2);
            isr_cycles = sim_cpu_now() - start;
        });
        EXPECT_GE(isr_cycles, 2u * SIM_CYCLES_PER_TICK);

        uint64_t start = sim_cpu_now();
        kelo_delay_us(100);
        EXPECT_GE(sim_cpu_now() - start, 100u * SIM_CYCLES_PER_US);

        // Returns 0 because the scheduler was running. From here kelo_kernel_is_running is false,
        // which sends kelo_delay_ms down its spinning branch.
        EXPECT_EQ(kelo_kernel_lock(), 0);
        start = sim_cpu_now();
        kelo_delay_ms(1); /* cannot block with the scheduler suspended: spins */
        EXPECT_GE(sim_cpu_now() - start, 1u * SIM_CYCLES_PER_TICK);
        EXPECT_EQ(kelo_kernel_restore_lock(0), 0);
    });
}

TEST(KernelTest, NestedLockIsRestoredToRunning) {
    run_firmware([] {
        int32_t outer = kelo_kernel_lock();
        EXPECT_EQ(outer, 0);
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
        // The inner lock finds the scheduler suspended and does not suspend it again. FreeRTOS
        // counts nested suspends, so a second one would need a second resume and the single
        // restore of the outer lock would not be enough.
        int32_t inner = kelo_kernel_lock();
        EXPECT_EQ(inner, 1);
        EXPECT_EQ(kelo_kernel_restore_lock(inner), 1);
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
        EXPECT_EQ(kelo_kernel_restore_lock(outer), 0);
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);

        /* restoring "locked" on a running scheduler locks it */
        EXPECT_EQ(kelo_kernel_restore_lock(1), 1);
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_SUSPENDED);
        EXPECT_EQ(kelo_kernel_restore_lock(0), 0);
        // 5 is not a value that kelo_kernel_lock returns, so the call reports -1 and leaves the
        // scheduler as it was.
        EXPECT_EQ(kelo_kernel_restore_lock(5), -1);
        EXPECT_EQ(xTaskGetSchedulerState(), taskSCHEDULER_RUNNING);
        kelo_delay_ms(1); /* really running again: blocking works */
    });
}

/* Before the scheduler: runs on the simulated CPU as its reset handler. */
struct EarlyResults {
    // The starting values differ from the expected results, so a field that the reset handler did
    // not reach makes its check fail.
    int32_t lock = 99;
    int32_t restore = 99;
    bool running = true;
    bool masked_counts = true;
    uint32_t primask_after_inner_exit = 99;
    uint32_t primask_after_outer_exit = 99;
};

TEST(KernelTest, BeforeTheSchedulerCriticalSectionsNestAndLocksReportIt) {
    // Static so that the captureless boot function can fill it in; the checks follow after the
    // simulated CPU has been shut down.
    static EarlyResults results;
    SimCpuConfig config = {SimTimeVirtual, 0, false};
    sim_cpu_configure(&config);
    sim_cpu_boot(
        [](void*) {
            results.lock = kelo_kernel_lock();
            results.restore = kelo_kernel_restore_lock(0);
            results.running = kelo_kernel_is_running();
            __KeloCriticalInfo outer = __kelo_critical_enter();
            // Interrupts are masked here, yet the answer must be false: until the scheduler
            // starts, kelo_kernel_is_irq_or_masked ignores masking.
            results.masked_counts = kelo_kernel_is_irq_or_masked();
            __KeloCriticalInfo inner = __kelo_critical_enter();
            __kelo_critical_exit(inner);
            // Leaving the inner section must put back the masked state it found, not simply
            // unmask; only the outer exit brings PRIMASK to 0.
            results.primask_after_inner_exit = sim_cpu_get_primask();
            __kelo_critical_exit(outer);
            results.primask_after_outer_exit = sim_cpu_get_primask();
        },
        nullptr);
    sim_cpu_run_for_ms(1);
    sim_cpu_shutdown();
    EXPECT_EQ(results.lock, -1);
    EXPECT_EQ(results.restore, -1);
    EXPECT_FALSE(results.running);
    EXPECT_FALSE(results.masked_counts);
    EXPECT_NE(results.primask_after_inner_exit, 0u); /* the outer section is still open */
    EXPECT_EQ(results.primask_after_outer_exit, 0u);
}

TEST(KernelTest, CriticalSectionsInThreadsAndInterrupts) {
    run_firmware([] {
        uint32_t basepri = sim_cpu_get_basepri();
        // Declares the local __kelo_critical_info that the checks below read and that
        // KELO_CRITICAL_EXIT needs in the same scope.
        KELO_CRITICAL_ENTER();
        EXPECT_TRUE(__kelo_critical_info.kernel_running);
        EXPECT_FALSE(__kelo_critical_info.from_isr);
        __KeloCriticalInfo inner = __kelo_critical_enter();
        __kelo_critical_exit(inner);
        KELO_CRITICAL_EXIT();
        EXPECT_EQ(sim_cpu_get_basepri(), basepri);

        static __KeloCriticalInfo isr_info;
        static uint32_t isr_basepri_inside;
        static uint32_t isr_basepri_before;
        static uint32_t isr_basepri_after;
        kelo_test::run_in_isr([] {
            isr_basepri_before = sim_cpu_get_basepri();
            isr_info = __kelo_critical_enter();
            // In an interrupt the section raises BASEPRI to 20, and leaving it must bring back the
            // value read before entry.
            isr_basepri_inside = sim_cpu_get_basepri();
            __kelo_critical_exit(isr_info);
            isr_basepri_after = sim_cpu_get_basepri();
        });
        EXPECT_TRUE(isr_info.from_isr);
        EXPECT_EQ(isr_basepri_inside, 20u);
        EXPECT_EQ(isr_basepri_after, isr_basepri_before);
    });
}

TEST(KernelDeathTest, BlockingFromAnInterruptIsACheckFailure) {
    // The pattern includes the interrupt prefix of the report, which shows that the check failed
    // in the handler itself and not in the thread that raised it.
    KELO_EXPECT_CRASH(run_firmware([] { kelo_test::run_in_isr([] { kelo_delay_tick(1); }); }),
                      "\\[ISR 143\\] kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] { kelo_test::run_in_isr([] { kelo_kernel_lock(); }); }),
                      "\\[ISR 143\\] kelo_check failed");
    // The limit in kelo_delay_us is strict, so with SIM_CYCLES_PER_US cycles per microsecond this
    // quotient is the smallest delay refused.
    KELO_EXPECT_CRASH(run_firmware([] { kelo_delay_us(0xFFFFFFFFu / SIM_CYCLES_PER_US); }), "kelo_check failed");
}

}  // namespace
