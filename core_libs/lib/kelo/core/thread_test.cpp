/*
 * Exercises the thread API on a simulated processor: life cycle, application ids, stack sizes,
 * buffered standard output, standard input and thread flags. Apart from the state-name table, the
 * tests hand a lambda to run_firmware, which runs it in a KeloThread called "Test"; that name
 * shows up in expected state changes and crash messages. Thread bodies are plain functions, so
 * results travel through statics, globals or the context pointer and are checked after a join or
 * another wait. The flag tests pair a waiting thread with a higher-priority setter and compare
 * exact tick counts. Misuse is checked by expecting a crash whose output matches a pattern.
 */
#include <gtest/gtest.h>

#include <FreeRTOS.h>
#include <task.h>

#include <string>
#include <vector>

#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/thread.h"
#include "kelo/core/timer.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

// State changes in the order they happened, each written as state@who, for example
// "Starting@Test".
struct Journal {
    std::vector<std::string> entries;
};

// The shortest possible body, for tests that only care that a thread ran and ended. Nothing here
// reads the 7.
int32_t returns_seven(void*) {
    return 7;
}

// Points at a local of the running test, so it must be set before the callback can fire and is
// stale once that test's lambda returns.
Journal* journal_of_test;

/* The state callback has no context of its own (it stays none), hence the global. */
void record_state(KeloThread* thread, KeloThreadState state, void* context) {
    EXPECT_EQ(context, nullptr);
    // Indexed by the numeric value of the state, so the order must follow KeloThreadState.
    static const char* names[] = {"Stopped", "Stopping", "Starting", "Running"};
    /* which thread makes the change: the caller, the thread itself or the reaper */
    const char* by = kelo_thread_get_current() == thread ? "self" : pcTaskGetName(nullptr);
    // A change made by the thread itself is written "self" whatever its name; any other maker
    // appears under its task name.
    journal_of_test->entries.push_back(std::string(names[state]) + "@" + by);
}

// Follows one thread through two runs. The caller makes the first change inside kelo_thread_start,
// the thread makes the next two, and the task "Init" makes the last one after the body has
// returned.
TEST(ThreadTest, LifecycleStatesAndWhoChangesThem) {
    run_firmware([] {
        Journal journal;
        journal_of_test = &journal;
        KeloThread* thread = kelo_thread_alloc_ex("Worker", 2048, returns_seven, nullptr);
        kelo_thread_set_state_callback(thread, record_state);
        EXPECT_EQ(kelo_thread_get_state(thread), KeloThreadStateStopped);

        kelo_thread_start(thread);
        EXPECT_TRUE(kelo_thread_join(thread));
        EXPECT_EQ(kelo_thread_get_state(thread), KeloThreadStateStopped);
        // Compared straight after the join, so join may only return once "Stopped" has been
        // reported; an earlier return would leave three entries.
        EXPECT_EQ(journal.entries,
                  (std::vector<std::string>{"Starting@Test", "Running@self", "Stopping@self", "Stopped@Init"}));

        /* join on a stopped thread returns at once */
        uint32_t tick = kelo_get_tick();
        EXPECT_TRUE(kelo_thread_join(thread));
        // The tick must not have moved: a join that slept even one tick before looking at the
        // state would fail here.
        EXPECT_EQ(kelo_get_tick(), tick);

        /* the same object runs again with its configuration */
        journal.entries.clear();
        // Restarting needs no new configuration: body, stack and state callback are all kept, so
        // the cleared journal collects four entries again.
        kelo_thread_start(thread);
        kelo_thread_join(thread);
        EXPECT_EQ(journal.entries.size(), 4u);
        kelo_thread_free(thread);
    });
}

TEST(ThreadTest, HigherPriorityThreadRunsAtStartAndNameIsTheTaskName) {
    run_firmware([] {
        // Static because the body is a lambda without captures, which is what lets it convert to a
        // plain function pointer.
        static std::string seen_name;
        static bool ran;
        // Statics outlive a run of the test, so the flag is reset before the thread can set it.
        ran = false;
        KeloThread* thread = kelo_thread_alloc_ex(
            "HighWorker", 2048, [](void*) -> int32_t {
                seen_name = pcTaskGetName(nullptr);
                ran = true;
                return 0;
            },
            nullptr);
        kelo_thread_set_priority(thread, KeloThreadPriorityHigh);
        kelo_thread_start(thread);
        EXPECT_TRUE(ran); /* preempted the starter inside kelo_thread_start */
        kelo_thread_join(thread);
        EXPECT_EQ(seen_name, "HighWorker");
        kelo_thread_free(thread);
    });
}

// Covers the callers and handles that have no KeloThread behind them: a null id, the idle task and
// an interrupt handler all read as "system".
TEST(ThreadTest, CurrentThreadAndApplicationIds) {
    run_firmware([] {
        KeloThread* self = kelo_thread_get_current();
        ASSERT_NE(self, nullptr);
        EXPECT_EQ(kelo_thread_get_current_id(), kelo_thread_get_id(self));
        /* "Test" was created before the scheduler started */
        EXPECT_STREQ(kelo_thread_get_appid(kelo_thread_get_current_id()), "driver");
        EXPECT_STREQ(kelo_thread_get_appid(nullptr), "system");
        EXPECT_STREQ(kelo_thread_get_appid(xTaskGetIdleTaskHandle()), "system");

        static const char* isr_appid;
        static KeloThread* isr_current;
        // The handler only records; the checks follow in the thread. Inside a handler the current
        // thread is null, yet the current id can still be passed to kelo_thread_get_appid.
        kelo_test::run_in_isr([] {
            isr_appid = kelo_thread_get_appid(kelo_thread_get_current_id());
            isr_current = kelo_thread_get_current();
        });
        EXPECT_STREQ(isr_appid, "system");
        EXPECT_EQ(isr_current, nullptr);

    });
}

// "Test" itself runs as "driver", so finding "ble" in the grandchild shows that the id came from
// the child that created it and not from the outermost thread.
TEST(ThreadTest, ApplicationIdIsInheritedFromTheCreator) {
    run_firmware([] {
        static std::string grandchild_appid;
        KeloThread* child = kelo_thread_alloc_ex(
            "Child", 2048, [](void*) -> int32_t {
                KeloThread* grandchild = kelo_thread_alloc_ex(
                    "Grandchild", 2048, [](void*) -> int32_t {
                        grandchild_appid = kelo_thread_get_appid(kelo_thread_get_current_id());
                        return 0;
                    },
                    nullptr);
                kelo_thread_start(grandchild);
                kelo_thread_join(grandchild);
                kelo_thread_free(grandchild);
                return 0;
            },
            nullptr);
        // Replaces the id before the start, so the child already carries "ble" when its body
        // allocates the grandchild.
        kelo_thread_set_appid(child, "ble");
        kelo_thread_start(child);
        kelo_thread_join(child);
        kelo_thread_free(child);
        EXPECT_EQ(grandchild_appid, "ble");
    });
}

/* Tests boot the simulated CPU many times in one process: each boot gets a working reaper and
 * logger, and a boot leaves the firmware heap as it found it. */
TEST(ThreadTest, EveryBootReapsLogsAndGivesItsMemoryBack) {
    std::vector<size_t> free_at_start;
    for(int boot = 0; boot < 4; boot++) {
        run_firmware([&] {
            // Read before this boot allocates its own thread, so the figure shows only what
            // earlier boots left behind.
            free_at_start.push_back(memmgr_get_free_heap());
            KeloThread* thread = kelo_thread_alloc_ex("Worker", 1024, returns_seven, nullptr);
            kelo_thread_start(thread);
            EXPECT_TRUE(kelo_thread_join(thread));
            kelo_thread_free(thread);
            kelo_test::LogCapture log;
            KELO_LOG_I("Boot", "%d", boot);
            // One log call reaches the capture as three separate pieces; only their number is
            // checked.
            EXPECT_EQ(log.pieces().size(), 3u);
        });
    }
    // An assertion that ends the test, because the lines below index up to element 3.
    ASSERT_EQ(free_at_start.size(), 4u);
    /* the first boot takes the scheduler's own never-freed memory; later ones reuse it */
    EXPECT_EQ(free_at_start[2], free_at_start[1]);
    // Boot 1 is the baseline. A loss of 16 bytes per boot would show as 16 missing at boot 2 and
    // 32 at boot 3.
    EXPECT_EQ(free_at_start[3], free_at_start[1]);
}

// Timer callbacks run in the kernel's timer task, which is a task but not a KeloThread, so the
// current thread is null there.
TEST(ThreadTest, TasksThatAreNoKeloThread) {
    run_firmware([] {
        static bool in_timer_task_current_is_null;
        static bool done;
        KeloTimer* timer = kelo_timer_alloc(
            [](void*) {
                // The result is stored before `done`, since the waiting loop may go on as soon as
                // it sees `done`.
                in_timer_task_current_is_null = kelo_thread_get_current() == nullptr;
                done = true;
            },
            KeloTimerTypeOnce, nullptr);
        kelo_timer_start(timer, 1);
        while(!done) kelo_delay_tick(1);
        kelo_timer_free(timer);
        EXPECT_TRUE(in_timer_task_current_is_null);
    });
}

// The thread "Test" has a 16384-byte stack and has used some of it, so the figure lies between the
// two and is a whole number of 4-byte words. A null id gives 0, unlike FreeRTOS's own query, where
// null means the calling task.
TEST(ThreadTest, StackSpaceIsTheUnusedPartOfTheStack) {
    run_firmware([] {
        uint32_t space = kelo_thread_get_stack_space(kelo_thread_get_current_id());
        EXPECT_GT(space, 0u);
        EXPECT_LE(space, 16384u);
        EXPECT_EQ(space % 4, 0u);
        EXPECT_EQ(kelo_thread_get_stack_space(nullptr), 0u);
    });
}

// Runs without booting the firmware, as the lookup needs no scheduler. FreeRTOS numbers its states
// from 0 to 5 (eInvalid), so 6 and -1 are the nearest values outside on either side.
TEST(ThreadTest, StateNames) {
    EXPECT_STREQ(kelo_thread_state_name(eRunning), "Running");
    EXPECT_STREQ(kelo_thread_state_name(eReady), "Ready");
    EXPECT_STREQ(kelo_thread_state_name(eBlocked), "Blocked");
    EXPECT_STREQ(kelo_thread_state_name(eSuspended), "Suspended");
    EXPECT_STREQ(kelo_thread_state_name(eDeleted), "Deleted");
    EXPECT_STREQ(kelo_thread_state_name(eInvalid), "Invalid");
    EXPECT_STREQ(kelo_thread_state_name(6), "?");
    EXPECT_STREQ(kelo_thread_state_name(-1), "?");
}

// 262140 bytes are 65535 words of 4 bytes, the last size accepted; 262144, one word more, is among
// the rejected sizes below.
TEST(ThreadDeathTest, LargestStackSizePassesTheChecks) {
    /* 262140 bytes are more than the whole heap: the request gets past every check and ends
     * in the heap's exhaustion crash */
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThread* thread = kelo_thread_alloc();
                          kelo_thread_set_stack_size(thread, 262140);
                      }),
                      "\\[Test\\] out of memory");
}

// Goes from 4 bytes up to 65536 and down to 2048 before the start. Only the last size has to hold
// the running body, so the tiny first one does no harm.
TEST(ThreadTest, StackCanBeResized) {
    run_firmware([] {
        KeloThread* thread = kelo_thread_alloc_ex("Resized", 4, returns_seven, nullptr);
        kelo_thread_set_stack_size(thread, 65536);
        kelo_thread_set_stack_size(thread, 2048);
        kelo_thread_start(thread);
        kelo_thread_join(thread);
        kelo_thread_free(thread);
    });
}

class StackSizeDeathTest : public ::testing::TestWithParam<size_t> {};

TEST_P(StackSizeDeathTest, IsACheckFailure) {
    // Static so that the lambda without captures can read it; it has to be filled before the crash
    // statement runs.
    static size_t size;
    size = GetParam();
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThread* thread = kelo_thread_alloc();
                          kelo_thread_set_stack_size(thread, size);
                      }),
                      "\\[Test\\] kelo_check failed");
}

// One word above the limit (65536 words), no stack at all, and a size that is no multiple of 4
// (1022 = 255 * 4 + 2).
INSTANTIATE_TEST_SUITE_P(BadSizes, StackSizeDeathTest, ::testing::Values(262144u, 0u, 1022u));

// Blocks on a flag that no test sets for it, so the thread is certain not to have stopped when the
// test touches it.
int32_t wait_forever(void*) {
    kelo_thread_flags_wait(1, KeloFlagWaitAny, KeloWaitForever);
    return 0;
}

// Each case breaks one rule and has everything else in order, so that the failed check is the one
// meant.
TEST(ThreadDeathTest, MisuseIsACheckFailure) {
    /* configuring a running thread */
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThread* thread = kelo_thread_alloc_ex("W", 2048, wait_forever, nullptr);
                          kelo_thread_start(thread);
                          kelo_thread_set_name(thread, "other");
                      }),
                      "kelo_check failed");
    /* starting without a body */
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThread* thread = kelo_thread_alloc();
                          // The stack is set so that the missing body is the only thing wrong; the
                          // next case sets the body and leaves out the stack.
                          kelo_thread_set_stack_size(thread, 2048);
                          kelo_thread_start(thread);
                      }),
                      "kelo_check failed");
    /* starting without a stack */
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThread* thread = kelo_thread_alloc();
                          kelo_thread_set_callback(thread, returns_seven);
                          kelo_thread_start(thread);
                      }),
                      "kelo_check failed");
    /* joining oneself */
    KELO_EXPECT_CRASH(run_firmware([] { kelo_thread_join(kelo_thread_get_current()); }), "kelo_check failed");
    /* priority above 31 */
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThread* thread = kelo_thread_alloc();
                          // 32 is the first value out of range; the cast is needed because a plain
                          // integer does not convert to the enum in C++.
                          kelo_thread_set_priority(thread, static_cast<KeloThreadPriority>(32));
                      }),
                      "kelo_check failed");
    /* freeing a service thread */
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThread* thread = kelo_thread_alloc_service("Svc", 2048, returns_seven, nullptr);
                          // The thread was never started, so the crash comes from its being a
                          // service thread and not from its running.
                          kelo_thread_free(thread);
                      }),
                      "kelo_check failed");
}

TEST(ThreadDeathTest, ServiceThreadsMustNotReturn) {
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloThread* thread = kelo_thread_alloc_service("Svc", 2048, returns_seven, nullptr);
                          kelo_thread_start(thread);
                          // Sleeping hands the processor to the service thread, whose return then
                          // crashes under its own name, "[Svc]", rather than under "[Test]".
                          kelo_delay_ms(10);
                      }),
                      "\\[CRASH\\]\\[Svc\\] Service threads MUST NOT return");
}

// A handler has no current KeloThread, and therefore no output buffer that could be flushed.
TEST(ThreadDeathTest, StandardOutputNeedsAKeloThread) {
    KELO_EXPECT_CRASH(run_firmware([] { kelo_test::run_in_isr([] { kelo_thread_stdout_flush(); }); }),
                      "kelo_check failed");
}

/* Standard output */

struct Sink {
    // One entry per callback call, so the tests see how the output was cut up: "ab", "c\n" is not
    // the same as "abc\n".
    std::vector<std::string> writes;
    // Static to fit the callback type; the context pointer leads back to the sink. The text is
    // taken by length, so it needs no terminator.
    static void write(const char* data, size_t size, void* context) {
        static_cast<Sink*>(context)->writes.emplace_back(data, size);
    }
};

// One line-buffering scenario. Both expectations list everything the sink has received so far, so
// `after_flush` repeats the entries of `before_flush`.
struct StdoutCase {
    // Becomes part of the test's name, so googletest wants letters and digits only, and no
    // duplicates.
    const char* name;
    std::vector<std::string> chunks; /* written one call each */
    std::vector<std::string> before_flush;
    std::vector<std::string> after_flush;
};

class StdoutTest : public ::testing::TestWithParam<StdoutCase> {};

TEST_P(StdoutTest, IsLineBuffered) {
    const StdoutCase c = GetParam();
    run_firmware([&] {
        Sink sink;
        kelo_thread_set_stdout_callback(Sink::write, &sink);
        for(const std::string& chunk : c.chunks) {
            EXPECT_EQ(kelo_thread_stdout_write(chunk.data(), chunk.size()), chunk.size());
        }
        EXPECT_EQ(sink.writes, c.before_flush);
        kelo_thread_stdout_flush();
        EXPECT_EQ(sink.writes, c.after_flush);
        kelo_thread_stdout_flush(); /* an empty buffer writes nothing */
        EXPECT_EQ(sink.writes, c.after_flush);
        // Detaches the sink, a local, before it goes out of scope. Changing the route flushes
        // through the old one, so the sink must still exist at this point.
        kelo_thread_set_stdout_callback(nullptr, nullptr);
    });
}

// Text without a newline is held back. Text ending in one first pushes out what is held, then goes
// out whole: "ab" then "c\n" gives two writes, and "a\nb\n" gives one write, not one per line.
// With a newline inside, the part up to it goes out and the rest is held: "x\ny" writes "x\n" and
// keeps "y" for the flush.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    StdoutTest,
    ::testing::Values(
        StdoutCase{"TailWithNewlineFlushesThenWritesWhole", {"ab", "c\n"}, {"ab", "c\n"}, {"ab", "c\n"}},
        StdoutCase{"NewlineInsideKeepsTheTail", {"x\ny"}, {"x\n"}, {"x\n", "y"}},
        StdoutCase{"ManyLinesInOneWriteEndingInNewline", {"a\nb\n"}, {"a\nb\n"}, {"a\nb\n"}},
        StdoutCase{"PartsJoinIntoOneLine", {"a", "b", "c", "\n"}, {"abc", "\n"}, {"abc", "\n"}},
        StdoutCase{"NoNewline", {"hello"}, {}, {"hello"}}),
    [](const ::testing::TestParamInfo<StdoutCase>& info) { return std::string(info.param.name); });

TEST(StdoutTest, EmptyWriteFlushesAndChangingTheRouteFlushesThroughTheOld) {
    run_firmware([] {
        Sink first;
        Sink second;
        kelo_thread_set_stdout_callback(Sink::write, &first);
        kelo_thread_stdout_write("ab", 2);
        // A write of size 0 acts as a flush, accepts a null pointer and returns 0.
        EXPECT_EQ(kelo_thread_stdout_write(nullptr, 0), 0u);
        EXPECT_EQ(first.writes, std::vector<std::string>{"ab"});

        kelo_thread_stdout_write("cd", 2);
        // "cd" is still held at this moment and belongs to the first sink; only text written
        // afterwards may reach the second.
        kelo_thread_set_stdout_callback(Sink::write, &second);
        EXPECT_EQ(first.writes, (std::vector<std::string>{"ab", "cd"}));
        kelo_thread_stdout_write("e\n", 2);
        EXPECT_EQ(second.writes, std::vector<std::string>{"e\n"});
        kelo_thread_set_stdout_callback(nullptr, nullptr);
    });
}

TEST(StdoutTest, TailIsFlushedWhenTheThreadEnds) {
    run_firmware([] {
        static Sink sink;
        // The sink is static, so entries from an earlier run of the test would still be in it.
        sink.writes.clear();
        KeloThread* thread = kelo_thread_alloc_ex(
            "Printer", 2048, [](void*) -> int32_t {
                kelo_thread_set_stdout_callback(Sink::write, &sink);
                // Leaves "y" in the buffer on purpose: the body never flushes, so its arrival
                // shows that ending the thread does, and before join returns.
                kelo_thread_stdout_write("x\ny", 3);
                return 0;
            },
            nullptr);
        kelo_thread_start(thread);
        kelo_thread_join(thread);
        kelo_thread_free(thread);
        EXPECT_EQ(sink.writes, (std::vector<std::string>{"x\n", "y"}));
    });
}

// With no callback a read gives 0 bytes. With one, the caller gets the callback's count (3 of the
// 8 asked for) and the timeout arrives unchanged.
TEST(StdinTest, ReadsThroughTheCallback) {
    run_firmware([] {
        char buffer[8] = {};
        EXPECT_EQ(kelo_thread_stdin_read(buffer, sizeof(buffer), 0), 0u); /* no callback */

        static KeloWait seen_timeout;
        kelo_thread_set_stdin_callback(
            [](char* data, size_t size, KeloWait timeout, void*) -> size_t {
                seen_timeout = timeout;
                size_t n = size < 3 ? size : 3;
                memcpy(data, "xyz", n);
                return n;
            },
            nullptr);
        EXPECT_EQ(kelo_thread_stdin_read(buffer, sizeof(buffer), 25), 3u);
        EXPECT_EQ(std::string(buffer, 3), "xyz");
        EXPECT_EQ(seen_timeout, 25u);
        kelo_thread_set_stdin_callback(nullptr, nullptr);
    });
}

/* Thread flags */

struct FlagStep {
    uint32_t at_tick; /* ticks after the wait began */
    uint32_t flags;
};

// Argument of the setter thread. The target is stored because the setter's own current id would
// name the setter.
struct FlagSetter {
    KeloThreadId target;
    std::vector<FlagStep> steps;
};

// Performs the steps in order, which must be ascending in `at_tick`; a step whose time has passed
// is done at once.
int32_t set_flags_on_schedule(void* context) {
    FlagSetter* setter = static_cast<FlagSetter*>(context);
    uint32_t start = kelo_get_tick();
    for(const FlagStep& step : setter->steps) {
        uint32_t elapsed = kelo_get_tick() - start;
        // Sleeps only for what is left since the start, so delays do not add up: steps at 30, 60
        // and 90 sleep 30 ticks each. The comparison also keeps the unsigned subtraction from
        // wrapping when a step is late.
        if(elapsed < step.at_tick) kelo_delay_tick(step.at_tick - elapsed);
        kelo_thread_flags_set(setter->target, step.flags);
    }
    return 0;
}

/* Runs a flag wait in the current thread while a higher-priority thread sets flags on a
 * schedule; returns the wait's result and how long it took. */
std::pair<uint32_t, uint32_t> wait_with_schedule(
    uint32_t flags, uint32_t options, KeloWait timeout, std::vector<FlagStep> steps) {
    // Lives on this stack frame while the other thread reads it, which is why the join below must
    // come before the return.
    FlagSetter setter{kelo_thread_get_current_id(), std::move(steps)};
    KeloThread* thread = kelo_thread_alloc_ex("Setter", 2048, set_flags_on_schedule, &setter);
    // Being above the caller, the setter runs inside kelo_thread_start and takes its start tick
    // before the wait begins, so both count from the same moment.
    kelo_thread_set_priority(thread, KeloThreadPriorityHigh);
    kelo_thread_start(thread);
    uint32_t start = kelo_get_tick();
    uint32_t result = kelo_thread_flags_wait(flags, options, timeout);
    // Taken before the join, which may last longer than the wait if steps remain.
    uint32_t took = kelo_get_tick() - start;
    kelo_thread_join(thread);
    kelo_thread_free(thread);
    return {result, took};
}

TEST(ThreadFlagsTest, TimeoutZeroWithoutMatchReturnsResourceAtOnce) {
    run_firmware([] {
        uint32_t tick = kelo_get_tick();
        EXPECT_EQ(kelo_thread_flags_wait(1, KeloFlagWaitAny, 0), KeloFlagErrorResource);
        // Flag 2 is pending from here on. It matches neither "any of 1" nor "all of 1 and 2", and
        // those failed waits must leave it in place for the last one to return.
        kelo_thread_flags_set(kelo_thread_get_current_id(), 2);
        EXPECT_EQ(kelo_thread_flags_wait(1, KeloFlagWaitAny, 0), KeloFlagErrorResource);
        EXPECT_EQ(kelo_thread_flags_wait(3, KeloFlagWaitAll, 0), KeloFlagErrorResource);
        EXPECT_EQ(kelo_get_tick(), tick);
        EXPECT_EQ(kelo_thread_flags_wait(2, KeloFlagWaitAny, 0), 2u);
    });
}

TEST(ThreadFlagsTest, TimeoutCountsFromTheStartOfTheCall) {
    run_firmware([] {
        /* unrelated flags wake the wait twice; the remaining time must not shrink faster */
        auto [result, took] = wait_with_schedule(1 | 2, KeloFlagWaitAll, 100, {{30, 1}, {60, 4}, {90, 2}});
        // The result holds all flags pending at the match, including the 4 nobody asked for; only
        // the requested 1 and 2 are cleared.
        EXPECT_EQ(result, 1u | 2u | 4u);
        EXPECT_EQ(took, 90u);
        EXPECT_EQ(kelo_thread_flags_wait(4, KeloFlagWaitAny, 0), 4u); /* not asked for: not cleared */

        // Wakes at 30 and 60 without a match. A wait that restarted its timeout at each wake-up
        // would end at 160 instead of 100.
        auto [timeout_result, timeout_took] = wait_with_schedule(8, KeloFlagWaitAny, 100, {{30, 1}, {60, 4}});
        EXPECT_EQ(timeout_result, KeloFlagErrorTimeout);
        EXPECT_EQ(timeout_took, 100u);
        kelo_thread_flags_wait(1 | 4, KeloFlagWaitAll, 0);
    });
}

TEST(ThreadFlagsTest, WaitForeverStaysForeverAcrossWakeUps) {
    run_firmware([] {
        // The wake-up at tick 5 must not turn "forever" into a finite remainder. 70000 is also
        // more than 16 bits can count, so a shortened tick value would show in `took`.
        auto [result, took] = wait_with_schedule(8, KeloFlagWaitAny, KeloWaitForever, {{5, 1}, {70000, 8}});
        EXPECT_EQ(result, 1u | 8u);
        EXPECT_EQ(took, 70000u);
        kelo_thread_flags_wait(1, KeloFlagWaitAny, 0);
    });
}

TEST(ThreadFlagsTest, WaitAllThatTimesOutKeepsTheBitsThatArrived) {
    run_firmware([] {
        // Only one of the two flags arrives, at tick 10, so the wait runs its full 50 ticks and
        // clears nothing.
        auto [result, took] = wait_with_schedule(1 | 2, KeloFlagWaitAll, 50, {{10, 1}});
        EXPECT_EQ(result, KeloFlagErrorTimeout);
        EXPECT_EQ(took, 50u);
        /* bit 1 is still there: a later wait sees it at once */
        EXPECT_EQ(kelo_thread_flags_wait(1, KeloFlagWaitAny, 0), 1u);
        EXPECT_EQ(kelo_thread_flags_wait(1, KeloFlagWaitAny, 0), KeloFlagErrorResource);
    });
}

// Setting returns the flags pending afterwards: 5, then 7. The wait with no-clear reports 7 and
// leaves 7; waiting for all of 1 and 2 reports 7 and leaves 4; waiting for any of 7 takes that 4,
// so the last wait finds nothing.
TEST(ThreadFlagsTest, ClearingAndNoClear) {
    run_firmware([] {
        KeloThreadId self = kelo_thread_get_current_id();
        EXPECT_EQ(kelo_thread_flags_set(self, 1 | 4), 1u | 4u);
        EXPECT_EQ(kelo_thread_flags_set(self, 2), 1u | 2u | 4u);
        EXPECT_EQ(kelo_thread_flags_wait(1, KeloFlagWaitAny | KeloFlagNoClear, 0), 1u | 2u | 4u);
        EXPECT_EQ(kelo_thread_flags_wait(1 | 2, KeloFlagWaitAll, 0), 1u | 2u | 4u);
        EXPECT_EQ(kelo_thread_flags_wait(1 | 2 | 4, KeloFlagWaitAny, 0), 4u);
        EXPECT_EQ(kelo_thread_flags_wait(4, KeloFlagWaitAny, 0), KeloFlagErrorResource);
    });
}

TEST(ThreadFlagsTest, ErrorsAndInterrupts) {
    run_firmware([] {
        KeloThreadId self = kelo_thread_get_current_id();
        EXPECT_EQ(kelo_thread_flags_set(nullptr, 1), KeloFlagErrorParameter);
        // The top bit cannot be used as a flag; setting it and waiting for it are both refused.
        EXPECT_EQ(kelo_thread_flags_set(self, 0x80000000u), KeloFlagErrorParameter);
        EXPECT_EQ(kelo_thread_flags_wait(0x80000000u, KeloFlagWaitAny, 0), KeloFlagErrorParameter);

        static uint32_t isr_wait;
        static uint32_t isr_set;
        static KeloThreadId target;
        target = self;
        // In a handler a wait is refused even with timeout 0, while setting works. It returns 16
        // alone because nothing else was pending, and the thread then collects that flag.
        kelo_test::run_in_isr([] {
            isr_wait = kelo_thread_flags_wait(1, KeloFlagWaitAny, 0);
            isr_set = kelo_thread_flags_set(target, 16);
        });
        EXPECT_EQ(isr_wait, KeloFlagErrorISR);
        EXPECT_EQ(isr_set, 16u);
        EXPECT_EQ(kelo_thread_flags_wait(16, KeloFlagWaitAny, 0), 16u);
    });
}

}  // namespace
