/* Queues, semaphores and mutexes: item order, waking senders, priority inheritance along a
 * chain of holders and its end on time-out, recursive mutexes. */
#include "test/kernel_test_support.h"

using namespace ktest;

namespace {

/* Busy until the tick count reaches `tick` (each read of the tick costs simulated time). */
void spin_to(TickType_t tick) {
    while (xTaskGetTickCount() < tick) {
    }
}

std::string prio_word(const char* what, TaskHandle_t t) {
    return std::string(what) + "=" + std::to_string(uxTaskPriorityGet(t));
}

}  // namespace

TEST_F(KernelTest, QueueKeepsItemOrderAcrossFrontBackAndWrap) {
    static StaticQueue_t qb;
    static uint32_t storage[3];
    static std::string got;
    got.clear();
    boot([] {
        spawn("t", 5, [] {
            QueueHandle_t q = xQueueCreateStatic(3, sizeof(uint32_t), (uint8_t*)storage, &qb);
            uint32_t v;
            for (int round = 0; round < 2; round++) { /* the second round runs over the wrap */
                v = 2, xQueueSend(q, &v, 0);
                v = 3, xQueueSendToBack(q, &v, 0);
                v = 1, xQueueSendToFront(q, &v, 0);
                v = 9;
                got += xQueueSend(q, &v, 0) == errQUEUE_FULL ? "full " : "room ";
                xQueuePeek(q, &v, 0);
                got += "peek" + std::to_string(v) + " ";
                while (xQueueReceive(q, &v, 0) == pdPASS) got += std::to_string(v) + " ";
                xQueueReceive(q, &v, 0);
            }
            static StaticQueue_t ob;
            static uint32_t one;
            QueueHandle_t o = xQueueCreateStatic(1, sizeof(uint32_t), (uint8_t*)&one, &ob);
            v = 4, xQueueOverwrite(o, &v);
            v = 5, xQueueOverwrite(o, &v);
            xQueueReceive(o, &v, 0);
            got += "over" + std::to_string(v) + "/" + std::to_string(uxQueueMessagesWaiting(o));
        });
    });
    run_ms(2);
    EXPECT_EQ(got, "full peek1 1 2 3 full peek1 1 2 3 over5/0");
}

/* Senders blocked on a full queue are released one per free slot, most urgent first. */
TEST_F(KernelTest, BlockedSendersAreReleasedByReceivesInPriorityOrder) {
    static StaticQueue_t qb;
    static uint32_t storage[1];
    static QueueHandle_t q;
    boot([] {
        q = xQueueCreateStatic(1, sizeof(uint32_t), (uint8_t*)storage, &qb);
        uint32_t first = 0;
        xQueueSend(q, &first, 0);
        struct S { const char* name; UBaseType_t prio; uint32_t value; };
        static const S senders[] = {{"s1", 3, 1}, {"s2", 6, 2}, {"s3", 4, 3}};
        for (const S& s : senders) {
            spawn(s.name, s.prio, [s] {
                xQueueSend(q, &s.value, portMAX_DELAY);
                trace(std::string(s.name) + "-sent");
            });
        }
        spawn("rx", 2, [] {
            for (int i = 0; i < 4; i++) {
                uint32_t v;
                xQueueReceive(q, &v, portMAX_DELAY);
                trace("got" + std::to_string(v));
            }
        });
    });
    run_ms(5);
    EXPECT_EQ(trace_str(), "s2-sent got0 s3-sent got2 s1-sent got3 got1");
}

/* A low-priority holder runs at its waiter's priority, so a medium task cannot keep the
 * waiter out (priority inversion); giving the mutex drops the holder back. */
TEST_F(KernelTest, MutexHolderInheritsTheWaitersPriorityUntilItGives) {
    static StaticSemaphore_t mb;
    static SemaphoreHandle_t m;
    boot([] {
        m = xSemaphoreCreateMutexStatic(&mb);
        spawn("low", 3, [] {
            xSemaphoreTake(m, portMAX_DELAY);
            trace("low-took");
            spin_to(3);
            trace(prio_word("low-holding", nullptr));
            xSemaphoreGive(m);
            trace(prio_word("low-gave", nullptr));
        });
        spawn("high", 8, [] {
            vTaskDelay(1);
            xSemaphoreTake(m, portMAX_DELAY);
            trace("high-got");
            xSemaphoreGive(m);
        });
        spawn("medium", 5, [] {
            vTaskDelay(1);
            spin_to(6);
            trace("medium-done");
        });
    });
    run_ms(10);
    EXPECT_EQ(trace_str(), "low-took low-holding=8 high-got medium-done low-gave=3");
}

/* Inheritance passes along a chain (high waits for a mutex held by medium, which waits for one
 * held by low) and is withdrawn when the most urgent waiter gives up. */
TEST_F(KernelTest, InheritanceFollowsAChainAndEndsWhenTheWaiterTimesOut) {
    static StaticSemaphore_t b1, b2;
    static SemaphoreHandle_t m1, m2;
    static TaskHandle_t low, medium;
    static BaseType_t high_result;
    boot([] {
        m1 = xSemaphoreCreateMutexStatic(&b1);
        m2 = xSemaphoreCreateMutexStatic(&b2);
        low = spawn("low", 2, [] {
            xSemaphoreTake(m1, portMAX_DELAY);
            ulTaskNotifyTake(pdTRUE, portMAX_DELAY);
            xSemaphoreGive(m1);
            trace(prio_word("low-gave", nullptr));
        });
        medium = spawn("medium", 4, [] {
            vTaskDelay(1);
            xSemaphoreTake(m2, portMAX_DELAY);
            xSemaphoreTake(m1, portMAX_DELAY);
            trace(prio_word("medium-got", nullptr));
        });
        spawn("high", 7, [] {
            vTaskDelay(2);
            high_result = xSemaphoreTake(m2, 5);
        });
        spawn("probe", 10, [] {
            vTaskDelay(4);
            trace(prio_word("low", low) + " " + prio_word("medium", medium));
            vTaskDelay(5);
            trace(prio_word("low", low) + " " + prio_word("medium", medium));
            xTaskNotifyGive(low);
        });
    });
    run_ms(20);
    EXPECT_EQ(high_result, pdFALSE);
    EXPECT_EQ(trace_str(), "low=7 medium=7 low=4 medium=4 medium-got=4 low-gave=2");
}

TEST_F(KernelTest, RecursiveMutexIsReleasedOnlyByTheLastGiveOfItsHolder) {
    static StaticSemaphore_t rb, nb;
    static SemaphoreHandle_t r, n;
    static BaseType_t stranger_give, stranger_plain_give;
    boot([] {
        r = xSemaphoreCreateRecursiveMutexStatic(&rb);
        n = xSemaphoreCreateMutexStatic(&nb);
        spawn("holder", 5, [] {
            for (int i = 0; i < 3; i++) xSemaphoreTakeRecursive(r, 0);
            xSemaphoreTake(n, 0);
            vTaskDelay(2); /* the waiter blocks, the stranger tries to give */
            for (int i = 0; i < 3; i++) {
                trace("give" + std::to_string(i + 1));
                xSemaphoreGiveRecursive(r);
            }
            trace("holder-done");
        });
        spawn("waiter", 6, [] {
            vTaskDelay(1);
            xSemaphoreTakeRecursive(r, portMAX_DELAY);
            trace("waiter-got");
        });
        spawn("stranger", 4, [] {
            vTaskDelay(1);
            stranger_give = xSemaphoreGiveRecursive(r);
            stranger_plain_give = xSemaphoreGive(n);
        });
    });
    run_ms(10);
    EXPECT_EQ(stranger_give, pdFAIL);
    EXPECT_EQ(stranger_plain_give, pdFAIL);
    /* The waiter outranks the holder, so it runs the moment the last give frees the mutex. */
    EXPECT_EQ(trace_str(), "give1 give2 give3 waiter-got holder-done");
}

/* Before the scheduler starts the reset handler may take and give a recursive mutex (the
 * logger's lock, for example); given back as often as taken, it is free for the first task. */
TEST_F(KernelTest, RecursiveMutexWorksBeforeTheSchedulerStarts) {
    static StaticSemaphore_t rb;
    static SemaphoreHandle_t r;
    static BaseType_t early[4], task_take;
    boot([] {
        r = xSemaphoreCreateRecursiveMutexStatic(&rb);
        early[0] = xSemaphoreTakeRecursive(r, 0);
        early[1] = xSemaphoreTakeRecursive(r, 0);
        early[2] = xSemaphoreGiveRecursive(r);
        early[3] = xSemaphoreGiveRecursive(r);
        spawn("t", 5, [] { task_take = xSemaphoreTakeRecursive(r, 0); });
    });
    run_ms(2);
    for (BaseType_t e : early) EXPECT_EQ(e, pdPASS);
    EXPECT_EQ(task_take, pdPASS);
}
