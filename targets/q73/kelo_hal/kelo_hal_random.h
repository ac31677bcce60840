/* The hardware random number generator. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Logs "Initializing RNG" (Debug, tag "RNG") and enables the generator's clock. */
void kelo_hal_random_init(void);
/* Fills `buffer` with successive 32-bit random words, little-endian, the last word cut to the
 * bytes still needed. The generator runs only while fills are in progress; fills from several
 * threads (or interrupts) may overlap. */
void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length);

#ifdef __cplusplus
}
#endif
