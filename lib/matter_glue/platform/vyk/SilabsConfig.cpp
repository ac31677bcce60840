/*
 * Keeps typed values, strings, byte arrays and counters as objects in one NVM record, each under a
 * numeric key. Init must run first, because the other calls reach the record through nvm(), which
 * checks the shared handle. Integers and bools pass through ReadFixed and WriteFixed, where the
 * type's size is the stored length; strings and byte arrays have their own paths. A missing key is
 * reported apart from a failed NVM call: CHIP_ERROR_CONFIG_NOT_FOUND against CHIP_ERROR_INTERNAL.
 */
#include "SilabsConfig.h"

#include <cstring>

#include "kelo/core/check.h"
#include "kelo/core/record.h"
#include "lib/support/CodeUtils.h"

namespace chip {
namespace DeviceLayer {
namespace Internal {

Nvm* SilabsConfig::mNvmInstance = nullptr;

namespace {
Nvm* nvm() {
    kelo_check(SilabsConfig::mNvmInstance, "the configuration store is used before its Init");
    return SilabsConfig::mNvmInstance;
}
}  // namespace

// A repeated call keeps the handle that is already open.
CHIP_ERROR SilabsConfig::Init() {
    if(mNvmInstance == nullptr) mNvmInstance = static_cast<Nvm*>(kelo_record_open(RECORD_NVM));
    return CHIP_NO_ERROR;
}

// Gaps between the named ranges are accepted too: 0x87323 belongs to no range, yet
// MigrateDacProvider can read it.
bool SilabsConfig::ValidConfigKey(Key key) {
    return (key >= kMinConfigKey_MatterFactory && key <= kMaxConfigKey_MatterKvs) || key < 0x10000;
}

// Values are stored little-endian, as the target keeps them in memory.
template <typename T>
CHIP_ERROR SilabsConfig::ReadFixed(Key key, T& val) {
    size_t length = 0;
    if(!ValidConfigKey(key) || !nvm_exists(nvm(), key, &length)) return CHIP_ERROR_CONFIG_NOT_FOUND;
    // A value written as uint16_t has 2 bytes, so reading it as uint32_t ends here.
    if(length != sizeof(T)) return CHIP_ERROR_INVALID_ARGUMENT;
    // Read into a local first, so on failure the caller's variable keeps its default;
    // applyMigrations relies on this for its 0.
    T value;
    if(!nvm_read(nvm(), key, &value, sizeof(value))) return CHIP_ERROR_INTERNAL;
    val = value;
    return CHIP_NO_ERROR;
}

template <typename T>
CHIP_ERROR SilabsConfig::WriteFixed(Key key, T val) {
    if(!ValidConfigKey(key)) return CHIP_ERROR_INVALID_ARGUMENT;
    return nvm_write(nvm(), key, &val, sizeof(val)) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

// Any non-zero byte reads as true; val is left alone on failure.
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, bool& val) {
    uint8_t byte = 0;
    ReturnErrorOnFailure(ReadFixed(key, byte));
    val = byte != 0;
    return CHIP_NO_ERROR;
}
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint16_t& val) { return ReadFixed(key, val); }
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint32_t& val) { return ReadFixed(key, val); }
CHIP_ERROR SilabsConfig::ReadConfigValue(Key key, uint64_t& val) { return ReadFixed(key, val); }

CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, bool val) { return WriteFixed<uint8_t>(key, val ? 1 : 0); }
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint16_t val) { return WriteFixed(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint32_t val) { return WriteFixed(key, val); }
CHIP_ERROR SilabsConfig::WriteConfigValue(Key key, uint64_t val) { return WriteFixed(key, val); }

CHIP_ERROR SilabsConfig::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    size_t length = 0;
    if(!ValidConfigKey(key) || !nvm_exists(nvm(), key, &length)) return CHIP_ERROR_CONFIG_NOT_FOUND;
    // WriteConfigValueStr stores at least one byte, so an object of length 0 is not a string.
    if(length == 0) return CHIP_ERROR_INVALID_STRING_LENGTH;
    // the empty string is stored as one zero byte
    uint8_t first = 0;
    if(!nvm_read_partial(nvm(), key, &first, 0, 1)) return CHIP_ERROR_INTERNAL;
    bool empty = length == 1 && first == 0;
    if(buf == nullptr) {
        outLen = empty ? 0 : length;
        return CHIP_NO_ERROR;
    }
    // Room for the terminator is required: 5 characters need a buffer of 6. The empty string needs
    // 2, because its marker byte is read into the buffer as well.
    if(length >= bufSize) return CHIP_ERROR_BUFFER_TOO_SMALL;
    if(!nvm_read(nvm(), key, buf, length)) return CHIP_ERROR_INTERNAL;
    outLen = empty ? 0 : length;
    buf[outLen] = '\0';
    return CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen, size_t offset) {
    size_t length = 0;
    if(!ValidConfigKey(key) || !nvm_exists(nvm(), key, &length)) return CHIP_ERROR_CONFIG_NOT_FOUND;
    outLen = 0;
    // Without a buffer this only tells whether the key exists; outLen is 0, not the length.
    if(buf == nullptr) return CHIP_NO_ERROR;
    // With 10 bytes stored, offset 4 and a buffer of 4, 6 remain and 4 are copied, so the result
    // is CHIP_ERROR_BUFFER_TOO_SMALL with outLen 4. An offset at or past the end gives 0 bytes and
    // success.
    size_t remaining = offset < length ? length - offset : 0;
    size_t count = remaining < bufSize ? remaining : bufSize;
    if(count > 0 && !nvm_read_partial(nvm(), key, buf, offset, count)) return CHIP_ERROR_INTERNAL;
    outLen = count;
    return remaining > bufSize ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

CHIP_ERROR SilabsConfig::ReadConfigValueCounter(uint8_t counterIdx, uint32_t& val) {
    // An 8-bit index reaches 0x874FF at most, just below the key-value table at 0x87500.
    Key key = kMinConfigKey_MatterCounter + counterIdx;
    if(!nvm_exists(nvm(), key, nullptr)) return CHIP_ERROR_CONFIG_NOT_FOUND;
    return nvm_read_counter(nvm(), key, &val) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueCounter(uint8_t counterIdx, uint32_t val) {
    return nvm_write_counter(nvm(), kMinConfigKey_MatterCounter + counterIdx, val) ? CHIP_NO_ERROR
                                                                                    : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    if(!ValidConfigKey(key)) return CHIP_ERROR_CONFIG_NOT_FOUND;
    // A null text writes nothing and counts as success; a value already stored stays.
    if(str == nullptr) return CHIP_NO_ERROR;
    if(strLen == 0) strLen = strlen(str);
    static const uint8_t kEmpty = 0;
    bool ok = strLen == 0 ? nvm_write(nvm(), key, &kEmpty, 1) : nvm_write(nvm(), key, str, strLen);
    return ok ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    // Null data is accepted with length 0 only; kNothing then gives nvm_write a valid pointer.
    if(!ValidConfigKey(key) || (data == nullptr && dataLen != 0)) return CHIP_ERROR_INVALID_ARGUMENT;
    static const uint8_t kNothing = 0;
    return nvm_write(nvm(), key, data ? data : &kNothing, dataLen) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR SilabsConfig::ClearConfigValue(Key key) {
    if(!nvm_exists(nvm(), key, nullptr)) return CHIP_NO_ERROR;
    return nvm_delete(nvm(), key) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

bool SilabsConfig::ConfigValueExists(Key key) {
    return ValidConfigKey(key) && nvm_exists(nvm(), key, nullptr);
}

bool SilabsConfig::ConfigValueExists(Key key, size_t& dataLen) {
    return ValidConfigKey(key) && nvm_exists(nvm(), key, &dataLen);
}

// Walks 0x87300 to 0x87322, which includes the boot count and operating hours. Keys never set are
// passed over, since ClearConfigValue treats them as success. Factory values, counter objects and
// the key-value slots are not touched.
CHIP_ERROR SilabsConfig::FactoryResetConfig() {
    for(Key key = kMinConfigKey_MatterConfig; key <= kMaxConfigKey_MatterConfig; key++) {
        ReturnErrorOnFailure(ClearConfigValue(key));
    }
    return CHIP_NO_ERROR;
}

}  // namespace Internal
}  // namespace DeviceLayer
}  // namespace chip
