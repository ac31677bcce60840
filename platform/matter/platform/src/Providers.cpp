/* The installed providers: each a pointer the platform layer sets at start-up. */
#include "credentials/DeviceAttestationCredsProvider.h"
#include "lib/support/CodeUtils.h"
#include "platform/CommissionableDataProvider.h"
#include "platform/DeviceInfoProvider.h"
#include "platform/DeviceInstanceInfoProvider.h"
#include "platform/DiagnosticDataProvider.h"

namespace chip {
namespace DeviceLayer {

namespace {
// These pointers do not own their providers: nothing here deletes one, so an installed provider
// must live as long as it may be asked for.
CommissionableDataProvider* commissionable_data_provider = nullptr;
DeviceInstanceInfoProvider* device_instance_info_provider = nullptr;
DeviceInfoProvider* device_info_provider = nullptr;
DiagnosticDataProvider* diagnostic_data_provider = nullptr;
}  // namespace

CommissionableDataProvider* GetCommissionableDataProvider() {
    // Asking before a provider is set stops the firmware, so the setter has to run first; callers
    // need no null check.
    VerifyOrDie(commissionable_data_provider != nullptr);
    return commissionable_data_provider;
}
void SetCommissionableDataProvider(CommissionableDataProvider* provider) {
    commissionable_data_provider = provider;
}

DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() {
    VerifyOrDie(device_instance_info_provider != nullptr);
    return device_instance_info_provider;
}
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* provider) {
    device_instance_info_provider = provider;
}

// Unlike the commissionable data and instance info getters, this one may return null, so callers
// must check the result.
DeviceInfoProvider* GetDeviceInfoProvider() {
    return device_info_provider;
}
void SetDeviceInfoProvider(DeviceInfoProvider* provider) {
    device_info_provider = provider;
}

DiagnosticDataProvider& GetDiagnosticDataProvider() {
    // An object of the base class itself stands in while no provider is installed, so the
    // reference is valid at any time. It is created on the first call.
    static DiagnosticDataProvider unsupported;
    return diagnostic_data_provider != nullptr ? *diagnostic_data_provider : unsupported;
}
void SetDiagnosticDataProvider(DiagnosticDataProvider* provider) {
    diagnostic_data_provider = provider;
}

}  // namespace DeviceLayer

namespace Credentials {

namespace {
DeviceAttestationCredentialsProvider* attestation_provider = nullptr;
}

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() {
    // Attestation cannot go on without credentials, so a missing provider stops the firmware here
    // instead of handing out null.
    VerifyOrDie(attestation_provider != nullptr);
    return attestation_provider;
}
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider) {
    attestation_provider = provider;
}

}  // namespace Credentials
}  // namespace chip
