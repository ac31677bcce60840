/*
 * Checks two parts of start-up: the exact text of the version log and the crash reports when
 * kelo_init or kelo_run is called at the wrong time. Both are table-driven, with one parameter
 * struct per suite. The bodies given to run_firmware capture nothing, so each test hands over its
 * current case through a static pointer.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kelo/core/log.h"
#include "kelo/dovrin.h"
#include "kelo/kelo.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

/* The captured log with the tick of every line removed. */
std::string untimed(const kelo_test::LogCapture& log) {
    // The group keeps the line break in front of the number: \n120 [I] becomes \n[I]. Without $1
    // the lines would run together.
    return std::regex_replace(log.text(), std::regex("(^|\n)[0-9]+ "), "$1");
}

struct VersionCase {
    const char* name;
    // When false, a null record is passed and the dirty field has no effect on the output.
    bool have_record;
    bool dirty;
    const char* expected; /* the message of the one log line */
};

class DovrinPrintVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(DovrinPrintVersion, LogsOneInfoLine) {
    const VersionCase& c = GetParam();
    // Static so that the lambda below can reach it without a capture, and assigned on every run so
    // that the dirty flag follows the current case.
    static Version record;
    record = Version{.magic = VERSION_MAGIC,
                     .major = VERSION_MAJOR,
                     .minor = VERSION_MINOR,
                     .git_hash = "0123abcd",
                     .git_branch = "feature/lights",
                     .build_date = "2026-12-22",
                     .version = "r7",
                     .target = 73,
                     .build_is_dirty = c.dirty,
                     .firmware_origin = "Official",
                     .git_origin = "https://example.invalid/q73.git"};
    static const VersionCase* current;
    current = &c;
    run_firmware([] {
        kelo_test::LogCapture log;
        dovrin_print_version("Firmware", current->have_record ? &record : nullptr);
        // The expected text spells out the colour codes and the closing line break, so a change of
        // log format also fails here.
        EXPECT_EQ(untimed(log), std::string("\x1b[0;32m[I][Dovrin] \x1b[0m") + current->expected + "\r\n");
    });
}

// The (0) is expected although the record sets no branch number.
INSTANTIATE_TEST_SUITE_P(
    Cases, DovrinPrintVersion,
    ::testing::Values(
        VersionCase{"NoRecord", false, false, "No build info for Firmware"},
        VersionCase{"Clean", true, false,
                    "\r\n\tFirmware version:\tr7\r\n\tBuild date:\t\t2026-12-22"
                    "\r\n\tGit Commit:\t\t0123abcd (0)\r\n\tGit Branch:\t\tfeature/lights"},
        VersionCase{"Dirty", true, true,
                    "\r\n\tFirmware version:\tr7\r\n\tBuild date:\t\t2026-12-22"
                    "\r\n\tGit Commit:\t\t0123abcd (0) (dirty)\r\n\tGit Branch:\t\tfeature/lights"}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

/* kelo_init and kelo_run belong before the scheduler, outside interrupts. */
struct MisuseCase {
    const char* name;
    void (*call)();
    bool from_isr;
    // A regular expression matched against the crash output, so the square brackets in the table
    // are escaped.
    const char* report;
};

class KeloStartupDeathTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(KeloStartupDeathTest, CrashesWithCheckFailure) {
    static const MisuseCase* current;
    current = &GetParam();
    KELO_EXPECT_CRASH(run_firmware(
                          [] {
                              // The scheduler already runs in both branches; the interrupt branch
                              // must be stopped by the interrupt check, which comes first in
                              // kelo.c.
                              if(current->from_isr) {
                                  kelo_test::run_in_isr([] { current->call(); });
                              } else {
                                  current->call();
                              }
                          }),
                      current->report);
}

// The reports differ in the context they name: Test for the thread, and ISR followed by some text
// for an interrupt.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeloStartupDeathTest,
    ::testing::Values(
        MisuseCase{"InitWithSchedulerRunning", kelo_init, false, "\\[CRASH\\]\\[Test\\] kelo_check failed"},
        MisuseCase{"RunWithSchedulerRunning", kelo_run, false, "\\[CRASH\\]\\[Test\\] kelo_check failed"},
        MisuseCase{"InitFromInterrupt", kelo_init, true, "\\[CRASH\\]\\[ISR [^]]+\\] kelo_check failed"},
        MisuseCase{"RunFromInterrupt", kelo_run, true, "\\[CRASH\\]\\[ISR [^]]+\\] kelo_check failed"}),
    [](const ::testing::TestParamInfo<MisuseCase>& info) { return std::string(info.param.name); });

}  // namespace
