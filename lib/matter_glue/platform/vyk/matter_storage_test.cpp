// Matter's configuration values and key-value store in the NVM service: the stored formats, the
// errors the stack relies on, the slot table, the migrations from older layouts and the factory
// reset.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ConfigurationManagerImpl.h"
#include "KeyValueStoreManagerImpl.h"
#include "MigrationManager.h"
#include "SilabsConfig.h"
#include "crypto/RandUtils.h"
#include "kelo/core/record.h"
#include "kelo_test.h"
#include "nvm.h"
#include "nvm_fixture.h"

namespace chip {
namespace {

using DeviceLayer::Internal::SilabsConfig;
using DeviceLayer::PersistedStorage::KeyValueStoreManagerImpl;

// Returns the concrete class, which the tests need for the table in RAM, the erase and the hash.
// Ordinary reads and writes go through KeyValueStoreMgr().
KeyValueStoreManagerImpl& kvs() {
    return KeyValueStoreManagerImpl::sInstance;
}

// The store opened for the body, as the platform layer opens it.
void with_config(const std::function<void(Nvm* nvm)>& body) {
    nvm_fixture::with_nvm([&] {
        // Init has to open the record of this run, so the static pointer left from an earlier one
        // is cleared first.
        SilabsConfig::mNvmInstance = nullptr;
        ASSERT_EQ(SilabsConfig::Init(), CHIP_NO_ERROR);
        // the board's flash outlives a test: every case starts with no Matter data
        for(uint32_t key = 0x87200; key <= 0x876FF; key++) {
            if(nvm_exists(SilabsConfig::mNvmInstance, key, nullptr)) nvm_delete(SilabsConfig::mNvmInstance, key);
        }
        // The table in RAM outlives a test as well. Were only the flash cleared, the store would
        // still count its old slots as taken.
        memset(kvs().mKvsKeyMap, 0, sizeof(kvs().mKvsKeyMap));
        body(SilabsConfig::mNvmInstance);
        // The pointer goes before the record is closed, so that the static does not refer to a
        // closed store.
        SilabsConfig::mNvmInstance = nullptr;
        kelo_record_close(RECORD_NVM);
    });
}

// Returns an object's bytes as they lie in NVM. A missing key and a zero-length object both give
// an empty vector, so tests that need to tell them apart ask nvm_exists.
std::vector<uint8_t> raw(Nvm* nvm, uint32_t key) {
    size_t length = 0;
    if(!nvm_exists(nvm, key, &length)) return {};
    std::vector<uint8_t> out(length);
    if(length) {
        EXPECT_TRUE(nvm_read(nvm, key, out.data(), length));
    }
    return out;
}

TEST(SilabsConfig, FixedValuesAreLittleEndianAndReadOnlyAtTheirSize) {
    with_config([](Nvm* nvm) {
        // One key for each width: the type of the argument decides how many bytes are written,
        // from one for a bool to eight for a uint64_t.
        EXPECT_EQ(SilabsConfig::WriteConfigValue(0x87300, true), CHIP_NO_ERROR);
        EXPECT_EQ(SilabsConfig::WriteConfigValue(0x87301, uint16_t{0x1234}), CHIP_NO_ERROR);
        EXPECT_EQ(SilabsConfig::WriteConfigValue(0x87302, uint32_t{0x89ABCDEF}), CHIP_NO_ERROR);
        EXPECT_EQ(SilabsConfig::WriteConfigValue(0x87303, uint64_t{0x0102030405060708}), CHIP_NO_ERROR);
        EXPECT_EQ(raw(nvm, 0x87300), (std::vector<uint8_t>{1}));
        EXPECT_EQ(raw(nvm, 0x87301), (std::vector<uint8_t>{0x34, 0x12}));
        EXPECT_EQ(raw(nvm, 0x87302), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x89}));
        EXPECT_EQ(raw(nvm, 0x87303), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));

        bool b = false;
        uint16_t u16 = 0;
        uint32_t u32 = 0;
        uint64_t u64 = 0;
        EXPECT_EQ(SilabsConfig::ReadConfigValue(0x87300, b), CHIP_NO_ERROR);
        EXPECT_TRUE(b);
        EXPECT_EQ(SilabsConfig::ReadConfigValue(0x87303, u64), CHIP_NO_ERROR);
        EXPECT_EQ(u64, 0x0102030405060708u);
        // another width, a missing key, a key outside the Matter range
        EXPECT_EQ(SilabsConfig::ReadConfigValue(0x87302, u16), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(SilabsConfig::ReadConfigValue(0x87301, u32), CHIP_ERROR_INVALID_ARGUMENT);
        EXPECT_EQ(SilabsConfig::ReadConfigValue(0x87310, u32), CHIP_ERROR_CONFIG_NOT_FOUND);
        // The same invalid key gives different errors: reading reports it as not found, writing as
        // an invalid argument.
        EXPECT_EQ(SilabsConfig::ReadConfigValue(0x88000, u32), CHIP_ERROR_CONFIG_NOT_FOUND);
        EXPECT_EQ(SilabsConfig::WriteConfigValue(0x88000, u32), CHIP_ERROR_INVALID_ARGUMENT);
    });
}

TEST(SilabsConfig, ValidKeysAreTheMatterRangeAndTheLowKeys) {
    // The keys sit in pairs on both sides of each border. Low keys are valid up to 0xFFFF, the
    // Matter range runs from 0x87200 to 0x876FF, and what lies between or above is refused.
    struct Case {
        uint32_t key;
        bool valid;
    } cases[] = {{0x00000, true},  {0x0FFFF, true},  {0x10000, false}, {0x871FF, false},
                 {0x87200, true},  {0x876FF, true},  {0x87700, false}, {0xFFFFF, false}};
    for(const Case& c : cases) EXPECT_EQ(SilabsConfig::ValidConfigKey(c.key), c.valid) << std::hex << c.key;
}

TEST(SilabsConfig, StringsAreStoredWithoutTerminatorAndTheEmptyOneAsAZeroByte) {
    with_config([](Nvm* nvm) {
        char buf[8];
        // Starts at 99, so a call that leaves the length unset cannot pass for one that reports 0.
        size_t length = 99;
        // With 0 as the length argument the text is measured up to its terminator, so two bytes
        // are stored here.
        EXPECT_EQ(SilabsConfig::WriteConfigValueStr(0x8730A, "CH", 0), CHIP_NO_ERROR);
        EXPECT_EQ(raw(nvm, 0x8730A), (std::vector<uint8_t>{'C', 'H'}));
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(0x8730A, buf, sizeof(buf), length), CHIP_NO_ERROR);
        EXPECT_STREQ(buf, "CH");
        EXPECT_EQ(length, 2u);

        // The empty string becomes a single zero byte because an object of length 0 is refused on
        // reading, as shown further down. The reader turns that byte back into length 0.
        EXPECT_EQ(SilabsConfig::WriteConfigValueStr(0x8730A, "", 0), CHIP_NO_ERROR);
        EXPECT_EQ(raw(nvm, 0x8730A), (std::vector<uint8_t>{0}));
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(0x8730A, buf, sizeof(buf), length), CHIP_NO_ERROR);
        EXPECT_EQ(length, 0u);
        EXPECT_STREQ(buf, "");
        // A null buffer of size 0 asks only for the length, which lets a caller size its buffer
        // first.
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(0x8730A, nullptr, 0, length), CHIP_NO_ERROR);
        EXPECT_EQ(length, 0u);

        // the text and its terminator must fit
        EXPECT_EQ(SilabsConfig::WriteConfigValueStr(0x8730A, "ABCDEFGH", 0), CHIP_NO_ERROR);
        // Eight characters need nine bytes with the terminator, so a buffer of eight is too small,
        // while the length query still answers 8.
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(0x8730A, buf, sizeof(buf), length), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(0x8730A, nullptr, 0, length), CHIP_NO_ERROR);
        EXPECT_EQ(length, 8u);
        // a zero-length object is no string
        ASSERT_TRUE(nvm_write(nvm, 0x8730B, "", 0));
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(0x8730B, buf, sizeof(buf), length), CHIP_ERROR_INVALID_STRING_LENGTH);
        EXPECT_EQ(SilabsConfig::ReadConfigValueStr(0x8730C, buf, sizeof(buf), length), CHIP_ERROR_CONFIG_NOT_FOUND);
        EXPECT_EQ(SilabsConfig::WriteConfigValueStr(0x8730C, nullptr, 0), CHIP_NO_ERROR);
        EXPECT_FALSE(SilabsConfig::ConfigValueExists(0x8730C)) << "a null string writes nothing";
    });
}

TEST(SilabsConfig, BinaryReadsFromAnOffsetAndSayWhenMoreRemains) {
    with_config([](Nvm*) {
        const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_EQ(SilabsConfig::WriteConfigValueBin(0x87310, data, sizeof(data)), CHIP_NO_ERROR);
        // `size` is the caller's buffer and `read` what must arrive in it. With size 3 at offset
        // 2, four of the six bytes remain and three fit, so 3, 4, 5 are returned together with the
        // "too small" error.
        struct Case {
            size_t size, offset;
            CHIP_ERROR result;
            std::vector<uint8_t> read;
        } cases[] = {
            {6, 0, CHIP_NO_ERROR, {1, 2, 3, 4, 5, 6}},
            {4, 2, CHIP_NO_ERROR, {3, 4, 5, 6}},
            {3, 2, CHIP_ERROR_BUFFER_TOO_SMALL, {3, 4, 5}},
            {8, 6, CHIP_NO_ERROR, {}},
            {8, 9, CHIP_NO_ERROR, {}},  // past the end: nothing, never a read before the buffer
        };
        for(const Case& c : cases) {
            std::vector<uint8_t> buf(c.size, 0xEE);
            size_t length = 99;
            EXPECT_EQ(SilabsConfig::ReadConfigValueBin(0x87310, buf.data(), buf.size(), length, c.offset), c.result)
                << c.size << "@" << c.offset;
            // Cut to the reported length, so that the comparison checks the length and the bytes
            // in one go.
            buf.resize(length);
            EXPECT_EQ(buf, c.read) << c.size << "@" << c.offset;
        }
        size_t length = 99;
        // Unlike the string call, a binary read with a null buffer does not report the stored
        // size: the length is 0 and the call succeeds.
        EXPECT_EQ(SilabsConfig::ReadConfigValueBin(0x87310, nullptr, 0, length), CHIP_NO_ERROR);
        EXPECT_EQ(length, 0u);
        // A null pointer is refused when it comes with a length, whereas a null string above is
        // accepted and writes nothing.
        EXPECT_EQ(SilabsConfig::WriteConfigValueBin(0x87311, nullptr, 3), CHIP_ERROR_INVALID_ARGUMENT);
    });
}

TEST(SilabsConfig, FactoryResetClearsTheConfigurationOnly) {
    with_config([](Nvm* nvm) {
        uint32_t one = 1;
        // The keys lie on both sides of what the reset clears: 0x87300 and 0x87322 have to go,
        // while 0x87323 right after them stays, as do 0x87200 and the key-value slot 0x87501.
        for(uint32_t key : {0x87200u, 0x87300u, 0x87322u, 0x87323u, 0x87501u}) ASSERT_TRUE(nvm_write(nvm, key, &one, 4));
        // Counters are written with a call of their own, and the one at 0x87400 has to outlive the
        // reset too.
        ASSERT_TRUE(nvm_write_counter(nvm, 0x87400, 5));
        EXPECT_EQ(SilabsConfig::FactoryResetConfig(), CHIP_NO_ERROR);
        EXPECT_FALSE(nvm_exists(nvm, 0x87300, nullptr));
        EXPECT_FALSE(nvm_exists(nvm, 0x87322, nullptr));
        for(uint32_t key : {0x87200u, 0x87323u, 0x87501u, 0x87400u}) EXPECT_TRUE(nvm_exists(nvm, key, nullptr)) << key;
    });
}

// ---- The key-value store ------------------------------------------------------------------

TEST(KeyValueStore, HashIsTheFirstNonZeroWordOfTheDigest) {
    // SHA-256("a") starts ca 97 ...; of "k202" and "k219" the first words are equal
    EXPECT_EQ(KeyValueStoreManagerImpl::HashKvsKey("a"), 0x97CA);
    // A table entry of 0 marks a free slot, which is why a zero word of the digest is skipped and
    // can never become a hash.
    EXPECT_EQ(KeyValueStoreManagerImpl::HashKvsKey("k202"), KeyValueStoreManagerImpl::HashKvsKey("k219"));
    // 37438 is 0x923E, so the digest bytes are 3E 92, read low byte first. The fixed number
    // matters because hashes are stored in flash: another hash function would no longer find
    // existing keys.
    EXPECT_EQ(KeyValueStoreManagerImpl::HashKvsKey("k202"), 37438);
}

TEST(KeyValueStore, PutGetFromAnOffsetAndTheSlotsLayout) {
    with_config([](Nvm* nvm) {
        const char value[] = "hello";
        ASSERT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Put("a", value, 5), CHIP_NO_ERROR);
        // The first key takes slot 0, stored at 0x87501, right after the table at 0x87500.
        EXPECT_EQ(raw(nvm, 0x87501), (std::vector<uint8_t>{'a', 'h', 'e', 'l', 'l', 'o'})) << "key bytes, then value";
        EXPECT_EQ(kvs().mKvsKeyMap[0], 0x97CA);
        char out[8] = {};
        size_t read = 0;
        EXPECT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Get("a", out, sizeof(out), &read), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(out, read), "hello");
        memset(out, 0, sizeof(out));
        // The offset counts from the start of the value, not of the stored object. Offset 2 in
        // "hello" gives "llo", and the key byte in front is skipped by the store.
        EXPECT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Get("a", out, sizeof(out), &read, 2), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(out, read), "llo");
        // A short buffer is still filled and `read` says how far, so a caller can go on from that
        // offset.
        EXPECT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Get("a", out, 2, &read), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(std::string(out, read), "he");
        EXPECT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Get("b", out, sizeof(out), &read),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Get(nullptr, out, sizeof(out)),
                  CHIP_ERROR_INVALID_ARGUMENT);
    });
}

TEST(KeyValueStore, CollidingAndPrefixKeysKeepTheirOwnSlots) {
    with_config([](Nvm*) {
        auto& store = DeviceLayer::PersistedStorage::KeyValueStoreMgr();
        // the same hash, told apart by the stored key; a key and its extension, by their hashes
        const char* keys[] = {"k202", "k219", "g/userlbl/1", "g/userlbl/1/0"};
        // Each key has its own text as its value, terminator included, so a mix-up of slots shows
        // up as the wrong string.
        for(const char* key : keys) ASSERT_EQ(store.Put(key, key, strlen(key) + 1), CHIP_NO_ERROR) << key;
        for(const char* key : keys) {
            char out[32] = {};
            ASSERT_EQ(store.Get(key, out, sizeof(out)), CHIP_NO_ERROR) << key;
            EXPECT_STREQ(out, key);
        }
        // Confirms that the case really occurred: the first two keys took slots 0 and 1 and left
        // the same hash in both.
        EXPECT_EQ(kvs().mKvsKeyMap[0], kvs().mKvsKeyMap[1]);
    });
}

// The layout's known limit (kept: stored data relies on it): a slot does not record where its
// key ends, so a key that begins a stored key of the same 16-bit hash is taken for it. "p" and
// "p/3551" share their hash.
TEST(KeyValueStore, KeyThatBeginsAStoredKeyOfTheSameHashIsTakenForIt) {
    with_config([](Nvm*) {
        // The test means something only if the two hashes are equal, so this is checked before
        // anything is stored.
        ASSERT_EQ(KeyValueStoreManagerImpl::HashKvsKey("p"), KeyValueStoreManagerImpl::HashKvsKey("p/3551"));
        auto& store = DeviceLayer::PersistedStorage::KeyValueStoreMgr();
        ASSERT_EQ(store.Put("p/3551", "v", 1), CHIP_NO_ERROR);
        char out[8] = {};
        size_t read = 0;
        EXPECT_EQ(store.Get("p", out, sizeof(out), &read), CHIP_NO_ERROR);
        // The slot holds "p/3551v". The lookup of "p" matches the hash and the first byte, and
        // everything after that byte is returned as the value.
        EXPECT_EQ(std::string(out, read), "/3551v") << "the rest of the longer key's slot";
        // stored first, the shorter key keeps its own slot and the longer one finds it
        ASSERT_EQ(kvs().ErasePartition(), CHIP_NO_ERROR);
        ASSERT_EQ(store.Put("p", "w", 1), CHIP_NO_ERROR);
        // The slot now holds "pw", which does not begin with "p/3551", so the longer key is not
        // found although the hashes agree.
        EXPECT_EQ(store.Get("p/3551", out, sizeof(out), &read), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    });
}

TEST(KeyValueStore, DeletingFreesTheSlotAndTheTableSaysSo) {
    with_config([](Nvm* nvm) {
        auto& store = DeviceLayer::PersistedStorage::KeyValueStoreMgr();
        ASSERT_EQ(store.Put("first", "1", 1), CHIP_NO_ERROR);
        ASSERT_EQ(store.Put("second", "2", 1), CHIP_NO_ERROR);
        ASSERT_EQ(store.Delete("first"), CHIP_NO_ERROR);
        // Deleting a key that is already gone is reported as an error, so a caller that does not
        // mind has to accept this result.
        EXPECT_EQ(store.Delete("first"), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_FALSE(nvm_exists(nvm, 0x87501, nullptr));
        // The saved table is read right after the delete, without a delay. On the running stack
        // the same save waits until two seconds after the last change.
        std::vector<uint8_t> table = raw(nvm, 0x87500);
        ASSERT_EQ(table.size(), 510u) << "255 hashes";
        // Bytes 0 and 1 are slot 0, which was freed. Bytes 2 and 3 are slot 1, where "second"
        // keeps its place, because slots do not move up after a delete.
        EXPECT_EQ(table[0] | table[1] << 8, 0);
        EXPECT_NE(table[2] | table[3] << 8, 0);
        ASSERT_EQ(store.Put("third", "3", 1), CHIP_NO_ERROR);
        EXPECT_TRUE(nvm_exists(nvm, 0x87501, nullptr)) << "the freed slot is taken again";
    });
}

TEST(KeyValueStore, The256thKeyFindsTheStoreFull) {
    with_config([](Nvm*) {
        auto& store = DeviceLayer::PersistedStorage::KeyValueStoreMgr();
        // Fills all 255 slots, one for each hash in the table of 510 bytes.
        for(int i = 0; i < 255; i++) {
            std::string key = "key" + std::to_string(i);
            ASSERT_EQ(store.Put(key.c_str(), "v", 1), CHIP_NO_ERROR) << key;
        }
        EXPECT_EQ(store.Put("one more", "v", 1), CHIP_ERROR_PERSISTED_STORAGE_FAILED_FULL);
        // A put first looks for the key's own slot and needs a free one only for a new key, so
        // replacing still works in a full store.
        EXPECT_EQ(store.Put("key7", "w", 1), CHIP_NO_ERROR) << "a stored key is replaced in place";
        EXPECT_EQ(kvs().ErasePartition(), CHIP_NO_ERROR);
        EXPECT_EQ(store.Put("one more", "v", 1), CHIP_NO_ERROR);
    });
}

// ---- Migrations ---------------------------------------------------------------------------

TEST(MatterMigration, OlderKeyValueLayoutAndCountersAreCarriedOver) {
    with_config([](Nvm* nvm) {
        // the older layout: 120 key strings of 33 bytes at the table's key, values alone
        std::vector<uint8_t> table(120 * 33, 0);
        memcpy(&table[0], "f/1/n", 5);
        memcpy(&table[2 * 33], "g/gcc", 5);
        memcpy(&table[5 * 33], "gone", 4);  // its slot is missing
        ASSERT_TRUE(nvm_write(nvm, 0x87500, table.data(), table.size()));
        // A key's position in the older table gives its slot: entry 0 is 0x87501, entry 2 is
        // 0x87503, and entry 5 would be 0x87506, which is left out here on purpose. These slots
        // hold the value without the key in front.
        ASSERT_TRUE(nvm_write(nvm, 0x87501, "NOC", 3));
        ASSERT_TRUE(nvm_write(nvm, 0x87503, "\x07", 1));
        // The older layout kept these two numbers as NVM counters. The migration has to bring them
        // over as ordinary configuration values.
        ASSERT_TRUE(nvm_write_counter(nvm, 0x87400, 41));  // boot count
        ASSERT_TRUE(nvm_write_counter(nvm, 0x87401, 7));   // operational hours
        uint16_t hardware = 3;
        ASSERT_TRUE(nvm_write(nvm, 0x87308, &hardware, 2));

        DeviceLayer::MigrationManager::GetMigrationInstance().applyMigrations();
        // The map in RAM is cleared and then loaded from NVM by hand, so the reads below rely only
        // on what the migration has written.
        memset(kvs().mKvsKeyMap, 0, sizeof(kvs().mKvsKeyMap));
        size_t read = 0;
        ASSERT_EQ(SilabsConfig::ReadConfigValueBin(0x87500, reinterpret_cast<uint8_t*>(kvs().mKvsKeyMap),
                                                   sizeof(kvs().mKvsKeyMap), read),
                  CHIP_NO_ERROR);
        auto& store = DeviceLayer::PersistedStorage::KeyValueStoreMgr();
        char out[8] = {};
        // A find needs both the new hash table and a slot rewritten as key followed by value, so
        // "NOC" now has "f/1/n" in front of it in flash.
        EXPECT_EQ(store.Get("f/1/n", out, sizeof(out), &read), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(out, read), "NOC");
        EXPECT_EQ(store.Get("g/gcc", out, sizeof(out), &read), CHIP_NO_ERROR);
        EXPECT_EQ(std::string(out, read), "\x07");
        // An entry whose slot was missing is dropped and does not come back as a key with an empty
        // value.
        EXPECT_EQ(store.Get("gone", out, sizeof(out), &read), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);

        uint32_t value = 0;
        EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 41u);
        EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 7u);
        // The old counter is deleted once its value has been moved.
        EXPECT_FALSE(nvm_exists(nvm, 0x87400, nullptr));
        uint16_t moved = 0;
        EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_HardwareVersion, moved), CHIP_NO_ERROR);
        EXPECT_EQ(moved, 3);
        EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_MigrationCounter, value), CHIP_NO_ERROR);
        // This counter records how far the migrations have come. With 4 stored, the second call
        // below has nothing left to apply.
        EXPECT_EQ(value, 4u);

        // applied once: a later boot count in the old place stays where it is
        ASSERT_TRUE(nvm_write_counter(nvm, 0x87400, 99));
        DeviceLayer::MigrationManager::GetMigrationInstance().applyMigrations();
        EXPECT_EQ(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 41u);
    });
}

// ---- The configuration manager ------------------------------------------------------------

TEST(MatterConfiguration, AnswersAndFactoryReset) {
    with_config([](Nvm* nvm) {
        DeviceLayer::ConfigurationManagerImpl& config = DeviceLayer::ConfigurationManagerImpl::GetDefaultInstance();
        uint32_t value = 0;
        char text[40];
        EXPECT_EQ(config.GetSoftwareVersion(value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 3u);
        EXPECT_EQ(config.GetSoftwareVersionString(text, sizeof(text)), CHIP_NO_ERROR);
        EXPECT_STREQ(text, "3");
        EXPECT_EQ(config.GetTotalOperationalHours(value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 0u) << "absent counts as 0";
        uint8_t mac[6];
        // Both MAC address calls fail, each with its own error, so a caller has to be ready to do
        // without an address.
        EXPECT_EQ(config.GetPrimaryWiFiMACAddress(mac), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        MutableByteSpan span(mac, sizeof(mac));
        EXPECT_EQ(config.GetPrimaryMACAddress(span), CHIP_ERROR_PRIMARY_MAC_UNAVAILABLE);
        EXPECT_EQ(config.ReadPersistedStorageValue(0x105, value), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        EXPECT_EQ(config.WritePersistedStorageValue(0x105, 12), CHIP_NO_ERROR);
        // Only the low byte of the key selects the counter: 0x105 & 0xFF is 5, which lands on
        // 0x87405. Two keys with the same low byte, such as 0x105 and 0x205, share a counter.
        EXPECT_TRUE(nvm_exists(nvm, 0x87405, nullptr)) << "counter index key & 0xFF";
        EXPECT_EQ(config.GetCommissionableDeviceName(text, sizeof(text)), CHIP_NO_ERROR);
        EXPECT_STREQ(text, "Divo Davoror");
        // Starts at 9, so the 0 below must have been written by the call and not left over.
        uint8_t location = 9;
        EXPECT_EQ(config.GetRegulatoryLocation(location), CHIP_NO_ERROR);
        EXPECT_EQ(location, 0) << "indoor";
        // The first read writes its default into NVM, so a getter changes the store here.
        EXPECT_TRUE(nvm_exists(nvm, SilabsConfig::kConfigKey_RegulatoryLocation, nullptr)) << "and then stored";

        // every start counts a boot; the unique id is made once, 16 hexadecimal digits
        ASSERT_EQ(Crypto::add_entropy_source(
                      [](void*, uint8_t* out, size_t len, size_t* olen) {
                          // A fixed pattern in place of real entropy makes the unique id
                          // predictable. Its first eight bytes are A5 to AC, which give the 16
                          // digits expected below. The source has to be added before Init, which
                          // makes the id.
                          for(size_t i = 0; i < len; i++) out[i] = static_cast<uint8_t>(0xA5 + i);
                          *olen = len;
                          return 0;
                      },
                      nullptr, 16),
                  CHIP_NO_ERROR);
        // Init runs twice and the reboot count rises by one each time, from nothing to 2.
        ASSERT_EQ(config.Init(), CHIP_NO_ERROR);
        ASSERT_EQ(config.Init(), CHIP_NO_ERROR);
        EXPECT_EQ(config.GetRebootCount(value), CHIP_NO_ERROR);
        EXPECT_EQ(value, 2u);
        ASSERT_EQ(config.GetUniqueId(text, sizeof(text)), CHIP_NO_ERROR);
        EXPECT_EQ(strlen(text), 16u);
        EXPECT_STREQ(text, "A5A6A7A8A9AAABAC");
        char again[40];
        // A further start finds the stored id and keeps it.
        ASSERT_EQ(config.Init(), CHIP_NO_ERROR);
        ASSERT_EQ(config.GetUniqueId(again, sizeof(again)), CHIP_NO_ERROR);
        EXPECT_STREQ(again, text);

        // Gives the reset a key-value entry to remove, in slot 0, next to the configuration
        // values.
        ASSERT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Put("f/1/n", "x", 1), CHIP_NO_ERROR);
        kelo_test::LogCapture log;
        // Called directly, so the reset is complete when it returns and its traces can be checked
        // without a running event loop.
        DeviceLayer::ConfigurationManagerImpl::DoFactoryReset(0);
        EXPECT_NE(log.text().find("Performing factory reset"), std::string::npos) << log.text();
        EXPECT_FALSE(nvm_exists(nvm, SilabsConfig::kConfigKey_UniqueId, nullptr));
        EXPECT_FALSE(nvm_exists(nvm, SilabsConfig::kConfigKey_BootCount, nullptr));
        // The slots and the table itself are deleted, whereas FactoryResetConfig alone leaves the
        // slots in place.
        EXPECT_FALSE(nvm_exists(nvm, 0x87501, nullptr));
        EXPECT_FALSE(nvm_exists(nvm, 0x87500, nullptr));
        EXPECT_TRUE(nvm_exists(nvm, 0x87405, nullptr)) << "counters survive";
        char out[4];
        // The lookup fails as well, so the map in RAM does not bring the deleted key back.
        EXPECT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Get("f/1/n", out, sizeof(out)),
                  CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
    });
}

}  // namespace
}  // namespace chip
