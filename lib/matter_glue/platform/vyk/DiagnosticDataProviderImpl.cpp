/*
 * Answers diagnostic queries from two sources: the configuration manager for the counters and the
 * boot reason, and lwIP for the network interfaces. Counters are range-checked before they are
 * narrowed to the smaller types of this interface. Lists are built on the heap and handed to the
 * caller, who must give them back through the matching release method.
 */
#include "vyk_text_i.h"
#include "DiagnosticDataProviderImpl.h"

#include <cstring>

#include "lib/support/logging/CHIPLogging.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/tcpip.h"
#include "platform/ConfigurationManager.h"

namespace chip {
namespace DeviceLayer {

namespace {

// The lists handed out are linked by Next and owned by the caller until released.
template <typename T>
void ReleaseList(T* head) {
    // Next is read before the delete, as the entry is gone afterwards. A null head, such as the
    // empty thread metrics list, does nothing.
    while(head) {
        T* next = head->Next;
        delete head;
        head = next;
    }
}

}  // namespace

DiagnosticDataProviderImpl& DiagnosticDataProviderImpl::GetDefaultInstance() {
    static DiagnosticDataProviderImpl instance;
    return instance;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetThreadMetrics(ThreadMetrics** threadMetricsOut) {
    *threadMetricsOut = nullptr;
    return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseThreadMetrics(ThreadMetrics* threadMetrics) {
    ReleaseList(threadMetrics);
}

CHIP_ERROR DiagnosticDataProviderImpl::GetRebootCount(uint16_t& rebootCount) {
    uint32_t count = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetRebootCount(count));
    // The stored count has 32 bits: 65535 still passes, 65536 gives the error and leaves
    // rebootCount untouched.
    VerifyOrReturnError(count <= UINT16_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    rebootCount = static_cast<uint16_t>(count);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    return ConfigurationMgr().GetTotalOperationalHours(totalOperationalHours);
}

CHIP_ERROR DiagnosticDataProviderImpl::GetBootReason(BootReasonType& bootReason) {
    uint32_t reason = 0;
    ReturnErrorOnFailure(ConfigurationMgr().GetBootReason(reason));
    // The same narrowing rule for one byte: reasons up to 255 pass.
    VerifyOrReturnError(reason <= UINT8_MAX, CHIP_ERROR_INVALID_INTEGER_VALUE);
    bootReason = static_cast<BootReasonType>(reason);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DiagnosticDataProviderImpl::GetNetworkInterfaces(NetworkInterface** netifpp) {
    *netifpp = nullptr;
    NetworkInterface* head = nullptr;
    // tail points at the link to fill next, first head and then the last entry's Next, so entries
    // keep lwIP's order and an empty list needs no special case.
    NetworkInterface** tail = &head;
    // The core lock keeps the interface list and the addresses from changing during the walk. It
    // is held until the last entry is copied, so no return may be added in between without
    // unlocking.
    LOCK_TCPIP_CORE();
    struct netif* netif;
    NETIF_FOREACH(netif) {
        NetworkInterface* entry = new NetworkInterface();
        char name[kMaxIfNameLength + 1] = {};
        netif_index_to_name(netif_get_index(netif), name);
        memcpy(entry->Name, name, BoundedLength(name, kMaxIfNameLength));
        entry->isOperational = true;
        // Null stands for unknown: reachability is not probed here.
        entry->offPremiseServicesReachableIPv4.SetNull();
        entry->offPremiseServicesReachableIPv6.SetNull();
        // the IP stack has no interface types: its one interface is the Wi-Fi station
        entry->type = InterfaceTypeEnum::kWiFi;
        // An interface whose address is missing or too long for the entry is still listed, just
        // without a MAC address.
        if(netif->hwaddr_len > 0 && netif->hwaddr_len <= kMaxHardwareAddrSize) {
            memcpy(entry->MacAddress, netif->hwaddr, netif->hwaddr_len);
            entry->MacAddressLength = netif->hwaddr_len;
        } else {
            ChipLogError(DeviceLayer, "Failed to get network hardware address");
        }
        // Two limits apply: lwIP's address slots and the room in the entry. Slots without a valid
        // address are skipped and leave no gap: with slots 0 and 2 valid, the addresses land at 0
        // and 1.
        for(int i = 0; i < LWIP_IPV6_NUM_ADDRESSES && entry->Ipv6AddressCount < kMaxIPv6AddrCount; i++) {
            if(!ip6_addr_isvalid(netif_ip6_addr_state(netif, i))) continue;
            memcpy(entry->Ipv6AddressesBuffer[entry->Ipv6AddressCount++], netif_ip6_addr(netif, i)->addr,
                   kMaxIPv6AddrSize);
        }
        *tail = entry;
        tail = &entry->Next;
    }
    UNLOCK_TCPIP_CORE();
    *netifpp = head;
    return CHIP_NO_ERROR;
}

void DiagnosticDataProviderImpl::ReleaseNetworkInterfaces(NetworkInterface* netifp) {
    ReleaseList(netifp);
}

}  // namespace DeviceLayer
}  // namespace chip
