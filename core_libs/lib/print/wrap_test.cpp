// The standard I/O replacements on the calling thread's standard input and output.
#include "print/wrap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelo/core/thread.h"
#include "kelo_test.h"

namespace {

using kelo_test::run_firmware;

// Keeps one string per callback call, so a test can check where the output was split as well as
// its content.
struct Calls {
    std::vector<std::string> writes;
};

// Copies the bytes into a new string, so the record does not depend on the data pointer after the
// call.
void record_write(const char* data, size_t size, void* context) {
    static_cast<Calls*>(context)->writes.emplace_back(data, size);
}

// The first call leaves "a" in the line buffer. The newline of the second call releases the
// collected "ab" as one piece and then itself as another, which makes two pieces from two calls
// that do not line up with them.
TEST(StdioWrap, PrintfIsLineBufferedIntoTheLog) {
    run_firmware([] {
        kelo_test::LogCapture log;
        EXPECT_EQ(__wrap_printf("a"), 1);
        EXPECT_EQ(__wrap_printf("b\n"), 2);
        ASSERT_EQ(log.pieces().size(), 2u);
        EXPECT_EQ(log.pieces()[0], "ab");
        EXPECT_EQ(log.pieces()[1], "\n");
    });
}

TEST(StdioWrap, OutputCallbackReceivesTheBytes) {
    run_firmware([] {
        Calls calls;
        kelo_thread_set_stdout_callback(record_write, &calls);
        // NUL is counted but not written.
        EXPECT_EQ(__wrap_printf("x%cy=%d\n", 0, 5), 6);
        EXPECT_EQ(__wrap_puts("line"), 5);
        EXPECT_EQ(__wrap_putchar('z'), 1);
        EXPECT_EQ(__wrap_putc('!', stderr), 1);
        EXPECT_EQ(__wrap_fflush(stderr), 0); // another stream: nothing flushed
        EXPECT_EQ(calls.writes.size(), 4u); // "xy=5", "\n", "line", "\n"; "z!" is buffered
        // Flushing stdout delivers the buffered "z!" that no newline had released, which completes
        // the text compared below.
        EXPECT_EQ(__wrap_fflush(stdout), 0);
        std::string all;
        for(auto& w : calls.writes) all += w;
        EXPECT_EQ(all, "xy=5\nline\nz!");
        // The callback holds a pointer to the local calls, so it is removed before that variable
        // goes out of scope.
        kelo_thread_set_stdout_callback(nullptr, nullptr);
    });
}

TEST(StdioWrap, SnprintfTruncatesAndReportsTheFullLength) {
    char buffer[4];
    EXPECT_EQ(__wrap_snprintf(buffer, sizeof(buffer), "%s", "abcdefghij"), 10);
    EXPECT_STREQ(buffer, "abc");
}

size_t read_nothing(char*, size_t, KeloWait, void*) {
    return 0;
}

// Hands out consecutive byte values starting from the one in the context, so successive reads can
// be told apart. It also checks that the caller asked to wait without limit.
size_t read_letters(char* buffer, size_t size, KeloWait timeout, void* context) {
    EXPECT_EQ(timeout, KeloWaitForever);
    auto* next = static_cast<char*>(context);
    for(size_t i = 0; i < size; i++) buffer[i] = (*next)++;
    return size;
}

TEST(StdioWrap, InputReadsOneByteOrEndOfFile) {
    run_firmware([] {
        kelo_thread_set_stdin_callback(read_nothing, nullptr);
        EXPECT_EQ(__wrap_getchar(), -1);
        // As a signed char this is -16. The test expects 240, which shows that the byte is widened
        // without its sign.
        char next = '\xf0';
        kelo_thread_set_stdin_callback(read_letters, &next);
        EXPECT_EQ(__wrap_getchar(), 0xf0); // a byte, never a negative value
        EXPECT_EQ(__wrap_fgetc(stdin), 0xf1);
        EXPECT_EQ(__wrap_fgetc(stderr), -1);
        kelo_thread_set_stdin_callback(nullptr, nullptr);
    });
}

// The pattern is a regular expression, hence the escaped brackets. It looks for the expression
// text alone after the prefix, not for the file, line or function passed in.
TEST(StdioWrapDeathTest, FailedLibraryAssertionCrashesWithTheExpression) {
    KELO_EXPECT_CRASH(run_firmware([] { __wrap___assert_func("f.c", 1, "f", "count > 0"); }),
                      "\\[CRASH\\]\\[Test\\] count > 0");
}

} // namespace
