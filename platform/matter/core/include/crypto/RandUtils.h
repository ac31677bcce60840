/* The stack's random source. The platform layer registers the entropy source (the hardware
 * random generator) with add_entropy_source before the stack starts; every draw is taken from
 * it directly. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/core/CHIPError.h"

namespace chip {
namespace Crypto {

/* Fills `output` with `len` random bytes; returns 0 on success (the mbedTLS convention).
 * `olen` receives the count. */
using entropy_source = int (*)(void* data, uint8_t* output, size_t len, size_t* olen);

/* Registers the source; `threshold` is the bytes it must give per draw (kept for callers). */
CHIP_ERROR add_entropy_source(entropy_source fn_source, void* p_source, size_t threshold);
/* Whether a source is registered. */
bool HasEntropySource();

/* Random bytes from the source; CHIP_ERROR_INCORRECT_STATE without one, CHIP_ERROR_INTERNAL
 * when it fails; `out_buffer` must not be null unless `out_length` is 0. */
CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length);

namespace Internal {
/* Forgets the source (a platform shutting down, tests). */
void ClearEntropySource();
}  // namespace Internal

uint8_t GetRandU8();
uint16_t GetRandU16();
uint32_t GetRandU32();
uint64_t GetRandU64();

}  // namespace Crypto
}  // namespace chip
