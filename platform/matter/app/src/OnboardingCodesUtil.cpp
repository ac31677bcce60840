/*
 * Gathers the device's setup data into one payload and renders it as a QR code or a manual pairing
 * code. Both renderers fill a local payload through GetPayloadContents, encode it into the
 * caller's span and then clear the passcode in that local copy.
 */
#include "app/server/OnboardingCodesUtil.h"

#include "platform/CommissionableDataProvider.h"
#include "platform/DeviceInstanceInfoProvider.h"
#include "setup_payload/ManualSetupPayloadGenerator.h"
#include "setup_payload/QRCodeSetupPayloadGenerator.h"

namespace chip {

CHIP_ERROR GetPayloadContents(PayloadContents& aPayload, RendezvousInformationFlags aRendezvousFlags) {
    aPayload = PayloadContents();
    aPayload.version = 0;
    aPayload.rendezvousInformation = aRendezvousFlags;
    aPayload.commissioningFlow = CommissioningFlow::kStandard;
    uint16_t discriminator = 0;
    // Each provider error ends the fill at once, so a failed call can leave the payload partly
    // filled with the passcode already in it.
    ReturnErrorOnFailure(DeviceLayer::GetCommissionableDataProvider()->GetSetupPasscode(aPayload.setUpPINCode));
    ReturnErrorOnFailure(DeviceLayer::GetCommissionableDataProvider()->GetSetupDiscriminator(discriminator));
    aPayload.discriminator.SetLongValue(discriminator);
    ReturnErrorOnFailure(DeviceLayer::GetDeviceInstanceInfoProvider()->GetVendorId(aPayload.vendorID));
    ReturnErrorOnFailure(DeviceLayer::GetDeviceInstanceInfoProvider()->GetProductId(aPayload.productID));
    return CHIP_NO_ERROR;
}

CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, RendezvousInformationFlags aRendezvousFlags) {
    PayloadContents payload;
    CHIP_ERROR err = GetPayloadContents(payload, aRendezvousFlags);
    // The error is held rather than returned early, so the passcode is cleared after a failed fill
    // or encoding too.
    if(err.IsSuccess()) err = QRCodeSetupPayloadGenerator(payload).payloadBase38Representation(aQRCode);
    payload.setUpPINCode = 0;
    return err;
}

CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode, RendezvousInformationFlags aRendezvousFlags) {
    PayloadContents payload;
    CHIP_ERROR err = GetPayloadContents(payload, aRendezvousFlags);
    if(err.IsSuccess()) err = ManualSetupPayloadGenerator(payload).payloadDecimalStringRepresentation(aManualPairingCode);
    payload.setUpPINCode = 0;
    return err;
}

}  // namespace chip
