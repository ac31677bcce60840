/* Integer parsing: one 64-bit core with per-type limits. */
#include "toolbox/strint.h"

#include <stdbool.h>

#include "kelo/core/check.h"

static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Covers digits up to base 36, with letters of either case as 10 to 35; the caller rejects those
   not below its base. */
static unsigned digit_value(char c) {
    if(c >= '0' && c <= '9') return (unsigned)(c - '0');
    if(c >= 'A' && c <= 'Z') return (unsigned)(c - 'A' + 10);
    if(c >= 'a' && c <= 'z') return (unsigned)(c - 'a' + 10);
    return 36; /* a digit of no base */
}

/* Parses into a magnitude and a sign. `max_negative` 0 means the type has no negative values. */
static StrintParseError strint_parse(
    const char* text,
    char** end,
    uint8_t base,
    uint64_t max_positive,
    uint64_t max_negative,
    bool* negative,
    uint64_t* magnitude) {
    kelo_check(text);
    kelo_check(base == 0 || (base >= 2 && base <= 36));
    const char* p = text;
    StrintParseError error = StrintParseNoError;

    while(is_space(*p)) p++;

    *negative = false;
    if(*p == '+' || *p == '-') {
        *negative = *p == '-';
        p++;
        /* An error set here keeps the digit loop from running, because its condition tests the
           error first. */
        if(*p == '+' || *p == '-') error = StrintParseSignError;
        if(*negative && max_negative == 0) error = StrintParseSignError;
    }

    /* A prefix names a base; it is taken only when no other base was asked for, or when it
     * names that same base (with base 16, "0b1" is the number 0xB1, not a binary prefix). */
    uint8_t prefix_base = 10;
    size_t prefix_length = 0;
    /* The second character is read only once the first is known to be '0', so the read never
       passes the terminator. */
    if(p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        prefix_base = 16;
        prefix_length = 2;
    } else if(p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
        prefix_base = 2;
        prefix_length = 2;
    } else if(p[0] == '0') {
        prefix_base = 8;
        prefix_length = 1;
    }
    if(base == 0) base = prefix_base;
    /* The octal prefix is itself a digit: "0" is consumed whole and leaves no digits to count, yet
       it is the number 0. "0x" with nothing after it stays an absent number. */
    bool lone_zero = false;
    if(prefix_length && prefix_base == base) {
        lone_zero = prefix_length == 1;
        p += prefix_length;
    }

    uint64_t limit = *negative ? max_negative : max_positive;
    uint64_t result = 0;
    size_t digits = 0;
    for(unsigned d; error == StrintParseNoError && (d = digit_value(*p)) < base; p++) {
        /* Tested before multiplying, so that the 64-bit product cannot wrap. For a limit of
           4294967295 in base 10, 429496729 passes; a last digit of 6 then makes 4294967296, which
           the second test catches. */
        if(result > limit / base) {
            error = StrintParseOverflowError;
            break;
        }
        result = result * base + d;
        if(result > limit) {
            error = StrintParseOverflowError;
            break;
        }
        digits++;
    }

    /* An earlier sign or overflow error is kept rather than replaced. */
    if(error == StrintParseNoError && digits == 0 && !lone_zero) error = StrintParseAbsentError;
    /* Also set on failure; after an overflow it points at the digit that did not fit, as the break
       skips the increment. */
    if(end) *end = (char*)p;
    *magnitude = result;
    return error;
}

/* A negative limit of 0 makes a minus a sign error, even in "-0". */
StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* value, uint8_t base) {
    bool negative;
    uint64_t magnitude;
    StrintParseError error = strint_parse(text, end, base, UINT32_MAX, 0, &negative, &magnitude);
    if(error == StrintParseNoError && value) *value = (uint32_t)magnitude;
    return error;
}

StrintParseError strint_to_int32(const char* text, char** end, int32_t* value, uint8_t base) {
    bool negative;
    uint64_t magnitude;
    StrintParseError error =
        strint_parse(text, end, base, (uint64_t)INT32_MAX, (uint64_t)INT32_MAX + 1u, &negative, &magnitude);
    /* Negates as unsigned because the magnitude 2147483648 has no positive int32_t; 0u -
       0x80000000 is again 0x80000000, the bit pattern of INT32_MIN. */
    if(error == StrintParseNoError && value) {
        *value = negative ? (int32_t)(0u - (uint32_t)magnitude) : (int32_t)magnitude;
    }
    return error;
}

StrintParseError strint_to_uint16(const char* text, char** end, uint16_t* value, uint8_t base) {
    bool negative;
    uint64_t magnitude;
    StrintParseError error = strint_parse(text, end, base, UINT16_MAX, 0, &negative, &magnitude);
    if(error == StrintParseNoError && value) *value = (uint16_t)magnitude;
    return error;
}
