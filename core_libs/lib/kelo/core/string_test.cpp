// KeloString: inline form, growth, editing and formatting. Every case runs in a firmware
// thread, so the strings live on the firmware heap and the run ends with its leak check.
#include "kelo/core/string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelo_test.h"
#include "kelo/core/testing/core_testing.h"

namespace {

using kelo_test::run_firmware;

// Builds the copy from the stored size, not up to the first NUL, so a wrong size or an embedded
// NUL shows up in the comparisons.
std::string text(const KeloString* s) {
    return std::string(kelo_string_get_cstr(s), kelo_string_size(s));
}

// Walks over the boundary between the two forms one byte at a time. Seven bytes fill the inline
// buffer, and there the spare-room byte has to serve as the terminator.
TEST(KeloString, SevenBytesStayInlineAndTerminated) {
    run_firmware([] {
        KeloString* s = kelo_string_alloc();
        EXPECT_TRUE(kelo_string_empty(s));
        for(char c : std::string("abcdefg")) kelo_string_push_back(s, c);
        EXPECT_TRUE(kelo_string_is_inline(s));
        EXPECT_EQ(kelo_string_size(s), 7u);
        // The terminator is there although the buffer is full.
        EXPECT_EQ(kelo_string_get_cstr(s)[7], '\0');
        EXPECT_STREQ(kelo_string_get_cstr(s), "abcdefg");

        // The eighth byte forces the move to the heap; the text is checked again because the heap
        // fields take the place of the inline bytes.
        kelo_string_push_back(s, 'h');
        EXPECT_FALSE(kelo_string_is_inline(s));
        EXPECT_EQ(kelo_string_capacity(s), 13u); // 9 needed + 4
        EXPECT_STREQ(kelo_string_get_cstr(s), "abcdefgh");
        kelo_string_free(s);
    });
}

// One string is reused for all lengths from 0 to 7, so each assignment must also replace the spare
// room left by the one before. Checking strlen beside the size shows that terminator and stored
// size agree.
TEST(KeloString, EveryInlineSizeReadsBack) {
    run_firmware([] {
        KeloString* s = kelo_string_alloc();
        for(size_t n = 0; n <= 7; n++) {
            std::string expected(n, 'x');
            kelo_string_set_str(s, expected.c_str());
            EXPECT_TRUE(kelo_string_is_inline(s));
            EXPECT_EQ(kelo_string_size(s), n);
            EXPECT_EQ(std::strlen(kelo_string_get_cstr(s)), n);
        }
        kelo_string_free(s);
    });
}

// Counts capacity changes rather than allocations. From 8 the capacity goes 13, 21, 33, 51, 78,
// 118, 178, 268, 403, 606, 910, 1366, so 1000 appends make 12 changes. Growth by a fixed small
// step would go far beyond the limit of 15.
TEST(KeloString, GrowthIsLogarithmicAndResetReturnsInline) {
    run_firmware([] {
        KeloString* s = kelo_string_alloc();
        size_t changes = 0;
        size_t capacity = kelo_string_capacity(s);
        for(int i = 0; i < 1000; i++) {
            kelo_string_push_back(s, (char)('a' + i % 26));
            if(kelo_string_capacity(s) != capacity) {
                capacity = kelo_string_capacity(s);
                changes++;
            }
        }
        EXPECT_EQ(kelo_string_size(s), 1000u);
        EXPECT_LE(changes, 15u);
        // Emptying alone would keep the heap buffer; the reset has to bring back the inline form
        // too.
        kelo_string_reset(s);
        EXPECT_EQ(kelo_string_size(s), 0u);
        EXPECT_TRUE(kelo_string_is_inline(s));
        kelo_string_free(s);
    });
}

TEST(KeloString, LeftRightMidTrim) {
    run_firmware([] {
        KeloString* s = kelo_string_alloc_set_str("abc");
        // Positions past the end are allowed here, unlike in the searches: left then changes
        // nothing and right empties the string.
        kelo_string_left(s, 100);
        EXPECT_EQ(text(s), "abc");
        kelo_string_right(s, 100);
        EXPECT_EQ(text(s), "");

        kelo_string_set_str(s, "abcdef");
        kelo_string_mid(s, 2, 3);
        EXPECT_EQ(text(s), "cde");

        // The newline between the words is in the set as well, but must survive since only the
        // ends are trimmed.
        kelo_string_set_str(s, " \r\n hello \n world\r\n \n");
        kelo_string_trim(s, " \r\n");
        EXPECT_EQ(text(s), "hello \n world");
        // With nothing but trimmed bytes, the scan from the front reaches the size, 4, and the
        // scan from the back has nothing left to do, so the result is empty.
        kelo_string_set_str(s, "\r\n \r");
        kelo_string_trim(s, " \r\n");
        EXPECT_EQ(text(s), "");
        kelo_string_free(s);
    });
}

TEST(KeloString, Searches) {
    run_firmware([] {
        KeloString* s = kelo_string_alloc_set_str("a:b");
        EXPECT_EQ(kelo_string_search_char(s, ':', 0), 1u);
        EXPECT_EQ(kelo_string_search_char(s, ':', 2), KELO_STRING_FAILURE);
        // Start 3 equals the size: a valid search over no bytes, not an assertion failure. The
        // death test below covers the first invalid start.
        EXPECT_EQ(kelo_string_search_char(s, ':', 3), KELO_STRING_FAILURE);
        kelo_string_set_str(s, "one two one");
        EXPECT_EQ(kelo_string_search_str(s, "one", 0), 0u);
        // Starting at 1 skips the match at 0. The next one, at 8, ends exactly at the size of 11,
        // so this also checks the last position the loop tries.
        EXPECT_EQ(kelo_string_search_str(s, "one", 1), 8u);
        EXPECT_EQ(kelo_string_search_str(s, "three", 0), KELO_STRING_FAILURE);
        EXPECT_TRUE(kelo_string_start_with_str(s, "one "));
        EXPECT_FALSE(kelo_string_start_with_str(s, "two"));
        kelo_string_free(s);
    });
}

TEST(KeloString, CompareAndHash) {
    run_firmware([] {
        KeloString* a = kelo_string_alloc_set_str("abc");
        KeloString* b = kelo_string_alloc_set_str("abd");
        // A separate object with equal content, so equality and hash are shown to depend on the
        // bytes and not on the address.
        KeloString* c = kelo_string_alloc_set(a);
        EXPECT_LT(kelo_string_cmp(a, b), 0);
        EXPECT_GT(kelo_string_cmp(b, a), 0);
        EXPECT_EQ(kelo_string_cmp(a, c), 0);
        // The first 3 bytes tie, so the shorter size decides.
        EXPECT_LT(kelo_string_cmp_str(a, "abcd"), 0);
        EXPECT_TRUE(kelo_string_equal(a, c));
        EXPECT_TRUE(kelo_string_equal_str(b, "abd"));
        EXPECT_FALSE(kelo_string_equal_str(b, "ab"));
        EXPECT_TRUE(kelo_string_start_with(a, c));
        EXPECT_EQ(kelo_string_hash(a), kelo_string_hash(c));
        // This cannot fail by a chance collision: the hashes agree up to the last byte, and
        // different last bytes stay different through the xor and the multiplication by an odd
        // number modulo 2^32.
        EXPECT_NE(kelo_string_hash(a), kelo_string_hash(b));
        kelo_string_free(a);
        kelo_string_free(b);
        kelo_string_free(c);
    });
}

// Covers replacements that are longer, shorter and of zero length, then partial copies and
// appends, comparing the whole text after the edits.
TEST(KeloString, EditingKeepsTheTerminator) {
    run_firmware([] {
        KeloString* s = kelo_string_alloc_set_str("hello world");
        kelo_string_replace_at(s, 0, 5, "goodbye");
        EXPECT_EQ(text(s), "goodbye world");
        kelo_string_replace_at(s, 8, 5, "all");
        EXPECT_EQ(text(s), "goodbye all");
        // Position 11 is the size and the length is 0, so this is a plain insertion at the end.
        kelo_string_replace_at(s, 11, 0, "!");
        EXPECT_EQ(text(s), "goodbye all!");
        EXPECT_EQ(std::strlen(kelo_string_get_cstr(s)), kelo_string_size(s));

        KeloString* other = kelo_string_alloc_set_str("0123456789");
        kelo_string_set_n(s, other, 3, 4);
        EXPECT_EQ(text(s), "3456");
        // Only 2 bytes remain after offset 8, so the length of 100 is cut to 2.
        kelo_string_set_n(s, other, 8, 100);
        EXPECT_EQ(text(s), "89");
        // An offset equal to the source's size is still valid and gives an empty result.
        kelo_string_set_n(s, other, 10, 1);
        EXPECT_EQ(text(s), "");
        kelo_string_cat(s, other);
        kelo_string_cat_str(s, "ab");
        EXPECT_EQ(text(s), "0123456789ab");
        kelo_string_free(other);
        kelo_string_free(s);
    });
}

// The operands point into the string being changed, so the storage can move or be overwritten
// while they are still needed.
TEST(KeloString, OperandsInsideTheStringItself) {
    run_firmware([] {
        KeloString* s = kelo_string_alloc_set_str("abcde");
        // Starts inline and needs 11 bytes, so the source text leaves the inline buffer during the
        // append.
        kelo_string_cat(s, s);
        EXPECT_EQ(text(s), "abcdeabcde");
        // Now 16 bytes are needed and the capacity is 16, so the same kind of append runs without
        // growth.
        kelo_string_cat_str(s, kelo_string_get_cstr(s) + 5);
        EXPECT_EQ(text(s), "abcdeabcdeabcde");
        // Source bytes 2 to 4 overlap target bytes 0 to 2.
        kelo_string_set_n(s, s, 2, 3);
        EXPECT_EQ(text(s), "cde");
        // The replacement is the whole text "cde"; it takes the place of the first byte, in front
        // of the remaining "de".
        kelo_string_replace_at(s, 0, 1, kelo_string_get_cstr(s));
        EXPECT_EQ(text(s), "cdede");
        kelo_string_free(s);
    });
}

// Both texts are too long for the inline form, so an equal address proves that the buffer was
// handed over and not copied. The source is not freed here because the move already did it; the
// heap check would notice if the destination's old buffer were left behind.
TEST(KeloString, MoveTakesTheBuffer) {
    run_firmware([] {
        KeloString* destination = kelo_string_alloc_set_str("an old value that is long");
        KeloString* source = kelo_string_alloc_set_str("a new value that is long too");
        const char* buffer = kelo_string_get_cstr(source);
        kelo_string_move(destination, source);
        EXPECT_EQ(kelo_string_get_cstr(destination), buffer);
        EXPECT_EQ(text(destination), "a new value that is long too");
        kelo_string_free(destination);
    });
}

// Follows one string through an inline result, a result that forces growth and a short one that
// reuses the larger buffer.
TEST(KeloString, PrintfGrowsOnceToNeededPlusHalf) {
    run_firmware([] {
        KeloString* s = kelo_string_alloc();
        EXPECT_EQ(kelo_string_printf(s, "%d", 42), 2);
        EXPECT_TRUE(kelo_string_is_inline(s));
        EXPECT_EQ(text(s), "42");
        // 19 characters need 20 bytes: one growth to 30.
        EXPECT_EQ(kelo_string_printf(s, "%s-%08x", "0123456789", 0xabcdefu), 19);
        EXPECT_EQ(text(s), "0123456789-00abcdef");
        EXPECT_EQ(kelo_string_capacity(s), 30u);
        // Fits now: formatted in place, no change of storage.
        EXPECT_EQ(kelo_string_printf(s, "%s", "short"), 5);
        EXPECT_EQ(kelo_string_capacity(s), 30u);
        EXPECT_EQ(text(s), "short");

        // The return value is the 4 appended characters, not the new total of 9.
        EXPECT_EQ(kelo_string_cat_printf(s, " %u%%", 99u), 4);
        EXPECT_EQ(text(s), "short 99%");

        KeloString* formatted = kelo_string_alloc_printf("%.2f|%5s", 3.14159, "ab");
        EXPECT_EQ(text(formatted), "3.14|   ab");
        kelo_string_free(formatted);
        kelo_string_free(s);
    });
}

// The NUL in the middle counts as content: the size is 3, whereas strlen on the same text would
// stop at 1.
TEST(KeloString, BytesAreNotInterpreted) {
    run_firmware([] {
        KeloString* s = kelo_string_alloc();
        kelo_string_push_back(s, 'a');
        kelo_string_push_back(s, '\0');
        kelo_string_push_back(s, 'b');
        EXPECT_EQ(kelo_string_size(s), 3u);
        EXPECT_EQ(kelo_string_get_char(s, 2), 'b');
        kelo_string_free(s);
    });
}

// Takes the first invalid value in each case: index 3 is the terminator of "abc", and start 4 is
// one past the permitted 3. The strings are not freed because the crash ends the run. The expected
// text holds the failed expression, so rewording those assertions in string.c breaks this test.
TEST(KeloStringDeathTest, OutOfRangePositionsAreAssertionFailures) {
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloString* s = kelo_string_alloc_set_str("abc");
                          kelo_string_get_char(s, 3);
                      }),
                      "\\[CRASH\\]\\[Test\\] index < kelo_string_size\\(string\\)");
    KELO_EXPECT_CRASH(run_firmware([] {
                          KeloString* s = kelo_string_alloc_set_str("abc");
                          kelo_string_search_char(s, 'a', 4);
                      }),
                      "\\[CRASH\\]\\[Test\\] start <= size");
}

} // namespace
