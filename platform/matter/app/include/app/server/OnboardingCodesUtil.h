/* The device's pairing codes, from the commissionable-data provider (passcode, discriminator)
 * and the device-instance-info provider (vendor and product ids). The codes carry the passcode:
 * never log them. */
#pragma once

#include "lib/core/CHIPError.h"
#include "lib/support/Span.h"
#include "setup_payload/SetupPayload.h"

namespace chip {

CHIP_ERROR GetPayloadContents(PayloadContents& aPayload, RendezvousInformationFlags aRendezvousFlags);
/* "MT:" and the Base-38 text, NUL-terminated; `aQRCode` is shortened to its length. */
CHIP_ERROR GetQRCode(MutableCharSpan& aQRCode, RendezvousInformationFlags aRendezvousFlags);
/* The 11-digit code, NUL-terminated; `aManualPairingCode` is shortened to its length. */
CHIP_ERROR GetManualPairingCode(MutableCharSpan& aManualPairingCode, RendezvousInformationFlags aRendezvousFlags);

}  // namespace chip
