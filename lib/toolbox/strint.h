/* Integer parsing with explicit error kinds.
 *
 * Leading whitespace is skipped, then one optional sign (a minus only for signed types), then
 * an optional prefix: "0x" selects base 16, "0b" base 2, a leading 0 base 8, otherwise base
 * 10. With `base` 0 the prefix's base is used; with another base the prefix is consumed only
 * when it names that base (so "0b1" in base 16 is the number 0xB1). Parsing stops at the first
 * character that is not a digit of the base. `value` is written only on success; `end`, if
 * given, receives the position after the last digit. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    StrintParseNoError = 0,
    StrintParseSignError = 1,     /* two signs, or a minus for an unsigned type */
    StrintParseAbsentError = 2,   /* no digit */
    StrintParseOverflowError = 3, /* the value does not fit the type */
} StrintParseError;

StrintParseError strint_to_uint32(const char* text, char** end, uint32_t* value, uint8_t base);
StrintParseError strint_to_int32(const char* text, char** end, int32_t* value, uint8_t base);
StrintParseError strint_to_uint16(const char* text, char** end, uint16_t* value, uint8_t base);

#ifdef __cplusplus
}
#endif
