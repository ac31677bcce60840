/* What the device advertises over DNS-SD: the commissionable service while the window is open,
 * one operational service per fabric. The responder itself (mDNS on lwIP) plugs in through
 * SetAdvertiser; without one, StartServer only works out and records what would be advertised. */
#pragma once

#include <stdint.h>

#include "lib/core/CHIPError.h"

namespace chip {
namespace app {

class DnssdServer {
public:
    /* The responder's calls; each returns an error it may have met. */
    class Advertiser {
    public:
        virtual ~Advertiser() = default;
        virtual CHIP_ERROR RemoveServices() = 0;
        virtual CHIP_ERROR AdvertiseCommissionable(uint16_t port, uint16_t discriminator) = 0;
        virtual CHIP_ERROR AdvertiseOperational(uint16_t port, uint64_t compressedFabricId, uint64_t nodeId) = 0;
        virtual CHIP_ERROR FinalizeServiceUpdate() = 0;
    };

    static DnssdServer& Instance();

    void SetAdvertiser(Advertiser* advertiser) { mAdvertiser = advertiser; }
    void SetSecuredPort(uint16_t port) { mSecuredPort = port; }
    uint16_t GetSecuredPort() const { return mSecuredPort; }

    /* (Re)advertises everything that applies now. */
    void StartServer();
    void StopServer();

    /* What the last StartServer advertised. */
    uint32_t RestartCount() const { return mRestartCount; }
    bool AdvertisingCommissionable() const { return mCommissionable; }
    uint8_t OperationalRecords() const { return mOperationalRecords; }

private:
    Advertiser* mAdvertiser = nullptr;
    uint16_t mSecuredPort = 5540;
    uint32_t mRestartCount = 0;
    bool mCommissionable = false;
    uint8_t mOperationalRecords = 0;
};

}  // namespace app
}  // namespace chip
