/* The generic half of a configuration manager over a typed store `ConfigClass` (the platform's
 * SilabsConfig): the unique id, serial number, manufacturing date, hardware version, fail-safe
 * flag, regulatory location, country code and build time, plus defaults for the rest that the
 * platform's ConfigurationManagerImpl overrides.
 *
 * ConfigClass supplies the static typed operations (ReadConfigValue for bool, uint16_t,
 * uint32_t, uint64_t; ReadConfigValueStr; WriteConfigValue; WriteConfigValueStr(key, str, len);
 * ClearConfigValue; ConfigValueExists) and the keys kConfigKey_UniqueId, kConfigKey_SerialNum,
 * kConfigKey_ManufacturingDate, kConfigKey_HardwareVersion, kConfigKey_FailSafeArmed,
 * kConfigKey_RegulatoryLocation and kConfigKey_CountryCode. */
#pragma once

#include <stdio.h>
#include <string.h>

#include "crypto/RandUtils.h"
#include "lib/support/CodeUtils.h"
#include "lib/support/logging/CHIPLogging.h"
#include "platform/ConfigurationManager.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

/* Build time (seconds since the Matter epoch) when the platform sets none. */
constexpr uint32_t kDefaultFirmwareBuildChipEpochTime = 750270532;

// Values that must survive a restart go straight through the static calls of ConfigClass, so the
// object itself holds nothing but the build time. The operations are virtual and call one another
// through the object, so a platform that overrides GetUniqueId or GetLocationCapability also
// changes what Init and GetRegulatoryLocation work with.
template <class ConfigClass>
class GenericConfigurationManagerImpl : public ConfigurationManager {
public:
    /* Reads the unique id; when there is none, generates one (8 random bytes as 16 upper-case
     * hexadecimal digits) and stores it. */
    CHIP_ERROR Init() override {
        // One byte more than the longest id, for the terminator.
        char uniqueId[kMaxUniqueIDLength + 1];
        // Every failed read counts as having no id, whatever the error was.
        if(!GetUniqueId(uniqueId, sizeof(uniqueId)).IsSuccess()) {
            ReturnErrorOnFailure(GenerateUniqueId(uniqueId, sizeof(uniqueId)));
            // The stored length leaves out the terminator: 16 for an id made by GenerateUniqueId.
            // If the store fails, Init fails too, and with it the start of the stack in
            // _InitChipStack.
            ReturnErrorOnFailure(StoreUniqueId(uniqueId, strlen(uniqueId)));
        }
        return CHIP_NO_ERROR;
    }

    // Succeeds with 0 rather than reporting an error, so a caller cannot tell that no version was
    // supplied; a platform with a real version has to override this.
    CHIP_ERROR GetSoftwareVersion(uint32_t& softwareVer) override {
        softwareVer = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) override {
        // Even an empty string needs one byte for its terminator, so a zero-sized buffer is
        // refused before buf[0] is written.
        VerifyOrReturnError(bufSize >= 1, CHIP_ERROR_BUFFER_TOO_SMALL);
        buf[0] = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetBootReason(uint32_t& bootReason) override {
        bootReason = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR StoreBootReason(uint32_t) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR GetRebootCount(uint32_t&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR StoreRebootCount(uint32_t) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    // While this default is in force, the hourly callback of GenericPlatformManagerImpl finds no
    // count to raise and logs an error each time it runs.
    CHIP_ERROR GetTotalOperationalHours(uint32_t&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR StoreTotalOperationalHours(uint32_t) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t*) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    // Falls back on the Wi-Fi address as the primary one. With the default
    // GetPrimaryWiFiMACAddress above, which does not succeed, the result is
    // CHIP_ERROR_PRIMARY_MAC_UNAVAILABLE for any buffer that is large enough.
    CHIP_ERROR GetPrimaryMACAddress(MutableByteSpan& buf) override {
        // The size has to be checked here, because GetPrimaryWiFiMACAddress receives a bare
        // pointer and cannot know how much room there is.
        VerifyOrReturnError(buf.size() >= kPrimaryMACAddressLength, CHIP_ERROR_BUFFER_TOO_SMALL);
        if(GetPrimaryWiFiMACAddress(buf.data()).IsSuccess()) {
            // The span comes in with the buffer's capacity and goes out with the length of the
            // address.
            buf.reduce_size(kPrimaryMACAddressLength);
            return CHIP_NO_ERROR;
        }
        return CHIP_ERROR_PRIMARY_MAC_UNAVAILABLE;
    }

    CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) override {
        // The length is dropped, so callers depend on the terminator in buf, as LogDeviceConfig
        // does when it prints the id with %s.
        size_t len = 0;
        return ConfigClass::ReadConfigValueStr(ConfigClass::kConfigKey_UniqueId, buf, bufSize, len);
    }
    CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) override {
        return ConfigClass::WriteConfigValueStr(ConfigClass::kConfigKey_UniqueId, uniqueId, uniqueIdLen);
    }
    CHIP_ERROR GenerateUniqueId(char* buf, size_t bufSize) override {
        // 17 is two digits for each of the 8 random bytes, plus the terminator.
        VerifyOrReturnError(bufSize >= 17, CHIP_ERROR_BUFFER_TOO_SMALL);
        uint8_t raw[8];
        // This draw is why the entropy check has to come before the configuration manager's Init
        // in the stack's start-up.
        ReturnErrorOnFailure(Crypto::DRBG_get_bytes(raw, sizeof(raw)));
        static const char kHex[] = "0123456789ABCDEF";
        for(size_t i = 0; i < sizeof(raw); i++) {
            // The high half of the byte comes first: a raw[0] of 0x3F gives '3' in buf[0] and 'F'
            // in buf[1].
            buf[2 * i] = kHex[raw[i] >> 4];
            buf[2 * i + 1] = kHex[raw[i] & 0xF];
        }
        buf[16] = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR StoreSerialNumber(const char* serialNum, size_t serialNumLen) override {
        return ConfigClass::WriteConfigValueStr(ConfigClass::kConfigKey_SerialNum, serialNum, serialNumLen);
    }
    CHIP_ERROR StoreManufacturingDate(const char* mfgDate, size_t mfgDateLen) override {
        return ConfigClass::WriteConfigValueStr(ConfigClass::kConfigKey_ManufacturingDate, mfgDate, mfgDateLen);
    }
    CHIP_ERROR StoreHardwareVersion(uint16_t hardwareVer) override {
        return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_HardwareVersion, hardwareVer);
    }

    // No default is put in place of a failed read: the error goes back to the caller, who must
    // decide what a missing flag means.
    CHIP_ERROR GetFailSafeArmed(bool& val) override {
        return ConfigClass::ReadConfigValue(ConfigClass::kConfigKey_FailSafeArmed, val);
    }
    CHIP_ERROR SetFailSafeArmed(bool val) override {
        return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_FailSafeArmed, val);
    }

    // Besides answering callers, this is the value GetRegulatoryLocation adopts and stores when it
    // can read none.
    CHIP_ERROR GetLocationCapability(uint8_t& location) override {
        location = 0;
        return CHIP_NO_ERROR;
    }
    /* The stored location; when none is stored, the location capability, which is then stored. */
    CHIP_ERROR GetRegulatoryLocation(uint8_t& location) override {
        // The store has no 8-bit type, so the location is kept as 32 bits; reading and writing
        // must use the same width.
        uint32_t value = 0;
        if(ConfigClass::ReadConfigValue(ConfigClass::kConfigKey_RegulatoryLocation, value).IsSuccess()) {
            // Without this check the cast would cut a stored 0x100 down to 0 and pass it off as a
            // valid location.
            VerifyOrReturnError(value <= 0xFF, CHIP_ERROR_INVALID_INTEGER_VALUE);
            location = static_cast<uint8_t>(value);
            return CHIP_NO_ERROR;
        }
        ReturnErrorOnFailure(GetLocationCapability(location));
        // A failed store is only logged, since the caller already has a usable value; the next
        // call that finds nothing stored tries again.
        if(!StoreRegulatoryLocation(location).IsSuccess()) {
            ChipLogError(DeviceLayer, "Failed to store RegulatoryLocation");
        }
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR StoreRegulatoryLocation(uint8_t location) override {
        uint32_t value = location;
        return ConfigClass::WriteConfigValue(ConfigClass::kConfigKey_RegulatoryLocation, value);
    }
    CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) override {
        return ConfigClass::ReadConfigValueStr(ConfigClass::kConfigKey_CountryCode, buf, bufSize, codeLen);
    }
    CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) override {
        return ConfigClass::WriteConfigValueStr(ConfigClass::kConfigKey_CountryCode, code, codeLen);
    }

    CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) override {
        // A count of zero stands for "not set", so passing 0 to SetFirmwareBuildChipEpochTime
        // brings the default back.
        buildTime = mFirmwareBuildChipEpochTime.count() != 0 ? mFirmwareBuildChipEpochTime
                                                              : System::Clock::Seconds32(kDefaultFirmwareBuildChipEpochTime);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) override {
        mFirmwareBuildChipEpochTime = buildTime;
        return CHIP_NO_ERROR;
    }

    bool IsFullyProvisioned() override { return true; }
    bool CanFactoryReset() override { return true; }

    CHIP_ERROR ReadPersistedStorageValue(Key, uint32_t&) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR WritePersistedStorageValue(Key, uint32_t) override { return CHIP_ERROR_NOT_IMPLEMENTED; }

    bool IsCommissionableDeviceTypeEnabled() override { return false; }
    // Goes with IsCommissionableDeviceTypeEnabled returning false; a platform that turns that on
    // should supply its own type here as well.
    CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) override {
        deviceType = 0xFFFF;
        return CHIP_NO_ERROR;
    }
    bool IsCommissionableDeviceNameEnabled() override { return false; }
    CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t bufSize) override {
        VerifyOrReturnError(bufSize >= 1, CHIP_ERROR_BUFFER_TOO_SMALL);
        buf[0] = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetInitialPairingHint(uint16_t& pairingHint) override {
        pairingHint = 33;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t bufSize) override {
        VerifyOrReturnError(bufSize >= 1, CHIP_ERROR_BUFFER_TOO_SMALL);
        buf[0] = 0;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSecondaryPairingHint(uint16_t& pairingHint) override {
        pairingHint = 36;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t bufSize) override {
        VerifyOrReturnError(bufSize >= 1, CHIP_ERROR_BUFFER_TOO_SMALL);
        buf[0] = 0;
        return CHIP_NO_ERROR;
    }

    void LogDeviceConfig() override {
        char uniqueId[kMaxUniqueIDLength + 1];
        // An id that cannot be read is left out of the log without an error.
        if(GetUniqueId(uniqueId, sizeof(uniqueId)).IsSuccess()) {
            ChipLogProgress(DeviceLayer, "  Unique Id: %s", uniqueId);
        }
    }

protected:
    // Held in memory only, so a platform has to set it again after each start.
    System::Clock::Seconds32 mFirmwareBuildChipEpochTime{0};
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
