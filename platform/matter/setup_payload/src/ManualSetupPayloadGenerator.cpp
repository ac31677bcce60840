/*
 * Turns a setup payload into the decimal code a user can type in. The payload is validated, the
 * short discriminator and passcode are spread over three zero-padded decimal groups, the vendor
 * and product IDs follow for the custom flow, and a Verhoeff check digit closes the code.
 * Computing and validating that digit share one checksum routine and differ only in the position
 * where counting starts.
 */
#include "setup_payload/ManualSetupPayloadGenerator.h"

#include <stdio.h>
#include <string.h>

namespace chip {

namespace {

/* The dihedral group D5's multiplication, the permutation and the inverses of the Verhoeff
 * scheme. */
constexpr uint8_t kMultiply[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
    {3, 4, 0, 1, 2, 8, 9, 5, 6, 7}, {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3}, {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
};
constexpr uint8_t kPermute[8][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4}, {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
    {8, 9, 1, 6, 0, 4, 3, 5, 2, 7}, {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
    {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8},
};
constexpr uint8_t kInverse[10] = {0, 4, 3, 2, 1, 5, 6, 7, 8, 9};

/* The checksum over `digits`, each taken at position `first_position` upwards from the
 * right; -1 for a character that is not a digit. */
int verhoeff_checksum(const char* digits, size_t count, size_t first_position) {
    int c = 0;
    for(size_t i = 0; i < count; i++) {
        char ch = digits[count - 1 - i];
        if(ch < '0' || ch > '9') return -1;
        c = kMultiply[c][kPermute[(i + first_position) % 8][ch - '0']];
    }
    return c;
}

}  // namespace

// Counting starts at 1 because position 0 belongs to the check digit itself. For "236" the
// checksum runs 3, 1, 2 and kInverse[2] gives '3'. A non-digit in the input yields the NUL
// character, not '0'.
char Verhoeff10ComputeCheckChar(const char* digits) {
    int c = verhoeff_checksum(digits, strlen(digits), 1);
    return c < 0 ? 0 : static_cast<char>('0' + kInverse[c]);
}

bool Verhoeff10ValidateCheckChar(const char* digitsWithCheck) {
    size_t length = strlen(digitsWithCheck);
    // At position 0 the check digit enters unpermuted and cancels the rest: "2363" runs 3, 1, 4,
    // 0. The length test is needed because an empty string also sums to 0.
    return length > 0 && verhoeff_checksum(digitsWithCheck, length, 0) == 0;
}

CHIP_ERROR ManualSetupPayloadGenerator::payloadDecimalStringRepresentation(MutableCharSpan& outBuffer) {
    VerifyOrReturnError(mPayload.isValidManualCode(), CHIP_ERROR_INVALID_ARGUMENT);
    bool with_vendor = mPayload.commissioningFlow == CommissioningFlow::kCustom;
    size_t length = with_vendor ? kManualSetupLongCodeCharLength : kManualSetupShortCodeCharLength;
    VerifyOrReturnError(outBuffer.size() >= length + 1, CHIP_ERROR_BUFFER_TOO_SMALL);

    uint8_t short_discriminator = mPayload.discriminator.GetShortValue();
    uint32_t pin = mPayload.setUpPINCode;
    uint32_t chunk1 = (static_cast<uint32_t>(with_vendor) << 2) | (short_discriminator >> 2);
    // Short discriminator 15 and passcode 16385 without a vendor give the groups 3, 49153 and 1,
    // printed as 3, 49153 and 0001.
    uint32_t chunk2 = (static_cast<uint32_t>(short_discriminator & 0x3) << 14) | (pin & 0x3FFF);
    uint32_t chunk3 = pin >> 14;

    char digits[kManualSetupLongCodeCharLength + 1];
    int used = snprintf(digits, sizeof(digits), "%01lu%05lu%04lu", (unsigned long)chunk1, (unsigned long)chunk2,
                        (unsigned long)chunk3);
    if(with_vendor) {
        used += snprintf(digits + used, sizeof(digits) - used, "%05u%05u", mPayload.vendorID, mPayload.productID);
    }
    VerifyOrReturnError(static_cast<size_t>(used) == length - 1, CHIP_ERROR_INTERNAL);
    memcpy(outBuffer.data(), digits, length - 1);
    outBuffer[length - 1] = Verhoeff10ComputeCheckChar(digits);
    // Must come before reduce_size, since index `length` lies outside the shrunk span.
    outBuffer[length] = 0;
    outBuffer.reduce_size(length);
    /* The digits hold the passcode. */
    memset(digits, 0, sizeof(digits));
    return CHIP_NO_ERROR;
}

}  // namespace chip
