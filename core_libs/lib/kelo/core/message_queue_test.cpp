/*
 * Exercises the message queue inside the test firmware, from threads and from a simulated
 * interrupt. The tests fill small queues to their limit, so that the full, empty and timed-out
 * paths are reached with few calls. Together they pin down copying, order, the status for each
 * kind of failure, and the refusal to wait in an interrupt.
 */
#include <gtest/gtest.h>

#include "kelo/core/kernel.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

// The members take 10 bytes, usually padded to 12, so the queue is given sizeof rather than the
// sum of the members.
struct Message {
    uint32_t id;
    char text[6];
};

TEST(MessageQueueTest, CopiesInOrderUntilFull) {
    run_firmware([] {
        KeloMessageQueue* queue = kelo_message_queue_alloc(3, sizeof(Message));
        EXPECT_EQ(kelo_message_queue_get_capacity(queue), 3u);
        EXPECT_EQ(kelo_message_queue_get_message_size(queue), sizeof(Message));
        for(uint32_t i = 0; i < 3; i++) {
            Message m = {i, "abc"};
            EXPECT_EQ(kelo_message_queue_put(queue, &m, 0), KeloStatusOk);
            // Changing the local after the put must not show up in the ids read back below.
            m.id = 99; /* the queue holds a copy */
        }
        EXPECT_EQ(kelo_message_queue_get_count(queue), 3u);
        EXPECT_EQ(kelo_message_queue_get_space(queue), 0u);
        Message extra = {7, "x"};
        EXPECT_EQ(kelo_message_queue_put(queue, &extra, 0), KeloStatusErrorResource);
        // The same put to a full queue now has 10 ticks to wait, so the status changes from
        // resource to timeout and the tick count must advance by exactly 10.
        uint32_t start = kelo_get_tick();
        EXPECT_EQ(kelo_message_queue_put(queue, &extra, 10), KeloStatusErrorTimeout);
        EXPECT_EQ(kelo_get_tick() - start, 10u);

        for(uint32_t i = 0; i < 3; i++) {
            Message m = {};
            EXPECT_EQ(kelo_message_queue_get(queue, &m, 0), KeloStatusOk);
            EXPECT_EQ(m.id, i);
            EXPECT_STREQ(m.text, "abc");
        }
        Message m = {};
        EXPECT_EQ(kelo_message_queue_get(queue, &m, 0), KeloStatusErrorResource);
        // Nobody writes to the empty queue, so the wait of 5 ticks has to run out.
        EXPECT_EQ(kelo_message_queue_get(queue, &m, 5), KeloStatusErrorTimeout);
        EXPECT_EQ(kelo_message_queue_put(queue, nullptr, 0), KeloStatusErrorParameter);
        EXPECT_EQ(kelo_message_queue_get(queue, nullptr, 0), KeloStatusErrorParameter);
        kelo_message_queue_free(queue);
    });
}

TEST(MessageQueueTest, ResetEmptiesAndLetsAWriterIn) {
    run_firmware([] {
        // Static, so that the captureless lambda of the writer thread can reach them.
        static KeloMessageQueue* queue;
        static KeloStatus writer_result;
        queue = kelo_message_queue_alloc(1, 4);
        uint32_t value = 1;
        kelo_message_queue_put(queue, &value, 0);
        KeloThread* writer = kelo_thread_alloc_ex(
            "Writer", 2048, [](void*) -> int32_t {
                uint32_t v = 2;
                writer_result = kelo_message_queue_put(queue, &v, KeloWaitForever);
                return 0;
            },
            nullptr);
        kelo_thread_start(writer);
        // Gives the writer time to start and block on the single slot, which still holds the value
        // 1.
        kelo_delay_tick(3);
        EXPECT_EQ(kelo_message_queue_reset(queue), KeloStatusOk);
        kelo_thread_join(writer);
        EXPECT_EQ(writer_result, KeloStatusOk);
        EXPECT_EQ(kelo_message_queue_get(queue, &value, 0), KeloStatusOk);
        // Reading 2 shows that the reset dropped the old 1 and that the blocked put then
        // completed.
        EXPECT_EQ(value, 2u);
        kelo_thread_free(writer);
        kelo_message_queue_free(queue);
    });
}

TEST(MessageQueueTest, InterruptsNeverWait) {
    run_firmware([] {
        static KeloMessageQueue* queue;
        static KeloStatus results[5];
        static uint32_t count;
        static uint32_t space;
        queue = kelo_message_queue_alloc(2, 4);
        kelo_test::run_in_isr([] {
            uint32_t v = 5;
            // Of these five calls only the two puts with timeout 0 take effect: the count goes 0,
            // 1, 1, 1, 2. The refused put, get and reset must leave the queue as it was, which the
            // final count of 2 and space of 0 confirm.
            results[0] = kelo_message_queue_put(queue, &v, 1);
            results[1] = kelo_message_queue_put(queue, &v, 0);
            results[2] = kelo_message_queue_get(queue, &v, 1);
            results[3] = kelo_message_queue_reset(queue);
            results[4] = kelo_message_queue_put(queue, &v, 0);
            count = kelo_message_queue_get_count(queue);
            space = kelo_message_queue_get_space(queue);
        });
        EXPECT_EQ(results[0], KeloStatusErrorParameter);
        EXPECT_EQ(results[1], KeloStatusOk);
        EXPECT_EQ(results[2], KeloStatusErrorParameter);
        EXPECT_EQ(results[3], KeloStatusErrorISR);
        EXPECT_EQ(results[4], KeloStatusOk);
        EXPECT_EQ(count, 2u);
        EXPECT_EQ(space, 0u);
        kelo_message_queue_free(queue);
    });
}

TEST(MessageQueueDeathTest, ZeroSizesAreCheckFailures) {
    // A zero count and a zero size are tried separately, since either alone must fail the check.
    KELO_EXPECT_CRASH(run_firmware([] { kelo_message_queue_alloc(0, 4); }), "kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] { kelo_message_queue_alloc(4, 0); }), "kelo_check failed");
}

}  // namespace
