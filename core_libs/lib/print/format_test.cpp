// The formatter against the C conversion rules and its own limits.
#include "print/printf.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Formats through vsnprintf_ and checks that the returned length matches the text in the buffer.
// That check holds only for results of at most 255 characters without an embedded NUL: a longer
// text is cut while its full length is still returned, and strlen stops at the first NUL.
std::string format(const char* fmt, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, fmt);
    int n = vsnprintf_(buffer, sizeof(buffer), fmt, arguments);
    va_end(arguments);
    EXPECT_EQ(n, (int)strlen(buffer));
    return buffer;
}

// Gives the reference text from the host C library's own vsnprintf, for conversions where both
// formatters must agree.
std::string host(const char* fmt, ...) {
    char buffer[256];
    va_list arguments;
    va_start(arguments, fmt);
    vsnprintf(buffer, sizeof(buffer), fmt, arguments);
    va_end(arguments);
    return buffer;
}

// Runs every format against every value and lets the host decide the expected text. The pairs
// cover interacting rules: a precision switches off the 0 flag, %.0d of 0 prints no digits, and
// %#.0o of 0 still prints one 0.
TEST(Format, IntegersFollowTheCRules) {
    const char* formats[] = {"%d", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%8.3d", "%-+8.3d|",
                             "%x", "%#x", "%#X", "%08x", "%#08x", "%o", "%#o", "%u", "%.0d", "%#.0o", "%i"};
    // INT_MIN is included because its magnitude does not fit an int, so negating it as an int
    // would overflow.
    const int values[] = {0, 1, -1, 42, -42, 255, INT_MAX, INT_MIN};
    for(const char* f : formats) {
        for(int v : values) {
            EXPECT_EQ(format(f, v), host(f, v)) << f << " " << v;
        }
    }
}

TEST(Format, LengthModifiers) {
    // The argument is reduced to the named type before printing: 300 - 256 = 44, and in the next
    // check 70000 - 65536 = 4464.
    EXPECT_EQ(format("%hhd %hhu", 300, 300), "44 44");
    EXPECT_EQ(format("%hd %hu", 70000, 70000), "4464 4464");
    EXPECT_EQ(format("%ld %lu", -5L, 4294967295UL), "-5 4294967295");
    EXPECT_EQ(format("%lld %llu", LLONG_MIN, ULLONG_MAX), "-9223372036854775808 18446744073709551615");
    EXPECT_EQ(format("%llx", 0x123456789abcdefULL), "123456789abcdef");
    EXPECT_EQ(format("%jd %zu %td", (intmax_t)-7, (size_t)7, (ptrdiff_t)-3), "-7 7 -3");
}

// Expected texts are literals here because %b joined standard C only with C23, so a host library
// may not know it.
TEST(Format, BinaryConversion) {
    EXPECT_EQ(format("%b", 5), "101");
    EXPECT_EQ(format("%#b", 5), "0b101");
    EXPECT_EQ(format("%08b", 5), "00000101");
    EXPECT_EQ(format("%b", 0), "0");
    // All 64 digits, not only what fits a 32-character buffer.
    EXPECT_EQ(format("%llb", ULLONG_MAX), std::string(64, '1'));
}

TEST(Format, TextsCharactersAndPercent) {
    EXPECT_EQ(format("%s|%5s|%-5s|%.2s", "abc", "ab", "ab", "abc"), "abc|   ab|ab   |ab");
    EXPECT_EQ(format("%s", (const char*)nullptr), "(null)");
    EXPECT_EQ(format("%c%3c%-3c|", 'a', 'b', 'c'), "a  bc  |");
    EXPECT_EQ(format("100%%"), "100%");
    EXPECT_EQ(format("%*d|%-*d|%.*s", 4, 7, 3, 7, 2, "xyz"), "   7|7  |xy");
    // A negative width taken from * acts as the - flag with the positive width: -4 pads 7 on the
    // right to four characters.
    EXPECT_EQ(format("%*d", -4, 7), "7   ");
}

// Pointers are padded with zeros to eight hexadecimal digits after the 0x. The C standard leaves
// the form of %p to the library, so the host is no reference.
TEST(Format, PointerIsHexWithPrefix) {
    EXPECT_EQ(format("%p", (void*)0x2000a1b8), "0x2000a1b8");
    EXPECT_EQ(format("%p", (void*)0x10), "0x00000010");
}

TEST(Format, FixedNotation) {
    EXPECT_EQ(format("%5.2f", 3.14159), " 3.14");
    const char* formats[] = {"%f", "%.0f", "%.1f", "%.3f", "%10.4f", "%-10.2f|", "%+.2f", "% .2f", "%010.3f", "%#.0f", "%F"};
    // The values stop at 1e9, the largest magnitude that f still prints in fixed form, and the
    // formats ask for no more than 9 fraction digits. Beyond either limit the result differs from
    // the host's. 2.5 with %.0f and 0.125 with %.2f are exact ties, which go to the even digit: 2
    // and 0.12.
    const double values[] = {0.0, 1.0, -1.5, 2.5, 0.125, 123.456, -0.001, 999999.9999, 1e9, 12345678.9};
    for(const char* f : formats) {
        for(double v : values) {
            EXPECT_EQ(format(f, v), host(f, v)) << f << " " << v;
        }
    }
}

TEST(Format, FixedNotationLimits) {
    // Only 9 fraction digits are computed; further digits print as zeros.
    EXPECT_EQ(format("%.12f", 0.123456789987), "0.123456790000");
    // Above 1e9, f switches to exponential notation.
    EXPECT_EQ(format("%f", 2e9), "2.000000e+09");
    // The switch goes by magnitude, so a negative number takes it too, and the requested precision
    // then applies to the exponential form.
    EXPECT_EQ(format("%.2f", -3.5e12), "-3.50e+12");
}

TEST(Format, ExponentialAndGeneral) {
    const char* formats[] = {"%e", "%.0e", "%.3e", "%12.2e", "%-12.2e|", "%E", "%g", "%G", "%.3g", "%10g", "%#g", "%.0g"};
    // 9.9999999 with %e rounds up to 10, so the carry must reach the exponent: 1.000000e+01. For
    // %g, 0.000123456 has exponent -4 and stays fixed, while 1234567 needs more than six digits
    // and becomes 1.23457e+06.
    const double values[] = {0.0, 1.0, -1.5, 0.000123456, 123456.0, 1234567.0, 9.9999999, 0.5, 1e-10, 6.02e23,
                             /* subnormal: 10 to their exponent is below the range of double */
                             4.9406564584124654e-324, -1e-320, 2.5e-310};
    for(const char* f : formats) {
        for(double v : values) {
            EXPECT_EQ(format(f, v), host(f, v)) << f << " " << v;
        }
    }
}

TEST(Format, NotANumberAndInfinity) {
    EXPECT_EQ(format("%f %F", NAN, NAN), "nan NAN");
    EXPECT_EQ(format("%f|%6f|%-6e|", INFINITY, -INFINITY, INFINITY), "inf|  -inf|inf   |");
}

// Of 4 bytes, 3 hold text and one the terminator. With size 1 only the terminator fits, and with
// size 0 nothing is written, so a null buffer can be used to measure a text.
TEST(Format, BufferIsAlwaysTerminatedAndLengthIsFull) {
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(snprintf_(buffer, sizeof(buffer), "%s", "0123456789"), 10);
    EXPECT_STREQ(buffer, "012");
    EXPECT_EQ(snprintf_(buffer, 1, "abc"), 3);
    EXPECT_EQ(buffer[0], '\0');
    // Puts a marker back, since the previous call left a NUL there and an unwanted write of a
    // terminator would not show.
    buffer[0] = 'x';
    EXPECT_EQ(snprintf_(buffer, 0, "abc"), 3);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(snprintf_(nullptr, 0, "%d", 12345), 5);
}

TEST(Format, OutputRoutineSeesEveryCharacter) {
    std::string seen;
    // Captures nothing, so that it converts to the plain function pointer of the callback type;
    // the string travels through the context instead.
    auto collect = [](char c, void* context) { static_cast<std::string*>(context)->push_back(c); };
    auto run = [&](const char* fmt, ...) {
        va_list arguments;
        va_start(arguments, fmt);
        int n = vfctprintf_(collect, &seen, fmt, arguments);
        va_end(arguments);
        return n;
    };
    EXPECT_EQ(run("a%cb", 0), 3);
    // The explicit length 3 keeps the NUL in the expected string; without it the constructor would
    // stop after the a.
    EXPECT_EQ(seen, std::string("a\0b", 3));
}

} // namespace
