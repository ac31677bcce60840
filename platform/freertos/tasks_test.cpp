#include "test/kernel_test_support.h"

using namespace ktest;

TEST_F(KernelTest, HigherPriorityRunsFirstAndDelayOrdersWakeups) {
    boot([] {
        spawn("low", 5, [] {
            trace("low");
            vTaskDelay(10);
            trace("low@" + std::to_string(xTaskGetTickCount()));
        });
        spawn("high", 6, [] {
            trace("high");
            vTaskDelay(5);
            trace("high@" + std::to_string(xTaskGetTickCount()));
        });
    });
    EXPECT_EQ(run_ms(100), SimRunTimeReached);
    EXPECT_EQ(trace_str(), "high low high@5 low@10");
}
