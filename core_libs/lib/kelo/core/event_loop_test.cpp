/*
 * Runs the real event loop inside simulated firmware and checks which callbacks it makes, in what
 * order and at which tick. A typical test allocates a loop in the test thread, connects objects,
 * timers or pending calls to closures that write to a journal, runs the loop until a callback or a
 * one-shot timer stops it, and compares the journal with the exact expected entries. Clean-up
 * follows the loop's own rules: objects are unsubscribed before they are freed, and the loop is
 * freed last. The final tests leave work undone or break the rules on purpose, and expect a log
 * line or a crash.
 */
#include <gtest/gtest.h>

#include <sim_cpu.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "kelo/core/event_loop.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

/* What the callbacks saw, as "name@tick". */
struct Journal {
    KeloEventLoop* loop = nullptr;
    // In call order, so comparing the whole vector checks order, number and time of the calls at
    // once.
    std::vector<std::string> entries;

    // The tick is read when the entry is made: add("in7") at tick 0 gives "in7@0".
    void add(const std::string& what) { entries.push_back(what + "@" + std::to_string(kelo_get_tick())); }
    size_t count(const std::string& prefix) const {
        // rfind with position 0 can only match at the start, so this counts entries beginning with
        // `prefix`. A name that starts with another name would be counted for both.
        size_t n = 0;
        for(const std::string& e : entries) n += e.rfind(prefix, 0) == 0;
        return n;
    }
};

/* Stands for work a callback does: simulated time only passes while something runs. */
void work(uint32_t polls) {
    // Each poll moves the simulated clock a little; 200 of them make about a fifth of a tick.
    for(uint32_t i = 0; i < polls; i++) sim_cpu_poll_cost();
}

/* A callback with a closure, for the loop's function pointer + context. */
struct Action {
    // Closures here mostly capture by reference, and the loop gets a pointer to the Action, so
    // both the Action and what it captures must outlive the last call.
    std::function<void()> fn;
};
void run_action(void* context) {
    static_cast<Action*>(context)->fn();
}
// Subscription callbacks also get the ready object; it is ignored because the closure already
// captured it.
void run_action_on(void*, void* context) {
    static_cast<Action*>(context)->fn();
}

/* Stops `loop` after `ticks` from a one-shot timer; the caller frees the returned timer. */
KeloEventLoopTimer* stop_after(KeloEventLoop* loop, uint32_t ticks) {
    // The loop is its own timer's context, which lets the lambda stay free of captures and convert
    // to a plain function pointer.
    KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(
        loop, [](void* l) { kelo_event_loop_stop(static_cast<KeloEventLoop*>(l)); }, KeloEventLoopTimerTypeOnce, loop);
    // Only a request: the ticks count from the first pass of the following run, not from this
    // call.
    kelo_event_loop_timer_start(timer, ticks);
    return timer;
}

uint32_t take_u32(KeloMessageQueue* queue) {
    uint32_t value = 0;
    // Timeout 0, because a callback that waited here would hold up the whole loop. EXPECT rather
    // than ASSERT, since ASSERT can only be used in a function returning void.
    EXPECT_EQ(kelo_message_queue_get(queue, &value, 0), KeloStatusOk);
    return value;
}

void put_u32(KeloMessageQueue* queue, uint32_t value) {
    // A failing ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(kelo_message_queue_put(queue, &value, 0), KeloStatusOk);
}

/* ---- subscriptions ------------------------------------------------------------------------- */

TEST(EventLoopTest, LevelSubscriptionSeesAMessageThatCameBeforeIt) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        journal.loop = loop;
        KeloMessageQueue* queue = kelo_message_queue_alloc(4, sizeof(uint32_t));
        // Nobody is subscribed yet, so this put has no item to queue. The loop can learn of the
        // message only by looking at the queue's level when the subscription is made.
        put_u32(queue, 7);
        Action on_in{[&] {
            journal.add("in" + std::to_string(take_u32(queue)));
            // No timer is set in this test, so without this stop the run would wait forever once
            // the queue is empty.
            kelo_event_loop_stop(loop);
        }};
        kelo_event_loop_subscribe_message_queue(loop, queue, KeloEventLoopEventIn, run_action_on, &on_in);
        EXPECT_TRUE(kelo_event_loop_is_subscribed(loop, queue));
        kelo_event_loop_run(loop);
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"in7@0"}));

        kelo_event_loop_unsubscribe(loop, queue);
        EXPECT_FALSE(kelo_event_loop_is_subscribed(loop, queue));
        // Only possible after the unsubscribe: freeing an object whose link slot is taken is a
        // check failure.
        kelo_message_queue_free(queue);
        kelo_event_loop_free(loop);
    });
}

/* Two ready objects take turns; a level callback that takes nothing is called on every pass
 * while the timers and custom events of the same loop keep being served. */
TEST(EventLoopTest, ReadyObjectsTakeTurnsWithEachOtherAndWithTimers) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloMessageQueue* a = kelo_message_queue_alloc(4, sizeof(uint32_t));
        KeloMessageQueue* b = kelo_message_queue_alloc(4, sizeof(uint32_t));
        // Queue a gets 1, 2, 3 and queue b gets 10, 20, 30, so an entry shows both its queue and
        // its position in it.
        for(uint32_t i = 1; i <= 3; i++) {
            put_u32(a, i);
            put_u32(b, 10 * i);
        }
        // Takes one message per call and leaves the rest, so the queue is still ready and has to
        // get in line again behind b.
        Action on_a{[&] { journal.add("a" + std::to_string(take_u32(a))); }};
        Action on_b{[&] { journal.add("b" + std::to_string(take_u32(b))); }};
        kelo_event_loop_subscribe_message_queue(loop, a, KeloEventLoopEventIn, run_action_on, &on_a);
        kelo_event_loop_subscribe_message_queue(loop, b, KeloEventLoopEventIn, run_action_on, &on_b);
        // All six messages are served at tick 0; the tick of delay leaves the loop time to make a
        // surplus call, which would fail on the empty queue.
        KeloEventLoopTimer* stop = stop_after(loop, 1);
        kelo_event_loop_run(loop);
        EXPECT_EQ(journal.entries,
                  (std::vector<std::string>{"a1@0", "b10@0", "a2@0", "b20@0", "a3@0", "b30@0"}));
        kelo_event_loop_unsubscribe(loop, a);
        kelo_event_loop_unsubscribe(loop, b);

        /* a semaphore that stays available: its callback never acquires */
        journal.entries.clear();
        // Available from the start and never acquired, so the level stays true and the loop always
        // has an object to serve.
        KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 1);
        Action on_ready{[&] {
            journal.add("sem");
            // This is what moves the clock while the loop never sleeps, so that the periodic timer
            // can come due.
            work(200); /* a fifth of a tick */
        }};
        kelo_event_loop_subscribe_semaphore(loop, semaphore, KeloEventLoopEventIn, run_action_on, &on_ready);
        Action on_timer{[&] {
            journal.add("timer");
            // Raised from a timer callback, so the event is delivered in a later pass and not
            // within this one.
            kelo_event_loop_set_custom_event(loop, 1);
            // The timer fires 2, 4 and 6 ticks after the start, so the third firing ends the run
            // at 6 ticks.
            if(journal.count("timer") == 3) kelo_event_loop_stop(loop);
        }};
        KeloEventLoopTimer* periodic =
            kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypePeriodic, &on_timer);
        kelo_event_loop_timer_start(periodic, 2);
        Action on_custom{[&] { journal.add("custom"); }};
        // The custom callback has an extra parameter, the event word; the lambda drops it and
        // forwards the context to the closure.
        kelo_event_loop_set_custom_event_callback(
            loop, [](uint32_t, void* context) { run_action(context); }, &on_custom);
        const uint32_t start = kelo_get_tick();
        kelo_event_loop_run(loop);
        EXPECT_EQ(journal.count("timer"), 3u);
        EXPECT_EQ(journal.count("custom"), 2u); /* the third was raised by the stopping pass */
        // Five calls per tick for 6 ticks would be 30; the bound of 25 leaves slack for the time
        // the loop itself takes.
        EXPECT_GE(journal.count("sem"), 25u);   /* about 5 calls per tick for 6 ticks */
        EXPECT_EQ(kelo_get_tick() - start, 6u);
        /* the timer's callback and the custom call of the next pass come between two calls */
        auto first_timer = std::find(journal.entries.begin(), journal.entries.end(), "timer@" + std::to_string(start + 2));
        // Must stop the test here, because the next lines read the entries after the iterator.
        ASSERT_NE(first_timer, journal.entries.end());
        // The pass after the timer's serves the object first and the custom event second, which
        // gives timer, sem, custom. A busy object therefore delays the event by a single call.
        EXPECT_EQ((first_timer + 1)->substr(0, 3), "sem");
        EXPECT_EQ((first_timer + 2)->substr(0, 6), "custom");

        kelo_event_loop_unsubscribe(loop, semaphore);
        kelo_event_loop_timer_free(periodic);
        kelo_event_loop_timer_free(stop);
        kelo_semaphore_free(semaphore);
        kelo_message_queue_free(a);
        kelo_message_queue_free(b);
        kelo_event_loop_free(loop);
    });
}

/* Edge: several notifications before the loop wakes give one call. Once: one call, then the
 * subscription is gone. Unsubscribing from inside the callback: that call completes and no
 * other comes. */
struct OneCallCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* what;
    KeloEventLoopEvent event;
    bool unsubscribe_in_callback;
    // Also tells the test whether it must unsubscribe the stream itself: doing so without a
    // subscription is a check failure, and so is freeing the stream with one.
    bool subscribed_after;
};

class EventLoopOneCallTest : public ::testing::TestWithParam<OneCallCase> {};

// The three sends come before the run, so they are waiting together when the loop first looks.
// Each case then has its own reason for not getting a second call, although bytes remain in the
// stream.
TEST_P(EventLoopOneCallTest, CalledOnceForThreeSends) {
    const OneCallCase& c = GetParam();
    run_firmware([&] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloStreamBuffer* stream = kelo_stream_buffer_alloc(16, 1);
        int calls = 0;
        size_t available_in_callback = 0;
        Action on_in{[&] {
            calls++;
            // Read before a byte is taken: 3 shows that the one call came after all the sends and
            // stands for all of them.
            available_in_callback = kelo_stream_buffer_bytes_available(stream);
            // Done first on purpose: the callback goes on to use the stream, which an unsubscribe
            // must leave intact, and the loop must not serve it again after the return.
            if(c.unsubscribe_in_callback) kelo_event_loop_unsubscribe(loop, stream);
            /* takes one byte only: a level subscription would be called again */
            char byte;
            // Two of the three bytes stay behind, so the level is still true. The receive reports
            // Out, not In, so it does not give the edge subscription another call either.
            kelo_stream_buffer_receive(stream, &byte, 1, 0);
        }};
        kelo_event_loop_subscribe_stream_buffer(loop, stream, c.event, run_action_on, &on_in);
        // With a trigger level of 1 each single byte is a notification of its own.
        for(int i = 0; i < 3; i++) EXPECT_EQ(kelo_stream_buffer_send(stream, "x", 1, 0), 1u);
        // Five ticks in which a wrong second call would show up.
        KeloEventLoopTimer* stop = stop_after(loop, 5);
        kelo_event_loop_run(loop);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(available_in_callback, 3u);
        EXPECT_EQ(kelo_event_loop_is_subscribed(loop, stream), c.subscribed_after);
        // Only the edge case gets here with a live subscription; the other two have already lost
        // theirs.
        if(c.subscribed_after) kelo_event_loop_unsubscribe(loop, stream);
        kelo_event_loop_timer_free(stop);
        kelo_stream_buffer_free(stream);
        kelo_event_loop_free(loop);
    });
}

// The flags are joined with | as integers, and C++ needs the cast back to the enum. The third case
// is a plain level subscription that differs only in unsubscribing from its callback.
INSTANTIATE_TEST_SUITE_P(
    Subscriptions, EventLoopOneCallTest,
    ::testing::Values(
        OneCallCase{"Edge", (KeloEventLoopEvent)(KeloEventLoopEventIn | KeloEventLoopEventFlagEdge), false, true},
        OneCallCase{"Once", (KeloEventLoopEvent)(KeloEventLoopEventIn | KeloEventLoopEventFlagOnce), false, false},
        OneCallCase{"LevelUnsubscribing", KeloEventLoopEventIn, true, false}),
    [](const ::testing::TestParamInfo<OneCallCase>& info) { return std::string(info.param.what); });

/* A one-shot level subscription whose object was emptied by someone else before the loop
 * came to it is not used up: its one call comes with the next availability. */
TEST(EventLoopTest, OnceSubscriptionPassedOverWhileNotReadyKeepsItsCall) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 0);
        Action on_ready{[&] {
            journal.add("ready");
            // Takes the semaphore back, so that its level is false again after the call.
            kelo_semaphore_acquire(semaphore, 0);
        }};
        kelo_event_loop_subscribe_semaphore(loop, semaphore,
                                            (KeloEventLoopEvent)(KeloEventLoopEventIn | KeloEventLoopEventFlagOnce),
                                            run_action_on, &on_ready);
        // This notification queues the item, but the acquire on the next line makes the semaphore
        // unavailable again. The first pass finds an item whose object is not ready; using up the
        // one-shot there would lose the call expected at tick 5.
        kelo_semaphore_release(semaphore);
        ASSERT_EQ(kelo_semaphore_acquire(semaphore, 0), KeloStatusOk); /* taken before the loop ran */
        Action on_timer{[&] {
            journal.add("release");
            // Notifies from inside a timer callback; the subscriber is called in a following pass,
            // still at tick 5.
            kelo_semaphore_release(semaphore);
        }};
        KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypeOnce, &on_timer);
        kelo_event_loop_timer_start(timer, 5);
        KeloEventLoopTimer* stop = stop_after(loop, 10);
        kelo_event_loop_run(loop);
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"release@5", "ready@5"}));
        // The subscription removed itself with its one call, which is why the semaphore can be
        // freed below without an unsubscribe.
        EXPECT_FALSE(kelo_event_loop_is_subscribed(loop, semaphore));
        kelo_event_loop_timer_free(timer);
        kelo_event_loop_timer_free(stop);
        kelo_semaphore_free(semaphore);
        kelo_event_loop_free(loop);
    });
}

/* Out: a queue with room is ready at once and again whenever a message is taken. */
TEST(EventLoopTest, OutSubscriptionFollowsTheRoomInAQueue) {
    run_firmware([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloMessageQueue* queue = kelo_message_queue_alloc(2, sizeof(uint32_t));
        uint32_t next = 0;
        // Each call fills one slot with 0, 1, 2 and so on. The put must succeed, so a call made
        // while the queue is full would be reported.
        Action on_room{[&] { put_u32(queue, next++); }};
        kelo_event_loop_subscribe_message_queue(loop, queue, KeloEventLoopEventOut, run_action_on, &on_room);
        KeloEventLoopTimer* stop = stop_after(loop, 1);
        kelo_event_loop_run(loop);
        EXPECT_EQ(next, 2u); /* filled, then no more calls */
        // Taken while the loop is stopped: the Out notification has to wait in the loop until the
        // next run.
        EXPECT_EQ(take_u32(queue), 0u);
        // A one-shot timer can be started again after it fired; the tick counts from the second
        // run.
        kelo_event_loop_timer_start(stop, 1);
        kelo_event_loop_run(loop);
        // One slot was freed, so one more call puts the value 2 and the queue is full again.
        EXPECT_EQ(next, 3u);
        kelo_event_loop_unsubscribe(loop, queue);
        kelo_event_loop_timer_free(stop);
        kelo_message_queue_free(queue);
        kelo_event_loop_free(loop);
    });
}

/* Subscriptions and timers removed from the loop's own callbacks: a callback that drops
 * another ready object (before its turn) and then its own object, freeing it there, and timers
 * that free themselves when they fire. Nothing runs afterwards, nothing is used after its
 * free (the sanitizer build watches the memory). */
TEST(EventLoopTest, ObjectsAndTimersRemovedFromCallbacks) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloMessageQueue* a = kelo_message_queue_alloc(4, sizeof(uint32_t));
        KeloMessageQueue* b = kelo_message_queue_alloc(4, sizeof(uint32_t));
        put_u32(a, 1);
        put_u32(b, 2);
        // Subscribed first and therefore served first, while b is ready and waiting for its turn.
        // Both unsubscribes must come before the free, and after it the loop must not touch the
        // queue on its way back from the callback.
        Action on_a{[&] {
            journal.add("a");
            kelo_event_loop_unsubscribe(loop, b);
            kelo_event_loop_unsubscribe(loop, a);
            kelo_message_queue_free(a);
        }};
        // Expected never to run; a call would add "b2" to the journal and empty the queue.
        Action on_b{[&] { journal.add("b" + std::to_string(take_u32(b))); }};
        kelo_event_loop_subscribe_message_queue(loop, a, KeloEventLoopEventIn, run_action_on, &on_a);
        kelo_event_loop_subscribe_message_queue(loop, b, KeloEventLoopEventIn, run_action_on, &on_b);

        // Declared ahead of the closures, which capture the pointers by reference and see the
        // values assigned further down, before the run.
        KeloEventLoopTimer* once = nullptr;
        KeloEventLoopTimer* periodic = nullptr;
        Action on_once{[&] {
            journal.add("once");
            // Only a request, applied at the next pass, so the loop can still finish with the
            // timer it is just firing.
            kelo_event_loop_timer_free(once);
        }};
        Action on_periodic{[&] {
            journal.add("periodic");
            // Without the free this timer would fire again at ticks 4, 6, 8 and 10.
            kelo_event_loop_timer_free(periodic);
        }};
        once = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypeOnce, &on_once);
        periodic = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypePeriodic, &on_periodic);
        kelo_event_loop_timer_start(once, 2);
        kelo_event_loop_timer_start(periodic, 2);
        KeloEventLoopTimer* stop = stop_after(loop, 10);
        kelo_event_loop_run(loop);
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"a@0", "once@2", "periodic@2"}));
        // The message is still there, so the removed subscription neither called back nor took it.
        EXPECT_EQ(kelo_message_queue_get_count(b), 1u);

        // The other two timers freed themselves when they fired; freeing them here again would be
        // a use after free.
        kelo_event_loop_timer_free(stop);
        kelo_message_queue_free(b);
        kelo_event_loop_free(loop);
    });
}

/* ---- timers -------------------------------------------------------------------------------- */

TEST(EventLoopTest, TimersDueAtTheSameTickFireInStartOrder) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        Action on_a{[&] { journal.add("A"); }};
        Action on_b{[&] {
            journal.add("B");
            // The count includes the entry just added, so this stops at B's second firing, at tick
            // 20.
            if(journal.count("B") == 2) kelo_event_loop_stop(loop);
        }};
        Action on_c{[&] { journal.add("C"); }};
        KeloEventLoopTimer* a = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypePeriodic, &on_a);
        KeloEventLoopTimer* b = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypePeriodic, &on_b);
        KeloEventLoopTimer* c = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypeOnce, &on_c);
        kelo_event_loop_timer_start(a, 10);
        kelo_event_loop_timer_start(b, 10);
        // Started last but due first: the due tick decides, and the start order only settles ties.
        kelo_event_loop_timer_start(c, 5);
        EXPECT_FALSE(kelo_event_loop_timer_is_running(a)); /* requests wait for the loop */
        kelo_event_loop_run(loop);
        // A was started before B and both are due at 10, so A goes first. Starting them again for
        // tick 20 keeps that order.
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"C@5", "A@10", "B@10", "A@20", "B@20"}));
        // Stopping the loop does not stop its timers; A is still active here.
        EXPECT_TRUE(kelo_event_loop_timer_is_running(a));
        EXPECT_FALSE(kelo_event_loop_timer_is_running(c)); /* a one-shot timer ends when it fires */
        // The timer is still active and the loop no longer runs; the free of the loop below
        // applies this request before it checks for active timers.
        kelo_event_loop_timer_free(a);
        kelo_event_loop_timer_free(b);
        kelo_event_loop_timer_free(c);
        kelo_event_loop_free(loop);
    });
}

/* A periodic timer whose callback overran its period fires once to catch up and then keeps
 * to its grid: missed periods are skipped, not repeated. */
TEST(EventLoopTest, PeriodicTimerSkipsThePeriodsItsCallbackMissed) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        Action on_timer{[&] {
            journal.add("T");
            // The first call starts at tick 10 and returns at 45, past the due ticks 20, 30 and
            // 40.
            if(journal.entries.size() == 1) kelo_delay_tick(35);
            if(journal.entries.size() == 3) kelo_event_loop_stop(loop);
        }};
        KeloEventLoopTimer* timer =
            kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypePeriodic, &on_timer);
        kelo_event_loop_timer_start(timer, 10);
        kelo_event_loop_run(loop);
        // One call at 45 stands for the three missed periods. The next is due at 50, on the grid
        // counted from the start, and not at 55, ten ticks after the late call.
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"T@10", "T@45", "T@50"}));
        kelo_event_loop_timer_free(timer);
        kelo_event_loop_free(loop);
    });
}

/* Requests take effect when the loop applies them, the last one winning: a stop in the pass
 * where the timer came due prevents the call; a restart counts from when it is applied. */
TEST(EventLoopTest, TimerRequestsAreAppliedByTheLoopAndTheLastOneWins) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        // Captured by reference in the requests closure before the timers exist; the real pointers
        // are stored below, ahead of the run.
        KeloEventLoopTimer* victim = nullptr;
        KeloEventLoopTimer* restarted = nullptr;
        Action on_victim{[&] { journal.add("victim"); }};
        Action on_restarted{[&] { journal.add("restarted"); }};
        /* runs in the pass after the killer's, after that pass applied its requests and
         * before it fires the victim, which is due */
        Action requests{[&] {
            journal.add("requests");
            // The victim is already due, but the request is applied before the loop fires it, so
            // no call is made.
            kelo_event_loop_timer_stop(victim);
            // Three requests in one callback. Only the last counts: 3 ticks from tick 10 give 13,
            // instead of 110 from the first or 11 from the original start.
            kelo_event_loop_timer_start(restarted, 100);
            kelo_event_loop_timer_stop(restarted);
            kelo_event_loop_timer_start(restarted, 3);
        }};
        Action on_killer{[&] {
            journal.add("killer");
            // Pending the requests, instead of making them here, places them after the next pass
            // has applied its requests; this is the late moment under test.
            kelo_event_loop_pend_callback(loop, run_action, &requests);
        }};
        KeloEventLoopTimer* killer = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypeOnce, &on_killer);
        victim = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypeOnce, &on_victim);
        restarted = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypeOnce, &on_restarted);
        // Started before the victim with the same interval, so it fires first when both are due at
        // 10.
        kelo_event_loop_timer_start(killer, 10);
        kelo_event_loop_timer_start(victim, 10);
        kelo_event_loop_timer_start(restarted, 11);
        KeloEventLoopTimer* stop = stop_after(loop, 20);
        kelo_event_loop_run(loop);
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"killer@10", "requests@10", "restarted@13"}));
        EXPECT_FALSE(kelo_event_loop_timer_is_running(victim));
        // All four are inactive by now, and their free requests are applied when the loop is
        // freed.
        for(KeloEventLoopTimer* t : {killer, victim, restarted, stop}) kelo_event_loop_timer_free(t);
        kelo_event_loop_free(loop);
    });
}

/* ---- pending calls, custom events, tick, stop ---------------------------------------------- */

TEST(EventLoopTest, PendingCallsRunInOrderIncludingThosePendedByThem) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        // Declared first because the closure of `first` refers to it.
        Action third{[&] {
            journal.add("third");
            kelo_event_loop_stop(loop);
        }};
        Action first{[&] {
            journal.add("first");
            // Added while the loop is working through the queue: it goes to the end, behind
            // `second`, and is still served in this run without a new wake-up from outside.
            kelo_event_loop_pend_callback(loop, run_action, &third);
        }};
        Action second{[&] { journal.add("second"); }};
        kelo_event_loop_pend_callback(loop, run_action, &first);
        kelo_event_loop_pend_callback(loop, run_action, &second);
        kelo_event_loop_run(loop);
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"first@0", "second@0", "third@0"}));

        /* dropped, not run, when the loop is freed */
        kelo_event_loop_pend_callback(loop, run_action, &second);
        // The queued call points at an Action on this stack, so it must be dropped by the free and
        // never run later. The size check shows that no fourth entry appeared.
        kelo_event_loop_free(loop);
        EXPECT_EQ(journal.entries.size(), 3u);
    });
}

TEST(EventLoopTest, CustomEventsCollectIntoOneWord) {
    run_firmware([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        std::vector<uint32_t> words;
        kelo_event_loop_set_custom_event(loop, 1);
        // The second event comes from interrupt context, where setting events is allowed. The loop
        // ORs it into the same word: 1 | 4 = 5.
        kelo_test::run_in_isr([loop] { kelo_event_loop_set_custom_event(loop, 4); });
        /* events set before the callback exists are delivered once it does */
        kelo_event_loop_set_custom_event_callback(
            loop,
            [](uint32_t events, void* context) {
                // Hides the outer `words`; a lambda without captures can reach the vector only
                // through the context.
                auto* words = static_cast<std::vector<uint32_t>*>(context);
                words->push_back(events);
            },
            &words);
        // One tick is enough for a second call to appear if the two events were not joined into
        // one word.
        KeloEventLoopTimer* stop = stop_after(loop, 1);
        kelo_event_loop_run(loop);
        // One element with both bits, not two elements 1 and 4.
        EXPECT_EQ(words, std::vector<uint32_t>{5});
        kelo_event_loop_timer_free(stop);
        kelo_event_loop_free(loop);
    });
}

TEST(EventLoopTest, TickRunsEveryIntervalWhenNoTimerFired) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        Action on_tick{[&] {
            journal.add("tick");
            // The entry just made counts, so the third tick, at 30, ends the run.
            if(journal.entries.size() == 3) kelo_event_loop_stop(loop);
        }};
        // The interval counts from the start of the run, here tick 0, and no timer exists that
        // could take the place of a tick call.
        kelo_event_loop_tick_set(loop, 10, run_action, &on_tick);
        kelo_event_loop_run(loop);
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"tick@10", "tick@20", "tick@30"}));
        kelo_event_loop_free(loop);
    });
}

// Body of the stopper thread. It sleeps while the loop waits, then calls the stop in interrupt
// context; the loop pointer arrives as the thread's context.
int32_t stop_from_isr_at_tick_5(void* context) {
    kelo_delay_tick(5);
    kelo_test::run_in_isr([context] { kelo_event_loop_stop(static_cast<KeloEventLoop*>(context)); });
    return 0;
}

TEST(EventLoopTest, StopFromAnInterruptEndsTheRunAndTheLoopRunsAgain) {
    run_firmware([] {
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloThread* stopper = kelo_thread_alloc_ex("Stopper", 2048, stop_from_isr_at_tick_5, loop);
        kelo_thread_set_priority(stopper, KeloThreadPriorityHigh);
        kelo_thread_start(stopper);
        // The loop has no work of its own, so only the interrupt at tick 5 can end this run.
        kelo_event_loop_run(loop);
        EXPECT_EQ(kelo_get_tick(), 5u);
        // The thread must have finished before it is freed, and before the loop it points to goes
        // away.
        kelo_thread_join(stopper);
        kelo_thread_free(stopper);

        /* a second run serves what is queued */
        bool ran = false;
        Action pending{[&] {
            ran = true;
            kelo_event_loop_stop(loop);
        }};
        // Queued while the loop is stopped. If the stop from the interrupt were still set, the
        // next run would end before `ran` became true.
        kelo_event_loop_pend_callback(loop, run_action, &pending);
        kelo_event_loop_run(loop);
        EXPECT_TRUE(ran);
        kelo_event_loop_free(loop);
    });
}

/* A stop ends the run at once, before the rest of its wake-up; that rest is not lost but
 * served by the next run. */
TEST(EventLoopTest, WorkLeftByAStopIsServedByTheNextRun) {
    run_firmware([] {
        Journal journal;
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 0);
        Action pending{[&] { journal.add("pending"); }};
        Action on_ready{[&] {
            journal.add("ready");
            // Makes the semaphore unavailable again; otherwise the level subscription would ask
            // for another call.
            kelo_semaphore_acquire(semaphore, 0);
            // Takes effect at the next wake-up, so the pending call and the custom event of the
            // current pass are still served after this callback returns.
            kelo_event_loop_stop(loop);
        }};
        kelo_event_loop_subscribe_semaphore(loop, semaphore, KeloEventLoopEventIn, run_action_on, &on_ready);
        // Leaves three kinds of work behind together with the stop. The stop is looked at first on
        // the next wake-up, so the run ends with nothing but the timer's entry.
        Action on_timer{[&] {
            journal.add("timer");
            kelo_event_loop_pend_callback(loop, run_action, &pending);
            kelo_semaphore_release(semaphore);
            kelo_event_loop_set_custom_event(loop, 8);
            kelo_event_loop_stop(loop);
        }};
        KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypeOnce, &on_timer);
        kelo_event_loop_timer_start(timer, 3);
        kelo_event_loop_run(loop);
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"timer@3"}));

        std::vector<uint32_t> words;
        // The event was raised before any callback existed; the loop keeps the word until one is
        // set.
        kelo_event_loop_set_custom_event_callback(
            loop, [](uint32_t events, void* context) { static_cast<std::vector<uint32_t>*>(context)->push_back(events); },
            &words);
        kelo_event_loop_run(loop);
        // Within a pass ready objects come before pending calls, so "ready" precedes "pending"
        // although the call was pended before the release. No time passes between the runs, so the
        // tick is still 3.
        EXPECT_EQ(journal.entries, (std::vector<std::string>{"timer@3", "ready@3", "pending@3"}));
        EXPECT_EQ(words, std::vector<uint32_t>{8});

        kelo_event_loop_unsubscribe(loop, semaphore);
        kelo_event_loop_timer_free(timer);
        kelo_semaphore_free(semaphore);
        kelo_event_loop_free(loop);
    });
}

/* The exit signal of the loop's thread stops the loop through the handler the loop
 * installed; freeing the loop removes the handler again. */
TEST(EventLoopTest, ExitSignalStopsTheLoop) {
    run_firmware([] {
        KeloThread* me = kelo_thread_get_current();
        KeloEventLoop* loop = kelo_event_loop_alloc();
        KeloThreadSignalCallback handler = kelo_thread_get_signal_callback(me);
        // The test thread had no handler of its own, so the loop has installed one.
        ASSERT_NE(handler, nullptr);
        // The handler is called directly, with the loop as its context. It returns false for a
        // signal it does not act on and true for the exit signal.
        EXPECT_FALSE(handler(KeloSignalAboutToExit, nullptr, loop));
        EXPECT_TRUE(handler(KeloSignalExit, nullptr, loop));
        // The stop was raised before the run and is kept, so the run returns at once; if it were
        // lost, this call would never return.
        kelo_event_loop_run(loop); /* the stop raised by the signal */
        kelo_event_loop_free(loop);
        EXPECT_EQ(kelo_thread_get_signal_callback(me), nullptr);
    });
}

/* Freeing names only what it leaves undone. Timer requests made after the last run (a
 * service's clean-up frees its timers, then its loop) are applied by the free, and an
 * object that was ready when it was unsubscribed leaves nothing behind: neither is news. */
TEST(EventLoopTest, FreeingReportsOnlyEventsLeftUnprocessed) {
    struct Case {
        const char* what;
        std::function<void(KeloEventLoop*)> leave_behind;
        // The bits are printed in hexadecimal; the first three cases each leave a single bit set.
        const char* report; /* the bits named, or nullptr for no report */
    } cases[] = {
        {"custom events never delivered", [](KeloEventLoop* loop) { kelo_event_loop_set_custom_event(loop, 2); },
         "0x10"},
        {"a pending call dropped",
         [](KeloEventLoop* loop) { kelo_event_loop_pend_callback(loop, [](void*) { ADD_FAILURE(); }, nullptr); },
         "0x8"},
        {"a stop never acted on", [](KeloEventLoop* loop) { kelo_event_loop_stop(loop); }, "0x2"},
        {"a timer freed after the run",
         [](KeloEventLoop* loop) {
             KeloEventLoopTimer* timer = stop_after(loop, 5);
             kelo_event_loop_run(loop);
             // The timer has fired and is inactive; only the free request is outstanding, and the
             // free of the loop carries it out.
             kelo_event_loop_timer_free(timer);
         },
         nullptr},
        {"a running timer stopped and freed",
         [](KeloEventLoop* loop) {
             // Still active when the run ends after 5 ticks, unlike the one-shot timer that stops
             // the loop.
             KeloEventLoopTimer* periodic =
                 kelo_event_loop_timer_alloc(loop, [](void*) {}, KeloEventLoopTimerTypePeriodic, nullptr);
             kelo_event_loop_timer_start(periodic, 1);
             KeloEventLoopTimer* stop = stop_after(loop, 5);
             kelo_event_loop_run(loop);
             // Both requests wait until the loop is freed. They are applied before the check for
             // active timers, which would otherwise be a crash.
             kelo_event_loop_timer_stop(periodic);
             kelo_event_loop_timer_free(periodic);
             kelo_event_loop_timer_free(stop);
         },
         nullptr},
        {"a ready semaphore unsubscribed",
         [](KeloEventLoop* loop) {
             KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 0);
             kelo_event_loop_subscribe_semaphore(loop, semaphore, KeloEventLoopEventIn, [](void*, void*) {}, nullptr);
             // Makes the object ready, so its item is waiting in the loop when the unsubscribe
             // comes and has to be taken out of that queue as well.
             EXPECT_EQ(kelo_semaphore_release(semaphore), KeloStatusOk);
             kelo_event_loop_unsubscribe(loop, semaphore);
             kelo_semaphore_free(semaphore);
         },
         nullptr},
    };
    run_firmware([&] {
        // The report is a debug message, and at a lower log level the first three cases would find
        // nothing.
        kelo_log_set_level(KeloLogLevelDebug);
        for(const Case& c : cases) {
            // A new capture for each case, so that the report of an earlier one cannot satisfy or
            // fail a later one.
            kelo_test::LogCapture log;
            KeloEventLoop* loop = kelo_event_loop_alloc();
            c.leave_behind(loop);
            kelo_event_loop_free(loop);
            const std::string prefix = "[D][KeloEventLoop] \x1b[0mSome events were not processed: ";
            if(c.report) {
                // The line end after the bits makes the match exact: with a second bit left, such
                // as 0x18 in place of 0x8, the text would not be found.
                EXPECT_NE(log.text().find(prefix + c.report + "\r\n"), std::string::npos) << c.what << ": " << log.text();
            } else {
                // Searches without the bits, so that a report of whatever value counts as a
                // failure.
                EXPECT_EQ(log.text().find("Some events were not processed"), std::string::npos)
                    << c.what << ": " << log.text();
            }
        }
    });
}

/* ---- misuse -------------------------------------------------------------------------------- */

int32_t subscribe_from_elsewhere(void* context) {
    // Runs in a second thread. The queue is a new and valid one, which leaves the calling thread
    // as the only thing wrong with the subscription.
    KeloMessageQueue* queue = kelo_message_queue_alloc(1, 4);
    kelo_event_loop_subscribe_message_queue(static_cast<KeloEventLoop*>(context), queue, KeloEventLoopEventIn,
                                            run_action_on, nullptr);
    return 0;
}

TEST(EventLoopDeathTest, MisuseIsACheckFailureWithItsReport) {
    struct Case {
        const char* what;
        // A plain function pointer, so the bodies cannot capture and each builds its own loop and
        // objects.
        void (*body)();
        // Expected crash message; it is used as a regular expression.
        const char* report;
    };
    const Case cases[] = {
        {"free while running",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             // Runs as a pending call, which is how the free comes to be made from the loop's own
             // thread during the run.
             Action free_it{[loop] { kelo_event_loop_free(loop); }};
             kelo_event_loop_pend_callback(loop, run_action, &free_it);
             kelo_event_loop_run(loop);
         },
         "event loop freed while running"},
        {"free with an active timer",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             // The start is still only a request, but the free applies requests first and then
             // finds the timer active.
             kelo_event_loop_timer_start(kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypeOnce, nullptr), 10);
             kelo_event_loop_free(loop);
         },
         "event loop freed with active timers"},
        {"free with a waiting item",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             // Available when it is subscribed, so the item is queued right away. The waiting
             // items are checked before the subscriptions, which gives this report and not the one
             // of the next case.
             KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 1);
             kelo_event_loop_subscribe_semaphore(loop, semaphore, KeloEventLoopEventIn, run_action_on, nullptr);
             kelo_event_loop_free(loop);
         },
         "event loop freed with waiting items"},
        {"free with a subscribed object",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             // The count of 0 keeps the item out of the waiting queue, so the free gets as far as
             // the check for subscribed objects.
             KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 0);
             kelo_event_loop_subscribe_semaphore(loop, semaphore, KeloEventLoopEventIn, run_action_on, nullptr);
             kelo_event_loop_free(loop);
         },
         "event loop freed with subscribed objects"},
        {"timer used after its free",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(loop, run_action, KeloEventLoopTimerTypeOnce, nullptr);
             kelo_event_loop_timer_free(timer);
             // The free has not been applied yet, as no pass has run, but the timer is already
             // marked and refuses further requests.
             kelo_event_loop_timer_start(timer, 1);
         },
         "event loop timer used after free"},
        {"double subscription",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 0);
             kelo_event_loop_subscribe_semaphore(loop, semaphore, KeloEventLoopEventIn, run_action_on, nullptr);
             // Asks for Out, whose slot in the link is still empty; the loop refuses all the same,
             // because an object can have only one subscription in a loop.
             kelo_event_loop_subscribe_semaphore(loop, semaphore, KeloEventLoopEventOut, run_action_on, nullptr);
         },
         "object already subscribed"},
        {"slot taken by another loop",
         [] {
             // Static, so that the thread's lambda can use it without a capture, which a function
             // pointer does not allow.
             static KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 0);
             KeloEventLoop* loop = kelo_event_loop_alloc();
             kelo_event_loop_subscribe_semaphore(loop, semaphore, KeloEventLoopEventIn, run_action_on, nullptr);
             KeloThread* other = kelo_thread_alloc_ex("Other", 2048, [](void*) -> int32_t {
                 // A second loop, owned by the other thread, so the call below passes the thread
                 // check.
                 KeloEventLoop* second = kelo_event_loop_alloc();
                 // This loop does not know the semaphore, so its own check for a double
                 // subscription passes. The In slot in the semaphore's link, held by the first
                 // loop, is what stops it.
                 kelo_event_loop_subscribe_semaphore(second, semaphore, KeloEventLoopEventIn, run_action_on, nullptr);
                 return 0;
             }, nullptr);
             kelo_thread_start(other);
             kelo_thread_join(other);
         },
         "event loop link slot already taken"},
        {"unsubscribing what is not subscribed",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             kelo_event_loop_unsubscribe(loop, kelo_semaphore_alloc(1, 0));
         },
         "object not subscribed"},
        {"a call from another thread",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             KeloThread* other = kelo_thread_alloc_ex("Other", 2048, subscribe_from_elsewhere, loop);
             kelo_thread_start(other);
             kelo_thread_join(other);
         },
         "event loop used outside its thread"},
        {"neither In nor Out",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             // The edge flag is 4, and 4 & 3 leaves 0: a flag alone names no event to wait for.
             kelo_event_loop_subscribe_semaphore(loop, kelo_semaphore_alloc(1, 0), KeloEventLoopEventFlagEdge,
                                                 run_action_on, nullptr);
         },
         "kelo_check failed"},
        {"both In and Out",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             // The mask is 3, which is In and Out together, while a subscription takes exactly one
             // of them.
             kelo_event_loop_subscribe_semaphore(loop, kelo_semaphore_alloc(1, 0), KeloEventLoopEventMask,
                                                 run_action_on, nullptr);
         },
         "kelo_check failed"},
        {"freeing a subscribed object",
         [] {
             KeloEventLoop* loop = kelo_event_loop_alloc();
             KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 0);
             kelo_event_loop_subscribe_semaphore(loop, semaphore, KeloEventLoopEventIn, run_action_on, nullptr);
             // The check that fails here is in the semaphore's free, which finds a slot of its
             // link taken.
             kelo_semaphore_free(semaphore);
         },
         "kelo_check failed"},
        {"a timer of another type",
         [] { kelo_event_loop_timer_alloc(kelo_event_loop_alloc(), run_action, (KeloEventLoopTimerType)2, nullptr); },
         "kelo_check failed"},
    };
    for(const Case& c : cases) {
        // Adds the case's name to a failure message, as the cases share the same line.
        SCOPED_TRACE(c.what);
        // The escaped bracket ties the report to the start of the message, directly after the
        // bracketed prefix of the crash line.
        KELO_EXPECT_CRASH(run_firmware(c.body), std::string("\\] ") + c.report);
    }
    /* a notification with neither In nor Out, from an object */
    KELO_EXPECT_CRASH(run_firmware([] {
                          // Nobody is subscribed, so both slots are empty; the event is checked
                          // even so. The value 8 has neither of the two event bits.
                          KeloSemaphore* semaphore = kelo_semaphore_alloc(1, 0);
                          kelo_event_loop_link_notify(kelo_semaphore_event_loop_contract.get_link(semaphore),
                                                      KeloEventLoopEventFlagOnce);
                      }),
                      "\\[Test\\] kelo_check failed");
}

}  // namespace
