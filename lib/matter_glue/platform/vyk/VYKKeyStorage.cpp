/*
 * Reads records from key storage for the device's providers and signs with a stored P-256 key.
 * Both entry points take a key object from the storage read and free it on each path after a
 * successful read; a failed read returns at once, through the status translation. Signing runs
 * storage read, length check, engine set-up, signature and engine release, then turns the engine's
 * DER output into the fixed 64-byte form. Nothing is kept between calls.
 */
#include "VYKKeyStorage.h"

#include <cstring>

#include "kelo/core/check.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "lib/support/CodeUtils.h"
#include "lib/support/logging/CHIPLogging.h"

namespace chip {
namespace VYK {

namespace {

constexpr size_t kP256PrivateKeyLength = 32;
constexpr size_t kP256CoordinateLength = 32;

// One INTEGER of a DER signature into a 32-byte big-endian field.
bool ReadInteger(const uint8_t*& at, const uint8_t* end, uint8_t* out) {
    // The tag and length byte must both be present before either is read. The length is taken as
    // one byte, which is enough here: a P-256 integer needs at most 33 bytes.
    if(end - at < 2 || at[0] != 0x02) return false;
    size_t length = at[1];
    at += 2;
    if(length == 0 || static_cast<size_t>(end - at) < length) return false;
    const uint8_t* value = at;
    at += length;
    // DER puts a zero byte before a value whose top bit is set, so a 32-byte r can arrive as 33
    // bytes. Without this strip it would fail the length check below.
    while(length > 0 && *value == 0) {
        value++;
        length--;
    }
    if(length > kP256CoordinateLength) return false;
    // Short values are right-aligned: a 31-byte integer gets one zero byte in front, so r and s
    // keep their fixed places.
    memset(out, 0, kP256CoordinateLength - length);
    memcpy(out + kP256CoordinateLength - length, value, length);
    return true;
}

// The DER SEQUENCE { r INTEGER, s INTEGER } as r||s.
CHIP_ERROR DerSignatureToRaw(const uint8_t* der, size_t length, MutableByteSpan& out) {
    VerifyOrReturnError(out.size() >= 2 * kP256CoordinateLength, CHIP_ERROR_BUFFER_TOO_SMALL);
    const uint8_t* at = der;
    const uint8_t* end = der + length;
    // The SEQUENCE length must cover exactly the rest of the input. Two integers of 33 bytes give
    // 2 * (2 + 33) = 70, a signature of 72 bytes in all.
    VerifyOrReturnError(length >= 2 && at[0] == 0x30 && at[1] == length - 2, CHIP_ERROR_INVALID_SIGNATURE);
    at += 2;
    VerifyOrReturnError(ReadInteger(at, end, out.data()), CHIP_ERROR_INVALID_SIGNATURE);
    VerifyOrReturnError(ReadInteger(at, end, out.data() + kP256CoordinateLength), CHIP_ERROR_INVALID_SIGNATURE);
    // Bytes left over after s make the signature invalid. On this or an earlier failure the span
    // keeps its size, though its bytes may already be partly written.
    VerifyOrReturnError(at == end, CHIP_ERROR_INVALID_SIGNATURE);
    out.reduce_size(2 * kP256CoordinateLength);
    return CHIP_NO_ERROR;
}

}  // namespace

CHIP_ERROR TranslateKeloHalCryptoStatus(KeloHalCryptoStatus status) {
    switch(status) {
    case KeloHalCryptoStatusOk:
        return CHIP_NO_ERROR;
    case KeloHalCryptoStatusFail:
    case KeloHalCryptoStatusUnavailable:
        return CHIP_ERROR_PERSISTED_STORAGE_FAILED_FULL;
    case KeloHalCryptoStatusFailWrite:
        return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    case KeloHalCryptoStatusStorageFull:
        return CHIP_ERROR_NO_MEMORY;
    case KeloHalCryptoStatusDuplicate:
        return CHIP_ERROR_DUPLICATE_KEY_ID;
    case KeloHalCryptoStatusNotFound:
        return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    case KeloHalCryptoStatusErrorCrc:
        return CHIP_ERROR_INTEGRITY_CHECK_FAILED;
    case KeloHalCryptoStatusInvalidParameter:
        return CHIP_ERROR_INVALID_ARGUMENT;
    default:
        return CHIP_ERROR_INTERNAL;
    }
}

CHIP_ERROR LoadCryptoStorageKey(KeloHalCryptoKeyType type, uint32_t id, MutableByteSpan& out_span) {
    KeloHalCryptoKey* key = nullptr;
    KeloHalCryptoStatus status = kelo_hal_crypto_storage_read(&key, KeloHalCryptoPartitionMain, type, id);
    ReturnErrorOnFailure(TranslateKeloHalCryptoStatus(status));
    CHIP_ERROR err = CHIP_NO_ERROR;
    // A record that does not fit copies nothing and leaves the span's size alone, but still goes
    // on to the free below.
    if(key->length > out_span.size()) {
        err = CHIP_ERROR_BUFFER_TOO_SMALL;
    } else {
        memcpy(out_span.data(), key->data, key->length);
        out_span.reduce_size(key->length);
    }
    kelo_hal_crypto_key_free(key);
    return err;
}

CHIP_ERROR SignWithECDSA256Key(KeloHalCryptoKeyType type, uint32_t id, const ByteSpan& message,
                               MutableByteSpan& out_signature) {
    KeloHalCryptoKey* key = nullptr;
    ReturnErrorOnFailure(
        TranslateKeloHalCryptoStatus(kelo_hal_crypto_storage_read(&key, KeloHalCryptoPartitionMain, type, id)));
    CHIP_ERROR err = CHIP_NO_ERROR;
    KeloHalCryptoEcdsaSign* sign = nullptr;
    uint8_t der[KELO_HAL_CRYPTO_ECDSA_SIGNATURE_MAX] = {};
    // Goes in as the buffer's capacity and comes back as the length of the signature, which the
    // DER parser then relies on.
    size_t der_length = sizeof(der);
    KeloHalCryptoStatus status;
    if(key->length != kP256PrivateKeyLength) {
        ChipLogError(Crypto, "Wrong ECDSA-256 private key length");
        err = CHIP_ERROR_UNKNOWN_KEY_TYPE;
        goto done;
    }
    // the stored type is the record's; the engine signs with it as a P-256 private key
    key->type = KeloHalCryptoKeyTypeEcdsaPriv256;
    if(!kelo_hal_crypto_key_is_wrapped(key)) ChipLogDetail(Crypto, "WARNING: Using unwrapped private key");
    status = kelo_hal_crypto_ecdsa_sign_init(&sign, KeloHalCryptoEcdsaModeSha256, key);
    if(status != KeloHalCryptoStatusOk) {
        err = TranslateKeloHalCryptoStatus(status);
        goto done;
    }
    status = kelo_hal_crypto_ecdsa_sign(sign, message.data(), message.size(), der, &der_length);
    // The engine context is released before the status is looked at, so a failed signature does
    // not leak it.
    kelo_hal_crypto_ecdsa_sign_deinit(sign);
    if(status != KeloHalCryptoStatusOk) {
        ChipLogError(Crypto, "Failed to sign message with device private key");
        err = TranslateKeloHalCryptoStatus(status);
        goto done;
    }
    err = DerSignatureToRaw(der, der_length, out_signature);
done:
    kelo_hal_crypto_key_free(key);
    return err;
}

MutableByteSpan ToMutableByteSpan(char* buf, size_t size) {
    kelo_check(buf != nullptr || size == 0, "a byte span over no buffer");
    return MutableByteSpan(reinterpret_cast<uint8_t*>(buf), size);
}

}  // namespace VYK
}  // namespace chip
