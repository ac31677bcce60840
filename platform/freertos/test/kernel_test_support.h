/*
 * Shared fixture of the kernel tests: boots a scenario on the simulated CPU in virtual time,
 * with tasks whose bodies are lambdas, and records a trace of what happened in which order.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "queue.h"
#include "semphr.h"
#include "sim_cpu.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

namespace ktest {

struct Task {
    std::function<void()> body;
    StaticTask_t tcb;
    StackType_t stack[512];
};

inline std::vector<std::unique_ptr<Task>>& tasks() {
    static std::vector<std::unique_ptr<Task>> all;
    return all;
}

inline std::string& trace_text() {
    static std::string text;
    return text;
}

/* Appends one word to the trace, separated by spaces. */
inline void trace(const std::string& word) {
    std::string& t = trace_text();
    if (!t.empty()) t += ' ';
    t += word;
}

inline void task_entry(void* p) {
    static_cast<Task*>(p)->body();
    vTaskDelete(nullptr);
}

/* Creates a task running `body`; when the body returns the task deletes itself. */
inline TaskHandle_t spawn(const char* name, UBaseType_t priority, std::function<void()> body) {
    tasks().push_back(std::make_unique<Task>());
    Task* t = tasks().back().get();
    t->body = std::move(body);
    return xTaskCreateStatic(task_entry, name, 512, t, priority, t->stack, &t->tcb);
}

inline std::function<void()>& setup_fn() {
    static std::function<void()> fn;
    return fn;
}

inline void boot_entry(void*) {
    setup_fn()();
    vTaskStartScheduler();
}

class KernelTest : public ::testing::Test {
  protected:
    void SetUp() override { trace_text().clear(); }
    void TearDown() override {
        sim_cpu_shutdown();
        tasks().clear();
    }
    /* Boots with `setup` as the reset handler's work before the scheduler starts. */
    void boot(std::function<void()> setup, uint32_t start_tick = 0) {
        SimCpuConfig config{SimTimeVirtual, start_tick, false};
        sim_cpu_configure(&config);
        setup_fn() = std::move(setup);
        sim_cpu_boot(boot_entry, nullptr);
    }
    SimRunResult run_ms(uint32_t ms) { return sim_cpu_run_for_ms(ms); }
    const std::string& trace_str() { return trace_text(); }
};

}  // namespace ktest
