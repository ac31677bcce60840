#include "kelo_test.h"

#include <atomic>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/thread.h"
#include "../thread_i.h"

extern "C" {
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
}

namespace kelo_test {
namespace {

struct Run {
    const std::function<void()>* body;
    const BootOptions* options;
    std::atomic<bool> done{false};
    KeloThread* init = nullptr;
    KeloThread* test = nullptr;
};

int32_t reaper_body(void*) {
    kelo_thread_scrub();
}

int32_t test_body(void* context) {
    Run* run = static_cast<Run*>(context);
    size_t free_before = memmgr_get_free_heap();
    (*run->body)();
    kelo_thread_stdout_flush();
    size_t free_after = memmgr_get_free_heap();
    if(run->options->check_heap) {
        EXPECT_EQ(free_after, free_before) << "the firmware heap leaked during the test body";
    }
    run->done = true;
    /* The run ends here: the reaper and the timer thread would otherwise wait for ever, which
     * the simulated CPU reports as a deadlock. */
    vTaskEndScheduler();
    return 0;
}

/* The reset handler of the simulated CPU: what main does at start-up, reduced to the core. */
void boot_entry(void* context) {
    Run* run = static_cast<Run*>(context);
    kelo_thread_init();
    kelo_log_init();

    run->init = kelo_thread_alloc_ex("Init", 4096, reaper_body, nullptr);
    kelo_thread_set_priority(run->init, KeloThreadPriorityInit);
    kelo_thread_start(run->init);

    run->test = kelo_thread_alloc_ex("Test", 16384, test_body, context);
    kelo_thread_start(run->test);

    vTaskStartScheduler();
    if(run->done) return;
    kelo_crash("Kernel is Dead");
}

/* After the shutdown: the kernel that ran the thread is gone, so its object is given back to
 * the firmware heap as a stopped thread. Without this every run would keep the stacks of
 * "Init" and "Test", and a process running many tests would exhaust the heap. */
void release_thread(KeloThread* thread) {
    if(thread == nullptr) return;
    thread->state = KeloThreadStateStopped;
    kelo_thread_free(thread);
}

std::function<void()> isr_handler;
std::atomic<bool> isr_done{false};

void isr_trampoline(void) {
    isr_handler();
    isr_done = true;
}

}  // namespace

void run_firmware(const std::function<void()>& body, const BootOptions& options) {
    Run run;
    run.body = &body;
    run.options = &options;

    sim_cpu_configure(&options.cpu);
    sim_cpu_boot(boot_entry, &run);
    constexpr uint32_t step_ms = 10;
    uint32_t elapsed_ms = 0;
    while(!run.done) {
        SimRunResult result = sim_cpu_run_for_ms(step_ms);
        if(run.done) break;
        if(result != SimRunTimeReached) {
            ADD_FAILURE() << "the simulated CPU stopped before the test body finished (result "
                          << static_cast<int>(result) << ")";
            break;
        }
        elapsed_ms += step_ms;
        if(elapsed_ms >= options.time_limit_ms) {
            ADD_FAILURE() << "the test body did not finish within " << options.time_limit_ms
                          << " simulated ms";
            break;
        }
    }
    sim_cpu_shutdown();
    release_thread(run.test);
    release_thread(run.init);
}

LogCapture::LogCapture() {
    kelo_log_add_handler({on_output, this});
}

LogCapture::~LogCapture() {
    kelo_log_remove_handler({on_output, this});
}

std::string LogCapture::text() const {
    std::string all;
    for(const std::string& piece : pieces_) all += piece;
    return all;
}

void LogCapture::on_output(const uint8_t* data, size_t size, void* context) {
    static_cast<LogCapture*>(context)->pieces_.emplace_back(reinterpret_cast<const char*>(data), size);
}

void run_in_isr(const std::function<void()>& handler) {
    isr_handler = handler;
    isr_done = false;
    sim_irq_set_handler(kTestIrq, isr_trampoline);
    sim_irq_enable(kTestIrq);
    sim_irq_set_pending(kTestIrq);
    /* delivered at the next preemption point */
    while(!isr_done) sim_cpu_poll_cost();
    sim_irq_disable(kTestIrq);
    isr_handler = nullptr;
}

}  // namespace kelo_test
