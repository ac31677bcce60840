/*
 * Fills buffers and integers with random bytes from one registered entropy source. DRBG_get_bytes
 * pulls straight from that source and the GetRand helpers sit on top of it, so the source has to
 * be added first.
 */
#include "crypto/RandUtils.h"

#include "lib/support/CodeUtils.h"

namespace chip {
namespace Crypto {

namespace {
entropy_source source_fn = nullptr;
void* source_context = nullptr;
}  // namespace

// A later call replaces the earlier source; the size argument is ignored.
CHIP_ERROR add_entropy_source(entropy_source fn_source, void* p_source, size_t) {
    VerifyOrReturnError(fn_source != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    source_fn = fn_source;
    source_context = p_source;
    return CHIP_NO_ERROR;
}

namespace Internal {
void ClearEntropySource() {
    source_fn = nullptr;
    source_context = nullptr;
}
}  // namespace Internal

bool HasEntropySource() {
    return source_fn != nullptr;
}

CHIP_ERROR DRBG_get_bytes(uint8_t* out_buffer, size_t out_length) {
    VerifyOrReturnError(out_buffer != nullptr || out_length == 0, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(source_fn != nullptr, CHIP_ERROR_INCORRECT_STATE);
    size_t done = 0;
    // A source may deliver less than asked: if 20 of 32 bytes arrive, the next call asks for 12.
    // Zero bytes count as failure, or the loop might not end.
    while(done < out_length) {
        size_t got = 0;
        if(source_fn(source_context, out_buffer + done, out_length - done, &got) != 0 || got == 0) {
            return CHIP_ERROR_INTERNAL;
        }
        done += got;
    }
    return CHIP_NO_ERROR;
}

namespace {
template <typename T>
T random_value() {
    T value = 0;
    // The integer result has no room for an error, so a missing or failing source is fatal.
    VerifyOrDie(DRBG_get_bytes(reinterpret_cast<uint8_t*>(&value), sizeof(value)).IsSuccess());
    return value;
}
}  // namespace

uint8_t GetRandU8() { return random_value<uint8_t>(); }
uint16_t GetRandU16() { return random_value<uint16_t>(); }
uint32_t GetRandU32() { return random_value<uint32_t>(); }
uint64_t GetRandU64() { return random_value<uint64_t>(); }

}  // namespace Crypto
}  // namespace chip
