/* The providers of this device. Commissioning data, attestation material and identity are
 * factory records in key storage (Main partition); the certification declaration and the
 * hardware version come from the host at start-up; the user labels live in the key-value
 * store. Each provider is one lazily created instance that lives for the whole run. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "credentials/DeviceAttestationCredsProvider.h"
#include "platform/CommissionableDataProvider.h"
#include "platform/DeviceInfoProvider.h"
#include "platform/DeviceInstanceInfoProvider.h"

namespace chip {
namespace DeviceLayer {

class CommissionableDataProviderImpl final : public CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& setupDiscriminator) override;
    /* The values are factory data: CHIP_ERROR_NOT_IMPLEMENTED. */
    CHIP_ERROR SetSetupDiscriminator(uint16_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) override;
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& saltBuf) override;
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) override;
    CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) override;
    CHIP_ERROR SetSetupPasscode(uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
};

class DeviceInfoProviderImpl final : public DeviceInfoProvider {
public:
    static constexpr size_t kLabelTlvMax = 42;

    FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) override;
    UserLabelIterator* IterateUserLabel(EndpointId endpoint) override;
    SupportedLocalesIterator* IterateSupportedLocales() override;
    SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() override;

protected:
    CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& val) override;
    CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t val) override;
    CHIP_ERROR GetUserLabelAt(EndpointId endpoint, size_t index, UserLabelType& userLabel) override;
    CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index, const UserLabelType& userLabel) override;
    CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) override;

private:
    friend class UserLabelIteratorImpl;
    // the strings of the label returned last (names and values cut to 16 characters)
    char mLabelName[kMaxLabelNameLength + 1] = {};
    char mLabelValue[kMaxLabelValueLength + 1] = {};
};

}  // namespace DeviceLayer

namespace VYK {

class VYKDACProvider final : public Credentials::DeviceAttestationCredentialsProvider {
public:
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out_cd_buffer) override;
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out_firmware_info_buffer) override;
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out_dac_buffer) override;
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out_pai_buffer) override;
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message_to_sign,
                                            MutableByteSpan& out_signature_buffer) override;

    /* The host's declaration: a heap copy (size 0 stores nothing). Taken once: the one in use
     * is kept. A null buffer is a check failure. */
    void SetCertificationDeclaration(const uint8_t* buffer, size_t size);

private:
    uint8_t* m_cd_buffer = nullptr;
    size_t m_cd_size = 0;
};

class DeviceInstanceInfoProviderImpl final : public DeviceLayer::DeviceInstanceInfoProvider {
public:
    static constexpr size_t kHardwareVersionStringSize = 20;

    CHIP_ERROR GetVendorName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetVendorId(uint16_t& vendorId) override;
    CHIP_ERROR GetProductName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductId(uint16_t& productId) override;
    CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductURL(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) override;
    /* CHIP_ERROR_INCORRECT_STATE until the host gave the version. */
    CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) override;
    CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) override;
    CHIP_ERROR GetProductFinish(app::Clusters::BasicInformation::ProductFinishEnum*) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
    CHIP_ERROR GetProductPrimaryColor(app::Clusters::BasicInformation::ColorEnum*) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }

    /* The host's hardware version; the text is cut to 19 characters. */
    void SetHardwareVersion(uint16_t number, const char* text);

private:
    CHIP_ERROR GetString(uint32_t id, char* buf, size_t bufSize);

    uint16_t m_hw_version = 0;
    char m_hw_version_str[kHardwareVersionStringSize] = {};
};

DeviceLayer::CommissionableDataProvider* GetCommissionableDataProvider();
VYKDACProvider* GetDeviceAttestationCredentialsProvider();
DeviceInstanceInfoProviderImpl* GetDeviceInstanceInfoProvider();
DeviceLayer::DeviceInfoProviderImpl* GetDeviceInfoProvider();

}  // namespace VYK
}  // namespace chip
