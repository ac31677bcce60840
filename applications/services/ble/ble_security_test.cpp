// The bond record in the NVM store: its fixed layout, what counts as a bond, and the loads
// that fail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ble/ble_security.h"
#include "kelo/core/record.h"
#include "kelo_test.h"
#include "nvm.h"
#include "nvm_fixture.h"

namespace {

// Runs `body` on a store without a bond record and removes whatever it leaves behind. A failed
// ASSERT returns only from `body`, so the deletion and the record's closing still take place and
// the next case starts clean.
void with_store(const std::function<void(Nvm*)>& body) {
    nvm_fixture::with_nvm([&] {
        Nvm* nvm = static_cast<Nvm*>(kelo_record_open(RECORD_NVM));
        nvm_delete(nvm, NvmKeyBlePairingData);
        body(nvm);
        nvm_delete(nvm, NvmKeyBlePairingData);
        kelo_record_close(RECORD_NVM);
    });
}

// Each field gets its own range of values, here A0 to A5 and 40 to 4F, so bytes that end up in the
// wrong place show in the comparisons.
rsi_bt_event_encryption_enabled_t encryption_event() {
    rsi_bt_event_encryption_enabled_t event{};
    for(int i = 0; i < 6; i++) event.dev_addr[i] = static_cast<uint8_t>(0xA0 + i);
    event.enabled = RSI_BLE_ENCRYPTION_ON;
    event.localediv = 0x1234;
    for(int i = 0; i < 16; i++) event.localltk[i] = static_cast<uint8_t>(0x40 + i);
    return event;
}

// The identity address, C0 to C5, differs on purpose from the address in the encryption event, as
// with a phone that paired from a private address.
rsi_bt_event_le_security_keys_t keys_event() {
    rsi_bt_event_le_security_keys_t keys{};
    for(int i = 0; i < 16; i++) keys.local_irk[i] = static_cast<uint8_t>(0x10 + i);
    for(int i = 0; i < 16; i++) keys.remote_irk[i] = static_cast<uint8_t>(0x20 + i);
    keys.Identity_addr_type = 0;
    for(int i = 0; i < 6; i++) keys.Identity_addr[i] = static_cast<uint8_t>(0xC0 + i);
    return keys;
}

TEST(BleSecurity, APairingIsStoredInTheFixedLayoutAndForgotten) {
    with_store([](Nvm* nvm) {
        kelo_test::LogCapture log;
        BleSecurityData* security = ble_security_alloc();
        // Nothing is stored yet, so the load fails with a warning and no bond is reported.
        EXPECT_FALSE(ble_security_init(security));
        EXPECT_NE(log.text().find("Security data missing"), std::string::npos);

        rsi_bt_event_encryption_enabled_t encryption = encryption_event();
        ble_security_set_pairing_data(security, &encryption);
        EXPECT_FALSE(ble_security_pairing_present(security)) << "a key without the phone's identity is no bond";
        rsi_bt_event_le_security_keys_t keys = keys_event();
        ble_security_set_rpa_data(security, &keys);
        EXPECT_TRUE(ble_security_pairing_present(security));
        ASSERT_TRUE(ble_security_save_data(security));

        size_t length = 0;
        ASSERT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, &length));
        ASSERT_EQ(length, 118u);
        // Read back as raw bytes instead of through the structure, so that a moved field is
        // noticed: a record stored by earlier firmware has to stay readable.
        std::vector<uint8_t> stored(118);
        ASSERT_TRUE(nvm_read(nvm, NvmKeyBlePairingData, stored.data(), stored.size()));
        EXPECT_EQ(stored[0], 1) << "version";
        EXPECT_EQ(stored[1], 0) << "padding";
        EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 8, stored.begin() + 24),
                  std::vector<uint8_t>(keys.local_irk, keys.local_irk + 16))
            << "the device's IRK at 2 + 6";
        EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 75, stored.begin() + 81),
                  std::vector<uint8_t>(keys.Identity_addr, keys.Identity_addr + 6))
            << "the phone's identity at 2 + 73";
        EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 100, stored.begin() + 116),
                  std::vector<uint8_t>(encryption.localltk, encryption.localltk + 16))
            << "the local LTK at 82 + 18";

        BleSecurityData* reloaded = ble_security_alloc();
        EXPECT_TRUE(ble_security_init(reloaded)) << log.text();
        // The structure is packed and has no hidden gaps, so all 118 bytes can be compared. It
        // also shows that init leaves a complete bond unchanged.
        EXPECT_EQ(std::memcmp(reloaded, security, sizeof(*security)), 0);
        EXPECT_TRUE(ble_security_is_bonded_peer(reloaded, keys.Identity_addr));
        uint8_t other[6] = {1, 2, 3, 4, 5, 6};
        // Matches neither the identity address nor the address the phone paired from.
        EXPECT_FALSE(ble_security_is_bonded_peer(reloaded, other));

        EXPECT_TRUE(ble_security_delete_data(reloaded));
        EXPECT_FALSE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr));
        EXPECT_FALSE(ble_security_pairing_present(reloaded));
        // Emptying the record must put the version back, or the next save would store 0 there.
        EXPECT_EQ(reloaded->version, 1);
        EXPECT_TRUE(ble_security_delete_data(reloaded)) << "nothing stored: the phone is forgotten all the same";
        ble_security_free(reloaded);
        ble_security_free(security);
    });
}

// Each case writes a raw record, runs init on it and expects no bond, neither as the result nor in
// memory.
TEST(BleSecurity, RecordsThatAreNoBond) {
    struct Case {
        const char* what;
        std::vector<uint8_t> stored;
        const char* log;
    };
    std::vector<uint8_t> no_identity(118, 0);
    no_identity[0] = 1;
    // Bytes 100 to 115 are the local long-term key, while the identity at 75 to 80 stays zero. The
    // key is thus found and the identity is not, which leads to the warning and the reset.
    for(int i = 100; i < 116; i++) no_identity[i] = 0x55;
    // The first two cases are full of non-zero bytes, so only their length can get them refused.
    // The last has the right length and loads, but holds no key at all, so no warning is expected
    // and its log is null.
    const std::vector<Case> cases = {
        {"117 bytes", std::vector<uint8_t>(117, 0x11), "Wrong entity size 117 != 118"},
        {"119 bytes", std::vector<uint8_t>(119, 0x11), "Wrong entity size 119 != 118"},
        {"a key without the phone's identity", no_identity, "Bond without the phone's identity address ignored"},
        {"all zero", std::vector<uint8_t>(118, 0), nullptr},
    };
    for(const Case& c : cases) {
        with_store([&](Nvm* nvm) {
            kelo_test::LogCapture log;
            ASSERT_TRUE(nvm_write(nvm, NvmKeyBlePairingData, c.stored.data(), c.stored.size()));
            BleSecurityData* security = ble_security_alloc();
            EXPECT_FALSE(ble_security_init(security)) << c.what;
            EXPECT_FALSE(ble_security_pairing_present(security)) << c.what;
            if(c.log) {
                EXPECT_NE(log.text().find(c.log), std::string::npos) << c.what << "\n" << log.text();
            }
            // Init may reset the record in memory but must not touch the store, even when it
            // refuses what it found there.
            EXPECT_TRUE(nvm_exists(nvm, NvmKeyBlePairingData, nullptr)) << c.what << ": left for the next save";
            ble_security_free(security);
        });
    }
}

}  // namespace
