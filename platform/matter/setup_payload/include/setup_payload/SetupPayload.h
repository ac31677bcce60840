/* The onboarding payload a commissioner reads from the QR code or the manual pairing code. */
#pragma once

#include <stdint.h>

#include "lib/support/BitFlags.h"

namespace chip {

/* How the device can be discovered. */
enum class RendezvousInformationFlag : uint8_t {
    kNone = 0,
    kSoftAP = 1 << 0,
    kBLE = 1 << 1,
    kOnNetwork = 1 << 2,
};
using RendezvousInformationFlags = BitFlags<RendezvousInformationFlag, uint8_t>;

enum class CommissioningFlow : uint8_t {
    kStandard = 0,
    kUserActionRequired = 1,
    kCustom = 2,
};

/* A 12-bit discriminator; the manual code carries only its upper 4 bits (the short form). */
class SetupDiscriminator {
public:
    void SetLongValue(uint16_t value) {
        mValue = value & 0x0FFF;
        mIsShort = false;
    }
    void SetShortValue(uint8_t value) {
        mValue = static_cast<uint16_t>((value & 0xF) << 8);
        mIsShort = true;
    }
    uint16_t GetLongValue() const { return mValue; }
    uint8_t GetShortValue() const { return static_cast<uint8_t>(mValue >> 8); }
    bool IsShortDiscriminator() const { return mIsShort; }

private:
    uint16_t mValue = 0;
    bool mIsShort = false;
};

constexpr uint32_t kSetupPINCodeMaximumValue = 99999998;
constexpr uint32_t kSetupPINCodeUndefinedValue = 0;

struct PayloadContents {
    uint8_t version = 0;
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    CommissioningFlow commissioningFlow = CommissioningFlow::kStandard;
    RendezvousInformationFlags rendezvousInformation;
    SetupDiscriminator discriminator;
    uint32_t setUpPINCode = 0;

    /* Fits the fields' widths, and the passcode is allowed (1 to 99999998, none of the
     * trivial values 11111111 ... 88888888, 12345678, 87654321). */
    bool isValidQRCodePayload() const;
    bool isValidManualCode() const;
    static bool IsValidSetupPIN(uint32_t setupPIN);
};

using SetupPayload = PayloadContents;

}  // namespace chip
