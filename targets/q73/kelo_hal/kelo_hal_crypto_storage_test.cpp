/* Key storage over the common-flash commands and the board's flash, with the NVM service up
 * for the access mode: slot layout, lookups, listing, wipe, access mode, damage, and power
 * failures at every flash write. */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "kelo_test.h"
#include "nvm.h"
#include "nvm_fixture.h"
#include "sim_board.h"

namespace {

constexpr KeloHalCryptoPartition kMain = KeloHalCryptoPartitionMain;
constexpr KeloHalCryptoPartition kUser = KeloHalCryptoPartitionUser;

// Both hooks reset the simulated board, so a power cut, state folder or other setting left by one
// test does not reach the next. gtest runs TearDown even when an ASSERT ends the test early.
class KeyStorageTest : public ::testing::Test {
protected:
    void SetUp() override { sim_board::reset_settings(); }
    void TearDown() override { sim_board::reset_settings(); }
};

// Byte i is seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27, 40. As 13 is odd, a value comes
// back only after 256 bytes, and two seeds differ at every position: shifted, swapped or mixed-up
// data shows. Expected contents can be computed again from size and seed instead of being kept.
std::vector<uint8_t> bytes_of(size_t size, uint8_t seed) {
    std::vector<uint8_t> b(size);
    for(size_t i = 0; i < size; i++) b[i] = (uint8_t)(seed + i * 13);
    return b;
}

/* A new key object (the test's to free). */
KeloHalCryptoKey* make_key(KeloHalCryptoKeyType type, const std::vector<uint8_t>& data) {
    KeloHalCryptoKey* key = nullptr;
    // EXPECT and not ASSERT, because gtest's ASSERT macros can be used only in functions that
    // return void.
    EXPECT_EQ(kelo_hal_crypto_key_init_raw(&key, type, data.data(), data.size()), KeloHalCryptoStatusOk);
    return key;
}

// Takes a key through its whole life: made, written, freed whatever the write returned. Refused
// writes are common in these tests and must not leave the object on the heap, so the status is
// kept until after the free.
KeloHalCryptoStatus store(KeloHalCryptoPartition partition, KeloHalCryptoKeyType type, uint32_t id,
                          const std::vector<uint8_t>& data) {
    KeloHalCryptoKey* key = make_key(type, data);
    KeloHalCryptoStatus status = kelo_hal_crypto_storage_write_ex(key, partition, id, nullptr);
    kelo_hal_crypto_key_free(key);
    return status;
}

/* The stored data of a key, or the lookup's status. */
struct Lookup {
    KeloHalCryptoStatus status;
    std::vector<uint8_t> data;
};
Lookup lookup(KeloHalCryptoPartition partition, KeloHalCryptoKeyType type, uint32_t id) {
    KeloHalCryptoKey* key = nullptr;
    // The read fills `key` before the status is looked at. On any status but Ok the data stays
    // empty, so a test that compares `.data` with non-empty bytes also fails when the lookup
    // failed.
    Lookup r{kelo_hal_crypto_storage_read(&key, partition, type, id), {}};
    if(r.status == KeloHalCryptoStatusOk) {
        r.data.assign(key->data, key->data + key->length);
        EXPECT_EQ(key->type, type);
        kelo_hal_crypto_key_free(key);
    }
    return r;
}

/* The listing's keys (type, id) and how it ended. */
std::pair<std::vector<std::pair<uint32_t, uint32_t>>, KeloHalCryptoStatus> listing(KeloHalCryptoPartition partition) {
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    KeloHalCryptoKeyIter iter = kelo_hal_crypto_key_iter_init(partition);
    // Returning at the first status that is not Ok is what ends the loop: on a damaged slot the
    // iterator stays where it is, and asking again would give ErrorCrc forever. The status goes
    // back with the keys because StorageFull, NotFound and ErrorCrc tell different endings apart.
    for(;;) {
        KeloHalCryptoKey* key = nullptr;
        KeloHalCryptoKeySlot slot;
        KeloHalCryptoStatus status = kelo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot);
        if(status != KeloHalCryptoStatusOk) return {keys, status};
        keys.emplace_back((uint32_t)slot.header.type, (uint32_t)slot.header.id);
        kelo_hal_crypto_key_free(key);
    }
}

/* CRC-32 bit by bit (the reflected polynomial), apart from the firmware's table. */
uint32_t reference_crc(const std::vector<uint8_t>& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for(uint8_t b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is a mask: 0xFFFFFFFF when the low bit is 1, so the polynomial is mixed
        // in, and 0 when it is 0, so the step is a plain shift.
        for(int i = 0; i < 8; i++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Bytes 52 56 4F 44 give 0x444F5652. The top byte is widened to uint32_t before its shift, since a
// value of 0x80 or more shifted by 24 would run into the sign bit of int. `at + 3` must lie inside
// the vector.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

TEST_F(KeyStorageTest, RawKeysAreCheckedAgainstTheirType) {
    kelo_test::run_firmware([] {
        // Long enough for the real lengths around 996, but far shorter than the cases 0x00010010
        // (65552) and 0x00010005 (65541), which must be refused before any data is copied. Cut to
        // 16 bits, 0x00010010 would read as 16 and pass for an AES-128 key.
        std::vector<uint8_t> data(1100, 0x5A);
        struct Case {
            uint32_t type;
            size_t length;
            KeloHalCryptoStatus expected;
        } cases[] = {
            {KeloHalCryptoKeyTypeAes128, 15, KeloHalCryptoStatusInvalidParameter},
            {KeloHalCryptoKeyTypeAes128, 16, KeloHalCryptoStatusOk},
            {KeloHalCryptoKeyTypeAes128, 17, KeloHalCryptoStatusInvalidParameter},
            {KeloHalCryptoKeyTypeAes128, 0x00010010, KeloHalCryptoStatusInvalidParameter},
            {KeloHalCryptoKeyTypeEcdsaPub256, 65, KeloHalCryptoStatusOk},
            {KeloHalCryptoKeyTypeHmacSha256, 0, KeloHalCryptoStatusInvalidParameter},
            {KeloHalCryptoKeyTypeHmacSha256, 1, KeloHalCryptoStatusOk},
            {KeloHalCryptoKeyTypeHmacSha256, 996, KeloHalCryptoStatusOk},
            {KeloHalCryptoKeyTypeHmacSha256, 997, KeloHalCryptoStatusInvalidParameter},
            {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x00010005, KeloHalCryptoStatusInvalidParameter},
            {KeloHalCryptoKeyTypeMatterDeviceInfo, 2, KeloHalCryptoStatusOk},
            {16, 16, KeloHalCryptoStatusInvalidParameter},
            {0xFFFFFFFFu, 16, KeloHalCryptoStatusInvalidParameter},
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.length << " bytes");
            KeloHalCryptoKey* key = nullptr;
            EXPECT_EQ(kelo_hal_crypto_key_init_raw(&key, (KeloHalCryptoKeyType)c.type, data.data(), c.length),
                      c.expected);
            // Tests the pointer and not the status, so a key handed out against expectation is
            // still checked and freed.
            if(key) {
                EXPECT_EQ(key->length, c.length);
                EXPECT_EQ(key->flags, KeloHalCryptoKeyFlagNone);
                EXPECT_FALSE(kelo_hal_crypto_key_is_wrapped(key));
                kelo_hal_crypto_key_free(key);
            }
        }
    });
}

TEST_F(KeyStorageTest, SlotsLieInFlashAsTheLayoutSays) {
    nvm_fixture::with_nvm([] {
        std::vector<uint8_t> priv = bytes_of(32, 1), cert = bytes_of(300, 2);
        KeloHalCryptoKey* key = make_key(KeloHalCryptoKeyTypeEcdsaPriv256, priv);
        KeloHalCryptoKeySlot slot;
        ASSERT_EQ(kelo_hal_crypto_storage_write_ex(key, kMain, 0x11, &slot), KeloHalCryptoStatusOk);
        EXPECT_EQ(kelo_hal_crypto_storage_write_ex(key, kMain, 0x11, nullptr), KeloHalCryptoStatusDuplicate);
        kelo_hal_crypto_key_free(key);
        /* the same id with another type is another key */
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x11, cert), KeloHalCryptoStatusOk);
        EXPECT_EQ(slot.address.offset, 0u);

        // The raw flash is read here, past the storage calls, so that a mistake made alike in
        // writing and reading cannot hide. Main starts at flash address 0, so offsets in the
        // partition are indexes into this vector.
        std::vector<uint8_t> flash = sim_board::flash_contents(SimFlashCommon);
        EXPECT_EQ(le32(flash, 0), 0x444F5652u);
        EXPECT_EQ(flash[4], 0xFF);
        EXPECT_EQ(flash[5], 0xFF);
        EXPECT_EQ(flash[6] | flash[7] << 8, 32);
        EXPECT_EQ(le32(flash, 8), (uint32_t)KeloHalCryptoKeyTypeEcdsaPriv256);
        EXPECT_EQ(le32(flash, 12), 0u);
        EXPECT_EQ(le32(flash, 16), 0x11u);
        EXPECT_EQ(le32(flash, 20), 0xFFFFFFFFu);
        std::vector<uint8_t> checked(flash.begin(), flash.begin() + 24);
        checked.insert(checked.end(), priv.begin(), priv.end());
        // The check value covers 24 + 996 = 1020 bytes: the header up to but without its crc32
        // field, the 32 data bytes and 964 zeros. The zeros are part of the sum only; in flash the
        // next slot starts right behind the data.
        checked.resize(24 + 996, 0);
        EXPECT_EQ(le32(flash, 24), reference_crc(checked));
        EXPECT_TRUE(std::equal(priv.begin(), priv.end(), flash.begin() + 28));
        /* the next slot right behind the data */
        EXPECT_EQ(le32(flash, 60), 0x444F5652u);
        // 28 + 32 = 60 is where the second slot starts, and 60 + 28 + 300 = 388 is where it ends.
        // An erased word there marks the end of the used part.
        EXPECT_EQ(le32(flash, 60 + 28 + 300), 0xFFFFFFFFu);

        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeEcdsaPriv256, 0x11).data, priv);
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x11).data, cert);
        // One thing is wrong in each of these two lookups: first the id, then the partition.
        // Together with the two keys that share id 0x11 they show that partition, type and id all
        // count.
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeEcdsaPriv256, 0x10).status, KeloHalCryptoStatusNotFound);
        EXPECT_EQ(lookup(kUser, KeloHalCryptoKeyTypeEcdsaPriv256, 0x11).status, KeloHalCryptoStatusNotFound);
        KeloHalCryptoKey* found = nullptr;
        KeloHalCryptoKeySlot found_slot;
        ASSERT_EQ(kelo_hal_crypto_storage_read_ex(&found, &found_slot, kMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x11),
                  KeloHalCryptoStatusOk);
        EXPECT_EQ(found_slot.address.offset, 60u);
        EXPECT_EQ(found_slot.header.size, 300u);
        kelo_hal_crypto_key_free(found);
    });
}

TEST_F(KeyStorageTest, ASlotMayEndExactlyAtThePartitionsEndValue) {
    nvm_fixture::with_nvm([] {
        /* 15 slots of 1024 bytes fill Main to 0x3C00; 0x3FF bytes are left before 0x3FFF */
        for(uint32_t id = 0; id < 15; id++) {
            ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeHmacSha256, id, bytes_of(996, (uint8_t)id)),
                      KeloHalCryptoStatusOk);
        }
        kelo_test::LogCapture log;
        // A slot of 28 + 996 = 1024 bytes is one more than the 0x3FF = 1023 that are left. The log
        // capture starts after the 15 good writes, so both messages come from this refusal.
        EXPECT_EQ(store(kMain, KeloHalCryptoKeyTypeHmacSha256, 100, bytes_of(996, 9)), KeloHalCryptoStatusStorageFull);
        EXPECT_NE(log.text().find("Key exceeds storage limits"), std::string::npos);
        EXPECT_NE(log.text().find("No free space for key storage"), std::string::npos);
        // 28 + 995 = 1023 bytes from 0x3C00 fill the partition up to its end value 0x3FFF, the
        // last data byte lying at 0x3FFE. Nothing is left after that, so even the 44-byte slot of
        // an AES-128 key is refused next.
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeHmacSha256, 100, bytes_of(995, 9)), KeloHalCryptoStatusOk);
        EXPECT_EQ(store(kMain, KeloHalCryptoKeyTypeAes128, 101, bytes_of(16, 9)), KeloHalCryptoStatusStorageFull);

        auto [keys, end] = listing(kMain);
        EXPECT_EQ(keys.size(), 16u);
        // With the partition filled to its end there is no erased header to meet, so the listing
        // ends with StorageFull. After the wipe below, the first header reads erased and the same
        // listing ends with NotFound.
        EXPECT_EQ(end, KeloHalCryptoStatusStorageFull);
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeHmacSha256, 100).data, bytes_of(995, 9));
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeHmacSha256, 7).data, bytes_of(996, 7));

        /* the other partition is apart */
        ASSERT_EQ(store(kUser, KeloHalCryptoKeyTypeAes128, 101, bytes_of(16, 3)), KeloHalCryptoStatusOk);
        // Main is wiped while User holds a key, to show that the erase stays within its partition:
        // id 101 is read from User again below.
        ASSERT_EQ(kelo_hal_crypto_storage_wipe(kMain), KeloHalCryptoStatusOk);
        auto [after, after_end] = listing(kMain);
        EXPECT_TRUE(after.empty());
        EXPECT_EQ(after_end, KeloHalCryptoStatusNotFound);
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeHmacSha256, 7).status, KeloHalCryptoStatusNotFound);
        EXPECT_EQ(lookup(kUser, KeloHalCryptoKeyTypeAes128, 101).data, bytes_of(16, 3));
        EXPECT_EQ(sim_board::flash_contents(SimFlashCommon)[0x3FFF], 0xFF);
    });
}

TEST_F(KeyStorageTest, ReadOnlyRefusesWritesAndWipesOnly) {
    nvm_fixture::with_nvm([] {
        EXPECT_EQ(kelo_hal_crypto_storage_get_access_mode(), KeloHalCryptoStorageAccessModeReadWrite);
        Nvm* nvm = (Nvm*)kelo_record_open(RECORD_NVM);
        // 7 is no access mode. A counter above 1 counts as read-write, so the write that follows
        // has to succeed.
        ASSERT_TRUE(nvm_write_counter(nvm, NvmKeyCryptoAccessMode, 7));
        EXPECT_EQ(kelo_hal_crypto_storage_get_access_mode(), KeloHalCryptoStorageAccessModeReadWrite);
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeAes256, 5, bytes_of(32, 5)), KeloHalCryptoStatusOk);

        ASSERT_EQ(kelo_hal_crypto_storage_set_access_mode(KeloHalCryptoStorageAccessModeReadOnly), KeloHalCryptoStatusOk);
        // Starts at a value that is neither mode, so the 0 found below must have come from the
        // counter.
        uint32_t value = 9;
        ASSERT_TRUE(nvm_read_counter(nvm, NvmKeyCryptoAccessMode, &value));
        EXPECT_EQ(value, 0u);
        // Comparing the whole flash, and not just looking the key up, shows that the refused write
        // and wipe did not change a single byte, while the read of key 5 still works.
        std::vector<uint8_t> before = sim_board::flash_contents(SimFlashCommon);
        EXPECT_EQ(store(kMain, KeloHalCryptoKeyTypeAes256, 6, bytes_of(32, 6)), KeloHalCryptoStatusErrorAccess);
        EXPECT_EQ(kelo_hal_crypto_storage_wipe(kMain), KeloHalCryptoStatusErrorAccess);
        EXPECT_EQ(sim_board::flash_contents(SimFlashCommon), before);
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeAes256, 5).data, bytes_of(32, 5));

        ASSERT_EQ(kelo_hal_crypto_storage_set_access_mode(KeloHalCryptoStorageAccessModeReadWrite), KeloHalCryptoStatusOk);
        // This is the write that was refused above. Ok instead of Duplicate shows that the refusal
        // left no slot behind.
        EXPECT_EQ(store(kMain, KeloHalCryptoKeyTypeAes256, 6, bytes_of(32, 6)), KeloHalCryptoStatusOk);
        kelo_record_close(RECORD_NVM);
    });
}

TEST_F(KeyStorageTest, AChangedBitIsACrcErrorThatStopsTheListingThere) {
    nvm_fixture::with_nvm([] {
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeAes128, 1, bytes_of(16, 1)), KeloHalCryptoStatusOk);
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeAes128, 2, bytes_of(16, 2)), KeloHalCryptoStatusOk);
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeAes128, 3, bytes_of(16, 3)), KeloHalCryptoStatusOk);
        std::vector<uint8_t> flash = sim_board::flash_contents(SimFlashCommon);
        // A slot with 16 data bytes takes 28 + 16 = 44 bytes, so key 2 starts at 44, its data at
        // 72, and the changed byte is at 77. Its header is untouched and still gives the size,
        // which is how lookups can step on to key 3 at 88.
        flash[44 + 28 + 5] ^= 0x10; /* a data bit of key 2 */
        sim_board::set_flash_contents(SimFlashCommon, flash);

        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeAes128, 2).status, KeloHalCryptoStatusErrorCrc);
        /* the keys on either side are still there */
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeAes128, 1).data, bytes_of(16, 1));
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeAes128, 3).data, bytes_of(16, 3));
        // Walks by hand instead of calling listing(), because the iterator's own position after
        // the error is part of what is checked.
        KeloHalCryptoKeyIter iter = kelo_hal_crypto_key_iter_init(kMain);
        KeloHalCryptoKey* key = nullptr;
        ASSERT_EQ(kelo_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), KeloHalCryptoStatusOk);
        kelo_hal_crypto_key_free(key);
        EXPECT_EQ(kelo_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), KeloHalCryptoStatusErrorCrc);
        EXPECT_EQ(iter.address.offset, 44u);
        // Asked a second time, the iterator gives the same error from the same offset 44: it
        // neither skips the damaged slot nor takes it for the end of the list.
        EXPECT_EQ(kelo_hal_crypto_key_iter_get_and_advance(&iter, &key, nullptr), KeloHalCryptoStatusErrorCrc);
        /* a key appended behind the damage is found */
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeAes128, 4, bytes_of(16, 4)), KeloHalCryptoStatusOk);
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeAes128, 4).data, bytes_of(16, 4));
    });
}

TEST_F(KeyStorageTest, AWriteTornBetweenHeaderAndDataLeavesTheStoreUsable) {
    nvm_fixture::with_nvm([] {
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeAes128, 1, bytes_of(16, 1)), KeloHalCryptoStatusOk);
        /* the header of key 2 reaches the flash, its data does not */
        sim_board::cut_power_after(2, nullptr, 0.0);
        // The status is ignored, as power fails inside this call. The write goes out as header
        // first and data second; with a torn share of 0.0 nothing of the second one arrives.
        store(kMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, 2, bytes_of(400, 2));
        ASSERT_TRUE(sim_board::power_is_cut());
        sim_board::restore_power();

        // The header at offset 44 is whole and promises 400 bytes, but they still read erased, so
        // the check value cannot match. The slot keeps its 28 + 400 = 428 bytes until a wipe.
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, 2).status, KeloHalCryptoStatusErrorCrc);
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeAes128, 1).data, bytes_of(16, 1));
        /* keys go on behind the torn slot, and the torn key may be written again */
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeAes128, 3, bytes_of(16, 3)), KeloHalCryptoStatusOk);
        // Not a Duplicate, since a damaged copy does not count as holding the key. Key 3 went in
        // at 44 + 428 = 472, so this second copy lands at 472 + 44 = 516. The lookup below passes
        // the torn copy and finds this one, and from then on a further write is a Duplicate.
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, 2, bytes_of(400, 2)), KeloHalCryptoStatusOk);
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, 2).data, bytes_of(400, 2));
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeAes128, 3).data, bytes_of(16, 3));
        EXPECT_EQ(store(kMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, 2, bytes_of(400, 2)), KeloHalCryptoStatusDuplicate);
    });
}

/* A scripted provisioning: keys in both partitions, the access mode (an NVM write), a wipe and
 * keys again. Power fails at every flash write of it, on either flash. */
struct Step {
    // Protect and Unprotect give no other fields, and Wipe gives only the partition; the rest is
    // zero, and a zero partition is Main. Code that compares steps must therefore look at `kind`
    // first.
    enum { Write, Wipe, Protect, Unprotect } kind;
    KeloHalCryptoPartition partition;
    KeloHalCryptoKeyType type;
    uint32_t id;
    size_t size;
};
// The order matters. Unprotect has to follow Protect or the later steps would be refused; the User
// key has to outlive the wipe of Main; and the first key is written again after the wipe with the
// same id, type and so the same bytes.
const Step kSteps[] = {
    {Step::Write, kMain, KeloHalCryptoKeyTypeEcdsaPriv256, 0x10, 32},
    {Step::Write, kMain, KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x10, 700},
    {Step::Write, kUser, KeloHalCryptoKeyTypeAes256, 0x05, 32},
    {Step::Protect},
    {Step::Unprotect},
    {Step::Write, kMain, KeloHalCryptoKeyTypeEcdsaPriv256, 0x11, 32},
    {Step::Wipe, kMain},
    {Step::Write, kMain, KeloHalCryptoKeyTypeMatterSetup, 0x02, 4},
    {Step::Write, kMain, KeloHalCryptoKeyTypeEcdsaPriv256, 0x10, 32},
};

// Statuses are dropped on purpose: when power fails inside a step, the step may report anything.
// The data seed is id + type, the same sum expected_after uses, so both sides agree on a key's
// bytes.
void run_step(const Step& s) {
    switch(s.kind) {
    case Step::Write: store(s.partition, s.type, s.id, bytes_of(s.size, (uint8_t)(s.id + s.type))); break;
    case Step::Wipe: kelo_hal_crypto_storage_wipe(s.partition); break;
    case Step::Protect: kelo_hal_crypto_storage_set_access_mode(KeloHalCryptoStorageAccessModeReadOnly); break;
    case Step::Unprotect: kelo_hal_crypto_storage_set_access_mode(KeloHalCryptoStorageAccessModeReadWrite); break;
    }
}

/* What each key should read after the first `done` steps (nothing: NotFound). */
std::optional<std::vector<uint8_t>> expected_after(size_t done, const Step& key) {
    // Replays the script in memory: a write of this very key sets the value, a wipe of its
    // partition clears it. For the first key in kSteps the result is 32 bytes after 1 step,
    // nothing after 7 (the wipe) and 32 bytes again after 9.
    std::optional<std::vector<uint8_t>> value;
    for(size_t i = 0; i < done; i++) {
        const Step& s = kSteps[i];
        if(s.kind == Step::Wipe && s.partition == key.partition) value.reset();
        if(s.kind == Step::Write && s.partition == key.partition && s.type == key.type && s.id == key.id) {
            value = bytes_of(s.size, (uint8_t)(s.id + s.type));
        }
    }
    return value;
}

TEST_F(KeyStorageTest, PowerFailureAtEveryWriteLeavesEveryKeyOldOrNew) {
    uint32_t writes = 0;
    nvm_fixture::with_nvm([&] {
        // A run without a cut first, to learn how many flash writes the script makes. Here and in
        // the loop below the call comes after the NVM service is up, so write number `cut` means
        // the same write in both.
        sim_board::cut_power_after(0);
        for(const Step& s : kSteps) run_step(s);
        writes = sim_board::flash_writes();
    });
    // Guards the loop below, which would pass without testing anything if the script made no flash
    // writes.
    ASSERT_GT(writes, 10u);
    // The share of the failing write that still reaches the flash: nothing of it, or half.
    for(double torn : {0.0, 0.5}) {
        for(uint32_t cut = 1; cut <= writes; cut++) {
            SCOPED_TRACE(testing::Message() << "power cut at write " << cut << " of " << writes << ", torn " << torn);
            sim_board::erase_flashes();
            size_t step = 0;
            nvm_fixture::with_nvm([&] {
                sim_board::cut_power_after(cut, nullptr, torn);
                // `step` also counts the step in which power failed. It lives outside the lambda
                // because the next boot needs it. As `cut` is at least 1, power is still on at the
                // start and one step or more has run, so `step - 1` cannot wrap below zero.
                for(; step < std::size(kSteps) && !sim_board::power_is_cut(); step++) run_step(kSteps[step]);
            });
            ASSERT_TRUE(sim_board::power_is_cut());
            sim_board::restore_power();
            /* the next boot: the step that was running when power failed is `step - 1` */
            nvm_fixture::with_nvm([&] {
                for(const Step& key : kSteps) {
                    if(key.kind != Step::Write) continue;
                    Lookup found = lookup(key.partition, key.type, key.id);
                    // The key's value on both sides of the interrupted step. For a cut in the
                    // wipe, `step` is 7: a Main key written earlier has bytes before and nothing
                    // after, so finding it whole and not finding it are both right.
                    auto before = expected_after(step - 1, key), after = expected_after(step, key);
                    bool interrupted = kSteps[step - 1].kind == Step::Write && kSteps[step - 1].type == key.type &&
                                       kSteps[step - 1].id == key.id && kSteps[step - 1].partition == key.partition;
                    if(found.status == KeloHalCryptoStatusOk) {
                        // Comparing with an empty optional gives false, so a key that should exist
                        // neither before nor after the step fails here too.
                        EXPECT_TRUE(found.data == before || found.data == after) << "garbage in key " << key.id;
                    } else if(found.status == KeloHalCryptoStatusErrorCrc) {
                        /* only the copy the failure cut short may say so */
                        EXPECT_TRUE(interrupted) << "key " << key.id;
                    } else {
                        EXPECT_EQ(found.status, KeloHalCryptoStatusNotFound);
                        // A missing key is accepted only if it was absent on at least one side of
                        // the step. A key present on both sides must not vanish.
                        EXPECT_TRUE(!before || !after) << "key " << key.id << " lost";
                    }
                }
                /* and the store keeps working: a wipe and a new key */
                kelo_hal_crypto_storage_set_access_mode(KeloHalCryptoStorageAccessModeReadWrite);
                ASSERT_EQ(kelo_hal_crypto_storage_wipe(kMain), KeloHalCryptoStatusOk);
                ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeAes128, 0x77, bytes_of(16, 7)), KeloHalCryptoStatusOk);
                EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeAes128, 0x77).data, bytes_of(16, 7));
            });
        }
    }
}

TEST_F(KeyStorageTest, KeysSurviveARestartWithTheSameStateFolder) {
    // A char array and not a string literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/q73-keys-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern, error;
    ASSERT_TRUE(sim_board::set_state_folder(folder, error)) << error;
    nvm_fixture::with_nvm([] {
        ASSERT_EQ(store(kMain, KeloHalCryptoKeyTypeEcdsaPriv256, 0x11, bytes_of(32, 0x11)), KeloHalCryptoStatusOk);
        ASSERT_EQ(kelo_hal_crypto_storage_set_access_mode(KeloHalCryptoStorageAccessModeReadOnly), KeloHalCryptoStatusOk);
    });
    // Stands for the restart: settings are dropped and the same folder is set again, so the second
    // boot has to find the key and the access mode through the folder.
    sim_board::reset_settings();
    ASSERT_TRUE(sim_board::set_state_folder(folder, error)) << error;
    nvm_fixture::with_nvm([] {
        EXPECT_EQ(lookup(kMain, KeloHalCryptoKeyTypeEcdsaPriv256, 0x11).data, bytes_of(32, 0x11));
        EXPECT_EQ(kelo_hal_crypto_storage_get_access_mode(), KeloHalCryptoStorageAccessModeReadOnly);
    });
    std::filesystem::remove_all(folder);
}

TEST(KeyStorageDeathTest, MisuseIsACheckFailure) {
    struct Case {
        const char* name;
        void (*misuse)();
    } cases[] = {
        {"no key to write", [] { kelo_hal_crypto_storage_write_ex(nullptr, KeloHalCryptoPartitionMain, 1, nullptr); }},
        {"no result of a lookup",
         [] { kelo_hal_crypto_storage_read(nullptr, KeloHalCryptoPartitionMain, KeloHalCryptoKeyTypeAes128, 1); }},
        {"a partition that does not exist", [] { kelo_hal_crypto_key_iter_init(KeloHalCryptoPartitionMax); }},
        {"a wipe of a partition that does not exist", [] { kelo_hal_crypto_storage_wipe(7); }},
        {"free of nothing", [] { kelo_hal_crypto_key_free(nullptr); }},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern asks for the message of a failed check, so a case that dies in another way,
        // such as a bad memory access, does not count as a pass.
        KELO_EXPECT_CRASH(nvm_fixture::with_nvm([&] { c.misuse(); }), "\\[CRASH\\]\\[Test\\] kelo_check failed");
    }
}

}  // namespace
