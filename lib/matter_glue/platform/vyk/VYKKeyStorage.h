/* The providers' bridge to key storage (Main partition): factory records read into spans, the
 * attestation signature made on the network processor's crypto engine with the stored key,
 * which stays in storage (wrapped, when it is) and is wiped from memory after use. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelo_hal/kelo_hal_crypto.h"
#include "lib/core/CHIPError.h"
#include "lib/support/Span.h"

namespace chip {
namespace VYK {

/* The key-storage status as a Matter error. */
CHIP_ERROR TranslateKeloHalCryptoStatus(KeloHalCryptoStatus status);

/* Copies the record (type, id) into `out_span`, whose length becomes the record's
 * (CHIP_ERROR_BUFFER_TOO_SMALL when it is shorter). No terminator is added. */
CHIP_ERROR LoadCryptoStorageKey(KeloHalCryptoKeyType type, uint32_t id, MutableByteSpan& out_span);

/* ECDSA P-256 over SHA-256 of `message` with the 32-byte private key of record (type, id):
 * the raw r||s (64 bytes) into `out_signature`. */
CHIP_ERROR SignWithECDSA256Key(KeloHalCryptoKeyType type, uint32_t id, const ByteSpan& message,
                               MutableByteSpan& out_signature);

/* A byte span over a character buffer; a null buffer with a size is a fatal error. */
MutableByteSpan ToMutableByteSpan(char* buf, size_t size);

}  // namespace VYK
}  // namespace chip
