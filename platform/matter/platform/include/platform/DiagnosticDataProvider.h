/* The diagnostics the General Diagnostics cluster and others read. Every query answers
 * CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE unless the platform's DiagnosticDataProviderImpl
 * overrides it. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "app/data-model/Nullable.h"
#include "lib/core/CHIPError.h"
#include "lib/support/Span.h"

namespace chip {
namespace DeviceLayer {

// The numbers are those the General Diagnostics cluster sends, so existing values must stay as
// they are.
enum class InterfaceTypeEnum : uint8_t {
    kUnspecified = 0,
    kWiFi = 1,
    kEthernet = 2,
    kCellular = 3,
    kThread = 4,
};

// These too are the cluster's wire values. ConfigurationManager keeps the boot reason as uint32_t,
// where a number above 6 matches no entry here.
enum class BootReasonType : uint8_t {
    kUnspecified = 0,
    kPowerOnReboot = 1,
    kBrownOutReset = 2,
    kSoftwareWatchdogReset = 3,
    kHardwareWatchdogReset = 4,
    kSoftwareUpdateCompleted = 5,
    kSoftwareReset = 6,
};

// The name lengths leave out the terminating NUL; the arrays below add one, so a thread name of 8
// characters takes 9 bytes.
constexpr size_t kMaxThreadNameLength = 8;
constexpr size_t kMaxIfNameLength = 13;
constexpr size_t kMaxHardwareAddrSize = 8;
constexpr size_t kMaxIPv6AddrSize = 16;
// With 16 bytes an address, this makes 128 bytes of address buffer in each NetworkInterface, used
// or not.
constexpr size_t kMaxIPv6AddrCount = 8;
// The three fault limits are equal, so the three GeneralFaults instantiations are one and the same
// type: the compiler will not notice radio faults passed where hardware faults are meant.
constexpr size_t kMaxHardwareFaults = 4;
constexpr size_t kMaxRadioFaults = 4;
constexpr size_t kMaxNetworkFaults = 4;

// One node of a singly linked list. `id`, `NameBuf` and `Next` have no initialiser, so the code
// that fills a node has to set them, with a null `Next` on the last.
struct ThreadMetrics {
    uint64_t id;
    char NameBuf[kMaxThreadNameLength + 1];
    // Optional keeps a figure the platform cannot measure apart from a real zero.
    Optional<uint32_t> stackFreeCurrent;
    Optional<uint32_t> stackFreeMinimum;
    Optional<uint32_t> stackSize;
    ThreadMetrics* Next;
};

// One node of the interface list, linked like ThreadMetrics; its plain members likewise start
// without a value.
struct NetworkInterface {
    char Name[kMaxIfNameLength + 1];
    bool isOperational;
    // Null stands for "not known", which differs from false, "known to be unreachable".
    app::DataModel::Nullable<bool> offPremiseServicesReachableIPv4;
    app::DataModel::Nullable<bool> offPremiseServicesReachableIPv6;
    uint8_t MacAddress[kMaxHardwareAddrSize];
    // How many bytes of `MacAddress` count: 6 for an ordinary MAC, 8 for an EUI-64.
    size_t MacAddressLength;
    InterfaceTypeEnum type;
    uint8_t Ipv6AddressesBuffer[kMaxIPv6AddrCount][kMaxIPv6AddrSize];
    // Rows of the buffer from this index on hold no address; it must not exceed kMaxIPv6AddrCount.
    size_t Ipv6AddressCount;
    NetworkInterface* Next;
};

/* Active faults: up to N fault codes. */
template <size_t N>
struct GeneralFaults {
    // Left uninitialised: just the first `count` entries may be read.
    uint8_t faults[N];
    size_t count = 0;
    CHIP_ERROR add(uint8_t fault) {
        // Checked before the store, so with N = 4 a fifth add returns CHIP_ERROR_NO_MEMORY and the
        // four stored codes stay. Duplicates are not filtered and take a slot each.
        if(count >= N) return CHIP_ERROR_NO_MEMORY;
        faults[count++] = fault;
        return CHIP_NO_ERROR;
    }
    size_t size() const { return count; }
};

// The defaults let a platform override just what it can measure. Apart from the two list getters
// they leave the output parameter untouched, so a caller has to check the result before reading
// it.
class DiagnosticDataProvider {
public:
    virtual ~DiagnosticDataProvider() = default;

    // False agrees with the unsupported defaults of the high watermark and its reset; a platform
    // that offers those should override this as well.
    virtual bool SupportsWatermarks() { return false; }
    virtual CHIP_ERROR GetCurrentHeapFree(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetCurrentHeapUsed(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR ResetWatermarks() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    /* A list the caller hands back to ReleaseThreadMetrics. */
    virtual CHIP_ERROR GetThreadMetrics(ThreadMetrics** threadMetricsOut) {
        *threadMetricsOut = nullptr;
        // The list head is already null here, so a caller that walks it regardless finds an empty
        // list.
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    // Empty because the default getter hands out no nodes. An override of GetThreadMetrics that
    // allocates needs a matching override here, or the nodes leak.
    virtual void ReleaseThreadMetrics(ThreadMetrics*) {}

    virtual CHIP_ERROR GetRebootCount(uint16_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetUpTime(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetBootReason(BootReasonType&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

    /* A list the caller hands back to ReleaseNetworkInterfaces. */
    virtual CHIP_ERROR GetNetworkInterfaces(NetworkInterface** netifpp) {
        *netifpp = nullptr;
        return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
    }
    // Paired with GetNetworkInterfaces in the same way: whoever allocates the list there has to
    // free it here.
    virtual void ReleaseNetworkInterfaces(NetworkInterface*) {}

    virtual CHIP_ERROR GetEthPHYRate(uint8_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetEthFullDuplex(bool&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetEthPacketRxCount(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetEthPacketTxCount(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    // A BSSID is 6 bytes, so the caller's span needs at least that much room.
    virtual CHIP_ERROR GetWiFiBssId(MutableByteSpan&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiSecurityType(uint8_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiVersion(uint8_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiChannelNumber(uint16_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    // Signed because received power in dBm is normally negative, for example -60.
    virtual CHIP_ERROR GetWiFiRssi(int8_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiBeaconLostCount(uint32_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiBeaconRxCount(uint32_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiPacketMulticastRxCount(uint32_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiPacketMulticastTxCount(uint32_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiPacketUnicastRxCount(uint32_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiPacketUnicastTxCount(uint32_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiCurrentMaxRate(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR GetWiFiOverrunCount(uint64_t&) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    virtual CHIP_ERROR ResetWiFiNetworkDiagnosticsCounts() { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
};

/* The installed provider; a default one (every query unsupported) until the platform sets its
 * own. */
DiagnosticDataProvider& GetDiagnosticDataProvider();
// A reference fetched earlier from GetDiagnosticDataProvider stays bound to the earlier provider,
// so fetch it again after a change.
void SetDiagnosticDataProvider(DiagnosticDataProvider* provider);

}  // namespace DeviceLayer
}  // namespace chip
