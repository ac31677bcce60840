/* Hexadecimal text to values. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo/core/string.h"

#ifdef __cplusplus
extern "C" {
#endif

/* True for 0-9, A-F and a-f, with the value 0..15 in `nibble` (which must be given). */
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
/* Both characters hex digits: value = high * 16 + low. */
bool hex_char_to_uint8(char high, char low, uint8_t* value);
/* Converts pairs of hex digits into at most `bytes_count` bytes (a final odd character is
 * ignored). `bytes_written`, if given, counts the bytes stored. False at the first pair that
 * is not two hex digits, for an empty string and for `bytes_count` 0. */
bool hex_string_to_bytes(const KeloString* string, uint8_t* bytes, size_t bytes_count, size_t* bytes_written);

#ifdef __cplusplus
}
#endif
