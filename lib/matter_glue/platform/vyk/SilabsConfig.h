/* Typed configuration values in the NVM service, one object per key of the Matter range
 * (0x87200 to 0x876FF; keys below 0x10000 are accepted as well): bool 1 byte, uint16_t 2,
 * uint32_t 4, uint64_t 8, little-endian, read back only at exactly that length; strings without
 * terminator, the empty string as one zero byte; byte arrays as they are; counters as NVM
 * counter objects. Errors are the Matter error values. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/core/CHIPError.h"
#include "nvm.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

class SilabsConfig {
public:
    using Key = uint32_t;

    static constexpr Key kMinConfigKey_MatterFactory = 0x87200;
    static constexpr Key kMaxConfigKey_MatterFactory = 0x87230;
    static constexpr Key kMinConfigKey_MatterConfig = 0x87300;  // cleared by a factory reset
    static constexpr Key kMaxConfigKey_MatterConfig = 0x87322;
    static constexpr Key kMinConfigKey_MatterCounter = 0x87400;  // 0x87400 + counter index
    static constexpr Key kMaxConfigKey_MatterCounter = 0x8741F;
    static constexpr Key kMinConfigKey_MatterKvs = 0x87500;
    static constexpr Key kMaxConfigKey_MatterKvs = 0x876FF;

    static constexpr Key kConfigKey_SerialNum = 0x87200;
    static constexpr Key kConfigKey_ManufacturingDate = 0x87204;
    static constexpr Key kConfigKey_HardwareVersion = 0x87218;
    static constexpr Key kConfigKey_Creds_KeyId = 0x87220;  // 0x87220 to 0x87227: written by a migration only
    static constexpr Key kConfigKey_Creds_Base_Addr = 0x87221;
    static constexpr Key kConfigKey_Creds_DAC_Offset = 0x87222;
    static constexpr Key kConfigKey_Creds_DAC_Size = 0x87223;
    static constexpr Key kConfigKey_Creds_PAI_Offset = 0x87224;
    static constexpr Key kConfigKey_Creds_PAI_Size = 0x87225;
    static constexpr Key kConfigKey_Creds_CD_Offset = 0x87226;
    static constexpr Key kConfigKey_Creds_CD_Size = 0x87227;
    static constexpr Key kConfigKey_FailSafeArmed = 0x87306;
    static constexpr Key kConfigKey_RegulatoryLocation = 0x87309;
    static constexpr Key kConfigKey_CountryCode = 0x8730A;
    static constexpr Key kConfigKey_UniqueId = 0x87318;
    static constexpr Key kConfigKey_BootCount = 0x87321;
    static constexpr Key kConfigKey_TotalOperationalHours = 0x87322;
    static constexpr Key kConfigKey_MigrationCounter = 0x87403;
    static constexpr Key kConfigKey_KvsStringKeyMap = 0x87500;
    static constexpr Key kConfigKey_KvsFirstKeySlot = 0x87501;
    static constexpr Key kConfigKey_KvsLastKeySlot = 0x875FF;

    /* Opens the record "nvm". */
    static CHIP_ERROR Init();

    static CHIP_ERROR ReadConfigValue(Key key, bool& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint16_t& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint32_t& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint64_t& val);
    /* With `buf`: the text, terminated (CHIP_ERROR_BUFFER_TOO_SMALL unless it is shorter than
     * `bufSize`); without: only its length. */
    static CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen);
    /* Up to `bufSize` bytes from `offset`; CHIP_ERROR_BUFFER_TOO_SMALL when more remain (the
     * buffer is filled all the same). */
    static CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen, size_t offset = 0);
    static CHIP_ERROR ReadConfigValueCounter(uint8_t counterIdx, uint32_t& val);

    static CHIP_ERROR WriteConfigValue(Key key, bool val);
    static CHIP_ERROR WriteConfigValue(Key key, uint16_t val);
    static CHIP_ERROR WriteConfigValue(Key key, uint32_t val);
    static CHIP_ERROR WriteConfigValue(Key key, uint64_t val);
    /* `strLen` 0: the text's own length. */
    static CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen = 0);
    static CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen);
    static CHIP_ERROR WriteConfigValueCounter(uint8_t counterIdx, uint32_t val);

    /* A missing key is no error. */
    static CHIP_ERROR ClearConfigValue(Key key);
    static bool ConfigValueExists(Key key);
    static bool ConfigValueExists(Key key, size_t& dataLen);
    /* Clears the configuration keys in order, up to the first failure. */
    static CHIP_ERROR FactoryResetConfig();
    static bool ValidConfigKey(Key key);

    static Nvm* mNvmInstance;

private:
    template <typename T>
    static CHIP_ERROR ReadFixed(Key key, T& val);
    template <typename T>
    static CHIP_ERROR WriteFixed(Key key, T val);
};

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
