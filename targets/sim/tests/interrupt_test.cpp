/* The interrupt table (registration, dispatch, time accounting), the lines that must never
 * fire, and the fault handlers' reports. */
#include "board_fixture.h"

#include "kelo_hal/kelo_hal_cortex.h"

using namespace board_test;

namespace {

// Must be the line that belongs to KeloHalInterruptIdTimer0: the tests register the handler under
// the id but raise the request by this number.
constexpr uint32_t kTimer0Irq = 2;

int calls;
// Each read of the cycle counter moves simulated time on by one quantum, so a call lasts at least
// ten quanta. The accounting test relies on that as its lower bound; change the loop and the bound
// together.
void count_call(void* context) {
    EXPECT_EQ(context, &calls);
    /* some work that takes simulated time */
    for(int i = 0; i < 10; i++) kelo_hal_cpu_get_cycle_count();
    calls++;
}

class InterruptTest : public BoardTest {};

TEST_F(InterruptTest, RegisteredHandlerRunsAndIsAccounted) {
    kelo_test::run_firmware([] {
        hal_up();
        calls = 0;
        kelo_hal_interrupt_set_isr_ex(KeloHalInterruptIdTimer0, KeloHalInterruptPriorityHigh, count_call, &calls);
        // The total is a 32-bit count, and the unsigned subtraction further down stays right even
        // if it wraps once between the two reads.
        uint32_t before = kelo_hal_interrupt_get_time_in_isr_total();
        sim_board::raise_interrupt(kTimer0Irq);
        kelo_delay_ms(1);
        EXPECT_EQ(calls, 1);
        EXPECT_GE(kelo_hal_interrupt_get_time_in_isr_total() - before, 10u * SIM_QUANTUM_CYCLES);
        /* A null handler frees the id and silences the line; the id can be taken again. */
        kelo_hal_interrupt_set_isr(KeloHalInterruptIdTimer0, nullptr, nullptr);
        // Raised with no handler installed. The request must not be counted now, nor be delivered
        // late when the handler returns below, so the count stays at 1 through both waits.
        sim_board::raise_interrupt(kTimer0Irq);
        kelo_delay_ms(1);
        EXPECT_EQ(calls, 1);
        kelo_hal_interrupt_set_isr(KeloHalInterruptIdTimer0, count_call, &calls);
        kelo_delay_ms(1);
        EXPECT_EQ(calls, 1) << "a request raised while the line was off is cleared at registration";
        // A fresh request after the second registration shows that the line really works again and
        // that the unchanged count above did not come from a dead line.
        sim_board::raise_interrupt(kTimer0Irq);
        kelo_delay_ms(1);
        EXPECT_EQ(calls, 2);
        kelo_hal_interrupt_set_isr(KeloHalInterruptIdTimer0, nullptr, nullptr);
    });
}

TEST_F(InterruptTest, SystemTickIsAccounted) {
    kelo_test::run_firmware([] {
        hal_up();
        // No handler is registered here, so the growth has to come from the system tick itself.
        // The check asks just for more than before, since the cost of a tick is not fixed by this
        // test.
        uint32_t before = kelo_hal_interrupt_get_time_in_isr_total();
        for(int i = 0; i < 5; i++) {
            kelo_hal_cpu_get_cycle_count(); /* busy: the ticks are taken, not skipped */
            kelo_delay_ms(1);
        }
        EXPECT_GT(kelo_hal_interrupt_get_time_in_isr_total(), before);
    });
}

TEST(InterruptDeathTest, SecondHandlerForAnIdIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          hal_up();
                          kelo_hal_interrupt_set_isr(KeloHalInterruptIdQEI, count_call, &calls);
                          // The handler and context are the same as in the first call, and it
                          // still counts as a second registration: the id has to be freed with a
                          // null handler first.
                          kelo_hal_interrupt_set_isr(KeloHalInterruptIdQEI, count_call, &calls);
                      }),
                      CRASH_REPORT("Interrupt already has a handler"));
}

// The name becomes the suffix of the test's name, so GoogleTest needs it unique and made of
// letters, digits or underscores. The report is a regular expression put behind the crash prefix.
struct LineCase {
    const char* name;
    uint32_t irq;
    const char* report;
};

class NeverFiringLineDeathTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(NeverFiringLineDeathTest, Crashes) {
    uint32_t irq = GetParam().irq;
    // The prefix expected here is "[ISR ...]" instead of the "[Test]" of CRASH_REPORT, because the
    // crash has to come from the interrupt and not from the thread that raised it.
    KELO_EXPECT_CRASH(kelo_test::run_firmware([irq] {
                          hal_up();
                          // Enabled directly at the SoC level, as no handler registration does it
                          // here; the request then reaches the table's entry for a line without a
                          // handler of its own.
                          kelo_hal_soc_irq_enable(irq);
                          sim_board::raise_interrupt(irq);
                          kelo_delay_ms(1);
                      }),
                      std::string("\\[CRASH\\]\\[ISR [A-Z0-9_]+\\] ") + GetParam().report);
}

// The first case uses the same timer line that works in RegisteredHandlerRunsAndIsAccounted; here
// it lacks a handler, which is what makes it fatal.
INSTANTIATE_TEST_SUITE_P(Lines, NeverFiringLineDeathTest,
                         ::testing::Values(LineCase{"TimerWithoutHandler", kTimer0Irq, "Interrupt without a handler"},
                                           LineCase{"UlpGroup", SOC_ULP_GROUP_IRQ, "Not implemented"},
                                           LineCase{"Group0", SOC_GPIO_GROUP0_IRQ, "Not implemented"},
                                           LineCase{"Group1", SOC_GPIO_GROUP1_IRQ, "Not implemented"},
                                           LineCase{"SecondDma", SOC_UDMA1_IRQ, "Unexpected DMA interrupt"},
                                           LineCase{"GeneralDma", SOC_GPDMA_IRQ, "Unexpected DMA interrupt"}),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return info.param.name; });

// One fault as the handler finds it: the status and address registers to plant, the handler to
// call, and the text it must print before or with the crash.
struct FaultCase {
    const char* name;
    void (*handler)(void);
    uint32_t cfsr, mmfar, bfar;
    const char* report; /* regular expression */
};

class FaultDeathTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultDeathTest, ReportsItsCause) {
    FaultCase c = GetParam();
    KELO_EXPECT_CRASH(kelo_test::run_firmware([c] {
                          hal_up();
                          // The registers are filled first because the handler works out its cause
                          // from them. It is then called as a plain function from the test thread,
                          // which is why the reports carry the "[Test]" name.
                          kelo_hal_soc_write(SOC_CFSR, c.cfsr);
                          kelo_hal_soc_write(SOC_MMFAR, c.mmfar);
                          kelo_hal_soc_write(SOC_BFAR, c.bfar);
                          c.handler();
                      }),
                      c.report);
}

// The same handler reports by register contents. For MemManage, bit 7 with address 0x40 gives the
// NULL pointer report, bit 7 with 0x20000000 the MPU one, bit 4 the stacking one, and no bit the
// bare name. The bus fault prints an address in the case with bit 15 set and none in BusCauses.
// Where several bits are set, the causes are listed from the highest bit down, so the order in the
// expected text matters.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultDeathTest,
    ::testing::Values(
        FaultCase{"Hard", HardFault_Handler, 0, 0, 0, CRASH_REPORT("HardFault")},
        FaultCase{"Nmi", NMI_Handler, 0, 0, 0, CRASH_REPORT("NMIHandler")},
        FaultCase{"MemNull", MemManage_Handler, 1u << 7, 0x40, 0, CRASH_REPORT("NULL pointer dereference")},
        FaultCase{"MemMpu", MemManage_Handler, 1u << 7, 0x20000000, 0, CRASH_REPORT("MPU fault, possibly stack overflow")},
        FaultCase{"MemStacking", MemManage_Handler, 1u << 4, 0, 0,
                  CRASH_REPORT("MemManage fault, possibly stack overflow")},
        FaultCase{"Mem", MemManage_Handler, 0, 0, 0, CRASH_REPORT("MemManage\r\n")},
        FaultCase{"BusAtNull", BusFault_Handler, (1u << 15) | (1u << 9), 0, 0,
                  "\r\n\x1b\\[0;31mBus fault:\r\n - precise data access\r\n -- at 0x0+\r\n -- NULL pointer "
                  "dereference\x1b\\[0m\r\n.*" CRASH_REPORT("BusFault")},
        FaultCase{"BusCauses", BusFault_Handler, (1u << 13) | (1u << 12) | (1u << 11) | (1u << 10) | (1u << 8), 0, 0,
                  "Bus fault:\r\n - lazy stacking for exception entry\r\n - stacking for exception entry\r\n - "
                  "unstacking for exception return\r\n - imprecise data access\r\n - instruction\r\n\x1b\\[0m\r\n"},
        FaultCase{"Usage", UsageFault_Handler, (1u << 25) | (1u << 24) | (1u << 19) | (1u << 18) | (1u << 17) | (1u << 16), 0, 0,
                  "\r\n\x1b\\[0;31mUsage fault\r\n - division by zero\r\n - unaligned access\r\n - no coprocessor\r\n - "
                  "invalid PC\r\n - invalid state\r\n - undefined instruction\r\npossible stack overflow\r\n\x1b\\[0m.*" CRASH_REPORT("UsageFault")}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
