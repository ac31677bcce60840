/*
 * Decodes in three layers, character to nibble, pair to byte and string to buffer, where a bad
 * digit fails the layers above it.
 */
#include "toolbox/hex.h"

#include "kelo/core/check.h"

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    kelo_check(nibble);
    if(c >= '0' && c <= '9') {
        *nibble = (uint8_t)(c - '0');
    } else if(c >= 'A' && c <= 'F') {
        *nibble = (uint8_t)(c - 'A' + 10);
    } else if(c >= 'a' && c <= 'f') {
        *nibble = (uint8_t)(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}

bool hex_char_to_uint8(char high, char low, uint8_t* value) {
    kelo_check(value);
    uint8_t h;
    uint8_t l;
    if(!hex_char_to_hex_nibble(high, &h) || !hex_char_to_hex_nibble(low, &l)) return false;
    *value = (uint8_t)(h * 16u + l);
    return true;
}

bool hex_string_to_bytes(const KeloString* string, uint8_t* bytes, size_t bytes_count, size_t* bytes_written) {
    kelo_check(string);
    kelo_check(bytes);
    /* Cleared before the early return, so that a failed call also reports a count. */
    if(bytes_written) *bytes_written = 0;
    size_t size = kelo_string_size(string);
    if(size == 0 || bytes_count == 0) return false;

    const char* text = kelo_string_get_cstr(string);
    /* Halving drops an odd character: 5 characters make 2 pairs. */
    size_t pairs = size / 2 < bytes_count ? size / 2 : bytes_count;
    for(size_t i = 0; i < pairs; i++) {
        /* Earlier bytes stay stored and counted when a later pair fails. */
        if(!hex_char_to_uint8(text[2 * i], text[2 * i + 1], &bytes[i])) return false;
        if(bytes_written) (*bytes_written)++;
    }
    return true;
}
