/* The core names on the simulator: they read and change the simulated CPU's registers, in a
 * task and in a handler; the cycle counter follows simulated time and a write sets where it
 * counts on from; the breakpoint without a debugger, a masked sleep and the reset request stop
 * the simulated CPU. */
#include <gtest/gtest.h>

#include <core_cm4.h>

#include <FreeRTOS.h>
#include <task.h>

#include <functional>
#include <string>

#include "sim_cpu.h"

namespace {

std::function<void()>& body() {
    static std::function<void()> fn;
    return fn;
}

StaticTask_t tcb;
StackType_t stack[1024];

void task_entry(void*) {
    body()();
    vTaskSuspend(nullptr);
}

void boot_entry(void*) {
    xTaskCreateStatic(task_entry, "cmsis", 1024, nullptr, 5, stack, &tcb);
    vTaskStartScheduler();
}

/* Runs `fn` in a task on a fresh simulated CPU in virtual time for up to `ms`. */
SimRunResult run_in_task(std::function<void()> fn, uint32_t ms = 100) {
    SimCpuConfig config{SimTimeVirtual, 0, false};
    sim_cpu_configure(&config);
    body() = std::move(fn);
    sim_cpu_boot(boot_entry, nullptr);
    return sim_cpu_run_for_ms(ms);
}

class CmsisSimTest : public ::testing::Test {
  protected:
    void TearDown() override { sim_cpu_shutdown(); }
};

constexpr uint32_t kIrq = 7;
volatile uint32_t handler_ipsr;
volatile uint32_t handler_primask;

void record_handler() {
    handler_ipsr = __get_IPSR();
    handler_primask = __get_PRIMASK();
}

TEST_F(CmsisSimTest, MasksAndExceptionNumberAreTheSimulatedCpusRegisters) {
    struct Seen {
        uint32_t ipsr, primask_masked, primask_restored, basepri_raised, basepri_cleared;
        uint32_t sim_primask_masked, sim_basepri_raised;
    } seen{};
    handler_ipsr = 0;
    ASSERT_EQ(run_in_task([&] {
        seen.ipsr = __get_IPSR();
        __disable_irq();
        seen.primask_masked = __get_PRIMASK();
        seen.sim_primask_masked = sim_cpu_get_primask();
        /* pending while masked, taken once PRIMASK is cleared */
        sim_irq_set_handler(kIrq, record_handler);
        sim_irq_enable(kIrq);
        sim_irq_set_pending(kIrq);
        __set_PRIMASK(0);
        seen.primask_restored = __get_PRIMASK();
        __set_BASEPRI(20);
        seen.basepri_raised = __get_BASEPRI();
        seen.sim_basepri_raised = sim_cpu_get_basepri();
        __set_BASEPRI(0);
        seen.basepri_cleared = __get_BASEPRI();
    }), SimRunTimeReached);
    EXPECT_EQ(seen.ipsr, 0u);
    EXPECT_EQ(seen.primask_masked, 1u);
    EXPECT_EQ(seen.sim_primask_masked, 1u);
    EXPECT_EQ(seen.primask_restored, 0u);
    EXPECT_EQ(seen.basepri_raised, 20u);
    EXPECT_EQ(seen.sim_basepri_raised, 20u);
    EXPECT_EQ(seen.basepri_cleared, 0u);
    EXPECT_EQ(handler_ipsr, 16u + kIrq);
    EXPECT_EQ(handler_primask, 0u);
}

TEST_F(CmsisSimTest, CycleCounterFollowsSimulatedTimeAndCountsOnFromAWrite) {
    uint32_t before = 0, after = 0, rewritten = 0, later = 0;
    ASSERT_EQ(run_in_task([&] {
        before = DWT->CYCCNT;
        vTaskDelay(2);
        after = DWT->CYCCNT;
        DWT->CYCCNT = 1000000u;
        rewritten = DWT->CYCCNT;
        vTaskDelay(1);
        later = DWT->CYCCNT;
    }), SimRunTimeReached);
    /* two ticks of 180,000 cycles, give or take the tick's phase and the reads' own cost */
    EXPECT_GE(after - before, SIM_CYCLES_PER_TICK);
    EXPECT_LE(after - before, 2 * SIM_CYCLES_PER_TICK + 10 * SIM_QUANTUM_CYCLES);
    EXPECT_GE(rewritten, 1000000u);
    EXPECT_LE(rewritten, 1000000u + 2 * SIM_QUANTUM_CYCLES);
    EXPECT_GE(later - rewritten, 1u);
    EXPECT_LE(later - rewritten, SIM_CYCLES_PER_TICK + 2 * SIM_QUANTUM_CYCLES);
}

TEST_F(CmsisSimTest, NoDebuggerUnderTestShowsInTheHaltingStatus) {
    uint32_t dhcsr = 1;
    ASSERT_EQ(run_in_task([&] { dhcsr = CoreDebug->DHCSR; }), SimRunTimeReached);
    EXPECT_EQ(dhcsr & CoreDebug_DHCSR_C_DEBUGEN_Msk, 0u);
}

TEST_F(CmsisSimTest, UnmaskedSleepLetsTimePassAndReturns) {
    uint64_t before = 0, after = 0;
    ASSERT_EQ(run_in_task([&] {
        before = sim_cpu_now();
        __WFI();
        after = sim_cpu_now();
    }), SimRunTimeReached);
    EXPECT_GT(after, before);
}

/* What stops the simulated CPU for good: the process ends with the crash status. */
struct StopCase {
    const char* name;
    void (*act)();
    const char* stderr_text;
};

const StopCase kStops[] = {
    {"masked sleep", [] {
         __disable_irq();
         __WFI();
     }, ""},
    {"breakpoint without a debugger", [] { __BKPT(0); }, ""},
    {"system reset request", [] { NVIC_SystemReset(); }, "the firmware requested a system reset"},
};

TEST(CmsisSimDeathTest, StopsTheSimulatedCpu) {
    for(const StopCase& c : kStops) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                void (*act)() = c.act;
                run_in_task([act] { act(); });
                fprintf(stderr, "the CPU ran on\n");
                _exit(0);
            },
            ::testing::ExitedWithCode(SIM_EXIT_CRASH), c.stderr_text);
    }
}

}  // namespace
