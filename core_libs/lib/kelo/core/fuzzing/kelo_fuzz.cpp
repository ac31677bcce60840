/* The firmware fuzz driver (kelo_fuzz.h): libFuzzer's loop in a firmware thread. */
#include "kelo_fuzz.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include <sim_cpu.h>

#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/thread.h"
#include "kelo/core/thread_i.h"

extern "C" {
void vTaskStartScheduler(void);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
/* libFuzzer's entry when the program has its own main (-fsanitize=fuzzer-no-link and the
 * fuzzer_no_main runtime). */
int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const uint8_t* data, size_t size));
}

namespace kelo_fuzz {
namespace {

void (*setup_function)() = nullptr;
int driver_argc;
char** driver_argv;

/* The log of the current input: shown when it ends in a crash report or a finding, silent
 * otherwise (at debug level, it would cost more than the input). */
std::string input_log;

void on_log(const uint8_t* data, size_t size, void*) {
    input_log.append(reinterpret_cast<const char*>(data), size);
}

void show_log() {
    fprintf(stderr, "kelo_fuzz: the input's log:\n%s\n", input_log.c_str());
}

int one_input(const uint8_t* data, size_t size) {
    input_log.clear();
    size_t free_before = memmgr_get_free_heap();
    uint32_t started = kelo_get_tick();
    LLVMFuzzerTestOneInput(data, size);
    kelo_thread_stdout_flush();
    size_t free_after = memmgr_get_free_heap();
    if(free_after != free_before) {
        show_log();
        fprintf(stderr, "kelo_fuzz: the firmware heap leaked: %zu bytes free before the input, %zu after\n",
                free_before, free_after);
        abort();
    }
    if(kelo_get_tick() - started > kelo_ms_to_ticks(kInputTimeLimitMs)) {
        show_log();
        fprintf(stderr, "kelo_fuzz: the input took more than %u simulated ms\n", (unsigned)kInputTimeLimitMs);
        abort();
    }
    return 0;
}

int32_t reaper_body(void*) {
    kelo_thread_scrub();
}

int32_t fuzz_body(void*) {
    kelo_log_set_level(KeloLogLevelDebug); /* as at start-up */
    kelo_log_add_handler({on_log, nullptr});
    if(setup_function) setup_function();
    kelo_thread_stdout_flush();
    /* Returns only through exit() at the end of the run. */
    return LLVMFuzzerRunDriver(&driver_argc, &driver_argv, one_input);
}

void boot_entry(void*) {
    kelo_thread_init();
    kelo_log_init();
    KeloThread* init = kelo_thread_alloc_ex("Init", 4096, reaper_body, nullptr);
    kelo_thread_set_priority(init, KeloThreadPriorityInit);
    kelo_thread_start(init);
    /* libFuzzer runs on the task's host stack, which the simulator sizes for the sanitizers
     * (1 MiB); the figure here is the firmware's bookkeeping. */
    KeloThread* fuzz = kelo_thread_alloc_ex("Fuzz", 16384, fuzz_body, nullptr);
    kelo_thread_start(fuzz);
    vTaskStartScheduler();
}

/* libFuzzer ends the run with exit() from the thread "Fuzz" while the simulated CPU still
 * runs: the process leaves at once, without the destructors of the simulator's statics. */
void leave_now() {
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

}  // namespace

void for_each_message(const uint8_t* data, size_t size, size_t max_size,
                      const std::function<void(const uint8_t* message, size_t message_size)>& handle) {
    while(size > 0) {
        size_t n = data[0];
        data++;
        size--;
        if(n > size) n = size;
        handle(data, n < max_size ? n : max_size);
        data += n;
        size -= n;
    }
}

void for_each_sized_message(const uint8_t* data, size_t size, size_t full_size,
                            const std::function<void(const uint8_t* message, size_t message_size)>& handle) {
    std::vector<uint8_t> message;
    for(size_t at = 0; at < size;) {
        size_t length = data[at] == 0 ? full_size : data[at];
        at++;
        message.assign(length, 0);
        size_t taken = std::min(length, size - at);
        memcpy(message.data(), data + at, taken);
        at += taken;
        handle(message.data(), message.size());
    }
}

Setup::Setup(void (*function)()) {
    if(setup_function) {
        fprintf(stderr, "kelo_fuzz: a harness registers one setup function\n");
        abort();
    }
    setup_function = function;
}

}  // namespace kelo_fuzz

int main(int argc, char** argv) {
    kelo_fuzz::driver_argc = argc;
    kelo_fuzz::driver_argv = argv;
    atexit(kelo_fuzz::leave_now);
    /* A crash halt comes back here instead of ending the process, so libFuzzer keeps the input. */
    SimCpuConfig config = {SimTimeVirtual, 0, true};
    sim_cpu_configure(&config);
    sim_cpu_boot(kelo_fuzz::boot_entry, nullptr);
    for(;;) {
        SimRunResult result = sim_cpu_run_for_ms(1000);
        if(result != SimRunTimeReached) {
            /* A crash report or a deadlock during an input: libFuzzer's signal handler saves
             * the input that caused it. */
            kelo_fuzz::show_log();
            fprintf(stderr, "kelo_fuzz: the simulated CPU stopped (exit status %d)\n", sim_cpu_exit_status(result));
            abort();
        }
    }
}
