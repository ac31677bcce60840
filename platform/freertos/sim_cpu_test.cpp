/* The simulated CPU: interrupts and their masks, yield on exit, virtual and real time,
 * board events and posts, deadlock reports, halts, determinism and repeated boots. */
#include <dirent.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "test/kernel_test_support.h"

using namespace ktest;

namespace {

constexpr uint32_t kIrq = 3;

void enable_irq(uint32_t irq, uint8_t priority, SimIrqHandler handler) {
    sim_irq_set_handler(irq, handler);
    sim_irq_set_priority(irq, priority);
    sim_irq_enable(irq);
}

void raise_irq(void* irq) { sim_irq_set_pending((uint32_t)(uintptr_t)irq); }

/* Spins on peripheral polls (no kernel call) until `flag` is set. */
void spin_until(volatile bool* flag) {
    while (!*flag) sim_cpu_poll_cost();
}

int host_thread_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n - 2;
}

/* A binary semaphore that interrupt kIrq gives, with the yield at its exit. */
SemaphoreHandle_t irq_gives_semaphore() {
    static StaticSemaphore_t block;
    static SemaphoreHandle_t sem;
    sem = xSemaphoreCreateBinaryStatic(&block);
    enable_irq(kIrq, 30, [] {
        BaseType_t w = pdFALSE;
        xSemaphoreGiveFromISR(sem, &w);
        portYIELD_FROM_ISR(w);
    });
    return sem;
}

/* A task of priority 10 waits with `wait`, then traces "high@<tick>" and sets `done`; one of
 * priority 5 spins on polls (no kernel call) until `done`; `handler` runs as interrupt kIrq at
 * tick 2.5. Call from a boot's setup; returns the waiting task. */
TaskHandle_t high_waits_while_low_spins(void (*wait)(), volatile bool* done, SimIrqHandler handler) {
    static void (*wait_fn)();
    static volatile bool* done_flag;
    wait_fn = wait;
    done_flag = done;
    *done = false;
    enable_irq(kIrq, 30, handler);
    TaskHandle_t high = spawn("high", 10, [] {
        wait_fn();
        trace("high@" + std::to_string(xTaskGetTickCountFromISR()));
        *done_flag = true;
    });
    spawn("low", 5, [] {
        spin_until(done_flag);
        trace("low-resumes");
    });
    sim_event_at(2 * SIM_CYCLES_PER_TICK + SIM_CYCLES_PER_TICK / 2, raise_irq, (void*)(uintptr_t)kIrq);
    return high;
}

}  // namespace

struct YieldCase {
    const char* name;
    bool request_yield;
    const char* trace; /* with the tick at which the woken task gets the CPU */
};

void PrintTo(const YieldCase& c, std::ostream* os) { *os << c.name; }

class IsrYield : public KernelTest, public ::testing::WithParamInterface<YieldCase> {};

/* An interrupt wakes a higher-priority task while a lower one spins without kernel calls. */
TEST_P(IsrYield, SwitchHappensAtHandlerExitOnlyWhenRequested) {
    static YieldCase c;
    static StaticSemaphore_t sb;
    static SemaphoreHandle_t sem;
    static volatile bool done;
    c = GetParam();
    boot([] {
        sem = xSemaphoreCreateBinaryStatic(&sb);
        high_waits_while_low_spins([] { xSemaphoreTake(sem, portMAX_DELAY); }, &done, [] {
            BaseType_t woken = pdFALSE;
            xSemaphoreGiveFromISR(sem, &woken);
            trace(woken ? "isr-woke" : "isr");
            if (c.request_yield) portYIELD_FROM_ISR(woken);
        });
    });
    run_ms(10);
    EXPECT_EQ(trace_str(), c.trace);
}

INSTANTIATE_TEST_SUITE_P(Yield, IsrYield,
                         ::testing::Values(YieldCase{"requested", true, "isr-woke high@2 low-resumes"},
                                           YieldCase{"not_requested", false, "isr-woke high@3 low-resumes"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MaskCase {
    const char* name;
    int mask;          /* 0 PRIMASK, 1 task critical section, 2 ISR-style BASEPRI raise,
                          3 nested critical sections */
    uint8_t priority;  /* of the interrupt raised while masked */
    const char* trace;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class Masking : public KernelTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(Masking, MaskedInterruptsAreTakenWhenUnmasked) {
    static MaskCase c;
    c = GetParam();
    boot([] {
        enable_irq(kIrq, c.priority, [] { trace("isr"); });
        spawn("t", 5, [] {
            uint32_t saved = 0;
            if (c.mask == 0) portDISABLE_INTERRUPTS();
            if (c.mask == 1) taskENTER_CRITICAL();
            if (c.mask == 2) saved = portSET_INTERRUPT_MASK_FROM_ISR();
            if (c.mask == 3) {
                taskENTER_CRITICAL();
                taskENTER_CRITICAL();
            }
            sim_irq_set_pending(kIrq);
            trace("masked");
            if (c.mask == 0) portENABLE_INTERRUPTS();
            if (c.mask == 1) taskEXIT_CRITICAL();
            if (c.mask == 2) portCLEAR_INTERRUPT_MASK_FROM_ISR(saved);
            if (c.mask == 3) {
                taskEXIT_CRITICAL();
                trace("inner-exit");
                taskEXIT_CRITICAL();
            }
            trace("unmasked");
        });
    });
    run_ms(2);
    EXPECT_EQ(trace_str(), c.trace);
}

INSTANTIATE_TEST_SUITE_P(Masks, Masking,
                         ::testing::Values(MaskCase{"primask_any_priority", 0, 0, "masked isr unmasked"},
                                           MaskCase{"critical_kernel_level", 1, 20, "masked isr unmasked"},
                                           MaskCase{"critical_above_syscall_level", 1, 19, "isr masked unmasked"},
                                           MaskCase{"basepri_from_isr_style", 2, 200, "masked isr unmasked"},
                                           MaskCase{"nested_critical_until_outermost_exit", 3, 30,
                                                    "masked inner-exit isr unmasked"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KernelTest, HandlersRunInInterruptContextAndFromIsrCallsNeverBlock) {
    static StaticQueue_t qb;
    static uint8_t storage[4];
    static QueueHandle_t q;
    static uint32_t ipsr_seen;
    static BaseType_t inside, first, second;
    boot([] {
        q = xQueueCreateStatic(1, 4, storage, &qb);
        enable_irq(7, 40, [] {
            ipsr_seen = sim_cpu_ipsr();
            inside = xPortIsInsideInterrupt();
            uint32_t v = 1;
            first = xQueueSendFromISR(q, &v, nullptr);
            second = xQueueSendFromISR(q, &v, nullptr); /* full: refused at once */
        });
        spawn("t", 5, [] {
            uint64_t before = sim_cpu_isr_cycles();
            sim_irq_set_pending(7);
            trace(sim_cpu_isr_cycles() - before >= 12 ? "isr-time-counted" : "isr-time-missing");
            trace(xPortIsInsideInterrupt() ? "isr-flag-stuck" : "thread-mode");
        });
    });
    run_ms(2);
    EXPECT_EQ(ipsr_seen, 16u + 7u);
    EXPECT_EQ(inside, pdTRUE);
    EXPECT_EQ(first, pdPASS);
    EXPECT_EQ(second, errQUEUE_FULL);
    EXPECT_EQ(trace_str(), "isr-time-counted thread-mode");
}

TEST_F(KernelTest, ASysTickHandlerInstalledByTheBoardPassesTicksOn) {
    static int board_ticks;
    static TickType_t woke;
    board_ticks = 0;
    boot([] {
        sim_irq_set_handler(SIM_IRQ_SYSTICK, [] {
            board_ticks++;
            if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) xPortSysTickHandler();
        });
        spawn("t", 5, [] {
            uint32_t start = sim_cpu_cycle_counter();
            while (sim_cpu_cycle_counter() - start < 3 * SIM_CYCLES_PER_TICK) {
            }
            vTaskDelay(10);
            woke = xTaskGetTickCount();
        });
    });
    run_ms(20);
    EXPECT_GE(board_ticks, 4); /* three while spinning, at least one ending the delay */
    EXPECT_EQ(woke, 13u);
}

TEST_F(KernelTest, CycleCounterRunsAt180CyclesPerMicrosecondAndSpinsEnd) {
    static uint64_t spent;
    static TickType_t ticks;
    boot([] {
        spawn("t", 5, [] {
            uint64_t t0 = sim_cpu_now();
            TickType_t k0 = xTaskGetTickCount();
            uint32_t start = sim_cpu_cycle_counter();
            while (sim_cpu_cycle_counter() - start < 2500u * SIM_CYCLES_PER_US) {
            }
            spent = sim_cpu_now() - t0;
            ticks = xTaskGetTickCount() - k0;
        });
    });
    run_ms(5);
    EXPECT_GE(spent, 2500u * SIM_CYCLES_PER_US);
    EXPECT_LT(spent, 2500u * SIM_CYCLES_PER_US + 4 * SIM_QUANTUM_CYCLES);
    EXPECT_EQ(ticks, 2u);
}

TEST_F(KernelTest, IdleVirtualTimeJumpsToTheNextDeadline) {
    static int beats;
    beats = 0;
    boot([] {
        spawn("heartbeat", 5, [] {
            for (;;) {
                vTaskDelay(5000);
                beats++;
            }
        });
    });
    /* the start: the reset handler hands over to the timer task, which waits */
    EXPECT_EQ(sim_cpu_run_for_ms(1), SimRunTimeReached);
    uint64_t switches = sim_cpu_context_switches();
    EXPECT_EQ(sim_cpu_run_for_ms(60 * 1000 - 1), SimRunTimeReached);
    EXPECT_EQ(beats, 12);
    /* The run ends at its time, plus the entry into the tick's handler due at that time. */
    EXPECT_GE(sim_cpu_now(), 60000ull * SIM_CYCLES_PER_TICK);
    EXPECT_LT(sim_cpu_now(), 60000ull * SIM_CYCLES_PER_TICK + SIM_QUANTUM_CYCLES);
    /* A task that sleeps and wakes alone runs the idle loop on its own thread: the CPU never
     * passes to another host thread. */
    EXPECT_EQ(sim_cpu_context_switches() - switches, 0u);
    /* For the kernel the idle task ran all that time. */
    EXPECT_GE(ulTaskGetIdleRunTimeCounter(), (uint32_t)(59000ull * SIM_CYCLES_PER_TICK));
}

/* The idle loop run in place on one task's thread hands the CPU to another task and, later,
 * back: each goes on from where it blocked, in priority and time order. */
TEST_F(KernelTest, TasksWakingInTurnFromTheIdleLoopEachGoOnWhereTheyBlocked) {
    boot([] {
        spawn("slow", 5, [] {
            for (int i = 0; i < 3; i++) {
                vTaskDelay(3);
                trace("slow" + std::to_string(xTaskGetTickCount()));
            }
        });
        spawn("fast", 4, [] {
            for (int i = 0; i < 4; i++) {
                vTaskDelay(2);
                trace("fast" + std::to_string(xTaskGetTickCount()));
            }
        });
    });
    EXPECT_EQ(run_ms(20), SimRunTimeReached);
    EXPECT_EQ(trace_str(), "fast2 slow3 fast4 slow6 fast6 fast8 slow9");
}

namespace {

volatile uint32_t stack_sink;

/* A board event that uses 1 KiB of the stack of whichever host thread holds the CPU. */
void deep_event(void*) {
    volatile uint32_t words[256];
    for (uint32_t i = 0; i < 256; i++) words[i] = i;
    stack_sink = words[17];
}

}  // namespace

/* The idle loop runs in place on the thread of the task that blocked, and so do the board
 * events due while it waits; what they use of that stack does not count as the task's. */
TEST_F(KernelTest, WorkDoneWhileATaskSleepsLeavesItsStackFigureAlone) {
    static UBaseType_t before, after;
    boot([] {
        spawn("sleeper", 5, [] {
            before = uxTaskGetStackHighWaterMark(nullptr);
            for (int i = 0; i < 5; i++) vTaskDelay(2);
            after = uxTaskGetStackHighWaterMark(nullptr);
        });
    });
    for (uint64_t ms = 1; ms < 10; ms += 2) sim_event_at(ms * SIM_CYCLES_PER_TICK, deep_event, nullptr);
    EXPECT_EQ(run_ms(20), SimRunTimeReached);
    /* the delay's own calls may reach a little deeper than what the task did before */
    EXPECT_LT(before - after, 64u);
}

/* Only one thread of a boot runs at a time, so all of them, the driver's too, share one host
 * core, one the process may use; after the boot the driver may run where it could before. */
TEST_F(KernelTest, ABootKeepsItsThreadsOnOneAllowedHostCore) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    static int cores[3];
    boot([] {
        for (int i = 0; i < 3; i++) {
            spawn("t", 5 + (UBaseType_t)i, [i] {
                cores[i] = sched_getcpu();
                vTaskDelay(1);
            });
        }
    });
    EXPECT_EQ(run_ms(5), SimRunTimeReached);
    int driver = sched_getcpu();
    EXPECT_TRUE(CPU_ISSET(driver, &before));
    for (int core : cores) EXPECT_EQ(core, driver);
    cpu_set_t during;
    ASSERT_EQ(sched_getaffinity(0, sizeof during, &during), 0);
    EXPECT_EQ(CPU_COUNT(&during), 1);
    sim_cpu_shutdown();
    cpu_set_t after;
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&after, &before));
}

namespace {

/* "left" and "right" each take one mutex, then wait for the other's for ever. */
void crossed_mutexes() {
    static StaticSemaphore_t a, b;
    static SemaphoreHandle_t ma, mb;
    ma = xSemaphoreCreateMutexStatic(&a);
    mb = xSemaphoreCreateMutexStatic(&b);
    spawn("left", 5, [] {
        xSemaphoreTake(ma, portMAX_DELAY);
        vTaskDelay(1);
        xSemaphoreTake(mb, portMAX_DELAY);
    });
    spawn("right", 5, [] {
        xSemaphoreTake(mb, portMAX_DELAY);
        vTaskDelay(1);
        xSemaphoreTake(ma, portMAX_DELAY);
    });
}

}  // namespace

TEST_F(KernelTest, EveryTaskBlockedForEverIsReportedAsDeadlock) {
    boot(crossed_mutexes);
    testing::internal::CaptureStderr();
    SimRunResult r = run_ms(1000);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, SimRunDeadlock);
    EXPECT_LT(sim_cpu_now(), 1000ull * SIM_CYCLES_PER_TICK);
    EXPECT_NE(report.find("deadlock"), std::string::npos);
    EXPECT_NE(report.find("left"), std::string::npos);
    EXPECT_NE(report.find("right"), std::string::npos);
    EXPECT_NE(report.find("Blocked"), std::string::npos);
    EXPECT_NE(report.find("TimersSrv"), std::string::npos);
}

TEST_F(KernelTest, AHoldStopsVirtualTimeAndAPostRunsOnTheCpu) {
    static SemaphoreHandle_t sem;
    static TickType_t got_at;
    static BaseType_t got;
    boot([] {
        sem = irq_gives_semaphore();
        spawn("waiter", 5, [] {
            got = xSemaphoreTake(sem, 1000);
            got_at = xTaskGetTickCount();
        });
    });
    sim_hold();
    std::thread peer([] {
        sim_post(raise_irq, (void*)(uintptr_t)kIrq);
        sim_release();
    });
    run_ms(2000);
    peer.join();
    EXPECT_EQ(got, pdPASS);
    EXPECT_EQ(got_at, 0u);
}

TEST(SimCpu, AReturningResetHandlerEndsTheRun) {
    sim_cpu_configure(nullptr);
    static bool ran;
    ran = false;
    sim_cpu_boot([](void*) { ran = true; }, nullptr);
    EXPECT_EQ(sim_cpu_run_for_ms(10), SimRunSchedulerEnded);
    EXPECT_TRUE(ran);
    EXPECT_EQ(sim_cpu_run_for_ms(10), SimRunSchedulerEnded);
    sim_cpu_shutdown();
}

TEST(SimCpu, RepeatedBootsLeaveNoHostThreadsBehind) {
    int before = host_thread_count();
    for (int i = 0; i < 25; i++) {
        sim_cpu_configure(nullptr);
        setup_fn() = [] {
            spawn("a", 5, [] {
                for (;;) vTaskDelay(3);
            });
            spawn("b", 6, [] { vTaskDelay(2); });
        };
        sim_cpu_boot(boot_entry, nullptr);
        ASSERT_EQ(sim_cpu_run_for_ms(10), SimRunTimeReached);
        sim_cpu_shutdown();
        tasks().clear();
    }
    EXPECT_EQ(host_thread_count(), before);
}

TEST(SimCpu, RealTimeFollowsTheWallClock) {
    SimCpuConfig config{SimTimeReal, 0, false};
    sim_cpu_configure(&config);
    static int beats;
    beats = 0;
    setup_fn() = [] {
        spawn("beat", 5, [] {
            for (;;) {
                vTaskDelay(2);
                beats++;
            }
        });
    };
    sim_cpu_boot(boot_entry, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    /* A loaded host may give the task its first turn late: run in 20 ms steps until it has
     * had one, for at most 2 s of device time. */
    int ran_ms = 0;
    do {
        EXPECT_EQ(sim_cpu_run_for_ms(20), SimRunTimeReached);
        ran_ms += 20;
    } while (beats == 0 && ran_ms < 2000);
    auto wall = std::chrono::steady_clock::now() - t0;
    /* Simulated time cannot run ahead of the wall clock in real time. */
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count(), ran_ms - 1);
    /* The task ran, and no more often than the device time allows; a loaded host may give it
     * fewer turns, never more. */
    EXPECT_GE(beats, 1);
    EXPECT_LE(beats, ran_ms / 2);
    sim_cpu_shutdown();
    tasks().clear();
}

/* In real time an idle CPU sleeps until a post from another host thread wakes it: the
 * interrupt it raises releases the waiting task, which ends the scheduler and with it the run
 * long before the run's time has passed. */
TEST(SimCpu, APostWakesAnIdleRealTimeCpu) {
    SimCpuConfig config{SimTimeReal, 0, false};
    sim_cpu_configure(&config);
    static SemaphoreHandle_t sem;
    static std::atomic<bool> waiting;
    waiting = false;
    setup_fn() = [] {
        sem = irq_gives_semaphore();
        spawn("waiter", 5, [] {
            waiting = true;
            xSemaphoreTake(sem, portMAX_DELAY);
            vTaskEndScheduler();
        });
    };
    sim_cpu_boot(boot_entry, nullptr);
    std::thread peer([] {
        while (!waiting) std::this_thread::yield();
        sim_irq_set_pending(kIrq);
    });
    EXPECT_EQ(sim_cpu_run_for_ms(20 * 1000), SimRunSchedulerEnded);
    peer.join();
    EXPECT_LT(sim_cpu_now(), 10000ull * SIM_CYCLES_PER_TICK);
    sim_cpu_shutdown();
    tasks().clear();
}

/* Misuse ends in the kernel assertion and the crash halt. */
struct MisuseCase {
    const char* name;
    void (*body)();
};

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class KernelAssert : public KernelTest, public ::testing::WithParamInterface<MisuseCase> {};

TEST_P(KernelAssert, EndsInFreeRtosAssertAndTheCrashExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static void (*body)();
    body = GetParam().body;
    EXPECT_EXIT(
        {
            boot([] { spawn("t", 5, [] { body(); }); });
            run_ms(10);
        },
        ::testing::ExitedWithCode(SIM_EXIT_CRASH), "FreeRTOS Assert");
}

INSTANTIATE_TEST_SUITE_P(
    Misuse, KernelAssert,
    ::testing::Values(MisuseCase{"delay_with_scheduler_suspended",
                                 [] {
                                     vTaskSuspendAll();
                                     vTaskDelay(1);
                                 }},
                      MisuseCase{"take_inside_critical_section",
                                 [] {
                                     static StaticSemaphore_t sb;
                                     SemaphoreHandle_t s = xSemaphoreCreateBinaryStatic(&sb);
                                     taskENTER_CRITICAL();
                                     xSemaphoreTake(s, 5);
                                 }},
                      MisuseCase{"notify_wait_with_interrupts_disabled",
                                 [] {
                                     portDISABLE_INTERRUPTS();
                                     ulTaskNotifyTake(pdTRUE, 5);
                                 }},
                      MisuseCase{"priority_out_of_range", [] { vTaskPrioritySet(nullptr, 32); }}),
    [](const auto& info) { return std::string(info.param.name); });

/* The same scenario twice gives the same schedule and the same output. */
TEST(SimCpu, TwoRunsOfOneScenarioAreIdentical) {
    auto scenario = [] {
        trace_text().clear();
        sim_cpu_configure(nullptr);
        setup_fn() = [] {
            static StaticQueue_t qb;
            static uint8_t storage[8 * 4];
            static QueueHandle_t q;
            static StaticTimer_t tb;
            q = xQueueCreateStatic(8, 4, storage, &qb);
            static uint32_t n;
            n = 0;
            enable_irq(kIrq, 30, [] {
                BaseType_t w = pdFALSE;
                n++;
                xQueueSendFromISR(q, &n, &w);
                portYIELD_FROM_ISR(w);
            });
            for (uint32_t i = 1; i <= 9; i++)
                sim_event_at(i * 1234567ull, raise_irq, (void*)(uintptr_t)kIrq);
            TimerHandle_t t = xTimerCreateStatic("tick", 7, pdTRUE, nullptr,
                                                 [](TimerHandle_t) { trace("T" + std::to_string(xTaskGetTickCount())); }, &tb);
            xTimerStart(t, 0);
            for (int k = 0; k < 3; k++) {
                spawn("c", 4 + k % 2, [k] {
                    for (int i = 0; i < 6; i++) {
                        uint32_t v;
                        if (xQueueReceive(q, &v, 3 + k) == pdPASS)
                            trace(std::to_string(k) + "<" + std::to_string(v) + "@" + std::to_string(xTaskGetTickCount()));
                        else
                            trace(std::to_string(k) + "~" + std::to_string(xTaskGetTickCount()));
                        uint32_t s = sim_cpu_cycle_counter();
                        while (sim_cpu_cycle_counter() - s < 40000u * (uint32_t)(k + 1)) {
                        }
                    }
                    vTaskSuspend(nullptr);
                });
            }
        };
        sim_cpu_boot(boot_entry, nullptr);
        sim_cpu_run_for_ms(80);
        std::string out = trace_text() + " now=" + std::to_string(sim_cpu_now()) +
                          " switches=" + std::to_string(sim_cpu_context_switches());
        sim_cpu_shutdown();
        tasks().clear();
        return out;
    };
    std::string first = scenario();
    std::string second = scenario();
    EXPECT_GT(first.size(), 100u);
    EXPECT_EQ(first, second);
}

/* Every ...FromISR way of waking a task reports the wake, and the yield at the handler's exit
 * gives the CPU to the woken task at once, before the interrupted spinner resumes. */
struct WakeCase {
    const char* name;
    void (*wait)();     /* the high task's wait */
    BaseType_t (*isr)(); /* the handler's call; returns the woken flag */
};

void PrintTo(const WakeCase& c, std::ostream* os) { *os << c.name; }

namespace {

StaticQueue_t wake_qb;
uint32_t wake_storage[2];
QueueHandle_t wake_q;
StaticSemaphore_t wake_sb;
SemaphoreHandle_t wake_sem;
StaticStreamBuffer_t wake_stb;
uint8_t wake_stream_storage[9];
StreamBufferHandle_t wake_stream;
StaticEventGroup_t wake_eb;
EventGroupHandle_t wake_group;
TaskHandle_t wake_high;
WakeCase wake_case;
volatile bool wake_done;

}  // namespace

class IsrWake : public KernelTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(IsrWake, WokenTaskRunsAtTheHandlersExit) {
    wake_case = GetParam();
    boot([] {
        wake_q = xQueueCreateStatic(2, sizeof(uint32_t), (uint8_t*)wake_storage, &wake_qb);
        wake_sem = xSemaphoreCreateBinaryStatic(&wake_sb);
        wake_stream = xStreamBufferCreateStatic(8, 1, wake_stream_storage, &wake_stb);
        wake_group = xEventGroupCreateStatic(&wake_eb);
        wake_high = high_waits_while_low_spins([] { wake_case.wait(); }, &wake_done, [] {
            BaseType_t woken = wake_case.isr();
            trace(woken ? "woken" : "not-woken");
            portYIELD_FROM_ISR(woken);
        });
    });
    run_ms(10);
    EXPECT_EQ(trace_str(), "woken high@2 low-resumes");
}

INSTANTIATE_TEST_SUITE_P(
    Variants, IsrWake,
    ::testing::Values(
        WakeCase{"queue_send",
                 [] {
                     uint32_t v;
                     xQueueReceive(wake_q, &v, portMAX_DELAY);
                 },
                 [] {
                     BaseType_t w = pdFALSE;
                     uint32_t v = 1;
                     xQueueSendFromISR(wake_q, &v, &w);
                     return w;
                 }},
        WakeCase{"semaphore_give", [] { xSemaphoreTake(wake_sem, portMAX_DELAY); },
                 [] {
                     BaseType_t w = pdFALSE;
                     xSemaphoreGiveFromISR(wake_sem, &w);
                     return w;
                 }},
        WakeCase{"notify_give", [] { ulTaskNotifyTakeIndexed(2, pdTRUE, portMAX_DELAY); },
                 [] {
                     BaseType_t w = pdFALSE;
                     vTaskNotifyGiveIndexedFromISR(wake_high, 2, &w);
                     return w;
                 }},
        WakeCase{"notify_set_bits", [] { xTaskNotifyWait(0, 0, nullptr, portMAX_DELAY); },
                 [] {
                     BaseType_t w = pdFALSE;
                     xTaskNotifyFromISR(wake_high, 0x4, eSetBits, &w);
                     return w;
                 }},
        WakeCase{"stream_send",
                 [] {
                     uint8_t b;
                     xStreamBufferReceive(wake_stream, &b, 1, portMAX_DELAY);
                 },
                 [] {
                     BaseType_t w = pdFALSE;
                     uint8_t b = 1;
                     xStreamBufferSendFromISR(wake_stream, &b, 1, &w);
                     return w;
                 }},
        WakeCase{"event_group_set_deferred",
                 [] { xEventGroupWaitBits(wake_group, 0x1, pdTRUE, pdFALSE, portMAX_DELAY); },
                 [] {
                     BaseType_t w = pdFALSE;
                     xEventGroupSetBitsFromISR(wake_group, 0x1, &w);
                     return w;
                 }},
        WakeCase{"resume_from_isr", [] { vTaskSuspend(nullptr); },
                 [] { return xTaskResumeFromISR(wake_high); }}),
    [](const auto& info) { return std::string(info.param.name); });

/* The deadlock report names every task with its state, and the process ends with the
 * deadlock status. */
namespace {

[[noreturn]] void deadlock_scenario() {
    setup_fn() = [] {
        crossed_mutexes();
        spawn("parked", 4, [] { vTaskSuspend(nullptr); });
    };
    sim_cpu_configure(nullptr);
    sim_cpu_boot(boot_entry, nullptr);
    exit(sim_cpu_exit_status(sim_cpu_run_for(UINT64_MAX)));
}

}  // namespace

TEST_F(KernelTest, DeadlockEndsASimulatorWithItsOwnExitStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(deadlock_scenario(),
        ::testing::ExitedWithCode(SIM_EXIT_DEADLOCK),
        "deadlock at tick 1.*\n"
        " +left +Blocked on a mutex held by \"right\"\n"
        " +right +Blocked on a mutex held by \"left\"\n"
        " +parked +Suspended\n"
        " +\\(-_-\\) +Running\n"
        " +TimersSrv +Blocked\n");
}

/* With nothing waiting for ever (tasks suspended or gone), the system is idle, not deadlocked:
 * the run reaches its time without a report. */
TEST_F(KernelTest, ASystemWithNothingWaitingIsIdleNotDeadlocked) {
    boot([] {
        spawn("parked", 5, [] { vTaskSuspend(nullptr); });
        spawn("gone", 5, [] {});
    });
    testing::internal::CaptureStderr();
    SimRunResult r = run_ms(1000);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, SimRunTimeReached);
    EXPECT_EQ(report, "");
    EXPECT_EQ(sim_cpu_now(), 1000ull * SIM_CYCLES_PER_TICK);
    EXPECT_EQ(xTaskGetTickCountFromISR(), 1000u);
}

/* An interrupt raised from a host thread that is not on the CPU is handed over as a post and
 * taken on the CPU; a hold keeps virtual time still meanwhile. */
TEST_F(KernelTest, AnInterruptRaisedFromAHostThreadIsTakenOnTheCpu) {
    static StaticSemaphore_t sb;
    static SemaphoreHandle_t sem;
    static TickType_t got_at;
    static uint32_t ipsr;
    got_at = 99;
    boot([] {
        sem = xSemaphoreCreateBinaryStatic(&sb);
        enable_irq(kIrq, 30, [] {
            ipsr = sim_cpu_ipsr();
            BaseType_t w = pdFALSE;
            xSemaphoreGiveFromISR(sem, &w);
            portYIELD_FROM_ISR(w);
        });
        spawn("waiter", 5, [] {
            if (xSemaphoreTake(sem, 500) == pdPASS) got_at = xTaskGetTickCount();
        });
    });
    sim_hold();
    std::thread peer([] {
        sim_irq_set_pending(kIrq);
        sim_release();
    });
    run_ms(1000);
    peer.join();
    EXPECT_EQ(got_at, 0u);
    EXPECT_EQ(ipsr, 16u + kIrq);
}
