/* What the subscribable objects tell an event loop. This binary replaces the loop's
 * notification with a recorder. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo/core/event_loop_link.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/stream_buffer.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {
// Shared by the tests of this binary, in call order. Entries stay until events_of or an explicit
// clear, and a new object may get the address of a freed one's link.
std::vector<std::pair<KeloEventLoopLink*, int>> notifications;
}

// The C linkage makes this the symbol the objects call, so the linker takes it over the weak
// default. Unlike that default it records an event without checking it.
extern "C" void kelo_event_loop_link_notify(KeloEventLoopLink* link, KeloEventLoopEvent event) {
    notifications.emplace_back(link, event);
}

namespace {

// Returns the events of `link` since the last clear, oldest first. The clear drops the entries of
// other links too, so two links cannot be read one after the other.
std::vector<int> events_of(KeloEventLoopLink* link) {
    std::vector<int> events;
    for(auto& [l, e] : notifications)
        if(l == link) events.push_back(e);
    notifications.clear();
    return events;
}

constexpr int In = KeloEventLoopEventIn;
constexpr int Out = KeloEventLoopEventOut;

TEST(EventLoopLinkTest, MessageQueueNotifiesOnEverySuccess) {
    run_firmware([] {
        KeloMessageQueue* queue = kelo_message_queue_alloc(1, 4);
        const KeloEventLoopContract& contract = kelo_message_queue_event_loop_contract;
        KeloEventLoopLink* link = contract.get_link(queue);
        EXPECT_EQ(link->item_in, nullptr);
        EXPECT_EQ(link->item_out, nullptr);
        EXPECT_FALSE(contract.get_level(queue, KeloEventLoopEventIn));
        EXPECT_TRUE(contract.get_level(queue, KeloEventLoopEventOut));

        uint32_t v = 1;
        notifications.clear();
        kelo_message_queue_put(queue, &v, 0);
        kelo_message_queue_put(queue, &v, 0); /* full: no notification */
        EXPECT_EQ(events_of(link), std::vector<int>{In});
        EXPECT_TRUE(contract.get_level(queue, KeloEventLoopEventIn));
        EXPECT_FALSE(contract.get_level(queue, KeloEventLoopEventOut));

        kelo_message_queue_get(queue, &v, 0);
        kelo_message_queue_get(queue, &v, 0); /* empty: no notification */
        // The failed get adds nothing, but the reset notifies although the queue is already empty:
        // one Out comes from the first get, the other from the reset.
        kelo_message_queue_reset(queue);
        EXPECT_EQ(events_of(link), (std::vector<int>{Out, Out}));
        kelo_message_queue_free(queue);
    });
}

TEST(EventLoopLinkTest, StreamBufferNotifiesInAtTheTriggerLevel) {
    run_firmware([] {
        KeloStreamBuffer* stream = kelo_stream_buffer_alloc(8, 3);
        const KeloEventLoopContract& contract = kelo_stream_buffer_event_loop_contract;
        KeloEventLoopLink* link = contract.get_link(stream);
        notifications.clear();
        // Two bytes are below the trigger level of 3, so In is not notified, yet the level is
        // already true because it only asks whether something can be taken. The third byte reaches
        // the trigger.
        kelo_stream_buffer_send(stream, "ab", 2, 0);
        EXPECT_EQ(events_of(link), std::vector<int>{});
        EXPECT_TRUE(contract.get_level(stream, KeloEventLoopEventIn));
        kelo_stream_buffer_send(stream, "c", 1, 0);
        EXPECT_EQ(events_of(link), std::vector<int>{In});
        char data[8];
        kelo_stream_buffer_receive(stream, data, 1, 0);
        // Asks for 8 bytes and gets the 2 that are left, which counts as one change. With the
        // first read and the reset that makes three Outs.
        kelo_stream_buffer_receive(stream, data, 8, 0);
        kelo_stream_buffer_receive(stream, data, 8, 0); /* nothing read: no notification */
        kelo_stream_buffer_reset(stream);
        EXPECT_EQ(events_of(link), (std::vector<int>{Out, Out, Out}));
        kelo_stream_buffer_free(stream);
    });
}

TEST(EventLoopLinkTest, SemaphoreNotifiesInOnReleaseAndOutOnAcquire) {
    run_firmware([] {
        KeloSemaphore* semaphore = kelo_semaphore_alloc(2, 0);
        const KeloEventLoopContract& contract = kelo_semaphore_event_loop_contract;
        KeloEventLoopLink* link = contract.get_link(semaphore);
        notifications.clear();
        kelo_semaphore_acquire(semaphore, 0);
        kelo_semaphore_release(semaphore);
        kelo_semaphore_release(semaphore);
        // The count is already 2 of 2, so this release gives no In and the Out level is false. The
        // next acquire brings the count to 1, where both levels hold.
        kelo_semaphore_release(semaphore); /* beyond the maximum */
        EXPECT_FALSE(contract.get_level(semaphore, KeloEventLoopEventOut));
        kelo_semaphore_acquire(semaphore, 0);
        EXPECT_TRUE(contract.get_level(semaphore, KeloEventLoopEventIn));
        EXPECT_TRUE(contract.get_level(semaphore, KeloEventLoopEventOut));
        EXPECT_EQ(events_of(link), (std::vector<int>{In, In, Out}));
        kelo_semaphore_acquire(semaphore, 0);
        notifications.clear();
        kelo_semaphore_free(semaphore);
    });
}

TEST(EventLoopLinkDeathTest, SubscribedObjectsCannotBeFreedAndOtherEventsCrash) {
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloMessageQueue* queue = kelo_message_queue_alloc(1, 4);
                          // A non-NULL slot is what marks the object as subscribed, so a made-up
                          // pointer is enough to make the free fail.
                          kelo_message_queue_event_loop_contract.get_link(queue)->item_in =
                              reinterpret_cast<KeloEventLoopItem*>(1);
                          kelo_message_queue_free(queue);
                      }),
                      "kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 0);
                          // The edge flag is 4, with neither the In bit (1) nor the Out bit (2),
                          // so there is no level to report.
                          kelo_semaphore_event_loop_contract.get_level(semaphore, KeloEventLoopEventFlagEdge);
                      }),
                      "Fatal Error");
}

}  // namespace
