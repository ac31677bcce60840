/*
 * Stores string-keyed values in a fixed set of numbered SilabsConfig slots. A table in RAM holds a
 * 16-bit hash of the key for each slot, with 0 for a free one, and each record starts with the
 * full key so that equal hashes can be told apart. _Get, _Put and _Delete find their slot through
 * MapKvsKeyToNvm3; changes to the table are saved after a delay. Init must load the table first,
 * and then starts a thread that frees slots whose record is gone.
 */
#include "KeyValueStoreManagerImpl.h"

#include <cstring>

#include "MigrationManager.h"
#include "SilabsConfig.h"
#include "kelo/core/check.h"
#include "kelo/core/thread.h"
#include "lib/support/CodeUtils.h"
#include "lib/support/logging/CHIPLogging.h"
#include "mbedtls/sha256.h"
#include "platform/PlatformManager.h"
#include "platform/SystemLayerAccess.h"

namespace chip {
namespace DeviceLayer {
namespace PersistedStorage {

using Internal::SilabsConfig;

KeyValueStoreManagerImpl KeyValueStoreManagerImpl::sInstance;

KeyValueStoreManager& KeyValueStoreMgr() {
    return KeyValueStoreManagerImpl::sInstance;
}

namespace {

constexpr uint32_t kCleanupStackSize = 2048;
// Size of the saved table, two bytes per slot. Changing kMaxEntries therefore changes the layout
// of what is stored.
constexpr size_t kKeyMapBytes = KeyValueStoreManagerImpl::kMaxEntries * sizeof(uint16_t);

// Slots map to consecutive configuration keys; _Put and _Delete rely on this when they subtract
// the first key to get the slot back.
uint32_t SlotKey(size_t slot) {
    kelo_check(slot < KeyValueStoreManagerImpl::kMaxEntries, "key-value slot out of range");
    return SilabsConfig::kConfigKey_KvsFirstKeySlot + static_cast<uint32_t>(slot);
}

// Init keeps no pointer to the cleanup thread and nobody joins it, so its memory is released here
// once it has stopped.
void OnCleanupThreadState(KeloThread* thread, KeloThreadState state, void*) {
    if(state == KeloThreadStateStopped) kelo_thread_free(thread);
}

}  // namespace

uint16_t KeyValueStoreManagerImpl::HashKvsKey(const char* key) {
    uint8_t digest[32];
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(key), strlen(key), digest, 0);
    // 0 marks a free slot, so the window moves on by one byte until it finds a non-zero word, low
    // byte first: a digest starting 00 00 05 gives 0 and then 0x0500.
    for(size_t i = 0; i + 1 < sizeof(digest); i++) {
        uint16_t word = static_cast<uint16_t>(digest[i] | digest[i + 1] << 8);
        if(word != 0) return word;
    }
    return 0;
}

// Finds the slot that holds the key or, if isSlotNeeded, the first free one. The free slot is used
// only after the whole table was searched, since the key may sit in a later slot. The table itself
// is not changed here; that is left to the caller once its write has succeeded.
CHIP_ERROR KeyValueStoreManagerImpl::MapKvsKeyToNvm3(const char* key, uint16_t hash, uint32_t& nvm3Key,
                                                      bool isSlotNeeded) {
    size_t keyLength = strlen(key);
    size_t freeSlot = kMaxEntries;
    char* stored = new char[keyLength + 1];
    for(size_t slot = 0; slot < kMaxEntries; slot++) {
        if(mKvsKeyMap[slot] == hash) {
            memset(stored, 0, keyLength + 1);
            size_t read = 0;
            CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SlotKey(slot), reinterpret_cast<uint8_t*>(stored),
                                                              keyLength, read);
            if(err == CHIP_ERROR_CONFIG_NOT_FOUND) {
                // The slot is passed over but stays occupied: its hash is non-zero, so it is not
                // offered as free until the cleanup clears it.
                ChipLogError(DeviceLayer, "Key Hash with no associated NVM3 entry - potential Shadow key detected");
            } else if(read == keyLength && memcmp(stored, key, keyLength) == 0) {
                delete[] stored;
                nvm3Key = SlotKey(slot);
                return CHIP_NO_ERROR;
            }
        }
        if(isSlotNeeded && freeSlot == kMaxEntries && mKvsKeyMap[slot] == 0) freeSlot = slot;
    }
    delete[] stored;
    if(!isSlotNeeded) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    if(freeSlot == kMaxEntries) return CHIP_ERROR_PERSISTED_STORAGE_FAILED_FULL;
    nvm3Key = SlotKey(freeSlot);
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Get(const char* key, void* value, size_t value_size, size_t* read_bytes_size,
                                          size_t offset_bytes) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    uint32_t nvm3Key = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, HashKvsKey(key), nvm3Key, false));
    size_t read = 0;
    // The value lies behind the key in the record, so the read skips both: a 4-character key with
    // offset_bytes 10 starts at byte 14.
    CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(nvm3Key, static_cast<uint8_t*>(value), value_size, read,
                                                      strlen(key) + offset_bytes);
    if(read_bytes_size) *read_bytes_size = read;
    if(err == CHIP_ERROR_CONFIG_NOT_FOUND) return CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND;
    return err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Put(const char* key, const void* value, size_t value_size) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    VerifyOrReturnError(value != nullptr || value_size == 0, CHIP_ERROR_INVALID_ARGUMENT);
    uint16_t hash = HashKvsKey(key);
    uint32_t nvm3Key = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, hash, nvm3Key, true));
    size_t keyLength = strlen(key);
    // The record is the key without its terminator, followed by the value: key "ab" with a 3-byte
    // value is stored as 5 bytes.
    uint8_t* record = new uint8_t[keyLength + value_size + 1];
    memcpy(record, key, keyLength);
    if(value_size) memcpy(record + keyLength, value, value_size);
    CHIP_ERROR err = SilabsConfig::WriteConfigValueBin(nvm3Key, record, keyLength + value_size);
    delete[] record;
    if(err.IsSuccess()) {
        // The slot is claimed only after the record was written, so a failed write leaves a free
        // slot free.
        mKvsKeyMap[nvm3Key - SilabsConfig::kConfigKey_KvsFirstKeySlot] = hash;
        ScheduleKeyMapSave();
    }
    return err;
}

CHIP_ERROR KeyValueStoreManagerImpl::_Delete(const char* key) {
    VerifyOrReturnError(key != nullptr, CHIP_ERROR_INVALID_ARGUMENT);
    uint32_t nvm3Key = 0;
    ReturnErrorOnFailure(MapKvsKeyToNvm3(key, HashKvsKey(key), nvm3Key, false));
    // The record goes first: if clearing it fails, the table still leads to it and the key can be
    // deleted again.
    ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(nvm3Key));
    mKvsKeyMap[nvm3Key - SilabsConfig::kConfigKey_KvsFirstKeySlot] = 0;
    ScheduleKeyMapSave();
    return CHIP_NO_ERROR;
}

CHIP_ERROR KeyValueStoreManagerImpl::ErasePartition() {
    for(uint32_t key = SilabsConfig::kMinConfigKey_MatterKvs; key <= SilabsConfig::kConfigKey_KvsLastKeySlot; key++) {
        ReturnErrorOnFailure(SilabsConfig::ClearConfigValue(key));
    }
    // Reached only when every key was cleared; the first failure returns with the table as it was.
    memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    return CHIP_NO_ERROR;
}

void KeyValueStoreManagerImpl::ForceKeyMapSave() {
    CHIP_ERROR err = SilabsConfig::WriteConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                                       reinterpret_cast<const uint8_t*>(mKvsKeyMap), kKeyMapBytes);
    if(!err.IsSuccess()) ChipLogError(DeviceLayer, "Failed to save the key-value table: %s", err.Format());
}

void KeyValueStoreManagerImpl::OnScheduledKeyMapSave(System::Layer*, void* context) {
    static_cast<KeyValueStoreManagerImpl*>(context)->ForceKeyMapSave();
}

// Lookups use the RAM table, which is already up to date; only its stored copy lags behind by the
// delay. The timer writes the table as it is when it fires, later changes included.
void KeyValueStoreManagerImpl::ScheduleKeyMapSave() {
    CHIP_ERROR err = SystemLayer().StartTimer(System::Clock::Milliseconds32(kKeyMapSaveDelayMs), OnScheduledKeyMapSave,
                                              this);
    // without the system layer (not started, or its timers all in use) the table is saved now
    if(!err.IsSuccess()) ForceKeyMapSave();
}

// A saved table can name a record that no longer exists, for example after a restart between a
// delete and its delayed save. Such slots would stay occupied, so they are freed here.
int32_t KeyValueStoreManagerImpl::KvsMapCleanup(void* context) {
    KeyValueStoreManagerImpl* self = static_cast<KeyValueStoreManagerImpl*>(context);
    // The scan takes no lock: the Matter thread holds the stack lock while it waits for the
    // host's Initialization, and this thread would hold its stack until then. Only entries found
    // stale are looked at again under the lock, where the table may have changed meanwhile.
    bool stale = false;
    for(size_t slot = 0; slot < kMaxEntries && !stale; slot++) {
        stale = self->mKvsKeyMap[slot] != 0 && !SilabsConfig::ConfigValueExists(SlotKey(slot));
    }
    if(!stale) return 0;
    PlatformMgr().LockChipStack();
    bool changed = false;
    for(size_t slot = 0; slot < kMaxEntries; slot++) {
        // Tested again because the first scan may have caught a delete between clearing the record
        // and zeroing its slot.
        if(self->mKvsKeyMap[slot] != 0 && !SilabsConfig::ConfigValueExists(SlotKey(slot))) {
            self->mKvsKeyMap[slot] = 0;
            changed = true;
        }
    }
    if(changed) self->ForceKeyMapSave();
    PlatformMgr().UnlockChipStack();
    return 0;
}

CHIP_ERROR KeyValueStoreManagerImpl::Init() {
    ReturnErrorOnFailure(SilabsConfig::Init());
    // Migrations run before the table is read, because they may recover one stored in an older
    // layout.
    MigrationManager::GetMigrationInstance().applyMigrations();
    memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
    size_t read = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                                      reinterpret_cast<uint8_t*>(mKvsKeyMap), kKeyMapBytes, read);
    // No saved table is the normal state of an empty store: all slots stay free.
    if(err == CHIP_ERROR_CONFIG_NOT_FOUND) {
        err = CHIP_NO_ERROR;
    } else if(err == CHIP_ERROR_BUFFER_TOO_SMALL) {
        // a table of the older layout the migration could not recover: start empty
        memset(mKvsKeyMap, 0, sizeof(mKvsKeyMap));
        err = CHIP_NO_ERROR;
    }
    ReturnErrorOnFailure(err);
    // Started last, so the thread finds a loaded table. It runs at the lowest priority, and Init
    // does not wait for it.
    KeloThread* cleanup = kelo_thread_alloc_ex("KvsKeyMapCleanupTask", kCleanupStackSize, KvsMapCleanup, this);
    kelo_thread_set_priority(cleanup, KeloThreadPriorityLowest);
    kelo_thread_set_state_callback(cleanup, OnCleanupThreadState);
    kelo_thread_start(cleanup);
    return CHIP_NO_ERROR;
}

}  // namespace PersistedStorage
}  // namespace DeviceLayer
}  // namespace chip
