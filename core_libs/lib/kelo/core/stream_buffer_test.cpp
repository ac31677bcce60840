/*
 * Checks how many bytes each transfer moves, when a blocked reader wakes, when a reset is refused
 * and that interrupts do not wait. Each test creates a stream inside run_firmware, and those with
 * a second thread join it before freeing the stream. Streams and results shared with threads or
 * interrupts are static, so the lambdas need no captures.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelo/core/kernel.h"
#include "kelo/core/stream_buffer.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

using kelo_test::run_firmware;

namespace {

TEST(StreamBufferTest, HoldsExactlyItsSize) {
    run_firmware([] {
        KeloStreamBuffer* stream = kelo_stream_buffer_alloc(16, 1);
        EXPECT_EQ(kelo_stream_buffer_spaces_available(stream), 16u);
        // More is offered than the stream has room for; with timeout 0 the send must write what
        // fits and report the short count.
        EXPECT_EQ(kelo_stream_buffer_send(stream, "0123456789abcdefXYZ", 19, 0), 16u);
        EXPECT_EQ(kelo_stream_buffer_bytes_available(stream), 16u);
        EXPECT_EQ(kelo_stream_buffer_spaces_available(stream), 0u);
        EXPECT_EQ(kelo_stream_buffer_send(stream, "x", 1, 0), 0u);
        char out[20] = {};
        EXPECT_EQ(kelo_stream_buffer_receive(stream, out, 10, 0), 10u);
        EXPECT_EQ(std::string(out, 10), "0123456789");
        // Asking for 20 bytes must return the 6 that are left at once and not wait for the rest.
        EXPECT_EQ(kelo_stream_buffer_receive(stream, out, 20, 0), 6u);
        EXPECT_EQ(std::string(out, 6), "abcdef");
        EXPECT_EQ(kelo_stream_buffer_receive(stream, out, 20, 0), 0u);
        uint32_t start = kelo_get_tick();
        // On an empty stream the reader must use its whole allowance of 10 ticks and then report 0
        // bytes.
        EXPECT_EQ(kelo_stream_buffer_receive(stream, out, 20, 10), 0u);
        EXPECT_EQ(kelo_get_tick() - start, 10u);
        EXPECT_EQ(kelo_stream_buffer_reset(stream), KeloStatusOk);
        kelo_stream_buffer_free(stream);
    });
}

TEST(StreamBufferTest, ReaderWakesAtTheTriggerLevel) {
    run_firmware([] {
        static KeloStreamBuffer* stream;
        static uint32_t woke_at;
        static size_t got;
        stream = kelo_stream_buffer_alloc(32, 4);
        KeloThread* reader = kelo_thread_alloc_ex(
            "Reader", 2048, [](void*) -> int32_t {
                char data[32];
                got = kelo_stream_buffer_receive(stream, data, sizeof(data), KeloWaitForever);
                woke_at = kelo_get_tick();
                return 0;
            },
            nullptr);
        // The high priority makes the reader block on the empty stream before "ab" is sent. A
        // reader that arrived later would find 2 bytes and return with them, whatever the trigger
        // level.
        kelo_thread_set_priority(reader, KeloThreadPriorityHigh);
        kelo_thread_start(reader);
        kelo_stream_buffer_send(stream, "ab", 2, 0);
        kelo_delay_tick(5);
        EXPECT_EQ(got, 0u); /* below the trigger level */
        uint32_t sent_at = kelo_get_tick();
        // Brings the total to 4, the trigger level, so the reader must wake in this same tick and
        // receive all four bytes together.
        kelo_stream_buffer_send(stream, "cd", 2, 0);
        kelo_thread_join(reader);
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(woke_at, sent_at);
        kelo_thread_free(reader);
        kelo_stream_buffer_free(stream);
    });
}

TEST(StreamBufferTest, ResetRefusedWhileAThreadIsBlocked) {
    run_firmware([] {
        static KeloStreamBuffer* stream;
        stream = kelo_stream_buffer_alloc(8, 1);
        // Fills the stream so that the writer thread has to block on its one extra byte.
        kelo_stream_buffer_send(stream, "12345678", 8, 0);
        KeloThread* writer = kelo_thread_alloc_ex(
            "Writer", 2048, [](void*) -> int32_t {
                EXPECT_EQ(kelo_stream_buffer_send(stream, "9", 1, 50), 0u);
                return 0;
            },
            nullptr);
        kelo_thread_start(writer);
        // Lets the writer reach its wait of 50 ticks, so the reset below meets a blocked thread.
        kelo_delay_tick(5);
        EXPECT_EQ(kelo_stream_buffer_reset(stream), KeloStatusError);
        EXPECT_EQ(kelo_stream_buffer_bytes_available(stream), 8u);
        // The writer must give up with 0 bytes written, as the refused reset freed no space; with
        // nobody blocked any more, the second reset succeeds.
        kelo_thread_join(writer);
        EXPECT_EQ(kelo_stream_buffer_reset(stream), KeloStatusOk);
        EXPECT_EQ(kelo_stream_buffer_bytes_available(stream), 0u);
        kelo_thread_free(writer);
        kelo_stream_buffer_free(stream);
    });
}

TEST(StreamBufferTest, InterruptsNeverWait) {
    run_firmware([] {
        static KeloStreamBuffer* stream;
        static size_t sent;
        static size_t received;
        stream = kelo_stream_buffer_alloc(4, 1);
        kelo_test::run_in_isr([] {
            // Even with KeloWaitForever the call must come back with a short count, as an
            // interrupt cannot block until a reader makes room.
            sent = kelo_stream_buffer_send(stream, "abcdef", 6, KeloWaitForever);
            char data[2];
            received = kelo_stream_buffer_receive(stream, data, 2, KeloWaitForever);
        });
        EXPECT_EQ(sent, 4u);
        EXPECT_EQ(received, 2u);
        // Of the 4 bytes expected to be stored, the interrupt itself took 2 back out.
        EXPECT_EQ(kelo_stream_buffer_bytes_available(stream), 2u);
        kelo_stream_buffer_free(stream);
    });
}

TEST(StreamBufferDeathTest, ZeroSizeIsACheckFailure) {
    KELO_EXPECT_CRASH(run_firmware([] { kelo_stream_buffer_alloc(0, 1); }), "kelo_check failed");
}

}  // namespace
