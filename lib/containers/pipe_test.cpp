/*
 * Exercises the pipe API inside firmware runs: transfers in both directions, breaking by freeing
 * one side, use as a thread's standard input and output, event-loop callbacks, and misuse that
 * must crash. The transfer tests allocate a pair, move bytes between the sides and free both
 * before the run ends. The callback test shares one probe struct between the test body and the
 * callbacks through the side's context pointer. The death tests match the text of the crash
 * report, so they depend on its wording.
 */
#include "containers/pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelo/core/event_loop.h"
#include "kelo/core/kernel.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

namespace {

TEST(Pipe, CarriesBytesBothWaysInOrder) {
    kelo_test::run_firmware([] {
        PipeSideBundle p = pipe_alloc(16, 1);
        EXPECT_EQ(pipe_state(p.alices_side), PipeStateOpen);
        EXPECT_EQ(pipe_state(p.bobs_side), PipeStateOpen);
        EXPECT_EQ(pipe_role(p.alices_side), PipeRoleAlice);
        EXPECT_EQ(pipe_role(p.bobs_side), PipeRoleBob);

        EXPECT_EQ(pipe_send(p.alices_side, "hello", 5), 5u);
        EXPECT_EQ(pipe_bytes_available(p.bobs_side), 5u);
        // Alice's room is that of the buffer Bob reads: 16 bytes of capacity less 5 unread leaves
        // 11. Bob's reply below goes through the other buffer.
        EXPECT_EQ(pipe_spaces_available(p.alices_side), 11u);
        EXPECT_EQ(pipe_send(p.bobs_side, "ok", 2), 2u);

        // Zeroed and larger than the message, so the 5 received bytes are followed by a terminator
        // for the string comparison.
        char buffer[8] = {};
        EXPECT_EQ(pipe_receive(p.bobs_side, buffer, 5), 5u);
        EXPECT_STREQ(buffer, "hello");
        // Without clearing, the 2 bytes of the reply would land on the old text and the buffer
        // would read "okllo".
        memset(buffer, 0, sizeof(buffer));
        EXPECT_EQ(pipe_receive(p.alices_side, buffer, 2), 2u);
        EXPECT_STREQ(buffer, "ok");

        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
}

TEST(Pipe, FreeingOneSideBreaksItForTheOther) {
    kelo_test::run_firmware([] {
        PipeSideBundle p = pipe_alloc(8, 1);
        // These 3 bytes are never read, so they keep occupying the 8-byte buffer and limit the
        // send further down.
        EXPECT_EQ(pipe_send(p.bobs_side, "abc", 3), 3u);
        pipe_free(p.alices_side);
        EXPECT_EQ(pipe_state(p.bobs_side), PipeStateBroken);

        /* What fits is taken, then the send gives up within one state check period. */
        uint32_t start = kelo_get_tick();
        // 3 of the 8 bytes are still occupied, so 8 - 3 = 5 of the 10 fit and the call returns
        // that partial count.
        EXPECT_EQ(pipe_send(p.bobs_side, "0123456789", 10), 5u);
        // The unsigned difference stays right even if the tick counter wraps between the two
        // readings.
        EXPECT_LE(kelo_get_tick() - start, 110u);

        /* Bytes still in flight towards this side are delivered first. */
        PipeSideBundle q = pipe_alloc(8, 1);
        EXPECT_EQ(pipe_send(q.alices_side, "xy", 2), 2u);
        pipe_free(q.alices_side);
        char buffer[8] = {};
        // Asks for 6 when only 2 were sent: the short count shows that the broken pipe ends the
        // wait for the other 4.
        EXPECT_EQ(pipe_receive(q.bobs_side, buffer, 6), 2u);
        EXPECT_STREQ(buffer, "xy");

        pipe_free(p.bobs_side);
        pipe_free(q.bobs_side);
    });
}

/* A command thread reading its standard input from the pipe and printing into it. */
TEST(Pipe, ServesAsThreadStandardInputAndOutput) {
    kelo_test::run_firmware([] {
        PipeSideBundle p = pipe_alloc(64, 1);
        KeloThread* thread = kelo_thread_alloc_ex("echo", 2048, [](void* context) -> int32_t {
            // The routes belong to the calling thread, so the install has to run in the new
            // thread's body and not in the test's.
            pipe_install_as_stdio(static_cast<PipeSide*>(context));
            char line[4] = {};
            // The request must not exceed the 3 bytes the test sends. A read from the pipe waits
            // for all requested bytes while the pipe is open, so asking for more would block this
            // thread and the join with it.
            size_t n = kelo_thread_stdin_read(line, 3, 0);
            kelo_thread_stdout_write(line, n);
            kelo_thread_stdout_write("\n", 1);
            // Flushed while the route is still installed, so that output still held back reaches
            // the pipe.
            kelo_thread_stdout_flush();
            pipe_uninstall_stdio();
            return 0;
        }, p.bobs_side);
        kelo_thread_start(thread);
        EXPECT_EQ(pipe_send(p.alices_side, "abc", 3), 3u);
        // After the join the thread no longer uses Bob's side, and its 4 bytes already wait for
        // Alice, so the receive below need not block.
        kelo_thread_join(thread);
        kelo_thread_free(thread);

        char buffer[8] = {};
        EXPECT_EQ(pipe_receive(p.alices_side, buffer, 4), 4u);
        EXPECT_STREQ(buffer, "abc\n");
        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
}

// Counts the callbacks' runs for the test body; the loop pointer lets the broken callback stop the
// loop it runs in.
struct BrokenProbe {
    int data_arrived = 0;
    int broken = 0;
    KeloEventLoop* loop = nullptr;
};

// Runs the loop twice: first with both sides alive, where one byte arrives and no break may be
// reported, then after Alice's side is freed, where exactly one break must be.
TEST(Pipe, BrokenCallbackFiresOnlyOnceASideIsFreed) {
    kelo_test::run_firmware([] {
        PipeSideBundle p = pipe_alloc(8, 1);
        BrokenProbe probe;
        probe.loop = kelo_event_loop_alloc();
        pipe_attach_to_event_loop(p.bobs_side, probe.loop);
        pipe_set_callback_context(p.bobs_side, &probe);
        pipe_set_data_arrived_callback(p.bobs_side, [](PipeSide* side, void* context) {
            auto* pr = static_cast<BrokenProbe*>(context);
            char c;
            // The subscription has no edge flag, so a byte left in the pipe could trigger the
            // callback again and spoil the count of 1.
            pipe_receive(side, &c, 1);
            pr->data_arrived++;
        }, KeloEventLoopEvent(0));
        pipe_set_broken_callback(p.bobs_side, [](PipeSide*, void* context) {
            auto* pr = static_cast<BrokenProbe*>(context);
            pr->broken++;
            kelo_event_loop_stop(pr->loop);
        }, KeloEventLoopEventFlagEdge);

        // Sending from a timer makes the byte arrive while the loop is already running.
        KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(probe.loop, [](void* context) {
            auto* pipe = static_cast<PipeSide*>(context);
            pipe_send(pipe, "z", 1);
        }, KeloEventLoopTimerTypeOnce, p.alices_side);
        kelo_event_loop_timer_start(timer, 5);
        // Ends the first run. The only other stop is in the broken callback, which must not fire
        // while both sides exist.
        KeloEventLoopTimer* stopper = kelo_event_loop_timer_alloc(probe.loop, [](void* context) {
            kelo_event_loop_stop(static_cast<KeloEventLoop*>(context));
        }, KeloEventLoopTimerTypeOnce, probe.loop);
        kelo_event_loop_timer_start(stopper, 50);
        kelo_event_loop_run(probe.loop);
        EXPECT_EQ(probe.data_arrived, 1);
        EXPECT_EQ(probe.broken, 0);

        pipe_free(p.alices_side);
        // The one-shot stopper is spent, so this run returns only because the broken callback
        // stops the loop.
        kelo_event_loop_run(probe.loop);
        EXPECT_EQ(probe.broken, 1);

        // Teardown goes from the loop's users to the loop itself. The side must be detached before
        // it is freed, or the free crashes.
        pipe_detach_from_event_loop(p.bobs_side);
        kelo_event_loop_timer_free(timer);
        kelo_event_loop_timer_free(stopper);
        kelo_event_loop_free(probe.loop);
        pipe_free(p.bobs_side);
    });
}

TEST(PipeDeathTest, FreeingAnAttachedSideCrashes) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
        PipeSideBundle p = pipe_alloc(8, 1);
        KeloEventLoop* loop = kelo_event_loop_alloc();
        pipe_attach_to_event_loop(p.bobs_side, loop);
        pipe_free(p.bobs_side);
    }), "pipe side is still attached to an event loop");
}

/* Event-loop misuse of a side. */
TEST(PipeDeathTest, EventLoopMisuseCrashes) {
    // Each row pairs a misuse with the report it must produce. The lambdas capture nothing, which
    // lets them convert to plain function pointers.
    struct Case {
        const char* name;
        void (*misuse)(PipeSide* side, KeloEventLoop* loop);
        const char* report;
    } cases[] = {
        {"callback on a detached side",
            [](PipeSide* side, KeloEventLoop*) { pipe_set_data_arrived_callback(side, nullptr, KeloEventLoopEvent(0)); },
            "pipe side is not attached to an event loop"},
        {"detach of a detached side", [](PipeSide* side, KeloEventLoop*) { pipe_detach_from_event_loop(side); },
            "pipe side is not attached to an event loop"},
        {"second attach",
            [](PipeSide* side, KeloEventLoop* loop) {
                // The first attach is valid and only sets the scene; the second must crash.
                pipe_attach_to_event_loop(side, loop);
                pipe_attach_to_event_loop(side, loop);
            },
            "pipe side is already attached to an event loop"},
        {"direction bits in the event",
            [](PipeSide* side, KeloEventLoop* loop) {
                pipe_attach_to_event_loop(side, loop);
                // The side is attached and a null callback is allowed, so the direction bit is the
                // only thing left to reject.
                pipe_set_broken_callback(side, nullptr, KeloEventLoopEventIn);
            },
            "only edge and once flags are allowed"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a firmware run of its own with a fresh pipe and loop, since the crash ends
        // the run.
        KELO_EXPECT_CRASH(kelo_test::run_firmware([&c] {
            PipeSideBundle p = pipe_alloc(8, 1);
            c.misuse(p.alices_side, kelo_event_loop_alloc());
        }), c.report);
    }
}

}  // namespace
