/*
 * Follows a state's value through its subscribers and checks that misuse crashes instead of
 * hanging. Every callback appends a line such as "A=7/1" to a shared journal, so a single
 * comparison proves the values, the number of calls and their order. The crash cases cover bad
 * arguments, a release without an acquire, a holder that stays too long and a second acquire by
 * the same thread.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo/core/kernel.h"
#include "kelo/core/state.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

struct Value {
    uint32_t number;
    uint8_t flag;
};

// Passed as the subscriber's context, so it and its journal must outlive the subscription.
struct Watcher {
    const char* name;
    std::vector<std::string>* journal;
};

void on_value(const void* item, void* context) {
    const Value* value = static_cast<const Value*>(item);
    Watcher* watcher = static_cast<Watcher*>(context);
    watcher->journal->push_back(std::string(watcher->name) + "=" + std::to_string(value->number) + "/" +
                                std::to_string(value->flag));
}

TEST(StateTest, SubscribersSeeTheValueOnSubscribingAndOnEveryReleaseOldestFirst) {
    run_firmware([] {
        std::vector<std::string> journal;
        Watcher a = {"A", &journal}, b = {"B", &journal};
        KeloState* state = kelo_state_alloc(sizeof(Value));

        KeloStateSub* sa = kelo_state_subscribe(state, on_value, &a);
        EXPECT_EQ(journal, (std::vector<std::string>{"A=0/0"})) << "called once, before returning, with zeros";

        Value* value = static_cast<Value*>(kelo_state_acquire(state));
        value->number = 7;
        value->flag = 1;
        kelo_state_release(state);
        KeloStateSub* sb = kelo_state_subscribe(state, on_value, &b);

        static_cast<Value*>(kelo_state_acquire(state))->number = 9; /* in place */
        kelo_state_release(state);
        kelo_state_unsubscribe(sa);
        // Nothing is written here, yet the release still notifies: subscribers are called on every
        // release, not only on a change.
        kelo_state_acquire(state);
        kelo_state_release(state);
        // A gets the zeros and then 7; B gets 7 on subscribing; both get 9, A first; the last
        // entry is B alone, as A has been removed.
        EXPECT_EQ(journal, (std::vector<std::string>{"A=0/0", "A=7/1", "B=7/1", "A=9/1", "B=9/1", "B=9/1"}));

        Value copy = {};
        kelo_state_get(state, &copy);
        EXPECT_EQ(copy.number, 9u);
        kelo_state_unsubscribe(sb);
        kelo_state_free(state);
    });
}

int32_t hold_state(void* context) {
    kelo_state_acquire(static_cast<KeloState*>(context));
    // Longer than the 5000 ms limit on the mutex, so another user's wait runs out while the state
    // is still held.
    kelo_delay_ms(6000);
    return 0;
}

TEST(StateDeathTest, MisuseAndAStuckHolderCrash) {
    KELO_EXPECT_CRASH(run_firmware([] { kelo_state_alloc(0); }), "\\[Test\\] kelo_check failed");
    // The new state has no owner, which the release checks before anything else is done with the
    // value.
    KELO_EXPECT_CRASH(run_firmware([] { kelo_state_release(kelo_state_alloc(4)); }), "\\[Test\\] kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] { kelo_state_subscribe(kelo_state_alloc(4), nullptr, nullptr); }),
                      "\\[Test\\] kelo_check failed");
    /* a holder that keeps the value beyond 5 s makes the next user crash at 5 s, not hang */
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloState* state = kelo_state_alloc(4);
                          KeloThread* holder = kelo_thread_alloc_ex("Holder", 1024, hold_state, state);
                          // The high priority lets the holder take the state before this thread
                          // asks for it.
                          kelo_thread_set_priority(holder, KeloThreadPriorityHigh);
                          kelo_thread_start(holder);
                          uint32_t item;
                          kelo_state_get(state, &item);
                      }),
                      "^.*\\[Test\\] kelo_check failed.*");
    /* and so does a re-entrant use */
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloState* state = kelo_state_alloc(4);
                          kelo_state_acquire(state);
                          kelo_state_acquire(state);
                      }),
                      "\\[Test\\] kelo_check failed");
}

}  // namespace
