/*
 * Builds the text of the setup QR code. The payload's fields are packed back to back into a small
 * bit array, which is then written in base 38 behind the fixed prefix. Validation comes first
 * because the packing keeps only each field's declared width and would silently cut a larger
 * value. The output span ends up covering the text without its terminator.
 */
#include "setup_payload/QRCodeSetupPayloadGenerator.h"

#include <string.h>

namespace chip {

namespace {

constexpr char kBase38Alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-.";
constexpr uint8_t kBase38Radix = 38;

/* Field widths of the packed payload, in order. */
constexpr size_t kVersionBits = 3;
constexpr size_t kVendorIdBits = 16;
constexpr size_t kProductIdBits = 16;
constexpr size_t kCommissioningFlowBits = 2;
constexpr size_t kRendezvousBits = 8;
constexpr size_t kDiscriminatorBits = 12;
constexpr size_t kPasscodeBits = 27;
constexpr size_t kPaddingBits = 4;
static_assert(kVersionBits + kVendorIdBits + kProductIdBits + kCommissioningFlowBits + kRendezvousBits +
                      kDiscriminatorBits + kPasscodeBits + kPaddingBits ==
                  kTotalPayloadDataSizeInBytes * 8,
              "the packed payload fills its bytes");

/* Appends `bits` bits of `value` at bit `offset`, least significant bit first. */
void pack_bits(uint8_t* dest, size_t& offset, uint32_t value, size_t bits) {
    // `dest` must start zeroed, as bits are only set and never cleared. After the three version
    // bits, vendor ID 1 sets bit 3 of byte 0, giving 0x08.
    for(size_t i = 0; i < bits; i++) {
        if(value & (1u << i)) dest[offset / 8] |= static_cast<uint8_t>(1u << (offset % 8));
        offset++;
    }
}

}  // namespace

size_t base38EncodedLength(size_t num_bytes) {
    // Three bytes need five characters because 38^4 is below 2^24, two need four because 38^3
    // (54872) is below 65536, and one fits in two (1444 values).
    return (num_bytes / 3) * 5 + (num_bytes % 3 == 2 ? 4 : num_bytes % 3 == 1 ? 2 : 0);
}

CHIP_ERROR base38Encode(ByteSpan in_buf, MutableCharSpan& out_buf) {
    size_t needed = base38EncodedLength(in_buf.size());
    // The extra character is the terminator. On failure a non-empty buffer becomes an empty
    // string, but the span keeps its size.
    if(out_buf.size() < needed + 1) {
        if(!out_buf.empty()) out_buf[0] = 0;
        return CHIP_ERROR_BUFFER_TOO_SMALL;
    }
    size_t out = 0;
    for(size_t i = 0; i < in_buf.size(); i += 3) {
        size_t chunk = in_buf.size() - i < 3 ? in_buf.size() - i : 3;
        uint32_t value = 0;
        for(size_t j = 0; j < chunk; j++) value |= static_cast<uint32_t>(in_buf[i + j]) << (8 * j);
        size_t chars = chunk == 3 ? 5 : chunk == 2 ? 4 : 2;
        // The least significant character comes first and the count is fixed, so small values are
        // padded with '0'. The single byte 0xFF is 6 * 38 + 27 and becomes "R6".
        for(size_t c = 0; c < chars; c++) {
            out_buf[out++] = kBase38Alphabet[value % kBase38Radix];
            value /= kBase38Radix;
        }
    }
    out_buf[out] = 0;
    out_buf.reduce_size(out);
    return CHIP_NO_ERROR;
}

CHIP_ERROR QRCodeSetupPayloadGenerator::payloadBase38Representation(MutableCharSpan& outBuffer) {
    VerifyOrReturnError(mPayload.isValidQRCodePayload(), CHIP_ERROR_INVALID_ARGUMENT);
    uint8_t packed[kTotalPayloadDataSizeInBytes] = {};
    size_t offset = 0;
    pack_bits(packed, offset, mPayload.version, kVersionBits);
    pack_bits(packed, offset, mPayload.vendorID, kVendorIdBits);
    pack_bits(packed, offset, mPayload.productID, kProductIdBits);
    pack_bits(packed, offset, static_cast<uint32_t>(mPayload.commissioningFlow), kCommissioningFlowBits);
    pack_bits(packed, offset, mPayload.rendezvousInformation.Raw(), kRendezvousBits);
    pack_bits(packed, offset, mPayload.discriminator.GetLongValue(), kDiscriminatorBits);
    pack_bits(packed, offset, mPayload.setUpPINCode, kPasscodeBits);
    pack_bits(packed, offset, 0, kPaddingBits);

    size_t prefix = strlen(kQRCodePrefix);
    // The 88 packed bits are 11 bytes, so 19 characters follow the prefix: three groups of five
    // and one of four.
    VerifyOrReturnError(outBuffer.size() >= prefix + base38EncodedLength(sizeof(packed)) + 1,
                        CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(outBuffer.data(), kQRCodePrefix, prefix);
    MutableCharSpan rest = outBuffer.SubSpan(prefix);
    // The result is held back so that the packed bytes are wiped before a failure returns too.
    CHIP_ERROR err = base38Encode(ByteSpan(packed), rest);
    /* The packed bytes hold the passcode. */
    memset(packed, 0, sizeof(packed));
    ReturnErrorOnFailure(err);
    outBuffer.reduce_size(prefix + rest.size());
    return CHIP_NO_ERROR;
}

}  // namespace chip
