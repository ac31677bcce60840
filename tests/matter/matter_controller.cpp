/*
 * The action and its completion flag wait in two globals while control hops from an interrupt to
 * the Matter thread and then to a fresh thread, which runs the action. Both are set before the
 * post that begins this chain. There is one slot, so the next start has to wait until the flag
 * reads true.
 */
#include "matter_controller.h"

#include <sim_cpu.h>

#include "kelo/core/check.h"
#include "kelo/core/thread.h"
#include "platform/PlatformManager.h"

namespace matter_fixtures {
namespace {

constexpr uint32_t kControllerIrq = SIM_IRQ_COUNT - 1;
constexpr uint32_t kControllerStack = 8192;

std::function<void()> g_action;
std::atomic<bool>* g_done = nullptr;

int32_t controller_body(void*) {
    g_action();
    // Dropping the action destroys its captures before the flag is raised. Once the waiter sees
    // true, it may leave the scope they refer to or assign g_action again.
    g_action = nullptr;
    g_done->store(true);
    return 0;
}

void controller_state(KeloThread* thread, KeloThreadState state, void*) {
    if(state == KeloThreadStateStopped) kelo_thread_free(thread);
}

// On the Matter thread: a thread of its own for the action.
void spawn(intptr_t) {
    KeloThread* thread = kelo_thread_alloc_ex("Controller", kControllerStack, controller_body, nullptr);
    kelo_thread_set_state_callback(thread, controller_state);
    kelo_thread_start(thread);
}

void on_interrupt() {
    // One shot: the line stays off until the next raise enables it.
    sim_irq_disable(kControllerIrq);
    kelo_check(chip::DeviceLayer::PlatformMgr().ScheduleWork(spawn).IsSuccess());
}

void raise(void*) {
    sim_irq_set_handler(kControllerIrq, on_interrupt);
    sim_irq_enable(kControllerIrq);
    sim_irq_set_pending(kControllerIrq);
}

}  // namespace

void start_controller_action(std::function<void()> action, std::atomic<bool>* done) {
    g_action = std::move(action);
    g_done = done;
    done->store(false);
    sim_post(raise, nullptr);
}

}  // namespace matter_fixtures
