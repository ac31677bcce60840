/* Software timers and pended calls: firing order, the tick a period counts from, and the one
 * command queue of the timer-service task. */
#include "test/kernel_test_support.h"

using namespace ktest;

namespace {

void trace_fire(TimerHandle_t t) { trace(std::string(pcTimerGetName(t)) + "@" + std::to_string(xTaskGetTickCount())); }

void pended(void* word, uint32_t n) {
    trace(std::string(static_cast<const char*>(word)) + std::to_string(n) + ":" + pcTaskGetName(nullptr));
}

}  // namespace

/* Earlier expiry first; equal expiries in start order; an auto-reload timer keeps its period. */
TEST_F(KernelTest, TimersFireByExpiryThenInStartOrder) {
    static StaticTimer_t blocks[5];
    static int d_fires;
    d_fires = 0;
    boot([] {
        TimerHandle_t a = xTimerCreateStatic("A", 10, pdFALSE, nullptr, trace_fire, &blocks[0]);
        TimerHandle_t b = xTimerCreateStatic("B", 10, pdFALSE, nullptr, trace_fire, &blocks[1]);
        TimerHandle_t c = xTimerCreateStatic("C", 5, pdFALSE, nullptr, trace_fire, &blocks[2]);
        TimerHandle_t d = xTimerCreateStatic("D", 4, pdTRUE, nullptr, [](TimerHandle_t t) {
            trace_fire(t);
            if (++d_fires == 3) xTimerStop(t, 0);
        }, &blocks[3]);
        TimerHandle_t e = xTimerCreateStatic("E", 100, pdFALSE, nullptr, trace_fire, &blocks[4]);
        xTimerStart(b, 0);
        xTimerStart(a, 0);
        xTimerStart(c, 0);
        xTimerStart(d, 0);
        xTimerChangePeriod(e, 9, 0); /* a period change starts a dormant timer */
    });
    run_ms(30);
    EXPECT_EQ(trace_str(), "D@4 C@5 D@8 E@9 B@10 A@10 D@12");
}

/* Commands wait in the queue while the scheduler is suspended; a start still counts its
 * period from the tick it was issued, and one whose expiry has passed fires at once. */
TEST_F(KernelTest, TimerPeriodCountsFromTheTickTheStartWasIssued) {
    static StaticTimer_t b1, b2;
    boot([] {
        static TimerHandle_t t1, t2;
        t1 = xTimerCreateStatic("T5", 5, pdFALSE, nullptr, trace_fire, &b1);
        t2 = xTimerCreateStatic("T3", 3, pdFALSE, nullptr, trace_fire, &b2);
        spawn("t", 5, [] {
            vTaskDelay(2);
            vTaskSuspendAll();
            xTimerStart(t1, 0);
            xTimerStart(t2, 0);
            uint32_t start = sim_cpu_cycle_counter();
            while (sim_cpu_cycle_counter() - start < 4 * SIM_CYCLES_PER_TICK) {
            }
            xTaskResumeAll();
        });
    });
    run_ms(20);
    EXPECT_EQ(trace_str(), "T3@6 T5@7");
}

/* Pended calls run in "TimersSrv" (priority 30): a call pended by a task runs before the task
 * continues; calls queued while the scheduler is suspended run in the order pended, those from
 * interrupts included. */
TEST_F(KernelTest, PendedCallsRunInTheTimerTaskInQueueOrder) {
    static const char* p = "p";
    boot([] {
        sim_irq_set_handler(9, [] { xTimerPendFunctionCallFromISR(pended, (void*)p, 2, nullptr); });
        sim_irq_set_priority(9, 40);
        sim_irq_enable(9);
        spawn("caller", 5, [] {
            xTimerPendFunctionCall(pended, (void*)p, 0, 0);
            trace("caller");
            vTaskSuspendAll();
            xTimerPendFunctionCall(pended, (void*)p, 1, 0);
            sim_irq_set_pending(9);
            xTimerPendFunctionCall(pended, (void*)p, 3, 0);
            trace("suspended");
            xTaskResumeAll();
            trace("resumed");
        });
    });
    run_ms(5);
    EXPECT_EQ(trace_str(), "p0:TimersSrv caller suspended p1:TimersSrv p2:TimersSrv p3:TimersSrv resumed");
}
