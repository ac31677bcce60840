/* The key-value store the stack keeps its settings in (fabrics, certificates, ACLs, ...).
 * The platform layer implements the `_`-named operations (KeyValueStoreManagerImpl) and
 * defines KeyValueStoreMgr(). */
#pragma once

#include <stddef.h>

#include "lib/core/CHIPError.h"

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

class KeyValueStoreManager {
public:
    /* Reads from `offset_bytes` of the value into `value` (at most `value_size` bytes);
     * `read_bytes_size`, when given, receives the count. CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND
     * when the key is not stored; CHIP_ERROR_BUFFER_TOO_SMALL when more remains (the buffer is
     * filled all the same). */
    CHIP_ERROR Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size = nullptr,
                   size_t offset_bytes = 0) {
        return _Get(key, value, value_size, read_bytes_size, offset_bytes);
    }
    template <typename T>
    CHIP_ERROR Get(const char* key, T* value) {
        return Get(key, value, sizeof(T));
    }
    CHIP_ERROR Put(const char* key, const void* value, size_t value_size) { return _Put(key, value, value_size); }
    template <typename T>
    CHIP_ERROR Put(const char* key, const T& value) {
        return Put(key, &value, sizeof(T));
    }
    /* CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND when the key is not stored. */
    CHIP_ERROR Delete(const char* key) { return _Delete(key); }

protected:
    KeyValueStoreManager() = default;
    virtual ~KeyValueStoreManager() = default;

    virtual CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                            size_t offset_bytes) = 0;
    virtual CHIP_ERROR _Put(const char* key, const void* value, size_t value_size) = 0;
    virtual CHIP_ERROR _Delete(const char* key) = 0;
};

/* The platform layer's instance. */
KeyValueStoreManager& KeyValueStoreMgr();

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip
