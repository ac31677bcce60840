/*
 * Checks the logger by what its handlers receive. Most tests run in a firmware thread with a
 * LogCapture, whose pieces correspond to single handler calls, so the division of a line can be
 * tested as well as its text. Recorder and IsrDuringLine are handlers written for the tests: one
 * records the order of calls, the other raises an interrupt in the middle of output. The
 * conversion of level texts needs no firmware and runs directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

using kelo_test::LogCapture;
using kelo_test::run_firmware;

namespace {

// Builds the expected header independently of the format string in the logger, so a change of
// layout there shows up as a failure.
std::string header(uint32_t tick, const char* colour, const char* letter, const char* tag) {
    return std::to_string(tick) + " " + colour + "[" + letter + "][" + tag + "] \x1b[0m";
}

// A level with the colour sequence and the letter that its header must show.
struct LevelCase {
    KeloLogLevel level;
    const char* colour;
    const char* letter;
};

class LogLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LogLevelTest, LineIsHeaderMessageAndLineEndInThreePieces) {
    const LevelCase c = GetParam();
    run_firmware([&] {
        // Trace lets all five levels of the cases through; the initial Info would filter out Debug
        // and Trace.
        kelo_log_set_level(KeloLogLevelTrace);
        LogCapture capture;
        // Moves the tick on, so the header has to show a real count.
        kelo_delay_ms(41);
        uint32_t tick = kelo_get_tick();
        kelo_log_print_format(c.level, "SvcStartup", "value %d of %s", 7, "x");
        // Fatal on a mismatch, since the lines below index into the pieces.
        ASSERT_EQ(capture.pieces().size(), 3u);
        EXPECT_EQ(capture.pieces()[0], header(tick, c.colour, c.letter, "SvcStartup"));
        EXPECT_EQ(capture.pieces()[1], "value 7 of x");
        EXPECT_EQ(capture.pieces()[2], "\r\n");
    });
}

INSTANTIATE_TEST_SUITE_P(
    Levels,
    LogLevelTest,
    ::testing::Values(
        LevelCase{KeloLogLevelError, "\x1b[0;31m", "E"},
        LevelCase{KeloLogLevelWarn, "\x1b[0;33m", "W"},
        LevelCase{KeloLogLevelInfo, "\x1b[0;32m", "I"},
        LevelCase{KeloLogLevelDebug, "\x1b[0;34m", "D"},
        LevelCase{KeloLogLevelTrace, "\x1b[0;35m", "T"}));

TEST(LogTest, LevelFiltersLinesBeforeAnyOutput) {
    run_firmware([] {
        LogCapture capture;
        EXPECT_EQ(kelo_log_get_level(), KeloLogLevelInfo);
        KELO_LOG_D("Tag", "hidden");
        // Not even a header may come out: the filter acts before the first piece is sent.
        EXPECT_TRUE(capture.pieces().empty());
        KELO_LOG_I("Tag", "shown");
        EXPECT_EQ(capture.pieces().size(), 3u);

        capture.clear();
        kelo_log_set_level(KeloLogLevelDebug);
        KELO_LOG_D("Tag", "now shown");
        // Counted from the clear above, so these three pieces belong to the Debug line alone; the
        // Trace line after it must add nothing.
        EXPECT_EQ(capture.pieces().size(), 3u);
        KELO_LOG_T("Tag", "hidden");
        EXPECT_EQ(capture.pieces().size(), 3u);

        kelo_log_set_level(KeloLogLevelDefault);
        EXPECT_EQ(kelo_log_get_level(), KeloLogLevelInfo);
    });
}

TEST(LogTest, LongTagsAndMessagesArriveWhole) {
    run_firmware([] {
        LogCapture capture;
        // 100 characters exceed the 64-byte header buffer and 1001 with the exclamation mark
        // exceed the 128-byte message buffer, so both parts take the allocating path. Each must
        // still arrive as one piece, uncut.
        std::string tag(100, 't');
        std::string message(1000, 'm');
        kelo_log_print_format(KeloLogLevelError, tag.c_str(), "%s!", message.c_str());
        ASSERT_EQ(capture.pieces().size(), 3u);
        // The tick is read after the line was logged, which works because no simulated tick passes
        // in between.
        EXPECT_EQ(capture.pieces()[0], header(kelo_get_tick(), "\x1b[0;31m", "E", tag.c_str()));
        EXPECT_EQ(capture.pieces()[1], message + "!");
    });
}

// Appends "name:data;" to a journal shared by several recorders, so one string shows who was
// called, with what and in which order.
struct Recorder {
    std::string name;
    std::string* journal;
    // Static because a handler callback is a plain function pointer; the object comes back through
    // the context.
    static void on_output(const uint8_t* data, size_t size, void* context) {
        Recorder* self = static_cast<Recorder*>(context);
        *self->journal += self->name + ":" + std::string(reinterpret_cast<const char*>(data), size) + ";";
    }
};

TEST(LogTest, NewestHandlerFirstAndNoDuplicates) {
    run_firmware([] {
        std::string journal;
        Recorder a{"A", &journal};
        Recorder b{"B", &journal};
        KeloLogHandler handler_a = {Recorder::on_output, &a};
        KeloLogHandler handler_b = {Recorder::on_output, &b};
        // Despite its name it has the same callback and context as handler_b, so adding it must be
        // refused as a duplicate.
        KeloLogHandler handler_a_other_context = {Recorder::on_output, &b};

        EXPECT_TRUE(kelo_log_add_handler(handler_a));
        EXPECT_TRUE(kelo_log_add_handler(handler_b));
        EXPECT_FALSE(kelo_log_add_handler(handler_a));
        EXPECT_FALSE(kelo_log_add_handler(handler_a_other_context)); /* same as handler_b */

        kelo_log_puts("x");
        // B was added last and is called first.
        EXPECT_EQ(journal, "B:x;A:x;");

        EXPECT_TRUE(kelo_log_remove_handler(handler_b));
        // The first call has already removed the entry, so nothing is left to match.
        EXPECT_FALSE(kelo_log_remove_handler(handler_b));
        journal.clear();
        kelo_log_puts("y");
        EXPECT_EQ(journal, "A:y;");
        // The recorders are locals of this lambda, so both must be off the list before it returns.
        EXPECT_TRUE(kelo_log_remove_handler(handler_a));
    });
}

TEST(LogTest, NumbersAsDecimalAndLowerCaseHex) {
    run_firmware([] {
        LogCapture capture;
        kelo_log_puthex32(255);
        kelo_log_puthex32(0);
        kelo_log_puthex32(0xDEADBEEF);
        kelo_log_putu32(0);
        kelo_log_putu32(4294967295u);
        // The five outputs joined without separators: "ff", "0", "deadbeef", "0" and "4294967295".
        // The last is the largest 32-bit value and needs all ten digits.
        EXPECT_EQ(capture.text(), "ff0deadbeef04294967295");
    });
}

TEST(LogTest, LevelTexts) {
    const char* texts[] = {"default", "none", "error", "warn", "info", "debug", "trace"};
    for(int i = 0; i <= KeloLogLevelTrace; i++) {
        const char* text = nullptr;
        ASSERT_TRUE(kelo_log_level_to_string(static_cast<KeloLogLevel>(i), &text));
        EXPECT_STREQ(text, texts[i]);
        KeloLogLevel level = KeloLogLevelNone;
        ASSERT_TRUE(kelo_log_level_from_string(texts[i], &level));
        EXPECT_EQ(level, i);
    }
    const char* text = nullptr;
    // 7 is the first value past Trace (6).
    EXPECT_FALSE(kelo_log_level_to_string(static_cast<KeloLogLevel>(7), &text));
    KeloLogLevel level = KeloLogLevelNone;
    // Matching is exact: a capital letter, a mere prefix and an empty text are all refused.
    EXPECT_FALSE(kelo_log_level_from_string("Info", &level));
    EXPECT_FALSE(kelo_log_level_from_string("inf", &level));
    EXPECT_FALSE(kelo_log_level_from_string("", &level));
    // A failed lookup must leave the caller's level as it was.
    EXPECT_EQ(level, KeloLogLevelNone);
}

/* A handler that raises an interrupt while it is called, i.e. while the log mutex is held. */
struct IsrDuringLine {
    std::string received;
    // Set while the interrupt is being raised, so that a nested call of this handler does not
    // raise another one and recurse.
    bool inside = false;
    static void on_output(const uint8_t* data, size_t size, void* context) {
        IsrDuringLine* self = static_cast<IsrDuringLine*>(context);
        // Recorded before the guard is tested, so interrupt text that wrongly got through would
        // appear in the result.
        self->received.append(reinterpret_cast<const char*>(data), size);
        if(self->inside) return;
        self->inside = true;
        kelo_test::run_in_isr([] { kelo_log_puts("<isr>"); });
        self->inside = false;
    }
};

TEST(LogTest, InterruptOutputIsDroppedWhileAThreadHoldsTheLog) {
    run_firmware([] {
        IsrDuringLine handler;
        KeloLogHandler h = {IsrDuringLine::on_output, &handler};
        kelo_log_add_handler(h);
        kelo_log_puts("line");
        // The interrupt text came while kelo_log_puts held the mutex, and it is lost, not delayed:
        // it does not turn up after the line either.
        EXPECT_EQ(handler.received, "line");

        /* with nobody holding the log, interrupt output goes straight to the handlers */
        handler.received.clear();
        // Keeps the handler from raising an interrupt from within the interrupt below.
        handler.inside = true;
        kelo_test::run_in_isr([] { kelo_log_puts("<isr>"); });
        EXPECT_EQ(handler.received, "<isr>");
        // The handler object is a local, so its registration must end before it goes out of scope.
        kelo_log_remove_handler(h);
    });
}

TEST(LogTest, ThreadOutputWithoutCallbackGoesToTheLogLineByLine) {
    run_firmware([] {
        LogCapture capture;
        kelo_thread_stdout_write("ab", 2);
        // Without a line end the text is held back in the thread's output buffer.
        EXPECT_TRUE(capture.pieces().empty());
        kelo_thread_stdout_write("c\n", 2);
        // The line end releases both parts, the buffered one first and as a piece of its own.
        ASSERT_EQ(capture.pieces().size(), 2u);
        EXPECT_EQ(capture.pieces()[0], "ab");
        EXPECT_EQ(capture.pieces()[1], "c\n");
    });
}

TEST(LogDeathTest, MisuseIsACheckFailure) {
    // The first value above Trace; kelo_log_level_to_string merely returns false for it, but
    // setting it must crash.
    KELO_EXPECT_CRASH(run_firmware([] { kelo_log_set_level(static_cast<KeloLogLevel>(7)); }), "kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] { kelo_log_puts(nullptr); }), "kelo_check failed");
    KELO_EXPECT_CRASH(run_firmware([] { kelo_log_add_handler({nullptr, nullptr}); }), "kelo_check failed");
}

}  // namespace
