/* CRC-32 (the reflected IEEE 802.3 polynomial, as zlib computes it). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Continues from `crc` (0 to start); over "123456789" from 0 it gives 0xCBF43926. */
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);

#ifdef __cplusplus
}
#endif
