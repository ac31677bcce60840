// bench-deps: kelo_core freertos kelo_hal_double
/*
 * The event loop and the thread list on the simulated CPU, in virtual time: messages a loop
 * dispatches per wall second (a producer thread feeding a level-triggered queue subscription
 * with one poll of simulated work per message), and thread-list refreshes per wall second
 * with twelve threads.
 */
#include <benchmark/benchmark.h>

#include <atomic>

#include "kelo/core/event_loop.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/thread.h"
#include "kelo/core/thread_list.h"
#include "FreeRTOS.h"
#include "sim_cpu.h"
#include "task.h"

namespace {

// Each benchmark boots a simulated kernel with its own set of threads, advances it by 1 ms of
// virtual time per iteration and shuts it down again. The threads run endless loops and bump one
// of these counters, which the benchmark turns into a rate. The boot entries create everything the
// threads use before they start the scheduler.
std::atomic<uint64_t> dispatched{0};
std::atomic<uint64_t> refreshes{0};
// Allocated by dispatch_boot before the loop and producer threads start, as both use it without a
// check.
KeloMessageQueue* queue;

int32_t reaper(void*) {
    kelo_thread_scrub();
}

int32_t producer(void*) {
    for(uint32_t i = 0;; i++) {
        // Blocks while all eight slots are taken, so the producer cannot run ahead of the loop by
        // more than the queue's depth.
        kelo_message_queue_put(queue, &i, KeloWaitForever);
        sim_cpu_poll_cost();
    }
}

// Takes one message per call with a zero timeout, so it never stalls the loop. The subscription is
// level-triggered: with three messages queued it is called again until all three are gone.
void on_message(void* object, void*) {
    uint32_t value;
    kelo_message_queue_get(static_cast<KeloMessageQueue*>(object), &value, 0);
    dispatched++;
}

int32_t loop_body(void*) {
    KeloEventLoop* loop = kelo_event_loop_alloc();
    kelo_event_loop_subscribe_message_queue(loop, queue, KeloEventLoopEventIn, on_message, nullptr);
    kelo_event_loop_run(loop);
    return 0;
}

int32_t idle_body(void*) {
    for(;;) kelo_delay_tick(1000);
}

int32_t refresh_body(void*) {
    KeloThreadList* list = kelo_thread_list_alloc();
    for(;;) {
        kelo_thread_enumerate(list);
        refreshes++;
        sim_cpu_poll_cost();
    }
}

void start(const char* name, KeloThreadCallback body, KeloThreadPriority priority) {
    KeloThread* thread = kelo_thread_alloc_ex(name, 2048, body, nullptr);
    kelo_thread_set_priority(thread, priority);
    kelo_thread_start(thread);
}

void boot_core(void) {
    kelo_thread_init();
    kelo_log_init();
    start("Init", reaper, KeloThreadPriorityInit);
}

void dispatch_boot(void*) {
    boot_core();
    queue = kelo_message_queue_alloc(8, sizeof(uint32_t));
    start("Loop", loop_body, KeloThreadPriorityHigh);
    start("Producer", producer, KeloThreadPriorityNormal);
    vTaskStartScheduler();
}

void refresh_boot(void*) {
    boot_core();
    // Eight sleepers plus Init and Refresh are the ten threads this entry starts itself.
    for(int i = 0; i < 8; i++) start("Idle", idle_body, KeloThreadPriorityNormal);
    start("Refresh", refresh_body, KeloThreadPriorityLow);
    vTaskStartScheduler();
}

void boot(SimEntry entry) {
    // The configuration has to be in place before the boot.
    SimCpuConfig config = {SimTimeVirtual, 0, false};
    sim_cpu_configure(&config);
    sim_cpu_boot(entry, nullptr);
}

void BM_EventLoopDispatch(benchmark::State& state) {
    boot(dispatch_boot);
    // Cleared after the boot, because the library may call this function several times while it
    // settles the iteration count, and earlier totals would inflate the rate.
    dispatched = 0;
    for(auto _ : state) sim_cpu_run_for_ms(1);
    // kIsRate divides the total by elapsed time, which UseRealTime makes wall time: 5000 messages
    // in 2 s show as 2500 per second.
    state.counters["messages"] = benchmark::Counter((double)dispatched, benchmark::Counter::kIsRate);
    sim_cpu_shutdown();
}
BENCHMARK(BM_EventLoopDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreadListRefresh(benchmark::State& state) {
    boot(refresh_boot);
    refreshes = 0;
    for(auto _ : state) sim_cpu_run_for_ms(1);
    state.counters["refreshes"] = benchmark::Counter((double)refreshes, benchmark::Counter::kIsRate);
    sim_cpu_shutdown();
}
BENCHMARK(BM_ThreadListRefresh)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
