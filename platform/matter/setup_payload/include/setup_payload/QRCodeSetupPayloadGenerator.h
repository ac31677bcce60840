/* The QR code's text: "MT:" then the Base-38 text of the 88-bit packed payload (version 3 bits,
 * vendor 16, product 16, flow 2, discovery 8, discriminator 12, passcode 27, padding 4; each
 * field least significant bit first). */
#pragma once

#include "lib/core/CHIPError.h"
#include "lib/support/Span.h"
#include "setup_payload/SetupPayload.h"

namespace chip {

constexpr char kQRCodePrefix[] = "MT:";
/* Packed payload bytes without optional data. */
constexpr size_t kTotalPayloadDataSizeInBytes = 11;

class QRCodeSetupPayloadGenerator {
public:
    explicit QRCodeSetupPayloadGenerator(const SetupPayload& payload) : mPayload(payload) {}

    /* Writes the NUL-terminated text into `outBuffer` and shortens it to the text's length;
     * CHIP_ERROR_INVALID_ARGUMENT for an invalid payload, CHIP_ERROR_BUFFER_TOO_SMALL when it
     * does not fit. */
    CHIP_ERROR payloadBase38Representation(MutableCharSpan& outBuffer);

private:
    SetupPayload mPayload;
};

/* Base-38 (alphabet 0-9, A-Z, '-', '.'): every 3 bytes become 5 characters, a last 2 bytes 4,
 * a last byte 2. Writes a NUL-terminated text; CHIP_ERROR_BUFFER_TOO_SMALL when it does not
 * fit (`out` then holds nothing). */
CHIP_ERROR base38Encode(ByteSpan in_buf, MutableCharSpan& out_buf);
/* Characters base38Encode makes of `num_bytes` bytes. */
size_t base38EncodedLength(size_t num_bytes);

}  // namespace chip
