/* Event groups: releasing every satisfied waiter before clearing, and the operations from
 * interrupts deferred to the timer-service task in the order they were issued. */
#include "test/kernel_test_support.h"

using namespace ktest;

namespace {

constexpr uint32_t kIrq = 5;

void raise_irq(void*) { sim_irq_set_pending(kIrq); }

std::string hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "%#x", (unsigned)v);
    return b;
}

}  // namespace

/* One set releases every waiter whose condition holds; the bits a waiter clears on exit are
 * cleared only after all of them were served, and the setter sees the bits left over. */
TEST_F(KernelTest, SetBitsReleasesEverySatisfiedWaiterBeforeClearing) {
    static StaticEventGroup_t eb;
    static EventGroupHandle_t e;
    static EventBits_t returned;
    boot([] {
        e = xEventGroupCreateStatic(&eb);
        struct W { const char* name; EventBits_t bits; BaseType_t clear; BaseType_t all; };
        static const W waiters[] = {
            {"any1-clear", 0x1, pdTRUE, pdFALSE},
            {"all3", 0x3, pdFALSE, pdTRUE},
            {"bit4", 0x4, pdFALSE, pdFALSE},
        };
        for (const W& w : waiters) {
            spawn(w.name, 6, [w] {
                EventBits_t r = xEventGroupWaitBits(e, w.bits, w.clear, w.all, 10);
                trace(std::string(w.name) + "=" + hex(r) + "@" + std::to_string(xTaskGetTickCount()));
            });
        }
        spawn("setter", 5, [] {
            vTaskDelay(2);
            returned = xEventGroupSetBits(e, 0x3);
        });
    });
    run_ms(20);
    EXPECT_EQ(returned, 0x2u);
    EXPECT_EQ(xEventGroupGetBitsFromISR(e), 0x2u);
    /* bit4 times out and returns the bits of that moment. */
    EXPECT_EQ(trace_str(), "any1-clear=0x3@2 all3=0x3@2 bit4=0x2@10");
}

/* From an interrupt, sets, clears and pended calls are queued for "TimersSrv": the handler does
 * not see them applied, they run in issue order, and the timer task's wake is a switch that a
 * yield at the handler's exit takes at once. The waiter sees the bits at its release. */
TEST_F(KernelTest, EventGroupOperationsFromAnInterruptAreDeferredInIssueOrder) {
    static StaticEventGroup_t eb;
    static EventGroupHandle_t e;
    static EventBits_t seen_in_isr, seen_by_pended;
    static BaseType_t woken;
    static std::string pended_in;
    static volatile bool done;
    done = false;
    boot([] {
        e = xEventGroupCreateStatic(&eb);
        xEventGroupSetBits(e, 0x2);
        sim_irq_set_handler(kIrq, [] {
            woken = pdFALSE;
            xEventGroupSetBitsFromISR(e, 0x1, &woken);
            xEventGroupClearBitsFromISR(e, 0x2);
            xTimerPendFunctionCallFromISR(
                [](void*, uint32_t) {
                    seen_by_pended = xEventGroupGetBitsFromISR(e);
                    pended_in = pcTaskGetName(nullptr);
                },
                nullptr, 0, &woken);
            seen_in_isr = xEventGroupGetBitsFromISR(e);
            trace("isr");
            portYIELD_FROM_ISR(woken);
        });
        sim_irq_set_priority(kIrq, 40);
        sim_irq_enable(kIrq);
        sim_event_at(3 * SIM_CYCLES_PER_TICK + 100, raise_irq, nullptr);
        spawn("waiter", 20, [] {
            EventBits_t r = xEventGroupWaitBits(e, 0x1, pdFALSE, pdFALSE, portMAX_DELAY);
            trace("waiter=" + hex(r) + "@" + std::to_string(xTaskGetTickCount()));
            done = true;
        });
        spawn("spinner", 5, [] {
            while (!done) sim_cpu_poll_cost();
            trace("spinner");
        });
    });
    run_ms(10);
    EXPECT_EQ(seen_in_isr, 0x2u);
    EXPECT_EQ(woken, pdTRUE);
    EXPECT_EQ(seen_by_pended, 0x1u); /* the set and the clear before it, nothing after */
    EXPECT_EQ(pended_in, "TimersSrv");
    EXPECT_EQ(trace_str(), "isr waiter=0x3@3 spinner");
}

TEST_F(KernelTest, SyncReleasesTheTasksTogetherOnceAllHaveArrived) {
    static StaticEventGroup_t eb;
    static EventGroupHandle_t e;
    boot([] {
        e = xEventGroupCreateStatic(&eb);
        for (uint32_t i = 0; i < 3; i++) {
            spawn(("p" + std::to_string(i)).c_str(), 5, [i] {
                vTaskDelay(1 + 2 * i);
                EventBits_t r = xEventGroupSync(e, 1u << i, 0x7, portMAX_DELAY);
                trace("p" + std::to_string(i) + "=" + hex(r) + "@" + std::to_string(xTaskGetTickCount()));
            });
        }
    });
    run_ms(10);
    EXPECT_EQ(trace_str(), "p2=0x7@5 p0=0x7@5 p1=0x7@5");
    EXPECT_EQ(xEventGroupGetBitsFromISR(e), 0u);
}
