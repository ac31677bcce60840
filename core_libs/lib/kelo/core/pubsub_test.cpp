/*
 * Tests the publish/subscribe list by having each subscriber write its name and the message into a
 * shared journal. The order of the journal then proves who was called, when, and who no longer
 * was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo/core/pubsub.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

// Passed as the callback context, so one callback function can serve all subscribers.
struct Subscriber {
    const char* name;
    std::vector<std::string>* journal;
};

void on_message(const void* message, void* context) {
    Subscriber* subscriber = static_cast<Subscriber*>(context);
    subscriber->journal->push_back(std::string(subscriber->name) + ":" + static_cast<const char*>(message));
}

TEST(PubSubTest, NewestSubscriberHearsFirstAndUnsubscribedOnesNoMore) {
    run_firmware([] {
        std::vector<std::string> journal;
        Subscriber a = {"A", &journal}, b = {"B", &journal}, c = {"C", &journal};
        KeloPubSub* pubsub = kelo_pubsub_alloc();
        // With an empty list this must do nothing, and no entry for it appears in the journal.
        kelo_pubsub_publish(pubsub, "nobody");
        KeloPubSubSubscription* sa = kelo_pubsub_subscribe(pubsub, on_message, &a);
        KeloPubSubSubscription* sb = kelo_pubsub_subscribe(pubsub, on_message, &b);
        KeloPubSubSubscription* sc = kelo_pubsub_subscribe(pubsub, on_message, &c);
        kelo_pubsub_publish(pubsub, "1");
        // Removing the middle, then the head, then the last element covers each position in the
        // list.
        kelo_pubsub_unsubscribe(pubsub, sb); /* from the middle */
        kelo_pubsub_publish(pubsub, "2");
        kelo_pubsub_unsubscribe(pubsub, sc); /* the head */
        kelo_pubsub_unsubscribe(pubsub, sa);
        kelo_pubsub_publish(pubsub, "3");
        // Three entries for the first message, two for the second without B, and none for the
        // third.
        EXPECT_EQ(journal, (std::vector<std::string>{"C:1", "B:1", "A:1", "C:2", "A:2"}));
        kelo_pubsub_free(pubsub);
    });
}

TEST(PubSubDeathTest, MisuseCrashes) {
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloPubSub* pubsub = kelo_pubsub_alloc();
                          KeloPubSub* other = kelo_pubsub_alloc();
                          // The handle is genuine but belongs to the other list, so the search in
                          // the empty one finds nothing.
                          KeloPubSubSubscription* s = kelo_pubsub_subscribe(other, on_message, nullptr);
                          kelo_pubsub_unsubscribe(pubsub, s);
                      }),
                      "\\[Test\\] kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] { kelo_pubsub_subscribe(kelo_pubsub_alloc(), nullptr, nullptr); }),
                      "\\[Test\\] kelo_check failed");
    // A NULL handle is caught by the assert before the search, hence the different text.
    KELO_EXPECT_CRASH(run_firmware([] { kelo_pubsub_unsubscribe(kelo_pubsub_alloc(), nullptr); }),
                      "\\[Test\\] kelo_assert failed");
}

}  // namespace
