/* What the stack persists goes through this delegate: string keys, opaque values. */
#pragma once

#include <stdint.h>

#include "lib/core/CHIPError.h"

namespace chip {

class PersistentStorageDelegate {
public:
    /* Longest key with its terminator. */
    static constexpr uint16_t kKeyLengthMax = 32;

    virtual ~PersistentStorageDelegate() = default;

    /* Reads the value of `key` into `buffer`; `size` is the buffer's size on entry and the
     * value's length on return. CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND when absent;
     * CHIP_ERROR_BUFFER_TOO_SMALL when the value is longer (the buffer is filled all the
     * same and `size` is the buffer's size). */
    virtual CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) = 0;
    virtual CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) = 0;
    /* CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND when absent. */
    virtual CHIP_ERROR SyncDeleteKeyValue(const char* key) = 0;

    virtual bool SyncDoesKeyExist(const char* key) {
        uint16_t size = 0;
        CHIP_ERROR err = SyncGetKeyValue(key, nullptr, size);
        return err == CHIP_ERROR_BUFFER_TOO_SMALL || err == CHIP_NO_ERROR;
    }
};

}  // namespace chip
