/* The configuration manager: the device's persistent settings and identity as the stack asks
 * for them. The platform layer implements it (ConfigurationManagerImpl, usually over
 * Internal::GenericConfigurationManagerImpl<ConfigClass>) and defines ConfigurationMgr(). */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/core/CHIPError.h"
#include "lib/support/Span.h"
#include "system/SystemClock.h"

namespace chip {
namespace DeviceLayer {

// A pure interface: an implementation has to define each operation before it can be instantiated.
// Values come back through reference, span or buffer parameters, and the CHIP_ERROR says whether
// they may be used.
class ConfigurationManager {
public:
    enum {
        kMaxVendorNameLength = 32,
        kMaxProductNameLength = 32,
        kMaxLocationLength = 2,
        kMaxHardwareVersionStringLength = 64,
        kMaxSoftwareVersionStringLength = 64,
        kMaxSerialNumberLength = 32,
        kMaxUniqueIDLength = 32,
        // Room for an 8-byte EUI-64; the primary address is a 6-byte MAC, so the two sizes are not
        // interchangeable.
        kMaxMACAddressLength = 8,
        kPrimaryMACAddressLength = 6,
        kMaxCommissionableDeviceNameLength = 32,
        kMaxPairingInstructionLength = 128,
    };

    /* Key of a persisted counter (ReadPersistedStorageValue); the platform maps it to its
     * store. */
    using Key = uint32_t;

    virtual ~ConfigurationManager() = default;

    virtual CHIP_ERROR Init() = 0;

    virtual CHIP_ERROR GetSoftwareVersion(uint32_t& softwareVer) = 0;
    virtual CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) = 0;
    // A plain number here, while DiagnosticDataProvider reports a BootReasonType, so a provider
    // that reads this value has to convert it.
    virtual CHIP_ERROR GetBootReason(uint32_t& bootReason) = 0;
    virtual CHIP_ERROR StoreBootReason(uint32_t bootReason) = 0;
    // Counts in 32 bits, while DiagnosticDataProvider::GetRebootCount has 16: a plain cast there
    // would turn 65536 into 0.
    virtual CHIP_ERROR GetRebootCount(uint32_t& rebootCount) = 0;
    virtual CHIP_ERROR StoreRebootCount(uint32_t rebootCount) = 0;
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) = 0;
    virtual CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) = 0;

    // Takes a bare pointer without a size, so the caller alone answers for the room;
    // GetPrimaryMACAddress takes a span that carries its length.
    virtual CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) = 0;
    /* The primary MAC address (6 bytes into `buf`); CHIP_ERROR_PRIMARY_MAC_UNAVAILABLE when
     * the platform has none. */
    virtual CHIP_ERROR GetPrimaryMACAddress(MutableByteSpan& buf) = 0;

    virtual CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) = 0;
    // The text setters take an explicit length; the matching getters take the buffer's capacity.
    virtual CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) = 0;
    virtual CHIP_ERROR GenerateUniqueId(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR StoreSerialNumber(const char* serialNum, size_t serialNumLen) = 0;
    virtual CHIP_ERROR StoreManufacturingDate(const char* mfgDate, size_t mfgDateLen) = 0;
    virtual CHIP_ERROR StoreHardwareVersion(uint16_t hardwareVer) = 0;

    // The fail-safe guards commissioning: changes made under it are rolled back if it expires
    // before commissioning completes.
    virtual CHIP_ERROR GetFailSafeArmed(bool& val) = 0;
    virtual CHIP_ERROR SetFailSafeArmed(bool val) = 0;

    virtual CHIP_ERROR GetLocationCapability(uint8_t& location) = 0;
    virtual CHIP_ERROR GetRegulatoryLocation(uint8_t& location) = 0;
    virtual CHIP_ERROR StoreRegulatoryLocation(uint8_t location) = 0;
    // Unlike the other text getters, this one also reports the length, through `codeLen`.
    virtual CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) = 0;
    virtual CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) = 0;

    // Counts seconds from the Matter epoch, 2000-01-01 00:00:00 UTC, not from the Unix epoch. A
    // Unix time has to be reduced by 946684800 before it is stored here.
    virtual CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) = 0;
    virtual CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) = 0;

    // There is no error channel, so an implementation that cannot read its store still has to
    // settle on yes or no.
    virtual bool IsFullyProvisioned() = 0;
    virtual bool CanFactoryReset() = 0;
    /* Schedules the reset of the configuration and the key-value store. */
    virtual void InitiateFactoryReset() = 0;

    virtual CHIP_ERROR ReadPersistedStorageValue(Key key, uint32_t& value) = 0;
    // Key is a mere alias of uint32_t, so a call with key and value swapped still compiles.
    virtual CHIP_ERROR WritePersistedStorageValue(Key key, uint32_t value) = 0;

    virtual bool IsCommissionableDeviceTypeEnabled() = 0;
    virtual CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) = 0;
    virtual bool IsCommissionableDeviceNameEnabled() = 0;
    virtual CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t bufSize) = 0;
    // The initial hint and instruction serve a device not yet commissioned, the secondary ones a
    // device that already has been.
    virtual CHIP_ERROR GetInitialPairingHint(uint16_t& pairingHint) = 0;
    virtual CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetSecondaryPairingHint(uint16_t& pairingHint) = 0;
    virtual CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t bufSize) = 0;

    virtual void LogDeviceConfig() = 0;
};

/* The platform layer's instance. */
ConfigurationManager& ConfigurationMgr();

}  // namespace DeviceLayer
}  // namespace chip
