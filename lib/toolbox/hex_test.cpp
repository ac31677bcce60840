/*
 * Exercises the three decoding layers, then the checks on missing arguments. The string tests run
 * inside the simulated firmware, and the death tests expect the crash line that a failed check
 * prints.
 */
#include "toolbox/hex.h"

#include <gtest/gtest.h>

#include "kelo_test.h"

namespace {

TEST(Hex, Nibbles) {
    const char* digits = "0123456789ABCDEFabcdef";
    const uint8_t values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for(size_t i = 0; digits[i]; i++) {
        // No digit has this value, so a call that returned true without storing would show.
        uint8_t nibble = 0xff;
        EXPECT_TRUE(hex_char_to_hex_nibble(digits[i], &nibble));
        EXPECT_EQ(nibble, values[i]);
    }
    // These include the direct neighbours of the accepted ranges: '/' and ':' around the digits,
    // '@' and 'G' around A-F, '`' and 'g' around a-f.
    for(char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
        uint8_t nibble;
        EXPECT_FALSE(hex_char_to_hex_nibble(c, &nibble)) << c;
    }
    uint8_t value = 0;
    EXPECT_TRUE(hex_char_to_uint8('a', '5', &value));
    EXPECT_EQ(value, 0xa5);
    EXPECT_FALSE(hex_char_to_uint8('a', 'x', &value));
}

struct BytesCase {
    const char* text;
    // Passed as the buffer's size; it must not exceed the 8 bytes the test allocates.
    size_t room;
    bool result;
    std::vector<uint8_t> bytes;
};

TEST(Hex, StringToBytes) {
    const BytesCase cases[] = {
        {"0aFf1", 8, true, {0x0a, 0xff}},           // a final odd character is ignored
        {"00112233", 2, true, {0x00, 0x11}},        // at most the room given
        {"12zz34", 8, false, {0x12}},               // stops at the first bad pair
        {"", 8, false, {}},
        {"12", 0, false, {}},
    };
    kelo_test::run_firmware([&] {
        for(const BytesCase& c : cases) {
            KeloString* s = kelo_string_alloc_set_str(c.text);
            uint8_t bytes[8] = {};
            // Matches no expected count, so the rows expecting 0 prove that the count is reset.
            size_t written = 99;
            EXPECT_EQ(hex_string_to_bytes(s, bytes, c.room, &written), c.result) << c.text;
            // Must hold before the loop, which indexes both arrays up to this count.
            ASSERT_EQ(written, c.bytes.size()) << c.text;
            for(size_t i = 0; i < written; i++) EXPECT_EQ(bytes[i], c.bytes[i]) << c.text;
            kelo_string_free(s);
        }
    });
}

TEST(HexDeathTest, MissingOutputIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] { hex_char_to_hex_nibble('1', nullptr); }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
}

// The count pointer is null in both calls, which is permitted, so the failure comes from the
// string or the buffer.
TEST(HexDeathTest, MissingStringOrBufferIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          uint8_t bytes[2];
                          hex_string_to_bytes(nullptr, bytes, sizeof bytes, nullptr);
                      }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          KeloString* s = kelo_string_alloc_set_str("12");
                          hex_string_to_bytes(s, nullptr, 2, nullptr);
                      }),
                      "\\[CRASH\\]\\[Test\\] kelo_check failed");
}

} // namespace
