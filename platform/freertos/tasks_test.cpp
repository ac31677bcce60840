/* Scheduling, delays, time-outs, suspension, deletion, notifications and task information. */
#include <string.h>

#include "test/kernel_test_support.h"

using namespace ktest;

namespace {

// The tick is read when the word is built, so a trace such as "low@10" proves both the order and
// the moment at which the calling task got the CPU.
std::string tick_word(const char* what) { return std::string(what) + "@" + std::to_string(xTaskGetTickCount()); }

}  // namespace

// Both tasks exist before the scheduler starts, so creation order does not matter: "high" runs
// first, and "low" gets the CPU only once "high" is delayed. Both delays count from tick 0, which
// gives wake-ups at 5 and 10.
TEST_F(KernelTest, HigherPriorityRunsFirstAndDelaysWakeInDeadlineOrder) {
    boot([] {
        spawn("low", 5, [] {
            trace("low");
            vTaskDelay(10);
            trace(tick_word("low"));
        });
        spawn("high", 6, [] {
            trace("high");
            vTaskDelay(5);
            trace(tick_word("high"));
        });
    });
    EXPECT_EQ(run_ms(100), SimRunTimeReached);
    EXPECT_EQ(trace_str(), "high low high@5 low@10");
}

// Each trace word marks a switch inside a kernel call. "high" starts first and blocks. The give by
// "low" (5) lets "high" (10) run, whose spawn in turn lets "higher" (12) run to its end. Only then
// do the two interrupted calls return, innermost first.
TEST_F(KernelTest, CallThatReadiesAHigherPriorityTaskSwitchesBeforeItReturns) {
    static TaskHandle_t high;
    boot([] {
        // The handle is stored during setup, before any task runs, so "low" can rely on it.
        high = spawn("high", 10, [] {
            ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
            trace("high-woken");
            spawn("higher", 12, [] { trace("created-runs"); });
            trace("high-after-create");
        });
        spawn("low", 5, [] {
            trace("low-notifies");
            xTaskNotifyGive(high);
            trace("low-after-notify");
        });
    });
    run_ms(10);
    EXPECT_EQ(trace_str(), "low-notifies high-woken created-runs high-after-create low-after-notify");
}

TEST_F(KernelTest, EqualPrioritiesTakeTurnsAtEachTick) {
    // The task bodies outlive the lambda that creates them and capture only the index, so the
    // shared results are static. Statics survive from one run of the test to the next, hence the
    // reset below.
    static int runs[2];
    static std::string order;
    runs[0] = runs[1] = 0;
    order.clear();
    boot([] {
        for (int i = 0; i < 2; i++) {
            // The index is captured by value because the loop has ended by the time the tasks run.
            spawn(i ? "b" : "a", 5, [i] {
                for (;;) {
                    TickType_t t = xTaskGetTickCount();
                    while (xTaskGetTickCount() == t) sim_cpu_poll_cost();
                    // With "a" first at tick 0 and "b" first at tick 1, "a" gets here at ticks 2,
                    // 4, 6 and "b" at 3, 5, 7, so each task counts once per two ticks.
                    runs[i]++;
                    // The cap keeps the string short; the check below needs just the first six
                    // letters.
                    if (order.size() < 12) order += (char)('a' + i);
                }
            });
        }
    });
    run_ms(20);
    /* Each spinner sees a tick change only when it gets the CPU back after the other's slice. */
    EXPECT_EQ(order.substr(0, 6), "ababab");
    // Twenty ticks shared by two tasks give each about nine counts; 8 leaves room for the start
    // and the end of the run.
    EXPECT_GE(runs[0], 8);
    EXPECT_GE(runs[1], 8);
}

// "low" is ready from the start, yet a yield never reaches it while "a" or "b" can run. It gets
// the CPU only after both have returned from their bodies and been deleted.
TEST_F(KernelTest, YieldPassesTheCpuToAnEqualPriorityTaskOnly) {
    boot([] {
        spawn("a", 5, [] {
            trace("a1");
            taskYIELD();
            trace("a2");
        });
        spawn("b", 5, [] {
            trace("b1");
            taskYIELD();
            trace("b2");
        });
        spawn("low", 4, [] { trace("low"); });
    });
    run_ms(5);
    EXPECT_EQ(trace_str(), "a1 b1 a2 b2 low");
}

/* Waiters are served by priority, then in arrival order. */
TEST_F(KernelTest, SemaphoreWaitersWakeByPriorityThenArrival) {
    static StaticSemaphore_t block;
    static SemaphoreHandle_t sem;
    boot([] {
        // The maximum of 3 is enough for four gives because each give goes to a task already
        // waiting, so the count does not build up.
        sem = xSemaphoreCreateCountingStatic(3, 0, &block);
        struct W { const char* name; UBaseType_t prio; TickType_t start; };
        // The letter gives the arrival order and the digit the priority. "b5" arrives after "a3"
        // but is served first; "d5" arrives last of all and still overtakes "a3" and "c3".
        static const W waiters[] = {{"a3", 3, 1}, {"b5", 5, 2}, {"c3", 3, 3}, {"d5", 5, 4}};
        for (const W& w : waiters) {
            spawn(w.name, w.prio, [w] {
                vTaskDelay(w.start);
                xSemaphoreTake(sem, portMAX_DELAY);
                trace(w.name);
            });
        }
        // At priority 1 the giver is preempted by the task each give releases, so that task writes
        // its word before the next give. The delay of 10 lets the last waiter, due at tick 4,
        // block first.
        spawn("giver", 1, [] {
            vTaskDelay(10);
            for (int i = 0; i < 4; i++) {
                xSemaphoreGive(sem);
            }
        });
    });
    run_ms(20);
    EXPECT_EQ(trace_str(), "b5 d5 a3 c3");
}

// One row of the time-out table: the receiver waits for `timeout` ticks while an item arrives at
// tick 50, so the row's outcome depends on which of the two comes first.
struct TimeoutCase {
    const char* name;
    TickType_t timeout;
    BaseType_t expected;
    TickType_t expected_ticks; /* ticks spent in the call */
};

// GoogleTest finds this by overload and prints the case name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class QueueTimeout : public KernelTest, public ::testing::WithParamInterface<TimeoutCase> {};

// The receiver calls at tick 0 and the sender sends at tick 50. A time-out of 10 ends first, with
// an empty result after 10 ticks; one of 60 is cut short by the item after 50. When the receiver
// has already given up, the item simply stays in the queue.
TEST_P(QueueTimeout, ReceiveOnEmptyQueueReturnsAfterExactlyItsTimeout) {
    static TimeoutCase c;
    static BaseType_t result;
    static TickType_t spent;
    c = GetParam();
    // 99 is neither pdPASS nor errQUEUE_EMPTY, so a receive that never returned cannot look like a
    // result.
    result = 99;
    spent = 0;
    boot([] {
        static StaticQueue_t qb;
        static uint8_t storage[4 * 4];
        static QueueHandle_t q;
        q = xQueueCreateStatic(4, 4, storage, &qb);
        spawn("rx", 5, [] {
            uint32_t v;
            TickType_t t0 = xTaskGetTickCount();
            result = xQueueReceive(q, &v, c.timeout);
            spent = xTaskGetTickCount() - t0;
        });
        spawn("tx", 4, [] {
            vTaskDelay(50);
            uint32_t v = 7;
            xQueueSend(q, &v, 0);
        });
    });
    run_ms(100);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(spent, c.expected_ticks);
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Timeouts, QueueTimeout,
                         ::testing::Values(TimeoutCase{"zero", 0, errQUEUE_EMPTY, 0},
                                           TimeoutCase{"ten", 10, errQUEUE_EMPTY, 10},
                                           TimeoutCase{"long_enough", 60, pdPASS, 50},
                                           TimeoutCase{"forever", portMAX_DELAY, pdPASS, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

/* The tick count starts just below 2^32: delays, delay-until and time-outs cross the wrap. */
TEST_F(KernelTest, TickWrapAroundKeepsDelaysAndTimeoutsExact) {
    // The start value lies 16 ticks before the wrap, and all three waits are longer than that: 32
    // ticks end at 0x10, 40 at 0x18 and 25 at 0x09.
    static TickType_t woke_at, until_at, queue_spent;
    static BaseType_t queue_result;
    boot([] {
        spawn("delay", 5, [] {
            vTaskDelay(32);
            woke_at = xTaskGetTickCount();
        });
        spawn("until", 5, [] {
            TickType_t last = xTaskGetTickCount();
            // Each call moves `last` on by 10, so the wake-ups are measured from the previous
            // deadline and not from the time of the call: 0xfffffffa, 0x04, 0x0e, 0x18. The wrap
            // falls between the first and the second.
            for (int i = 0; i < 4; i++) xTaskDelayUntil(&last, 10);
            until_at = xTaskGetTickCount();
        });
        spawn("queue", 5, [] {
            static StaticQueue_t qb;
            static uint8_t storage[4];
            QueueHandle_t q = xQueueCreateStatic(1, 4, storage, &qb);
            uint32_t v;
            TickType_t t0 = xTaskGetTickCount();
            queue_result = xQueueReceive(q, &v, 25);
            // Unsigned subtraction stays right across the wrap: 0x09 - 0xfffffff0 is 25 modulo
            // 2^32.
            queue_spent = xTaskGetTickCount() - t0;
        });
    }, 0xfffffff0u);
    run_ms(100);
    EXPECT_EQ(woke_at, 0xfffffff0u + 32u);
    EXPECT_EQ(woke_at, 0x10u);
    EXPECT_EQ(until_at, (TickType_t)(0xfffffff0u + 40u));
    EXPECT_EQ(queue_result, errQUEUE_EMPTY);
    EXPECT_EQ(queue_spent, 25u);
}

// The victim is suspended in the middle of a delay and then deleted, so it must be gone from the
// delayed, suspended and ready tasks alike. Its run counter, compared over a second run, shows
// whether anything still wakes it.
TEST_F(KernelTest, DeletingASuspendedTaskRemovesItForGood) {
    static TaskHandle_t victim;
    static eTaskState before, after;
    static UBaseType_t count_before, count_after;
    static int victim_runs;
    victim_runs = 0;
    boot([] {
        victim = spawn("victim", 6, [] {
            for (;;) {
                victim_runs++;
                vTaskDelay(1);
            }
        });
        spawn("killer", 5, [] {
            vTaskDelay(3);
            vTaskSuspend(victim);
            before = eTaskGetState(victim);
            // The count also includes the kernel's own tasks, so the test compares the two values
            // and not a fixed number.
            count_before = uxTaskGetNumberOfTasks();
            vTaskDelete(victim);
            // The handle still points to valid memory here, because the fixture owns the control
            // block and frees it only in TearDown.
            after = eTaskGetState(victim);
            count_after = uxTaskGetNumberOfTasks();
            vTaskDelay(10);
            trace("done");
        });
    });
    run_ms(20);
    // The first run ends well after the deletion at tick 3, so the counter must already be final;
    // the second run would expose a late wake-up.
    int runs_at_delete = victim_runs;
    EXPECT_EQ(before, eSuspended);
    EXPECT_EQ(after, eDeleted);
    EXPECT_EQ(count_after, count_before - 1);
    EXPECT_EQ(xTaskGetHandle("victim"), nullptr);
    run_ms(20);
    EXPECT_EQ(victim_runs, runs_at_delete);
    EXPECT_EQ(trace_str(), "done");
}

// The deletion must also take the task off the queue's list of waiting receivers. Otherwise the
// later send could pick the deleted task, and "second" would never get the 9.
TEST_F(KernelTest, DeletingATaskBlockedOnAQueueLeavesTheQueueUsable) {
    static StaticQueue_t qb;
    static uint8_t storage[4];
    static QueueHandle_t q;
    static TaskHandle_t blocked;
    boot([] {
        q = xQueueCreateStatic(1, 4, storage, &qb);
        blocked = spawn("blocked", 6, [] {
            uint32_t v;
            xQueueReceive(q, &v, portMAX_DELAY);
            trace("blocked-got");
        });
        spawn("main", 5, [] {
            vTaskDelete(blocked);
            // Priority 6 makes "second" run and block on the queue before this call returns, so
            // the send below finds it waiting.
            spawn("second", 6, [] {
                uint32_t v = 0;
                xQueueReceive(q, &v, portMAX_DELAY);
                trace("second-got-" + std::to_string(v));
            });
            uint32_t v = 9;
            xQueueSend(q, &v, 0);
        });
    });
    run_ms(10);
    EXPECT_EQ(trace_str(), "second-got-9");
}

TEST_F(KernelTest, SuspendedTaskRunsAgainOnlyAfterResume) {
    static TaskHandle_t worker;
    boot([] {
        worker = spawn("worker", 6, [] {
            for (int i = 0; i < 3; i++) {
                trace(tick_word("w"));
                vTaskDelay(2);
            }
        });
        spawn("ctl", 5, [] {
            vTaskDelay(1);
            // This ends the delay as well: the worker was due at tick 2 but stays stopped until
            // the resume at tick 11.
            vTaskSuspend(worker);
            vTaskDelay(10);
            vTaskResume(worker);
        });
    });
    run_ms(30);
    /* Suspended at tick 1 while delaying; resumed at 11 it continues at once. */
    EXPECT_EQ(trace_str(), "w@0 w@11 w@13");
}

TEST_F(KernelTest, NotificationSlotsAreIndependent) {
    static TaskHandle_t rx;
    static uint32_t v0, v1, v2;
    static BaseType_t r_overwrite_refused, r_wait1, r_wait2;
    boot([] {
        rx = spawn("rx", 6, [] {
            // This waits on slot 1 alone, so the two increments of slot 0 do not wake the task.
            // The exit mask clears the whole value, but only after it has been copied to `v1`.
            r_wait1 = xTaskNotifyWaitIndexed(1, 0, 0xffffffffu, &v1, portMAX_DELAY);
            r_wait2 = xTaskNotifyWaitIndexed(2, 0, 0, &v2, 5);
            // A zero wait is enough because the count is already there. pdFALSE takes one from the
            // count, and the call returns the value from before that, 2.
            v0 = ulTaskNotifyTakeIndexed(0, pdFALSE, 0);
        });
        spawn("tx", 5, [] {
            xTaskNotifyIndexed(rx, 0, 0, eIncrement);
            xTaskNotifyIndexed(rx, 0, 0, eIncrement);
            // Slot 0 still has an unread notification from the increments, so this action fails
            // and leaves the count at 2 instead of writing 5.
            r_overwrite_refused = xTaskNotifyIndexed(rx, 0, 5, eSetValueWithoutOverwrite);
            xTaskNotifyIndexed(rx, 1, 0x30, eSetBits);
        });
    });
    run_ms(20);
    EXPECT_EQ(r_overwrite_refused, pdFAIL);
    EXPECT_EQ(r_wait1, pdTRUE);
    EXPECT_EQ(v1, 0x30u);
    EXPECT_EQ(r_wait2, pdFALSE); /* slot 2 never notified: times out */
    EXPECT_EQ(v0, 2u);           /* slot 0 kept its count while slot 1 was waited on */
}

TEST_F(KernelTest, NotifyWaitClearsOnEntryAndExit) {
    static TaskHandle_t rx;
    static uint32_t seen, after;
    boot([] {
        rx = spawn("rx", 5, [] {
            // The task notifies itself to leave 0x0f in slot 1 as the stale value for the wait
            // below.
            xTaskNotifyIndexed(nullptr == rx ? xTaskGetCurrentTaskHandle() : rx, 1, 0x0f, eSetBits);
            // This drops the pending state but keeps the value. With a notification still pending,
            // the wait would return at once and skip the clearing on entry.
            xTaskNotifyStateClearIndexed(nullptr, 1);
            /* Entry clears 0x03 of the stale value, the notifier adds 0x100, exit clears 0x100. */
            xTaskNotifyWaitIndexed(1, 0x03, 0x100, &seen, portMAX_DELAY);
            // A mask of 0 clears nothing, so this only reads what the exit mask left: 0x0f becomes
            // 0x0c on entry, 0x10c with the notifier's bit, and 0x0c again on exit.
            after = ulTaskNotifyValueClearIndexed(nullptr, 1, 0);
        });
        spawn("tx", 4, [] { xTaskNotifyIndexed(rx, 1, 0x100, eSetBits); });
    });
    run_ms(5);
    EXPECT_EQ(seen, 0x10cu);
    EXPECT_EQ(after, 0x0cu);
}

TEST_F(KernelTest, SchedulerSuspensionDefersSwitchesUntilResume) {
    static TaskHandle_t high;
    static BaseType_t state_before_start, state_suspended, resumed_switched;
    boot([] {
        /* Suspension nests and is allowed before the scheduler starts. */
        vTaskSuspendAll();
        // Before the start the state reads as not started, even with a suspension in force. The
        // resume that follows keeps the nesting balanced for the tasks.
        state_before_start = xTaskGetSchedulerState();
        xTaskResumeAll();
        high = spawn("high", 6, [] {
            ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
            trace("high");
        });
        spawn("low", 5, [] {
            vTaskSuspendAll();
            vTaskSuspendAll();
            state_suspended = xTaskGetSchedulerState();
            // "high" is made ready but cannot run yet: the suspension holds back the switch that
            // this call would otherwise cause.
            xTaskNotifyGive(high);
            trace("still-low");
            xTaskResumeAll();
            trace("inner-resume");
            // Only this outer resume brings the nesting to zero. The switch to "high" happens
            // inside it, so "high" stands before "low-end" in the trace, and pdTRUE reports that
            // switch.
            resumed_switched = xTaskResumeAll();
            trace("low-end");
        });
    });
    run_ms(5);
    EXPECT_EQ(state_before_start, taskSCHEDULER_NOT_STARTED);
    EXPECT_EQ(state_suspended, taskSCHEDULER_SUSPENDED);
    EXPECT_EQ(resumed_switched, pdTRUE);
    EXPECT_EQ(trace_str(), "still-low inner-resume high low-end");
}

TEST_F(KernelTest, TicksWhileSuspendedAreReplayedOnResume) {
    static TickType_t woke;
    boot([] {
        spawn("sleeper", 6, [] {
            vTaskDelay(2);
            woke = xTaskGetTickCount();
        });
        spawn("spinner", 5, [] {
            vTaskSuspendAll();
            // The loop measures time in CPU cycles because the tick count stands still during the
            // suspension; waiting for a tick here would never end.
            uint32_t start = sim_cpu_cycle_counter();
            while (sim_cpu_cycle_counter() - start < 5 * SIM_CYCLES_PER_TICK) {
            }
            TickType_t during = xTaskGetTickCount();
            // The five ticks held back are counted before this returns. The sleeper has the higher
            // priority and runs first, so it too reads 5.
            xTaskResumeAll();
            trace("during=" + std::to_string(during) + " after=" + std::to_string(xTaskGetTickCount()));
        });
    });
    run_ms(10);
    EXPECT_EQ(trace_str(), "during=0 after=5");
    EXPECT_EQ(woke, 5u); /* due at 2, but released only when the scheduler resumed */
}

TEST_F(KernelTest, ThreadLocalPointersAndNamesAreKeptPerTask) {
    // Each stored pointer is the address of the element it is later read back into, so after the
    // run every element must hold its own address.
    static void* seen[3];
    static char name[40];
    boot([] {
        spawn("a-name-that-is-much-longer-than-thirty-one-characters", 5, [] {
            for (int i = 0; i < 3; i++) vTaskSetThreadLocalStoragePointer(nullptr, i, &seen[i]);
            // The delay lets "other" run and write null to its own index 0. If the two tasks
            // shared that storage, `seen[0]` would come back null.
            vTaskDelay(1);
            for (int i = 0; i < 3; i++) seen[i] = pvTaskGetThreadLocalStoragePointer(nullptr, i);
            // The kernel has already cut the name to 31 characters plus the terminator, so it fits
            // the 40 bytes.
            strcpy(name, pcTaskGetName(nullptr));
        });
        spawn("other", 5, [] { vTaskSetThreadLocalStoragePointer(nullptr, 0, nullptr); });
    });
    run_ms(5);
    for (int i = 0; i < 3; i++) EXPECT_EQ(seen[i], &seen[i]);
    EXPECT_EQ(strlen(name), 31u);
    EXPECT_EQ(std::string(name), std::string("a-name-that-is-much-longer-than-thirty-one-characters").substr(0, 31));
}

TEST_F(KernelTest, SystemStateListsEveryTaskWithRunTimeAndStack) {
    // Eight entries leave room for the three tasks expected; with an array too small for all tasks
    // the kernel fills in nothing and returns 0.
    static TaskStatus_t status[8];
    static UBaseType_t n;
    static uint32_t total;
    boot([] {
        spawn("busy", 5, [] {
            uint32_t start = sim_cpu_cycle_counter();
            while (sim_cpu_cycle_counter() - start < 3 * SIM_CYCLES_PER_TICK) {
            }
            vTaskDelay(10);
            // With the scheduler suspended, no other task can run and change the states while the
            // list is being filled.
            vTaskSuspendAll();
            n = uxTaskGetSystemState(status, 8, &total);
            xTaskResumeAll();
        });
    });
    run_ms(20);
    ASSERT_EQ(n, 3u);
    std::map<std::string, TaskStatus_t> by_name;
    for (UBaseType_t i = 0; i < n; i++) by_name[status[i].pcTaskName] = status[i];
    // The checks below use operator[], which would quietly add an empty entry for a missing name,
    // so the names are checked first.
    ASSERT_TRUE(by_name.count("busy") && by_name.count("(-_-)") && by_name.count("TimersSrv"));
    EXPECT_EQ(by_name["(-_-)"].uxCurrentPriority, 0u);
    EXPECT_EQ(by_name["TimersSrv"].uxCurrentPriority, 30u);
    EXPECT_EQ(by_name["busy"].eCurrentState, eRunning);
    EXPECT_EQ(by_name["TimersSrv"].eCurrentState, eBlocked);
    /* The busy task ran 3 ms of its own; the idle task ran the 10 ms delay. */
    EXPECT_GE(by_name["busy"].ulRunTimeCounter, 3 * SIM_CYCLES_PER_TICK);
    // The upper bound allows less than one tick of overhead on top of the three spun, which shows
    // that the 10-tick delay is not charged to this task.
    EXPECT_LT(by_name["busy"].ulRunTimeCounter, 4 * SIM_CYCLES_PER_TICK);
    EXPECT_GE(by_name["(-_-)"].ulRunTimeCounter, 9 * SIM_CYCLES_PER_TICK);
    // The timer task also takes some time, so these two together may stay below the total but
    // never exceed it.
    EXPECT_LE(by_name["busy"].ulRunTimeCounter + by_name["(-_-)"].ulRunTimeCounter, total);
    /* High-water mark: meaningful, never above the declared 512 words. */
    EXPECT_GT(by_name["busy"].usStackHighWaterMark, 0u);
    EXPECT_LE(by_name["busy"].usStackHighWaterMark, 512u);
    EXPECT_NE(by_name["busy"].pxStackBase, nullptr);
}

TEST_F(KernelTest, AbortDelayEndsAWaitEarly) {
    static TaskHandle_t sleeper;
    static TickType_t woke;
    static BaseType_t aborted_again;
    boot([] {
        sleeper = spawn("sleeper", 6, [] {
            vTaskDelay(1000);
            woke = xTaskGetTickCount();
            // Suspending keeps the task in existence, since returning from the body would delete
            // it. The second abort therefore meets a valid task that is no longer in a timed wait.
            vTaskSuspend(nullptr);
        });
        spawn("ctl", 5, [] {
            vTaskDelay(7);
            // The sleeper has the higher priority, so it records tick 7 and suspends itself before
            // this call returns.
            xTaskAbortDelay(sleeper);
            aborted_again = xTaskAbortDelay(sleeper);
        });
    });
    run_ms(20);
    EXPECT_EQ(woke, 7u);
    EXPECT_EQ(aborted_again, pdFAIL);
}

/* Every blocking call gives up after exactly its timeout with its documented failure result. */
struct BlockingCase {
    const char* name;
    // A plain function pointer, so the case lambdas cannot capture anything; the objects they use
    // are therefore at namespace scope.
    long (*call)(TickType_t ticks);
    // The calls return different types, such as a status, a byte count or event bits; each is
    // converted to long for one comparison.
    long failure;
};

namespace {

StaticQueue_t empty_qb, full_qb;
uint32_t empty_storage[1], full_storage[1];
QueueHandle_t empty_q, full_q;
StaticSemaphore_t sem_b, mutex_b;
SemaphoreHandle_t sem, held_mutex;
StaticEventGroup_t group_b;
EventGroupHandle_t group;
StaticStreamBuffer_t empty_sb, full_sb;
// One byte more than the capacity of 4, because a stream buffer keeps a spare byte to tell full
// from empty.
uint8_t empty_stream_storage[5], full_stream_storage[5];
StreamBufferHandle_t empty_stream, full_stream;

}  // namespace

void PrintTo(const BlockingCase& c, std::ostream* os) { *os << c.name; }

class BlockingCallTimeout : public KernelTest, public ::testing::WithParamInterface<BlockingCase> {};

// Setup creates each object afresh, "other" puts them into the state that blocks, and "waiter"
// makes the one call under test. Nothing afterwards sends, gives, sets or drains, so only the
// time-out can end the wait: called at tick 3 with 7 ticks, it returns at tick 10.
TEST_P(BlockingCallTimeout, GivesUpAfterExactlyItsTimeoutWithItsFailureResult) {
    static BlockingCase c;
    static long result;
    static TickType_t spent;
    c = GetParam();
    // No case has this value as its failure result, so a call that never returned is noticed.
    result = 12345;
    boot([] {
        empty_q = xQueueCreateStatic(1, 4, (uint8_t*)empty_storage, &empty_qb);
        full_q = xQueueCreateStatic(1, 4, (uint8_t*)full_storage, &full_qb);
        sem = xSemaphoreCreateBinaryStatic(&sem_b);
        held_mutex = xSemaphoreCreateMutexStatic(&mutex_b);
        group = xEventGroupCreateStatic(&group_b);
        empty_stream = xStreamBufferCreateStatic(4, 1, empty_stream_storage, &empty_sb);
        full_stream = xStreamBufferCreateStatic(4, 1, full_stream_storage, &full_sb);
        // The higher priority makes this task fill the queue and the stream buffer and take the
        // mutex before "waiter" first runs.
        spawn("other", 6, [] {
            uint32_t v = 1;
            xQueueSend(full_q, &v, 0);
            xStreamBufferSend(full_stream, "abcd", 4, 0);
            xSemaphoreTake(held_mutex, 0);
            // The task must live on as the owner of the mutex, so it stops here instead of
            // returning and being deleted.
            vTaskSuspend(nullptr);
        });
        spawn("waiter", 5, [] {
            vTaskDelay(3);
            TickType_t t0 = xTaskGetTickCount();
            result = c.call(7);
            spent = xTaskGetTickCount() - t0;
        });
    });
    run_ms(30);
    EXPECT_EQ(result, c.failure);
    EXPECT_EQ(spent, 7u);
}

INSTANTIATE_TEST_SUITE_P(
    Objects, BlockingCallTimeout,
    ::testing::Values(
        BlockingCase{"queue_receive",
                     [](TickType_t t) -> long {
                         uint32_t v;
                         return xQueueReceive(empty_q, &v, t);
                     },
                     errQUEUE_EMPTY},
        BlockingCase{"queue_send_when_full",
                     [](TickType_t t) -> long {
                         uint32_t v = 2;
                         // The single slot already holds the item from "other", so this send has
                         // to wait for room.
                         return xQueueSend(full_q, &v, t);
                     },
                     errQUEUE_FULL},
        BlockingCase{"queue_peek",
                     [](TickType_t t) -> long {
                         uint32_t v;
                         return xQueuePeek(empty_q, &v, t);
                     },
                     pdFALSE},
        BlockingCase{"semaphore_take", [](TickType_t t) -> long { return xSemaphoreTake(sem, t); }, pdFALSE},
        BlockingCase{"mutex_held_by_another",
                     [](TickType_t t) -> long { return xSemaphoreTake(held_mutex, t); }, pdFALSE},
        BlockingCase{"event_group_wait",
                     [](TickType_t t) -> long { return (long)xEventGroupWaitBits(group, 0x1, pdTRUE, pdFALSE, t); },
                     0},
        BlockingCase{"stream_receive",
                     [](TickType_t t) -> long {
                         uint8_t b[4];
                         // The trigger level is 1, so a single byte would end this wait; none
                         // arrives, and the result is a count of 0.
                         return (long)xStreamBufferReceive(empty_stream, b, sizeof b, t);
                     },
                     0},
        BlockingCase{"stream_send_when_full",
                     [](TickType_t t) -> long { return (long)xStreamBufferSend(full_stream, "e", 1, t); }, 0},
        BlockingCase{"notify_take", [](TickType_t t) -> long { return (long)ulTaskNotifyTake(pdTRUE, t); }, 0},
        BlockingCase{"notify_wait",
                     [](TickType_t t) -> long { return xTaskNotifyWaitIndexed(1, 0, 0, nullptr, t); }, pdFALSE}),
    [](const auto& info) { return std::string(info.param.name); });
