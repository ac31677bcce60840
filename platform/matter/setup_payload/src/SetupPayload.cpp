/*
 * Decides whether a payload may be encoded as a QR code or as a manual code. Both checks share the
 * passcode rule and the commissioning flow limit, while the QR check also guards the fields that
 * only the packed form carries.
 */
#include "setup_payload/SetupPayload.h"

namespace chip {

bool PayloadContents::IsValidSetupPIN(uint32_t setupPIN) {
    /* Trivial passcodes are refused: all digits equal, and the two runs. */
    if(setupPIN == kSetupPINCodeUndefinedValue || setupPIN > kSetupPINCodeMaximumValue || setupPIN == 11111111 ||
       setupPIN == 22222222 || setupPIN == 33333333 || setupPIN == 44444444 || setupPIN == 55555555 ||
       setupPIN == 66666666 || setupPIN == 77777777 || setupPIN == 88888888 || setupPIN == 12345678 ||
       setupPIN == 87654321) {
        return false;
    }
    return true;
}

bool PayloadContents::isValidQRCodePayload() const {
    if(version >= (1u << 3)) return false;
    if(static_cast<uint8_t>(commissioningFlow) > static_cast<uint8_t>(CommissioningFlow::kCustom)) return false;
    // A short discriminator lacks the low bits of the 12-bit field in the QR payload.
    if(discriminator.IsShortDiscriminator()) return false;
    uint8_t known = static_cast<uint8_t>(RendezvousInformationFlag::kSoftAP) |
                    static_cast<uint8_t>(RendezvousInformationFlag::kBLE) |
                    static_cast<uint8_t>(RendezvousInformationFlag::kOnNetwork);
    if((rendezvousInformation.Raw() & ~known) != 0) return false;
    return IsValidSetupPIN(setUpPINCode);
}

// Either kind of discriminator passes, because the manual code uses only the short value.
bool PayloadContents::isValidManualCode() const {
    if(static_cast<uint8_t>(commissioningFlow) > static_cast<uint8_t>(CommissioningFlow::kCustom)) return false;
    return IsValidSetupPIN(setUpPINCode);
}

}  // namespace chip
