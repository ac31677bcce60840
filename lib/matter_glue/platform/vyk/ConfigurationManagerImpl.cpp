/*
 * Answers the device layer's questions about this device from constants and from values kept in
 * SilabsConfig. Init counts the boot in that store, and the reboot count read later is the same
 * value; the setters write straight through, with nothing cached here. The factory reset has two
 * steps: InitiateFactoryReset only queues DoFactoryReset, which then clears the configuration and
 * the key-value store.
 */
#include "ConfigurationManagerImpl.h"

#include <stdio.h>

#include "KeyValueStoreManagerImpl.h"
#include "platform/PlatformManager.h"

namespace chip {
namespace DeviceLayer {

using Internal::SilabsConfig;

namespace {
constexpr char kCommissionableDeviceName[] = "Divo Davoror";
}

ConfigurationManagerImpl& ConfigurationManagerImpl::GetDefaultInstance() {
    static ConfigurationManagerImpl instance;
    return instance;
}

ConfigurationManager& ConfigurationMgr() {
    return ConfigurationManagerImpl::GetDefaultInstance();
}

// The boot is counted only once the generic setup has succeeded, and a failed write of the count
// fails Init as well.
CHIP_ERROR ConfigurationManagerImpl::Init() {
    ReturnErrorOnFailure(GenericConfigurationManagerImpl<SilabsConfig>::Init());
    return IncreaseBootCount();
}

CHIP_ERROR ConfigurationManagerImpl::IncreaseBootCount() {
    uint32_t count = 0;
    // Any read failure counts as zero, so a first boot stores 1, while a stored 7 becomes 8.
    if(!SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, count).IsSuccess()) count = 0;
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_BootCount, count + 1);
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersion(uint32_t& softwareVer) {
    softwareVer = kSoftwareVersion;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersionString(char* buf, size_t bufSize) {
    int n = snprintf(buf, bufSize, "%zu", static_cast<size_t>(kSoftwareVersion));
    // snprintf returns the length the whole text needs without its terminator, so a result equal
    // to bufSize already means a cut text: "3" needs a bufSize of at least 2.
    return n >= 0 && static_cast<size_t>(n) < bufSize ? CHIP_NO_ERROR : CHIP_ERROR_BUFFER_TOO_SMALL;
}

CHIP_ERROR ConfigurationManagerImpl::GetBootReason(uint32_t& bootReason) {
    bootReason = 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetRebootCount(uint32_t& rebootCount) {
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, rebootCount);
}

CHIP_ERROR ConfigurationManagerImpl::StoreRebootCount(uint32_t rebootCount) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_BootCount, rebootCount);
}

CHIP_ERROR ConfigurationManagerImpl::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    // A value that was never stored reads as 0 with success; a failure to read an existing one
    // reaches the caller.
    if(!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_TotalOperationalHours)) {
        totalOperationalHours = 0;
        return CHIP_NO_ERROR;
    }
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, totalOperationalHours);
}

CHIP_ERROR ConfigurationManagerImpl::StoreTotalOperationalHours(uint32_t totalOperationalHours) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, totalOperationalHours);
}

CHIP_ERROR ConfigurationManagerImpl::GetPrimaryWiFiMACAddress(uint8_t*) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

void ConfigurationManagerImpl::InitiateFactoryReset() {
    PlatformMgr().ScheduleWork(DoFactoryReset);
}

CHIP_ERROR ConfigurationManagerImpl::ReadPersistedStorageValue(Key key, uint32_t& value) {
    // Only the low byte of the key picks the counter, so 0x0102 and 0x0002 share one. The write
    // below masks the same way and the two must stay alike.
    CHIP_ERROR err = SilabsConfig::ReadConfigValueCounter(static_cast<uint8_t>(key & 0xFF), value);
    return err == CHIP_ERROR_CONFIG_NOT_FOUND ? CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND : err;
}

CHIP_ERROR ConfigurationManagerImpl::WritePersistedStorageValue(Key key, uint32_t value) {
    return SilabsConfig::WriteConfigValueCounter(static_cast<uint8_t>(key & 0xFF), value);
}

CHIP_ERROR ConfigurationManagerImpl::GetCommissionableDeviceName(char* buf, size_t bufSize) {
    // The name has 12 characters, so the buffer must hold at least 13 bytes; sizeof counts the
    // terminator, and the memcpy carries it along.
    VerifyOrReturnError(bufSize > sizeof(kCommissionableDeviceName) - 1, CHIP_ERROR_BUFFER_TOO_SMALL);
    memcpy(buf, kCommissionableDeviceName, sizeof(kCommissionableDeviceName));
    return CHIP_NO_ERROR;
}

void ConfigurationManagerImpl::DoFactoryReset(intptr_t) {
    ChipLogProgress(DeviceLayer, "Performing factory reset");
    CHIP_ERROR err = SilabsConfig::FactoryResetConfig();
    // A failed configuration erase is logged and does not stop the key-value store from being
    // erased.
    if(!err.IsSuccess()) ChipLogError(DeviceLayer, "Factory reset failed: %s", ErrorStr(err));
    PersistedStorage::KeyValueStoreMgrImpl().ErasePartition();
}

}  // namespace DeviceLayer
}  // namespace chip
