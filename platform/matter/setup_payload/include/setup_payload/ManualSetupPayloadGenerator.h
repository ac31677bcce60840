/* The manual pairing code: 11 digits (21 with vendor and product, for the custom flow), the
 * last a Verhoeff check digit. */
#pragma once

#include "lib/core/CHIPError.h"
#include "lib/support/Span.h"
#include "setup_payload/SetupPayload.h"

namespace chip {

constexpr size_t kManualSetupShortCodeCharLength = 11;
constexpr size_t kManualSetupLongCodeCharLength = 21;

class ManualSetupPayloadGenerator {
public:
    explicit ManualSetupPayloadGenerator(const SetupPayload& payload) : mPayload(payload) {}

    /* Writes the NUL-terminated digits and shortens `outBuffer` to their count;
     * CHIP_ERROR_INVALID_ARGUMENT for an invalid payload, CHIP_ERROR_BUFFER_TOO_SMALL when it
     * does not fit. */
    CHIP_ERROR payloadDecimalStringRepresentation(MutableCharSpan& outBuffer);

private:
    SetupPayload mPayload;
};

/* The Verhoeff check digit of a string of decimal digits ('0' .. '9'), as a character;
 * 0 for a string with any other character. */
char Verhoeff10ComputeCheckChar(const char* digits);
bool Verhoeff10ValidateCheckChar(const char* digitsWithCheck);

}  // namespace chip
