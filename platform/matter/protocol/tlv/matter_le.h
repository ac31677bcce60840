/* Little-endian integers of 1 to 8 bytes, the byte order of every Matter encoding (TLV,
 * message headers, CASE's key derivation inputs). */
#pragma once

#include <stddef.h>
#include <stdint.h>

static inline uint64_t matter_get_le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for(size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

static inline void matter_put_le(uint8_t* p, uint64_t v, size_t n) {
    for(size_t i = 0; i < n; i++) {
        p[i] = (uint8_t)v;
        v >>= 8;
    }
}
