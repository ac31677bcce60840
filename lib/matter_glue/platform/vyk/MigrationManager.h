/* Upgrades of data written by older layouts, applied once each at start-up in the order of
 * their ids; the highest id applied is kept in kConfigKey_MigrationCounter. */
#pragma once

#include <cstdint>

namespace chip {
namespace DeviceLayer {

class MigrationManager {
public:
    static MigrationManager& GetMigrationInstance();
    void applyMigrations();

    /* Moves a value to a new key: nothing when the old key is absent; on a read error the old
     * key stays. */
    static void MigrateUint16(uint32_t old_key, uint32_t new_key);
    static void MigrateUint32(uint32_t old_key, uint32_t new_key);

    /* The older key-value layout: 120 key strings of 33 bytes at the table's key, values alone
     * in the slots. */
    static constexpr uint32_t kOldKvsMaxEntries = 120;
    static constexpr uint32_t kOldKvsKeyMaxLength = 33;

private:
    MigrationManager() = default;
};

}  // namespace DeviceLayer
}  // namespace chip
