/* The DNS-SD server's advertiser over the protocol's mDNS responder: StartServer's calls build
 * the next configuration (services), the interfaces give the host's addresses; a change goes
 * to the responder and is announced. */
#include <stdio.h>
#include <string.h>

#include "app/server/Dnssd.h"
#include "app/server/Server.h"
#include "crypto/RandUtils.h"
#include "kelo/core/log.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "matter_case.h"
#include "matter_dnssd.h"
#include "matter_mdns.h"
#include "matter_stack_i.h"
#include "platform/ConfigurationManager.h"
#include "platform/DeviceInstanceInfoProvider.h"

// Keeps two copies of the mDNS configuration and sends the responder only real differences between
// them. The DNS-SD server empties the next copy's service list, adds the commissionable and
// operational services one call at a time, then finalizes, which adds the addresses and publishes.
// An address change skips the service calls and publishes the same copy with a fresh address list.
// The start function must succeed before any of these calls, since they use the responder it
// allocates, and stopping detaches the advertiser before freeing that responder.
#define TAG "MatterStack"

using namespace chip;

namespace {

/* What the node announces in its TXT records: the reliable-messaging intervals it uses. */
constexpr uint32_t kIdleIntervalMs = 500;
constexpr uint32_t kActiveIntervalMs = 300;

// Writes two digits per byte, high half first, then a terminator, so `out` needs 2 * n + 1 bytes:
// the byte 0x1A becomes "1A", and 6 bytes fill 13 characters.
void hex_name(const uint8_t* bytes, size_t n, char* out) {
    static const char kDigits[] = "0123456789ABCDEF";
    for(size_t i = 0; i < n; i++) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * n] = 0;
}

/* The valid IPv6 addresses of the interfaces that are up, link-local ones first. */
void read_addresses(MatterDnssdConfig* config) {
    config->address_count = 0;
    // Slots past the count stay zero, so an address that has gone leaves no trace for Publish's
    // comparison to trip over.
    memset(config->addresses, 0, sizeof config->addresses);
    // The interface list and its address states belong to lwIP's thread; the core lock keeps them
    // still during both passes.
    LOCK_TCPIP_CORE();
    for(int pass = 0; pass < 2; pass++) {
        struct netif* netif;
        NETIF_FOREACH(netif) {
            if(!netif_is_up(netif) || !netif_is_link_up(netif)) continue;
            for(int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
                if(!ip6_addr_isvalid(netif_ip6_addr_state(netif, i))) continue;
                const ip6_addr_t* a = netif_ip6_addr(netif, i);
                // Pass 0 keeps link-local addresses and pass 1 the rest: a global address gives
                // false != true in pass 0 and is skipped, then false != false in pass 1 and is
                // stored. When there are more addresses than slots, the link-local ones are thus
                // kept first.
                if(ip6_addr_isloopback(a) || (ip6_addr_islinklocal(a) != 0) != (pass == 0)) continue;
                if(config->address_count == MATTER_DNSSD_MAX_ADDRESSES) continue;
                memcpy(config->addresses[config->address_count++], a->addr, 16);
            }
        }
    }
    UNLOCK_TCPIP_CORE();
}

class Advertiser final : public app::DnssdServer::Advertiser {
public:
    // Clears both copies, so the first Publish after a start sees a difference, and sets the
    // fields that later service updates leave alone: the names and the intervals.
    CHIP_ERROR Start() {
        mMdns = matter_mdns_alloc();
        if(mMdns == nullptr) return CHIP_ERROR_NO_MEMORY;
        memset(&mCurrent, 0, sizeof mCurrent);
        memset(&mNext, 0, sizeof mNext);
        mAnnouncements = 0;
        uint8_t mac[8] = {};
        MutableByteSpan span(mac, sizeof mac);
        // The buffer has room for an 8-byte address; a shorter one shrinks the span, so 6 bytes
        // give a 12-digit host name and the random fallback gives 16 digits.
        size_t host_bytes = 8;
        if(DeviceLayer::ConfigurationMgr().GetPrimaryMACAddress(span).IsSuccess()) {
            host_bytes = span.size();
        } else {
            KELO_LOG_D(TAG, "No primary MAC address: the DNS-SD host name is random");
            Crypto::DRBG_get_bytes(mac, sizeof mac);
        }
        hex_name(mac, host_bytes, mNext.host);
        // Drawn once per start, so the instance name stays the same across service updates and
        // differs after a restart.
        uint8_t instance[8] = {};
        Crypto::DRBG_get_bytes(instance, sizeof instance);
        hex_name(instance, sizeof instance, mNext.instance);
        mNext.idle_interval_ms = kIdleIntervalMs;
        mNext.active_interval_ms = kActiveIntervalMs;
        return CHIP_NO_ERROR;
    }

    // May run without a successful Start, because a failed stack start stops everything; the null
    // check covers that.
    void Stop() {
        if(mMdns != nullptr) matter_mdns_free(mMdns);
        mMdns = nullptr;
    }

    // Only edits the next copy: the responder goes on with the current one until
    // FinalizeServiceUpdate.
    CHIP_ERROR RemoveServices() override {
        mNext.commissionable = false;
        mNext.operational_count = 0;
        memset(mNext.operational, 0, sizeof mNext.operational);
        return CHIP_NO_ERROR;
    }

    CHIP_ERROR AdvertiseCommissionable(uint16_t port, uint16_t discriminator) override {
        mNext.port = port;
        mNext.commissionable = true;
        // Discriminators have 12 bits; 0x1F00 would be cut to 0x0F00.
        mNext.discriminator = discriminator & 0x0FFF;
        mNext.commissioning_mode = 1;
        mNext.vendor_id = 0;
        mNext.product_id = 0;
        DeviceLayer::DeviceInstanceInfoProvider* info = DeviceLayer::GetDeviceInstanceInfoProvider();
        if(info != nullptr) {
            info->GetVendorId(mNext.vendor_id);
            info->GetProductId(mNext.product_id);
        }
        uint16_t hint = 0;
        if(DeviceLayer::ConfigurationMgr().GetInitialPairingHint(hint).IsSuccess()) mNext.pairing_hint = hint;
        return CHIP_NO_ERROR;
    }

    /* The service name carries the compressed fabric id, made from the fabric's root key. */
    CHIP_ERROR AdvertiseOperational(uint16_t port, uint64_t fabricId, uint64_t nodeId) override {
        mNext.port = port;
        for(const FabricInfo& fabric : Server::GetInstance().GetFabricTable()) {
            if(!fabric.IsInitialized() || fabric.GetFabricId() != fabricId || fabric.GetNodeId() != nodeId) continue;
            ByteSpan root = fabric.GetRootPublicKey();
            // An uncompressed P-256 point starts with 0x04.
            if(root.size() != MATTER_P256_POINT_SIZE || root.data()[0] != 0x04) {
                KELO_LOG_W(TAG, "Fabric %u has no root public key: not advertised", fabric.GetFabricIndex());
                return CHIP_ERROR_INVALID_PUBLIC_KEY;
            }
            if(mNext.operational_count == MATTER_DNSSD_MAX_FABRICS) return CHIP_ERROR_NO_MEMORY;
            uint64_t compressed = 0;
            if(matter_case_compressed_fabric_id(root.data(), fabricId, &compressed) != MatterCryptoStatusOk) {
                return CHIP_ERROR_INTERNAL;
            }
            mNext.operational[mNext.operational_count].compressed_fabric_id = compressed;
            mNext.operational[mNext.operational_count].node_id = nodeId;
            mNext.operational_count++;
            return CHIP_NO_ERROR;
        }
        return CHIP_ERROR_NOT_FOUND;
    }

    CHIP_ERROR FinalizeServiceUpdate() override {
        // Zero only when no service has been advertised since Start, as RemoveServices leaves the
        // port alone.
        if(mNext.port == 0) mNext.port = app::DnssdServer::Instance().GetSecuredPort();
        read_addresses(&mNext);
        Publish();
        return CHIP_NO_ERROR;
    }

    // Also runs on a periodic timer, so it usually finds nothing new and Publish returns early.
    void AddressesChanged() {
        matter_mdns_join_interfaces(mMdns);
        read_addresses(&mNext);
        Publish();
    }

    uint32_t Announcements() const { return mAnnouncements; }

private:
    /* Every field is written into zeroed structures, so the comparison sees no stray bytes. */
    void Publish() {
        if(memcmp(&mNext, &mCurrent, sizeof mNext) == 0) return;
        mCurrent = mNext;
        matter_mdns_set_config(mMdns, &mCurrent);
        // Without an address the responder still gets the configuration, but nothing is announced
        // or counted; the first address to appear makes the copies differ and brings the
        // announcement.
        if(mCurrent.address_count == 0) return;
        if(matter_mdns_announce(mMdns)) mAnnouncements++;
        KELO_LOG_I(TAG, "DNS-SD: %s, %u operational, %u addresses", mCurrent.commissionable ? "commissionable" : "not commissionable",
                   static_cast<unsigned>(mCurrent.operational_count), static_cast<unsigned>(mCurrent.address_count));
    }

    MatterMdns* mMdns = nullptr;
    // What the responder was last given; mNext may be half built between RemoveServices and
    // FinalizeServiceUpdate.
    MatterDnssdConfig mCurrent = {};
    MatterDnssdConfig mNext = {};
    uint32_t mAnnouncements = 0;
};

Advertiser g_advertiser;

}  // namespace

CHIP_ERROR matter_stack_dnssd_start() {
    // Registered only once Start has succeeded, so the server never calls an advertiser that has
    // no responder.
    ReturnErrorOnFailure(g_advertiser.Start());
    app::DnssdServer::Instance().SetAdvertiser(&g_advertiser);
    return CHIP_NO_ERROR;
}

void matter_stack_dnssd_stop() {
    app::DnssdServer::Instance().SetAdvertiser(nullptr);
    g_advertiser.Stop();
}

void matter_stack_dnssd_addresses_changed() { g_advertiser.AddressesChanged(); }

uint32_t matter_stack_dnssd_announcements() { return g_advertiser.Announcements(); }
