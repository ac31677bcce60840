/* The stack's string-keyed store on 255 numbered NVM slots (0x87501 + i). A slot holds the key's
 * bytes followed by the value; the in-memory table of 16-bit key hashes (0: free), mirrored at
 * 0x87500, finds the slot: a slot whose hash matches is the key's when its first bytes are the
 * key. The table is written back 2 s after the last change, so a burst of changes costs one
 * write.
 *
 * The slot does not record where its key ends, so a key that is a prefix of a stored key with
 * the same 16-bit hash (one pair in 65536) would read that key's slot; the SDK's keys keep their
 * lengths apart well enough that this layout (which stored data relies on) is kept. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/KeyValueStoreManager.h"
#include "system/SystemLayer.h"

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

class KeyValueStoreManagerImpl final : public KeyValueStoreManager {
public:
    static constexpr size_t kMaxEntries = 255;
    static constexpr uint32_t kKeyMapSaveDelayMs = 2000;

    static KeyValueStoreManagerImpl sInstance;

    /* Migrations, the table from NVM, and the thread "KvsKeyMapCleanupTask" that frees the
     * entries whose slot has gone. */
    CHIP_ERROR Init();
    /* Every slot and the table, in NVM and in memory. */
    CHIP_ERROR ErasePartition();
    /* Writes the table at once. */
    void ForceKeyMapSave();

    /* The 16-bit hash of a key: the first non-zero little-endian word of its SHA-256. */
    static uint16_t HashKvsKey(const char* key);

    /* The table, read by tests and the migration of the older layout. */
    uint16_t mKvsKeyMap[kMaxEntries] = {};

protected:
    CHIP_ERROR _Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                    size_t offset_bytes) override;
    CHIP_ERROR _Put(const char* key, const void* value, size_t value_size) override;
    CHIP_ERROR _Delete(const char* key) override;

private:
    friend class MigrationManager;

    CHIP_ERROR MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvm3Key, bool isSlotNeeded);
    void ScheduleKeyMapSave();
    static void OnScheduledKeyMapSave(System::Layer* layer, void* context);
    static int32_t KvsMapCleanup(void* context);
};

inline KeyValueStoreManagerImpl& KeyValueStoreMgrImpl() {
    return KeyValueStoreManagerImpl::sInstance;
}

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip
