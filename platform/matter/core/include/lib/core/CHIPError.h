/* Matter error values: a 32-bit code, the range in bits 24..31 and the value below.
 *
 * Core errors (range 0) are the numbers the Matter stack defines; the platform range (1)
 * carries a platform status (for example a kernel queue status). CHIP_NO_ERROR is 0. */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace chip {

class ChipError {
public:
    using StorageType = uint32_t;

    enum class Range : uint8_t {
        kCore = 0x0,      /* the stack's own errors */
        kPlatform = 0x1,  /* a platform status carried as it came */
        kInet = 0x2,
        kDevice = 0x3,
        kASN1 = 0x4,
        kBLE = 0x5,
        kIMGlobalStatus = 0x6,
        kIMClusterStatus = 0x7,
        kApplication = 0x8,
        kOpenThread = 0x9,
        kLastRange = kOpenThread,
    };

    static constexpr int kRangeShift = 24;
    static constexpr StorageType kValueMask = 0x00FFFFFFu;

    constexpr ChipError() : mError(0) {}
    constexpr explicit ChipError(StorageType error) : mError(error) {}
    constexpr ChipError(Range range, StorageType value)
        : mError((static_cast<StorageType>(range) << kRangeShift) | (value & kValueMask)) {}

    constexpr bool operator==(const ChipError& other) const { return mError == other.mError; }
    constexpr bool operator!=(const ChipError& other) const { return mError != other.mError; }

    constexpr StorageType AsInteger() const { return mError; }
    constexpr bool IsSuccess() const { return mError == 0; }
    constexpr Range GetRange() const { return static_cast<Range>(mError >> kRangeShift); }
    constexpr StorageType GetValue() const { return mError & kValueMask; }
    constexpr bool IsRange(Range range) const { return GetRange() == range; }

    /* "CHIP Error 0x%08lX" with the code; one static buffer, so valid until the next call. */
    const char* Format() const;

private:
    StorageType mError;
};

/* The error's text, as ChipError::Format. */
const char* ErrorStr(ChipError error);

}  // namespace chip

using CHIP_ERROR = chip::ChipError;

#define CHIP_CORE_ERROR(value) chip::ChipError(chip::ChipError::Range::kCore, (value))
#define CHIP_ERROR_PLATFORM(value) chip::ChipError(chip::ChipError::Range::kPlatform, (value))
#define CHIP_ERROR_IM_GLOBAL_STATUS_VALUE(status) \
    chip::ChipError(chip::ChipError::Range::kIMGlobalStatus, static_cast<uint32_t>(status))

#define CHIP_NO_ERROR chip::ChipError(0u)

#define CHIP_ERROR_CONNECTION_ABORTED CHIP_CORE_ERROR(0x02)
#define CHIP_ERROR_INCORRECT_STATE CHIP_CORE_ERROR(0x03)
#define CHIP_ERROR_MESSAGE_TOO_LONG CHIP_CORE_ERROR(0x04)
#define CHIP_ERROR_NO_MEMORY CHIP_CORE_ERROR(0x0B)
#define CHIP_ERROR_UNKNOWN_KEY_TYPE CHIP_CORE_ERROR(0x0F)
#define CHIP_ERROR_KEY_NOT_FOUND CHIP_CORE_ERROR(0x10)
#define CHIP_ERROR_INTEGRITY_CHECK_FAILED CHIP_CORE_ERROR(0x13)
#define CHIP_ERROR_INVALID_SIGNATURE CHIP_CORE_ERROR(0x14)
#define CHIP_ERROR_BUFFER_TOO_SMALL CHIP_CORE_ERROR(0x19)
#define CHIP_ERROR_DUPLICATE_KEY_ID CHIP_CORE_ERROR(0x1A)
#define CHIP_ERROR_WRONG_KEY_TYPE CHIP_CORE_ERROR(0x1B)
#define CHIP_ERROR_INVALID_STRING_LENGTH CHIP_CORE_ERROR(0x1E)
#define CHIP_ERROR_INVALID_LIST_LENGTH CHIP_CORE_ERROR(0x1F)
#define CHIP_ERROR_END_OF_TLV CHIP_CORE_ERROR(0x21)
#define CHIP_ERROR_INVALID_TLV_ELEMENT CHIP_CORE_ERROR(0x24)
#define CHIP_ERROR_INVALID_TLV_TAG CHIP_CORE_ERROR(0x25)
#define CHIP_ERROR_NOT_IMPLEMENTED CHIP_CORE_ERROR(0x2D)
#define CHIP_ERROR_INVALID_ADDRESS CHIP_CORE_ERROR(0x2E)
#define CHIP_ERROR_INVALID_ARGUMENT CHIP_CORE_ERROR(0x2F)
#define CHIP_ERROR_TIMEOUT CHIP_CORE_ERROR(0x32)
#define CHIP_ERROR_INVALID_FABRIC_INDEX CHIP_CORE_ERROR(0x37)
#define CHIP_ERROR_CERT_NOT_FOUND CHIP_CORE_ERROR(0x53)
#define CHIP_ERROR_INVALID_PUBLIC_KEY CHIP_CORE_ERROR(0x5F)
#define CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE CHIP_CORE_ERROR(0x6C)
#define CHIP_ERROR_FABRIC_EXISTS CHIP_CORE_ERROR(0x7C)
#define CHIP_ERROR_ENDPOINT_EXISTS CHIP_CORE_ERROR(0x7D)
#define CHIP_ERROR_NOT_FOUND CHIP_CORE_ERROR(0x86)
#define CHIP_ERROR_INVALID_INTEGER_VALUE CHIP_CORE_ERROR(0x8F)
#define CHIP_ERROR_PERSISTED_STORAGE_FAILED_FULL CHIP_CORE_ERROR(0x9F)
#define CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND CHIP_CORE_ERROR(0xA0)
#define CHIP_ERROR_INTERNAL CHIP_CORE_ERROR(0xAC)
#define CHIP_ERROR_PERSISTED_STORAGE_FAILED CHIP_CORE_ERROR(0xAF)
#define CHIP_ERROR_REAL_TIME_NOT_SYNCED CHIP_CORE_ERROR(0xBF)
#define CHIP_ERROR_UNSUPPORTED_ENCRYPTION_TYPE CHIP_CORE_ERROR(0xC5)
#define CHIP_ERROR_PRIMARY_MAC_UNAVAILABLE CHIP_CORE_ERROR(0xD8)
#define CHIP_ERROR_CONFIG_NOT_FOUND CHIP_CORE_ERROR(0x201)

/* The key-value store's names for the same values. */
#define CHIP_ERROR_KEY_VALUE_STORE_FULL CHIP_ERROR_PERSISTED_STORAGE_FAILED_FULL
/* Where a platform status is not mapped to anything more precise. */
#define CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND CHIP_ERROR_CONFIG_NOT_FOUND
