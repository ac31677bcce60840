/* The configuration manager of this device on SilabsConfig: boot count and operational hours,
 * software version 3, the unique id, and the factory reset (configuration and key-value store
 * erased on the Matter thread; factory data and counters survive). */
#pragma once

#include "SilabsConfig.h"
#include "platform/internal/GenericConfigurationManagerImpl.h"

namespace chip {
namespace DeviceLayer {

class ConfigurationManagerImpl final : public Internal::GenericConfigurationManagerImpl<Internal::SilabsConfig> {
public:
    static ConfigurationManagerImpl& GetDefaultInstance();

    static constexpr uint32_t kSoftwareVersion = 3;

    CHIP_ERROR Init() override;
    CHIP_ERROR GetSoftwareVersion(uint32_t& softwareVer) override;
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetBootReason(uint32_t& bootReason) override;
    CHIP_ERROR GetRebootCount(uint32_t& rebootCount) override;
    CHIP_ERROR StoreRebootCount(uint32_t rebootCount) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) override;
    CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) override;
    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) override;
    bool CanFactoryReset() override { return true; }
    void InitiateFactoryReset() override;
    CHIP_ERROR ReadPersistedStorageValue(Key key, uint32_t& value) override;
    CHIP_ERROR WritePersistedStorageValue(Key key, uint32_t value) override;
    CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t bufSize) override;

    /* On the Matter thread: "Performing factory reset", the configuration and the key-value
     * store erased. */
    static void DoFactoryReset(intptr_t arg);

private:
    CHIP_ERROR IncreaseBootCount();
};

}  // namespace DeviceLayer
}  // namespace chip
