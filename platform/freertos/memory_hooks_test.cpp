/* The idle and timer-service tasks take their control blocks and stacks from the application's
 * memory hooks (defined here, so this binary replaces the kernel's defaults). */
#include "test/kernel_test_support.h"

using namespace ktest;

namespace {

StaticTask_t idle_tcb, timer_tcb;
// The two sizes differ, so a mix-up of the hooks would show. Each hook repeats its size as a
// literal, as do the checks in the test; change them together.
StackType_t idle_stack[300], timer_stack[700];
int idle_calls, timer_calls;

}  // namespace

extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    idle_calls++;
    *tcb = &idle_tcb;
    *stack = idle_stack;
    *words = 300;
}

extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    timer_calls++;
    *tcb = &timer_tcb;
    *stack = timer_stack;
    *words = 700;
}

TEST_F(KernelTest, IdleAndTimerTasksUseTheMemoryTheHooksSupply) {
    static TaskStatus_t status[4];
    static UBaseType_t n;
    static TaskHandle_t idle, timer;
    // Reset before boot, since the hooks run when the scheduler starts. The results are static so
    // that the lambdas can reach them without captures.
    idle_calls = timer_calls = 0;
    boot([] {
        spawn("t", 5, [] {
            // Expects three tasks: this one, idle and the timer service. The fourth slot is spare,
            // so an unexpected extra task would give 4 and not an overfull array.
            n = uxTaskGetSystemState(status, 4, nullptr);
            idle = xTaskGetIdleTaskHandle();
            timer = xTimerGetTimerDaemonTaskHandle();
        });
    });
    run_ms(2);
    EXPECT_EQ(idle_calls, 1);
    EXPECT_EQ(timer_calls, 1);
    EXPECT_EQ(idle, &idle_tcb);
    EXPECT_EQ(timer, &timer_tcb);
    // Stops the test on a wrong count, before the loop reads the entries.
    ASSERT_EQ(n, 3u);
    for (UBaseType_t i = 0; i < n; i++) {
        if (status[i].xHandle == idle) {
            EXPECT_EQ(status[i].pxStackBase, idle_stack);
            EXPECT_LE(status[i].usStackHighWaterMark, 300u);
        } else if (status[i].xHandle == timer) {
            EXPECT_EQ(status[i].pxStackBase, timer_stack);
            EXPECT_LE(status[i].usStackHighWaterMark, 700u);
            EXPECT_STREQ(status[i].pcTaskName, "TimersSrv");
        }
    }
}
