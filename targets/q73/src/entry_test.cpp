/* The firmware's entry with tables of this test: the start-up sequence and its log, the
 * "Init" thread, and the crashes of the entry. */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot_capture.h"
#include "entry.h"
#include "firmware_applications_si917/applications.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"

extern "C" void __q73_fw_abort(void);

namespace {

enum class Scenario { Idle, EndScheduler, Abort };
Scenario scenario = Scenario::Idle;

/* The crashing scenarios wait until the start-up has finished logging: a crash report is
 * dropped while another thread is in the middle of a log line. */
int32_t alpha_srv(void*) {
    if(scenario == Scenario::EndScheduler) {
        kelo_delay_ms(100);
        vTaskEndScheduler();
    }
    for(;;) kelo_delay_ms(100000);
}

int32_t beta_srv(void*) {
    for(;;) kelo_delay_ms(100000);
}

/* Reports who runs the hooks: thread name, application id and priority. */
void hook_one() {
    KELO_LOG_I("TestHook", "one in %s, appid %s, priority %u", pcTaskGetName(nullptr),
               kelo_thread_get_appid(kelo_thread_get_current_id()), (unsigned)uxTaskPriorityGet(nullptr));
}

void hook_two() {
    if(scenario == Scenario::Abort) {
        kelo_delay_ms(100);
        __q73_fw_abort(); /* what abort() is in firmware code */
    }
    KELO_LOG_I("TestHook", "two");
}

}  // namespace

extern "C" {
const DovrinInternalApplication DOVRIN_SERVICES[] = {
    {.app = alpha_srv, .name = "AlphaSrv", .appid = "alpha", .stack_size = 1024},
    {.app = beta_srv, .name = "BetaSrv", .appid = "beta", .stack_size = 2048},
};
const size_t DOVRIN_SERVICES_COUNT = 2;
const DovrinInternalOnStartHook DOVRIN_ON_SYSTEM_START[] = {
    {.callback = hook_one, .stack_size = 1024},
    {.callback = hook_two, .stack_size = 512},
};
const size_t DOVRIN_ON_SYSTEM_START_COUNT = 2;
const DovrinInternalCommandApplication DOVRIN_CLI_COMMANDS[1] = {};
const size_t DOVRIN_CLI_COMMANDS_COUNT = 0;
}

namespace {

using boot_capture::lines_with_tags;

TEST(Entry, BootLogsTheStartUpInOrder) {
    boot_capture::Boot boot = boot_capture::boot(q73_firmware_boot, 200);
    ASSERT_EQ(boot.exit_code, 0) << boot.log;

    std::vector<std::string> got = lines_with_tags(boot.log, {"Dovrin", "SvcStartup"});
    ASSERT_EQ(got.size(), 7u) << boot.log;
    EXPECT_EQ(got[0].rfind("[I][Dovrin] \r\n\tFirmware version:\tr", 0), 0u) << got[0];
    EXPECT_NE(got[0].find("\r\n\tBuild date:\t\t"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("\r\n\tGit Commit:\t\t"), std::string::npos) << got[0];
    EXPECT_NE(got[0].find("\r\n\tGit Branch:\t\t"), std::string::npos) << got[0];
    const std::vector<std::string> rest = {
        "[I][Dovrin] Boot mode 0",
        "[I][SvcStartup] Starting 2 services",
        "[D][SvcStartup] Starting service AlphaSrv",
        "[D][SvcStartup] Starting service BetaSrv",
        "[I][SvcStartup] Running 2 startup hooks",
        "[I][Dovrin] Startup complete",
    };
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), rest);

    /* The hooks ran after they were started, in "Hook thread"s that inherit the application id
     * of "Init" (allocated before the scheduler) and its normal priority. */
    std::vector<std::string> all = boot_capture::lines(boot.log);
    auto at = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) - all.begin(); };
    auto running = at("[I][SvcStartup] Running 2 startup hooks");
    auto one = at("[I][TestHook] one in Hook thread, appid driver, priority 16");
    auto two = at("[I][TestHook] two");
    EXPECT_LT(running, one) << boot.log;
    EXPECT_LT(running, two) << boot.log;
    EXPECT_LT(one, (long)all.size()) << boot.log;
    EXPECT_LT(two, (long)all.size()) << boot.log;
}

TEST(Entry, HardwareBringUpPrecedesTheVersionBlock) {
    boot_capture::Boot boot = boot_capture::boot(q73_firmware_boot, 200);
    std::vector<std::string> all = boot_capture::lines(boot.log);
    auto early = std::find(all.begin(), all.end(), "[I][KeloHalOs] Init OK");
    auto version = std::find_if(all.begin(), all.end(),
                                [](const std::string& l) { return l.rfind("[I][Dovrin] \r\n\tFirmware", 0) == 0; });
    ASSERT_NE(early, all.end()) << boot.log;
    ASSERT_NE(version, all.end()) << boot.log;
    EXPECT_LT(early, version);
}

TEST(Entry, TwoBootsLogTheSameBytes) {
    boot_capture::Boot first = boot_capture::boot(q73_firmware_boot, 500);
    boot_capture::Boot second = boot_capture::boot(q73_firmware_boot, 500);
    ASSERT_EQ(first.exit_code, 0);
    EXPECT_FALSE(first.log.empty());
    EXPECT_EQ(first.log, second.log);
}

/* Boots the entry in `chosen` for 300 ms in virtual time; a run without a crash exits 0. */
void boot_in_scenario(Scenario chosen) {
    scenario = chosen;
    SimCpuConfig config = {SimTimeVirtual, 0, false};
    sim_cpu_configure(&config);
    sim_cpu_boot(q73_firmware_boot, nullptr);
    sim_cpu_run_for_ms(300);
    std::exit(0);
}

TEST(EntryDeathTest, SchedulerThatReturnsIsAKernelDeath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(boot_in_scenario(Scenario::EndScheduler), ::testing::ExitedWithCode(SIM_EXIT_CRASH),
                "\\[CRASH\\]\\[[^]]*\\] ?Kernel is Dead");
}

TEST(EntryDeathTest, AbortInFirmwareIsACrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(boot_in_scenario(Scenario::Abort), ::testing::ExitedWithCode(SIM_EXIT_CRASH),
                "\\[CRASH\\]\\[Hook thread\\] AbortHandler");
}

}  // namespace
