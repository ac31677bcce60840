/*
 * Brings data stored under older NVM layouts to the present one at start-up. applyMigrations reads
 * the highest id already applied, runs the later entries of migrationTable in order, then stores
 * the last id. The first step rebuilds the key-value store, putting each key in front of its value
 * and filling the store's hash table. The other steps carry single integers to new keys through
 * Move. SilabsConfig must have been initialised before, as every step reads and writes through it.
 */
#include "vyk_text_i.h"
#include "MigrationManager.h"

#include <cstring>
#include <inttypes.h>

#include "KeyValueStoreManagerImpl.h"
#include "SilabsConfig.h"
#include "lib/support/logging/CHIPLogging.h"

namespace chip {
namespace DeviceLayer {

using Internal::SilabsConfig;
using PersistedStorage::KeyValueStoreManagerImpl;

namespace {

void MigrateKvsMap() {
    // 120 keys of 33 bytes make 3960 bytes, while mKvsKeyMap takes 255 * 2 = 510, so the length
    // alone tells the two layouts apart.
    constexpr size_t kTableBytes = MigrationManager::kOldKvsMaxEntries * MigrationManager::kOldKvsKeyMaxLength;
    size_t length = 0;
    if(!SilabsConfig::ConfigValueExists(SilabsConfig::kConfigKey_KvsStringKeyMap, length)) return;
    // a table of the present layout is exactly the hash table: nothing to migrate
    if(length != kTableBytes) return;
    char* table = new char[kTableBytes];
    size_t read = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValueBin(SilabsConfig::kConfigKey_KvsStringKeyMap,
                                                      reinterpret_cast<uint8_t*>(table), kTableBytes, read);
    KeyValueStoreManagerImpl& kvs = KeyValueStoreManagerImpl::sInstance;
    // Without the key strings no slot can be matched to its key, so the whole store is erased and
    // starts empty.
    if(!err.IsSuccess()) {
        ChipLogError(DeviceLayer, "Migration failed ! Kvs Key map could not be recovered %" PRIx32, err.AsInteger());
        delete[] table;
        kvs.ErasePartition();
        return;
    }
    memset(kvs.mKvsKeyMap, 0, sizeof(kvs.mKvsKeyMap));
    // Entry i keeps its index in the new table: for i = 5 the key lies at byte 165, its value in
    // slot 0x87506 and its hash in mKvsKeyMap[5].
    for(uint32_t i = 0; i < MigrationManager::kOldKvsMaxEntries; i++) {
        const char* key = table + i * MigrationManager::kOldKvsKeyMaxLength;
        size_t keyLength = BoundedLength(key, MigrationManager::kOldKvsKeyMaxLength);
        uint32_t slot = SilabsConfig::kConfigKey_KvsFirstKeySlot + i;
        size_t valueLength = 0;
        // A skipped entry keeps hash 0, which marks it free.
        if(keyLength == 0 || !SilabsConfig::ConfigValueExists(slot, valueLength)) continue;
        uint8_t* record = new uint8_t[keyLength + valueLength + 1];
        memcpy(record, key, keyLength);
        size_t got = 0;
        // The value is read in behind the key, so a 2-byte key and a 4-byte value go back as one
        // 6-byte record. The hash is entered only when both calls succeed.
        if(SilabsConfig::ReadConfigValueBin(slot, record + keyLength, valueLength, got).IsSuccess() &&
           SilabsConfig::WriteConfigValueBin(slot, record, keyLength + got).IsSuccess()) {
            // HashKvsKey takes a terminated string, and a key that fills all 33 bytes has no
            // terminator in the table; the 34th byte supplies it.
            char terminated[MigrationManager::kOldKvsKeyMaxLength + 1] = {};
            memcpy(terminated, key, keyLength);
            kvs.mKvsKeyMap[i] = KeyValueStoreManagerImpl::HashKvsKey(terminated);
        }
        delete[] record;
    }
    delete[] table;
    // Comes last because the hash table replaces the old key strings under the same NVM key.
    kvs.ForceKeyMapSave();
}

// Moves 0x87321 to 0x87328 down to 0x87220 to 0x87227. It has to run before MigrateCounterConfigs,
// which writes the boot count and the hours to 0x87321 and 0x87322; in the reverse order those
// counters would be moved away as credentials.
void MigrateDacProvider() {
    for(uint32_t i = 0; i < 8; i++) MigrationManager::MigrateUint32(0x87321 + i, SilabsConfig::kConfigKey_Creds_KeyId + i);
}

void MigrateCounterConfigs() {
    MigrationManager::MigrateUint32(SilabsConfig::kMinConfigKey_MatterCounter, SilabsConfig::kConfigKey_BootCount);
    MigrationManager::MigrateUint32(SilabsConfig::kMinConfigKey_MatterCounter + 1,
                                    SilabsConfig::kConfigKey_TotalOperationalHours);
}

// The old key lies in the range that FactoryResetConfig clears, the new one outside it, so the
// value now survives a factory reset.
void MigrateHardwareVersion() {
    MigrationManager::MigrateUint16(0x87308, SilabsConfig::kConfigKey_HardwareVersion);
}

struct Migration {
    uint32_t id;
    void (*migrate)();
};

// Ids must ascend, since applyMigrations records the id of the last entry it ran as the highest.
const Migration migrationTable[] = {
    {1, MigrateKvsMap},
    {2, MigrateDacProvider},
    {3, MigrateCounterConfigs},
    {4, MigrateHardwareVersion},
};

// The new key is written before the old one is cleared, so a failed read or write leaves the old
// value in place.
template <typename T>
void Move(uint32_t old_key, uint32_t new_key) {
    if(!SilabsConfig::ConfigValueExists(old_key)) return;
    T value = 0;
    CHIP_ERROR err = SilabsConfig::ReadConfigValue(old_key, value);
    if constexpr(sizeof(T) == sizeof(uint32_t)) {
        // the old counters are NVM counter objects
        if(old_key >= SilabsConfig::kMinConfigKey_MatterCounter && old_key <= SilabsConfig::kMaxConfigKey_MatterCounter) {
            // Replaces the result of the plain read above. The index is the distance from the
            // range's start: 0x87401 is counter 1.
            err = SilabsConfig::ReadConfigValueCounter(
                static_cast<uint8_t>(old_key - SilabsConfig::kMinConfigKey_MatterCounter), value);
        }
    }
    if(!err.IsSuccess()) return;
    if(!SilabsConfig::WriteConfigValue(new_key, value).IsSuccess()) return;
    SilabsConfig::ClearConfigValue(old_key);
}

}  // namespace

MigrationManager& MigrationManager::GetMigrationInstance() {
    static MigrationManager instance;
    return instance;
}

void MigrationManager::MigrateUint16(uint32_t old_key, uint32_t new_key) {
    Move<uint16_t>(old_key, new_key);
}

void MigrationManager::MigrateUint32(uint32_t old_key, uint32_t new_key) {
    Move<uint32_t>(old_key, new_key);
}

// With no stored id, done stays 0 and the whole table runs; with 2 stored, steps 3 and 4 run and 4
// is written back.
void MigrationManager::applyMigrations() {
    uint32_t done = 0;
    SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, done);
    uint32_t highest = done;
    for(const Migration& m : migrationTable) {
        if(m.id <= done) continue;
        m.migrate();
        highest = m.id;
    }
    SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_MigrationCounter, highest);
}

}  // namespace DeviceLayer
}  // namespace chip
