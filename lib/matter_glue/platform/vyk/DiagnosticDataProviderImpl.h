/* The diagnostics this device answers: watermarks are claimed but heap figures are not given,
 * the counters come from the configuration manager, no faults, and the one network interface
 * of the IP stack (the Wi-Fi station's). Every other query keeps the stack's default answer. */
#pragma once

#include "platform/DiagnosticDataProvider.h"

namespace chip {
namespace DeviceLayer {

class DiagnosticDataProviderImpl final : public DiagnosticDataProvider {
public:
    static DiagnosticDataProviderImpl& GetDefaultInstance();

    bool SupportsWatermarks() override { return true; }
    CHIP_ERROR GetCurrentHeapFree(uint64_t&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR GetCurrentHeapUsed(uint64_t&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR GetCurrentHeapHighWatermark(uint64_t&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR ResetWatermarks() override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR GetThreadMetrics(ThreadMetrics** threadMetricsOut) override;
    void ReleaseThreadMetrics(ThreadMetrics* threadMetrics) override;
    CHIP_ERROR GetRebootCount(uint16_t& rebootCount) override;
    CHIP_ERROR GetUpTime(uint64_t&) override { return CHIP_ERROR_NOT_FOUND; }
    CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) override;
    CHIP_ERROR GetBootReason(BootReasonType& bootReason) override;
    CHIP_ERROR GetActiveHardwareFaults(GeneralFaults<kMaxHardwareFaults>&) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetActiveRadioFaults(GeneralFaults<kMaxRadioFaults>&) override { return CHIP_NO_ERROR; }
    CHIP_ERROR GetActiveNetworkFaults(GeneralFaults<kMaxNetworkFaults>&) override { return CHIP_NO_ERROR; }
    /* Needs the IP stack running (its core lock). */
    CHIP_ERROR GetNetworkInterfaces(NetworkInterface** netifpp) override;
    void ReleaseNetworkInterfaces(NetworkInterface* netifp) override;
};

}  // namespace DeviceLayer
}  // namespace chip
