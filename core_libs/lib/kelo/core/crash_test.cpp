/*
 * Crashes small firmware programs on purpose and matches the printed report against regular
 * expressions or substring matchers. A test hands a body without captures to run_firmware, most
 * often inside KELO_EXPECT_CRASH, and the body fails from a thread, an interrupt, a log handler or
 * before the scheduler runs. Because such bodies are plain function pointers, whatever they need
 * from outside travels through static or file-scope variables or through a context pointer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include <FreeRTOS.h>
#include <task.h>

#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

extern "C" {
void __q73_fw_abort(void);
void __q73_fw_assert_fail(const char* assertion, const char* file, unsigned int line, const char* function);
}

using kelo_test::run_firmware;

namespace {

/* Runs `body` in a firmware thread called `name` and joins it. */
void run_in_thread(const char* name, void (*body)()) {
    // The thread entry takes one context pointer and cannot capture, so the body itself is passed
    // as that pointer and cast back before the call.
    KeloThread* thread = kelo_thread_alloc_ex(
        name, 4096, [](void* context) -> int32_t {
            reinterpret_cast<void (*)()>(context)();
            return 0;
        },
        reinterpret_cast<void*>(body));
    kelo_thread_start(thread);
    kelo_thread_join(thread);
    kelo_thread_free(thread);
}

// A regular expression fragment: the square brackets of the colour sequence and of the tag are
// escaped, or they would open a character class.
#define CRASH_MARKER "\r\n\x1b\\[0;31m\\[CRASH\\]"

TEST(CrashDeathTest, ReportLayout) {
    // The pattern is anchored at both ends, so text before or after the report fails the test. The
    // heap total equals the region size in deps_shim.c, and the two have to change together.
    KELO_EXPECT_CRASH(
        run_firmware([] { run_in_thread("WifiSrv", [] { kelo_crash(); }); }),
        "^" CRASH_MARKER "\\[WifiSrv\\] Fatal Error"
        "\r\n\tr0 : [0-9a-f]+\r\n\tr1 : [0-9a-f]+\r\n\tr2 : [0-9a-f]+\r\n\tr3 : [0-9a-f]+"
        "\r\n\tr4 : [0-9a-f]+\r\n\tr5 : [0-9a-f]+\r\n\tr6 : [0-9a-f]+\r\n\tr7 : [0-9a-f]+"
        "\r\n\tr8 : 0\r\n\tr9 : 0\r\n\tr10 : 0\r\n\tr11 : 0"
        "\r\n\tlr : [0-9a-f]+"
        "\r\n\tstack watermark: [0-9]+"
        "\r\n\t     heap total: 205172"
        "\r\n\t      heap free: [0-9]+"
        "\r\n\t heap watermark: [0-9]+"
        "\r\n\r\n"
        "\r\nSystem halted. Connect debugger for more info\r\n"
        "\x1b\\[0m\r\n$");
}

// `name` becomes the suffix of the test name and `report` is pasted into a regular expression, so
// a message with special characters would need escaping.
struct MessageCase {
    const char* name;
    void (*crash)();
    const char* report;
};

class CrashMessageDeathTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(CrashMessageDeathTest, ReportCarriesTheMessage) {
    const MessageCase c = GetParam();
    // Static so that the lambda below can reach it without a capture, which run_firmware's
    // argument could not carry.
    static void (*crash)();
    crash = c.crash;
    KELO_EXPECT_CRASH(run_firmware([] { crash(); }), std::string(CRASH_MARKER "\\[Test\\] ") + c.report + "\r\n\tr0 : ");
}

// Volatile, so the compiler cannot work out the conditions beforehand and drop the checks or the
// code behind them.
volatile int zero = 0;

INSTANTIATE_TEST_SUITE_P(
    Messages,
    CrashMessageDeathTest,
    ::testing::Values(
        MessageCase{"CrashWithoutMessage", [] { kelo_crash(); }, "Fatal Error"},
        MessageCase{"CrashWithMessage", [] { kelo_crash("Kernel is Dead"); }, "Kernel is Dead"},
        MessageCase{"CheckWithoutMessage", [] { kelo_check(zero == 1); }, "kelo_check failed"},
        MessageCase{"CheckWithMessage", [] { kelo_check(zero == 1, "no radio"); }, "no radio"},
        MessageCase{"AssertWithoutMessage", [] { kelo_assert(zero == 1); }, "kelo_assert failed"},
        MessageCase{"AssertWithMessage", [] { kelo_assert(zero == 1, "bad index"); }, "bad index"},
        MessageCase{"KernelAssertion", [] { configASSERT(zero == 1); }, "FreeRTOS Assert"},
        MessageCase{"Abort", [] { __q73_fw_abort(); }, "AbortHandler"},
        MessageCase{"LibraryAssertion", [] { __q73_fw_assert_fail("size > 0", "f.c", 1, "f"); }, "size > 0"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

// Runs outside KELO_EXPECT_CRASH: conditions that hold have to let the firmware body reach its
// end.
TEST(CrashDeathTest, PassingChecksDoNothing) {
    run_firmware([] {
        kelo_check(zero == 0);
        kelo_check(zero == 0, "never");
        kelo_assert(zero == 0);
        kelo_assert(zero == 0, "never");
    });
}

TEST(CrashDeathTest, InInterruptNamesTheExceptionAndOmitsTheStack) {
    // Kept as a callable because each of the two expectations needs a crash of its own.
    auto report = [] { run_firmware([] { kelo_test::run_in_isr([] { kelo_crash("in isr"); }); }); };
    KELO_EXPECT_CRASH(report(), CRASH_MARKER "\\[ISR 143\\] in isr\r\n");
    KELO_EXPECT_CRASH(report(), ::testing::Not(::testing::HasSubstr("stack watermark")));
}

// Drives the simulator directly instead of through run_firmware, since the check has to fail while
// no scheduler is running.
void boot_and_fail_before_the_scheduler() {
    SimCpuConfig config = {SimTimeVirtual, 0, false};
    sim_cpu_configure(&config);
    sim_cpu_boot([](void*) { kelo_check(zero == 1); }, nullptr);
    sim_cpu_run_for_ms(1);
}

TEST(CrashDeathTest, BeforeTheSchedulerTheContextIsMain) {
    /* The check fails before the first allocation: the heap is not set up yet, and the report
     * still runs to its end. */
    KELO_EXPECT_CRASH(boot_and_fail_before_the_scheduler(),
                      "^" CRASH_MARKER "\\[main\\] kelo_check failed\r\n.*"
                      "\r\n\t     heap total: 0\r\n\t      heap free: 0\r\n\t heap watermark: 0\r\n\r\n"
                      "\r\nSystem halted. Connect debugger for more info\r\n");
}

TEST(CrashDeathTest, RegistersOfTheCallerAreRecorded) {
    // Both registers are loaded in the same assembly block as the call, so no generated code can
    // overwrite them in between. The message pointer is pushed as the stack argument. In the
    // report esi shows up as r4 and ecx as r2, where 0x5678 is printed without leading zeros.
    KELO_EXPECT_CRASH(
        run_firmware([] {
            /* r4 is esi on the simulator; the crash call is made right after setting it */
            __asm__ volatile(
                "movl $0x1234abcd, %%esi\n"
                "movl $0x5678, %%ecx\n"
                "pushl %0\n"
                "call __kelo_crash_implementation\n" ::"a"("registers")
                : "esi", "ecx", "memory");
        }),
        "\\[Test\\] registers\r\n\tr0 : [0-9a-f]+\r\n\tr1 : [0-9a-f]+\r\n\tr2 : 5678\r\n\tr3 : [0-9a-f]+\r\n\tr4 : 1234abcd\r\n");
}

TEST(CrashDeathTest, CrashInsideALogHandlerHaltsWithoutRecursion) {
    /* The report goes to the same handler, which crashes again: the second crash halts at
     * once instead of reporting for ever. */
    KELO_EXPECT_CRASH(
        run_firmware([] {
            static KeloLogHandler handler = {
                [](const uint8_t*, size_t, void*) { kelo_crash("inside the handler"); }, nullptr};
            kelo_log_add_handler(handler);
            KELO_LOG_E("Tag", "line");
        }),
        ::testing::Not(::testing::HasSubstr("[CRASH]")));
}

TEST(CrashDeathTest, CrashWhileAnotherThreadIsInTheMiddleOfALineIsStillReported) {
    /* "Writer" blocks inside a handler, so it holds the log mutex with its line half written
     * when "Crasher" crashes. */
    KELO_EXPECT_CRASH(
        run_firmware([] {
            static KeloLogHandler handler = {
                [](const uint8_t* data, size_t size, void*) {
                    if(write(STDERR_FILENO, data, size) < 0) return;
                    // Only the writer sleeps here; the report of the other thread passes through
                    // the same handler without delay.
                    if(strcmp(pcTaskGetName(NULL), "Writer") == 0) kelo_delay_ms(50);
                },
                nullptr};
            kelo_log_add_handler(handler);
            KeloThread* writer = kelo_thread_alloc_ex(
                "Writer", 4096, [](void*) -> int32_t {
                    KELO_LOG_I("Tag", "half a line");
                    return 0;
                },
                nullptr);
            kelo_thread_start(writer);
            // Gives the writer time to enter the handler. The crash then comes about 10 ms into
            // its 50 ms sleep, while the line is still unfinished.
            kelo_delay_ms(10);
            run_in_thread("Crasher", [] { kelo_crash("boom"); });
        }),
        CRASH_MARKER "\\[Crasher\\] boom.*System halted");
}

}  // namespace
