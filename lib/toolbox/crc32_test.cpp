/*
 * Checks the CRC against known results, over an empty input and when the input is fed in two
 * parts.
 */
#include "toolbox/crc32.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(Crc32, StandardCheckValueAndContinuation) {
    const char* digits = "123456789";
    EXPECT_EQ(crc32_calc_buffer(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(crc32_calc_buffer(0, digits, 0), 0u);

    const char* text = "The quick brown fox jumps over the lazy dog";
    size_t size = std::strlen(text);
    EXPECT_EQ(crc32_calc_buffer(0, text, size), 0x414FA339u);
    // The text has 43 bytes, so splits run 0, 7, up to 42.
    for(size_t split = 0; split <= size; split += 7) {
        uint32_t first = crc32_calc_buffer(0, text, split);
        EXPECT_EQ(crc32_calc_buffer(first, text + split, size - split), 0x414FA339u) << split;
    }
}

} // namespace
