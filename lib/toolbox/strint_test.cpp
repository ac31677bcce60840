// Integer parsing: bases and prefixes, signs, limits, end positions.
#include "toolbox/strint.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// One input with its expected outcome; in rows that expect an error, the value and end offset are
// placeholders that are not compared.
struct Uint32Case {
    const char* text;
    uint8_t base;
    StrintParseError error;
    uint32_t value;
    size_t end; // offset of the end position
};

class StrintUint32 : public ::testing::TestWithParam<Uint32Case> {};

TEST_P(StrintUint32, Parses) {
    const Uint32Case& c = GetParam();
    // A marker that no successful row expects, so a write on a failed parse would show.
    uint32_t value = 0xdeadbeef;
    char* end = nullptr;
    EXPECT_EQ(strint_to_uint32(c.text, &end, &value, c.base), c.error);
    EXPECT_EQ(value, c.error == StrintParseNoError ? c.value : 0xdeadbeef) << "written only on success";
    // The end position is compared on success alone, although the parser sets it on errors too.
    if(c.error == StrintParseNoError) {
        EXPECT_EQ(static_cast<size_t>(end - c.text), c.end);
    }
}

// The end offset shows how much text was taken. " +7z" ends at 3, after the space, the sign and
// the digit. "0x1F" in base 10 gives 0 and ends at 1, because the prefix names another base and
// 'x' is no decimal digit. "019" in base 10 keeps its leading 0 as an ordinary digit, while "017"
// in base 8 has it consumed as the prefix and still gives 1 * 8 + 7 = 15.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrintUint32,
    ::testing::Values(
        Uint32Case{"0x1F", 0, StrintParseNoError, 31, 4},
        Uint32Case{"0X1f", 0, StrintParseNoError, 31, 4},
        Uint32Case{"010", 0, StrintParseNoError, 8, 3},
        Uint32Case{"0", 0, StrintParseNoError, 0, 1},
        Uint32Case{"0b101", 0, StrintParseNoError, 5, 5},
        Uint32Case{"-1", 0, StrintParseSignError, 0, 0},
        Uint32Case{"+-1", 0, StrintParseSignError, 0, 0},
        Uint32Case{"4294967295", 0, StrintParseNoError, 4294967295u, 10},
        Uint32Case{"4294967296", 0, StrintParseOverflowError, 0, 0},
        Uint32Case{"99999999999", 0, StrintParseOverflowError, 0, 0},
        Uint32Case{" +7z", 0, StrintParseNoError, 7, 3},
        Uint32Case{"\t\n\v\f\r 12", 0, StrintParseNoError, 12, 8},
        Uint32Case{"", 0, StrintParseAbsentError, 0, 0},
        Uint32Case{"x", 0, StrintParseAbsentError, 0, 0},
        Uint32Case{"0x", 0, StrintParseAbsentError, 0, 0},
        Uint32Case{"ff", 16, StrintParseNoError, 255, 2},
        Uint32Case{"0x1F", 16, StrintParseNoError, 31, 4},
        // With base 16, "0b" is not a binary prefix but hex digits.
        Uint32Case{"0b12", 16, StrintParseNoError, 0xb12, 4},
        Uint32Case{"0B11", 16, StrintParseNoError, 0xb11, 4},
        // A prefix that names the base asked for is consumed; one that does not is text.
        Uint32Case{"0b101", 2, StrintParseNoError, 5, 5},
        Uint32Case{"017", 8, StrintParseNoError, 15, 3},
        Uint32Case{"0", 8, StrintParseNoError, 0, 1},
        Uint32Case{"0x1F", 10, StrintParseNoError, 0, 1},
        Uint32Case{"0b1", 0, StrintParseNoError, 1, 3},
        Uint32Case{"0xFFFFFFFF", 0, StrintParseNoError, 0xffffffffu, 10},
        Uint32Case{"0x100000000", 0, StrintParseOverflowError, 0, 0},
        Uint32Case{"0x1", 2, StrintParseNoError, 0, 1},
        Uint32Case{"019", 10, StrintParseNoError, 19, 3},
        Uint32Case{"z", 36, StrintParseNoError, 35, 1},
        Uint32Case{"777", 8, StrintParseNoError, 511, 3}));

// The negative range reaches one further than the positive, so the magnitude 2147483648 is
// accepted with a minus and overflows without one.
TEST(Strint, SignedLimits) {
    int32_t value = 0;
    EXPECT_EQ(strint_to_int32("-2147483648", nullptr, &value, 0), StrintParseNoError);
    EXPECT_EQ(value, INT32_MIN);
    EXPECT_EQ(strint_to_int32("2147483647", nullptr, &value, 10), StrintParseNoError);
    EXPECT_EQ(value, INT32_MAX);
    EXPECT_EQ(strint_to_int32("2147483648", nullptr, &value, 0), StrintParseOverflowError);
    EXPECT_EQ(strint_to_int32("-2147483649", nullptr, &value, 0), StrintParseOverflowError);
    // The sign comes before the prefix, so the prefix is looked for after the minus has been
    // skipped.
    EXPECT_EQ(strint_to_int32("-0x10", nullptr, &value, 0), StrintParseNoError);
    EXPECT_EQ(value, -16);
    EXPECT_EQ(strint_to_int32("--1", nullptr, &value, 0), StrintParseSignError);
    // The same lower limit through the hexadecimal path, where the magnitude reaches its limit
    // exactly.
    EXPECT_EQ(strint_to_int32("-0x80000000", nullptr, &value, 0), StrintParseNoError);
    EXPECT_EQ(value, INT32_MIN);
    // Base 16 was asked for, so 'b' counts as a digit here, even after a sign.
    EXPECT_EQ(strint_to_int32("-0b12", nullptr, &value, 16), StrintParseNoError);
    EXPECT_EQ(value, -0xb12);
}

TEST(Strint, Uint16Limits) {
    uint16_t value = 0;
    EXPECT_EQ(strint_to_uint16("65535", nullptr, &value, 0), StrintParseNoError);
    EXPECT_EQ(value, 65535);
    // 6553 equals 65535 / 10 and passes the test before the multiplication; the last digit makes
    // 65536, which fails the one after it.
    EXPECT_EQ(strint_to_uint16("65536", nullptr, &value, 0), StrintParseOverflowError);
    EXPECT_EQ(strint_to_uint16("", nullptr, &value, 0), StrintParseAbsentError);
    // The sign is valid, but no digit follows it.
    EXPECT_EQ(strint_to_uint16("+", nullptr, &value, 0), StrintParseAbsentError);
    // Reported as a sign error because the unsigned parsers pass a negative limit of 0.
    EXPECT_EQ(strint_to_uint16("-5", nullptr, &value, 0), StrintParseSignError);
}

} // namespace
