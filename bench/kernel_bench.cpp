// bench-deps: freertos
/*
 * The kernel on the simulated CPU: how fast the CPU passes between host threads, how much
 * simulated time an idle system covers per wall second in virtual time, and how little host
 * CPU an idle system uses in real time.
 */
#include <benchmark/benchmark.h>
#include <time.h>

#include "FreeRTOS.h"
#include "sim_cpu.h"
#include "task.h"

namespace {

struct TaskMemory {
    StaticTask_t tcb;
    StackType_t stack[512];
};

TaskMemory ping_memory, pong_memory, beat_memory;
TaskHandle_t ping, pong;

/* Each round trip is two context switches; a poll per round lets simulated time pass. */
void ping_task(void*) {
    for (;;) {
        xTaskNotifyGive(pong);
        ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        sim_cpu_poll_cost();
    }
}

void pong_task(void*) {
    for (;;) {
        ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
        xTaskNotifyGive(ping);
    }
}

void ping_pong_boot(void*) {
    ping = xTaskCreateStatic(ping_task, "ping", 512, nullptr, 5, ping_memory.stack, &ping_memory.tcb);
    pong = xTaskCreateStatic(pong_task, "pong", 512, nullptr, 6, pong_memory.stack, &pong_memory.tcb);
    vTaskStartScheduler();
}

/* The heartbeat of an otherwise idle system: every 5 seconds. */
void beat_task(void*) {
    for (;;) vTaskDelay(5000);
}

void heartbeat_boot(void*) {
    xTaskCreateStatic(beat_task, "beat", 512, nullptr, 5, beat_memory.stack, &beat_memory.tcb);
    vTaskStartScheduler();
}

void boot(SimTimeMode mode, SimEntry entry) {
    SimCpuConfig config = {mode, 0, false};
    sim_cpu_configure(&config);
    sim_cpu_boot(entry, nullptr);
}

double process_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

/* Context switches per wall second: two tasks handing a notification back and forth. */
void BM_ContextSwitches(benchmark::State& state) {
    boot(SimTimeVirtual, ping_pong_boot);
    uint64_t before = sim_cpu_context_switches();
    for (auto _ : state) sim_cpu_run_for_ms(1);
    state.counters["switches"] =
        benchmark::Counter((double)(sim_cpu_context_switches() - before), benchmark::Counter::kIsRate);
    sim_cpu_shutdown();
}
BENCHMARK(BM_ContextSwitches)->Unit(benchmark::kMillisecond)->UseRealTime();

/* Simulated seconds per wall second in virtual time for an idle system with one 5-second
 * periodic task: each iteration covers one simulated minute. */
void BM_IdleVirtualTime(benchmark::State& state) {
    boot(SimTimeVirtual, heartbeat_boot);
    uint64_t start = sim_cpu_now();
    for (auto _ : state) sim_cpu_run_for_ms(60 * 1000);
    state.counters["sim_seconds"] =
        benchmark::Counter((double)(sim_cpu_now() - start) / SIM_CPU_HZ, benchmark::Counter::kIsRate);
    sim_cpu_shutdown();
}
BENCHMARK(BM_IdleVirtualTime)->Unit(benchmark::kMicrosecond)->UseRealTime();

/* In real time an idle system sleeps: host CPU time per wall second stays near zero. */
void BM_IdleRealTime(benchmark::State& state) {
    boot(SimTimeReal, heartbeat_boot);
    double cpu0 = process_cpu_seconds();
    for (auto _ : state) sim_cpu_run_for_ms(200);
    state.counters["host_cpu_share"] = benchmark::Counter(process_cpu_seconds() - cpu0, benchmark::Counter::kIsRate);
    sim_cpu_shutdown();
}
BENCHMARK(BM_IdleRealTime)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
