/*
 * Checks the service runner against small tables defined here in place of the build's. The service
 * and hook bodies append what they see of their own thread to the shared vector `seen`; each test
 * that reads it clears it first and examines the records after the firmware run. The bodies are
 * expected to run only once the test thread delays, which is how the tests show that the runner
 * does not wait. Heap and crash behaviour are checked as well.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <regex>
#include <string>
#include <vector>

#include "firmware_applications_si917/service_runner.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/memmgr.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

/* What the test services and hooks saw, in the order they ran. */
struct Seen {
    // The label given to `note`. Hooks need it because their threads all have the same task name.
    std::string who;
    std::string task_name;
    std::string appid;
    UBaseType_t priority;
};
std::vector<Seen> seen;

// Must be called from the thread being recorded: the null handles make FreeRTOS report on the
// calling task.
void note(const char* who) {
    seen.push_back({who, pcTaskGetName(nullptr), kelo_thread_get_appid(kelo_thread_get_current_id()),
                    uxTaskPriorityGet(nullptr)});
}

int32_t service_body(void* context) {
    EXPECT_EQ(context, nullptr);
    note(pcTaskGetName(nullptr));
    // Never returns, because a service body that does so crashes the firmware, as the QuitterSrv
    // test shows.
    for(;;) kelo_delay_ms(100000);
}

void hook_a() {
    note("hook_a");
}
void hook_b() {
    note("hook_b");
}

}  // namespace

/* The build's tables, replaced here by rows of the test. */
extern "C" {
// The extern declarations in applications.h give these const objects external linkage, which C++
// would not do by default, so the runner's C code links against them.
const DovrinInternalApplication DOVRIN_SERVICES[] = {
    {.app = service_body, .name = "AlphaSrv", .appid = "alpha", .stack_size = 2048},
    {.app = service_body, .name = "BetaSrv", .appid = "beta", .stack_size = 1024},
    {.app = service_body, .name = "GammaSrv", .appid = "gamma", .stack_size = 4096},
};
const size_t DOVRIN_SERVICES_COUNT = 3;
// hook_b stands before hook_a on purpose of the check: a run in table order then differs from
// alphabetical and definition order.
const DovrinInternalOnStartHook DOVRIN_ON_SYSTEM_START[] = {
    {.callback = hook_b, .stack_size = 1024},
    {.callback = hook_a, .stack_size = 512},
};
const size_t DOVRIN_ON_SYSTEM_START_COUNT = 2;
}

namespace {

/* A log line without its tick. */
std::string line(const char* colour_letter, const char* tag, const std::string& message) {
    // `colour_letter` is the whole prefix, colour sequence and level letter, as in INFO and DEBUG
    // below; the reset sequence comes after the tag.
    return std::string(colour_letter) + "[" + tag + "] \x1b[0m" + message + "\r\n";
}
/* The captured log with the tick of every line removed. */
std::string untimed(const kelo_test::LogCapture& log) {
    // Removes digits and one space only at the start of the text or after a newline, and $1 puts
    // that newline back. "57 " before a line's colour sequence goes, while digits inside the
    // sequences and messages stay.
    return std::regex_replace(log.text(), std::regex("(^|\n)[0-9]+ "), "$1");
}
#define INFO "\x1b[0;32m[I]"
#define DEBUG "\x1b[0;34m[D]"

kelo_test::BootOptions services_leave_memory() {
    kelo_test::BootOptions options;
    options.check_heap = false; /* service threads come from the never-freed pool */
    return options;
}

TEST(ServiceRunner, StartsEveryServiceInTableOrderWithItsNameAndAppid) {
    seen.clear();
    run_firmware(
        [] {
            // The line for each service is logged at debug level, so the comparison below needs
            // that level enabled.
            kelo_log_set_level(KeloLogLevelDebug);
            kelo_test::LogCapture log;
            run_all_services();
            /* the runner does not wait for its services */
            EXPECT_TRUE(seen.empty());
            EXPECT_EQ(untimed(log), line(INFO, "SvcStartup", "Starting 3 services") +
                                      line(DEBUG, "SvcStartup", "Starting service AlphaSrv") +
                                      line(DEBUG, "SvcStartup", "Starting service BetaSrv") +
                                      line(DEBUG, "SvcStartup", "Starting service GammaSrv"));
            // Lets the service threads run; each records itself and then sleeps far longer than
            // this delay.
            kelo_delay_ms(5);
        },
        services_leave_memory());
    // Fatal on a mismatch, since the loop below indexes three records.
    ASSERT_EQ(seen.size(), 3u);
    const char* names[] = {"AlphaSrv", "BetaSrv", "GammaSrv"};
    const char* appids[] = {"alpha", "beta", "gamma"};
    for(size_t i = 0; i < 3; i++) {
        EXPECT_EQ(seen[i].task_name, names[i]);
        EXPECT_EQ(seen[i].appid, appids[i]);
        EXPECT_EQ(seen[i].priority, (UBaseType_t)KeloThreadPriorityNormal);
    }
}

TEST(ServiceRunner, RunsEveryHookInTableOrderInItsOwnHookThread) {
    seen.clear();
    run_firmware([] {
        kelo_test::LogCapture log;
        run_all_startup_hooks();
        EXPECT_TRUE(seen.empty());
        // Only the headline is expected, as the runner logs nothing for single hooks.
        EXPECT_EQ(untimed(log), line(INFO, "SvcStartup", "Running 2 startup hooks"));
        kelo_delay_ms(5);
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].who, "hook_b");
    EXPECT_EQ(seen[1].who, "hook_a");
    for(const Seen& s : seen) {
        EXPECT_EQ(s.task_name, "Hook thread");
        /* inherited from the thread that runs the hooks, allocated before the scheduler */
        EXPECT_EQ(s.appid, "driver");
        EXPECT_EQ(s.priority, (UBaseType_t)KeloThreadPriorityNormal);
    }
}

TEST(ServiceRunner, HookThreadReturnsItsObjectAndStackToTheHeap) {
    seen.clear();
    run_firmware([] {
        // Static because the hook thread receives the row's address, not a copy, and reads it
        // after run_startup_hook has returned.
        static const DovrinInternalOnStartHook hook = {.callback = hook_a, .stack_size = 2560};
        for(int round = 0; round < 3; round++) {
            // Sampled anew in each round, so a failure names the round that lost memory.
            size_t free_before = memmgr_get_free_heap();
            run_startup_hook(&hook);
            EXPECT_LT(memmgr_get_free_heap(), free_before) << "the hook thread took no memory";
            /* the hook runs and the reaper stops and frees its thread */
            kelo_delay_ms(5);
            EXPECT_EQ(memmgr_get_free_heap(), free_before) << "round " << round;
        }
    });
    EXPECT_EQ(seen.size(), 3u);
}

TEST(ServiceRunnerDeathTest, ServiceThatReturnsCrashes) {
    KELO_EXPECT_CRASH(run_firmware(
                          [] {
                              static const DovrinInternalApplication quitter = {
                                  .app = [](void*) -> int32_t { return 0; },
                                  .name = "QuitterSrv",
                                  .appid = "quitter",
                                  .stack_size = 1024};
                              run_service(&quitter);
                              // Gives the new thread time to run and return. The crash is raised
                              // there, so the report carries QuitterSrv and not the test thread's
                              // name.
                              kelo_delay_ms(5);
                          },
                          services_leave_memory()),
                      "\\[CRASH\\]\\[QuitterSrv\\] Service threads MUST NOT return");
}

TEST(ServiceRunnerDeathTest, HookStateCallbackWithoutThreadCrashes) {
    // Called directly on the test's thread, hence "Test" in the report. The state is Stopped, so
    // only the check on the thread pointer stands before the free.
    KELO_EXPECT_CRASH(
        run_firmware([] { startup_hook_thread_state_callback(nullptr, KeloThreadStateStopped, nullptr); }),
        "\\[CRASH\\]\\[Test\\] kelo_assert failed");
}

}  // namespace
