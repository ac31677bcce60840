// The providers over key storage: the factory records as the stack asks for them, the
// attestation signature made on the crypto engine (checked with mbedTLS against the key's
// public half), the host's declaration and hardware version, and the labels in the key-value
// store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KeyValueStoreManagerImpl.h"
#include "SilabsConfig.h"
#include "VYKKeyStorage.h"
#include "VYKProviders.h"
#include "app/server/Server.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "kelo_test.h"
#include "matter_cert.h"
#include "nvm.h"
#include "nvm_fixture.h"

namespace chip {
namespace {

using DeviceLayer::Internal::SilabsConfig;

// Writes one record to the Main partition; type and id together choose which one. The key object
// belongs to this helper and is freed once written. A failing ASSERT only leaves this function, so
// the caller carries on without the record.
void store(KeloHalCryptoKeyType type, uint32_t id, const std::vector<uint8_t>& data) {
    KeloHalCryptoKey* key = nullptr;
    ASSERT_EQ(kelo_hal_crypto_key_init_raw(&key, type, data.data(), data.size()), KeloHalCryptoStatusOk);
    ASSERT_EQ(kelo_hal_crypto_storage_write(key, KeloHalCryptoPartitionMain, id), KeloHalCryptoStatusOk);
    kelo_hal_crypto_key_free(key);
}

// Lays a number out low byte first, as the records hold it: le(3840, 2) gives 00 0F. The size may
// be at most 4, because a 32-bit value cannot be shifted by 32 or more.
std::vector<uint8_t> le(uint32_t value, size_t size) {
    std::vector<uint8_t> out;
    for(size_t i = 0; i < size; i++) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return out;
}

// Makes a string record with or without its closing zero, since the providers have to cope with
// both.
std::vector<uint8_t> text(const char* s, bool terminator = true) {
    std::vector<uint8_t> out(s, s + strlen(s));
    if(terminator) out.push_back(0);
    return out;
}

// Key storage with nothing in Main, then the body.
void with_storage(const std::function<void()>& body) {
    nvm_fixture::with_nvm([&] {
        // The partition may still hold records of an earlier test. Wiped, it lets a test rely on
        // "not found" until it stores something itself.
        ASSERT_EQ(kelo_hal_crypto_storage_wipe(KeloHalCryptoPartitionMain), KeloHalCryptoStatusOk);
        body();
    });
}

TEST(MatterProviders, CommissioningDataComesFromTheSetupRecords) {
    with_storage([] {
        DeviceLayer::CommissionableDataProvider* provider = VYK::GetCommissionableDataProvider();
        uint32_t passcode = 0;
        EXPECT_EQ(provider->GetSetupPasscode(passcode), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND)
            << "no record, no invented default";
        // The ids within the setup type are 4 for the passcode, 3 for the discriminator, 2 for the
        // iteration count, 0 for the salt and 1 for the verifier. The discriminator takes two
        // bytes, while passcode and iteration count take four.
        store(KeloHalCryptoKeyTypeMatterSetup, 4, le(20202021, 4));
        store(KeloHalCryptoKeyTypeMatterSetup, 3, le(3840, 2));
        store(KeloHalCryptoKeyTypeMatterSetup, 2, le(1000, 4));
        // Stored without a terminator, because the salt is plain bytes and a closing zero would
        // become part of it.
        store(KeloHalCryptoKeyTypeMatterSetup, 0, text("SPAKE2P Key Salt", false));
        store(KeloHalCryptoKeyTypeMatterSetup, 1, std::vector<uint8_t>(97, 0x5A));
        EXPECT_EQ(provider->GetSetupPasscode(passcode), CHIP_NO_ERROR);
        EXPECT_EQ(passcode, 20202021u);
        uint16_t discriminator = 0;
        EXPECT_EQ(provider->GetSetupDiscriminator(discriminator), CHIP_NO_ERROR);
        EXPECT_EQ(discriminator, 3840);
        uint32_t iterations = 0;
        EXPECT_EQ(provider->GetSpake2pIterationCount(iterations), CHIP_NO_ERROR);
        EXPECT_EQ(iterations, 1000u);
        uint8_t salt[32];
        MutableByteSpan saltSpan(salt);
        EXPECT_EQ(provider->GetSpake2pSalt(saltSpan), CHIP_NO_ERROR);
        // The span comes in with 32 bytes and leaves with the record's 16, so its size and not a
        // terminator marks the end of the salt.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(salt), saltSpan.size()), "SPAKE2P Key Salt");
        uint8_t verifier[97];
        MutableByteSpan verifierSpan(verifier);
        size_t verifierLength = 0;
        EXPECT_EQ(provider->GetSpake2pVerifier(verifierSpan, verifierLength), CHIP_NO_ERROR);
        EXPECT_EQ(verifierLength, 97u);
        // One byte less than the 97 of the verifier, the tightest buffer that has to be refused.
        uint8_t small[96];
        MutableByteSpan smallSpan(small);
        EXPECT_EQ(provider->GetSpake2pVerifier(smallSpan, verifierLength), CHIP_ERROR_BUFFER_TOO_SMALL);
        // The setters are refused, so these values change only through the records.
        EXPECT_EQ(provider->SetSetupPasscode(1), CHIP_ERROR_NOT_IMPLEMENTED);
        EXPECT_EQ(provider->SetSetupDiscriminator(1), CHIP_ERROR_NOT_IMPLEMENTED);
        // a record of another width is refused, not read in part
        store(KeloHalCryptoKeyTypeMatterDeviceInfo, 0, le(0xFFF1, 4));
        uint16_t vendor = 0;
        // The vendor id is a two-byte record. With four bytes stored the read fails, where a
        // partial read would have returned 0xFFF1.
        EXPECT_EQ(VYK::GetDeviceInstanceInfoProvider()->GetVendorId(vendor), CHIP_ERROR_BUFFER_TOO_SMALL);
    });
}

TEST(MatterProviders, IdentityStringsAreTerminatedEvenWhenTheRecordIsNot) {
    with_storage([] {
        VYK::DeviceInstanceInfoProviderImpl* provider = VYK::GetDeviceInstanceInfoProvider();
        store(KeloHalCryptoKeyTypeMatterDeviceInfo, 2, text("Vendor"));
        store(KeloHalCryptoKeyTypeMatterDeviceInfo, 3, text("Light", false));
        // Two bytes of year with the low byte first, then month and day: E9 07 is 0x07E9, or 2025,
        // followed by 12 and 25.
        store(KeloHalCryptoKeyTypeMatterDeviceInfo, 8, {0xE9, 0x07, 12, 25});
        char buf[8];
        // Filled with 'x' so that a missing terminator shows up: the string comparison would run
        // on into the filler.
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(provider->GetVendorName(buf, sizeof(buf)), CHIP_NO_ERROR);
        EXPECT_STREQ(buf, "Vendor");
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(provider->GetProductName(buf, sizeof(buf)), CHIP_NO_ERROR);
        EXPECT_STREQ(buf, "Light");
        // "Light" is five characters, so five bytes hold the text but not the zero after it. The
        // provider refuses and does not cut the name.
        EXPECT_EQ(provider->GetProductName(buf, 5), CHIP_ERROR_BUFFER_TOO_SMALL) << "no room for the terminator";
        EXPECT_EQ(provider->GetSerialNumber(buf, sizeof(buf)), CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND);
        uint16_t year = 0;
        uint8_t month = 0, day = 0;
        EXPECT_EQ(provider->GetManufacturingDate(year, month, day), CHIP_NO_ERROR);
        EXPECT_EQ(year, 2025);
        EXPECT_EQ(month, 12);
        EXPECT_EQ(day, 25);

        uint16_t version = 0;
        // The hardware version comes from the host and not from a record. The provider outlives a
        // test, so this check holds only as long as nothing earlier in the run has called
        // SetHardwareVersion.
        EXPECT_EQ(provider->GetHardwareVersion(version), CHIP_ERROR_INCORRECT_STATE) << "before the host's frame";
        EXPECT_EQ(provider->GetHardwareVersionString(buf, sizeof(buf)), CHIP_ERROR_INCORRECT_STATE);
        // The provider keeps 19 characters, so the 26 letters end at S.
        provider->SetHardwareVersion(7, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
        EXPECT_EQ(provider->GetHardwareVersion(version), CHIP_NO_ERROR);
        EXPECT_EQ(version, 7);
        char full[32];
        EXPECT_EQ(provider->GetHardwareVersionString(full, sizeof(full)), CHIP_NO_ERROR);
        EXPECT_STREQ(full, "ABCDEFGHIJKLMNOPQRS");
        // Unlike the product name, this string is cut to fit: 8 bytes take seven letters and the
        // terminator, and the call still succeeds.
        EXPECT_EQ(provider->GetHardwareVersionString(buf, sizeof(buf)), CHIP_NO_ERROR);
        EXPECT_STREQ(buf, "ABCDEFG");
        uint8_t id[4];
        MutableByteSpan idSpan(id);
        // Succeeds with an empty span, so a caller has to look at the size and not only at the
        // result.
        EXPECT_EQ(provider->GetRotatingDeviceIdUniqueId(idSpan), CHIP_NO_ERROR);
        EXPECT_EQ(idSpan.size(), 0u);
    });
}

// True when `raw` (r||s) is an ECDSA P-256 signature of SHA-256(message) by `public_key`.
bool verifies(const std::vector<uint8_t>& public_key, const std::string& message, const uint8_t* raw) {
    // An uncompressed P-256 point is 65 bytes: the prefix and two coordinates of 32. The length is
    // tested first because the verify call gets a bare pointer without a size.
    return public_key.size() == 65 &&
           matter_cert_signature_verify(public_key.data(), reinterpret_cast<const uint8_t*>(message.data()),
                                        message.size(), raw) == MatterCertStatusOk;
}

// `stored` is what storage holds, either the raw or the wrapped form, and serves to search the
// log. `public_key` always comes from the raw key and serves to check signatures.
struct AttestationKey {
    std::vector<uint8_t> stored;  // the record's bytes
    std::vector<uint8_t> public_key;
};

// A fresh P-256 key of this test run, raw or wrapped by the engine.
AttestationKey make_attestation_key(bool wrapped) {
    KeloHalCryptoKey* priv = nullptr;
    EXPECT_EQ(kelo_hal_crypto_gen_random_key(&priv, KeloHalCryptoKeyTypeEcdsaPriv256), KeloHalCryptoStatusOk);
    // The public half is derived while the raw private key is still at hand, because in the
    // wrapped case that key is freed below.
    KeloHalCryptoKey* pub = nullptr;
    EXPECT_EQ(kelo_hal_crypto_gen_asymmetric_pub_key(priv, &pub), KeloHalCryptoStatusOk);
    AttestationKey key;
    key.public_key.assign(pub->data, pub->data + pub->length);
    kelo_hal_crypto_key_free(pub);
    // `record` is the one object to write and free at the end. Unwrapped, it is `priv` itself, so
    // `priv` may be freed separately only after the wrap has put a new object in its place.
    KeloHalCryptoKey* record = priv;
    if(wrapped) {
        EXPECT_EQ(kelo_hal_crypto_wrap_key(priv, &record), KeloHalCryptoStatusOk);
        kelo_hal_crypto_key_free(priv);
    }
    // The key was generated as an ECDSA private key. Under the attestation type and id 0 it
    // becomes the record that the provider signs with.
    record->type = KeloHalCryptoKeyTypeMatterAttestation;
    EXPECT_EQ(kelo_hal_crypto_storage_write(record, KeloHalCryptoPartitionMain, 0), KeloHalCryptoStatusOk);
    key.stored.assign(record->data, record->data + record->length);
    kelo_hal_crypto_key_free(record);
    return key;
}

// Lower-case digits without separators, so 0xDA becomes "da". The log search below finds a key
// only if it was printed in this form.
std::string hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for(uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

TEST(MatterProviders, AttestationSignatureVerifiesWithTheDevicesPublicKey) {
    for(bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "wrapped key" : "raw key");
        with_storage([wrapped] {
            // Set before the test signs, so that debug lines are captured too and the search for
            // key bytes covers them.
            kelo_log_set_level(KeloLogLevelDebug);
            kelo_test::LogCapture log;
            AttestationKey key = make_attestation_key(wrapped);
            const std::string message = "attestation elements and challenge";
            uint8_t signature[64];
            MutableByteSpan out(signature);
            ASSERT_EQ(VYK::GetDeviceAttestationCredentialsProvider()->SignWithDeviceAttestationKey(
                          ByteSpan(reinterpret_cast<const uint8_t*>(message.data()), message.size()), out),
                      CHIP_NO_ERROR);
            EXPECT_EQ(out.size(), 64u);
            EXPECT_TRUE(verifies(key.public_key, message, signature));
            // Both sides are compared as booleans: the warning has to appear for the raw key and
            // has to be absent for the wrapped one.
            EXPECT_EQ(log.text().find("WARNING: Using unwrapped private key") != std::string::npos, !wrapped)
                << log.text();
            EXPECT_EQ(log.text().find(hex(key.stored)), std::string::npos) << "the key never reaches the log";
        });
    }
}

TEST(MatterProviders, AttestationKeyOfAnotherLengthSignsNothing) {
    // The lengths on either side of the 32 bytes of a P-256 private key, so both a short and a
    // long record are covered.
    for(size_t length : {31u, 33u}) {
        with_storage([length] {
            store(KeloHalCryptoKeyTypeMatterAttestation, 0, std::vector<uint8_t>(length, 0x42));
            kelo_test::LogCapture log;
            // Starts as zeros, so the comparison at the end shows that a refused key leaves the
            // output untouched.
            uint8_t signature[64] = {};
            MutableByteSpan out(signature);
            const uint8_t message[4] = {1, 2, 3, 4};
            EXPECT_EQ(VYK::GetDeviceAttestationCredentialsProvider()->SignWithDeviceAttestationKey(ByteSpan(message), out),
                      CHIP_ERROR_UNKNOWN_KEY_TYPE)
                << length;
            EXPECT_NE(log.text().find("Wrong ECDSA-256 private key length"), std::string::npos) << log.text();
            EXPECT_EQ(std::vector<uint8_t>(signature, signature + 64), std::vector<uint8_t>(64, 0));
        });
    }
}

TEST(MatterProviders, CertificatesAndTheHostsDeclaration) {
    with_storage([] {
        VYK::VYKDACProvider* provider = VYK::GetDeviceAttestationCredentialsProvider();
        // Under the attestation type, id 1 is the device certificate and id 2 the intermediate
        // one. Their lengths differ, so swapped records would show in the sizes below.
        store(KeloHalCryptoKeyTypeMatterAttestation, 1, std::vector<uint8_t>(300, 0xDA));
        store(KeloHalCryptoKeyTypeMatterAttestation, 2, std::vector<uint8_t>(280, 0x9A));
        uint8_t buf[600];
        // Each call gets a fresh span over the whole buffer, because a successful call shrinks the
        // span to the length of its data.
        MutableByteSpan dac(buf);
        EXPECT_EQ(provider->GetDeviceAttestationCert(dac), CHIP_NO_ERROR);
        EXPECT_EQ(dac.size(), 300u);
        MutableByteSpan pai(buf);
        EXPECT_EQ(provider->GetProductAttestationIntermediateCert(pai), CHIP_NO_ERROR);
        EXPECT_EQ(pai.size(), 280u);
        MutableByteSpan firmware(buf);
        // There is no firmware information to give, which is reported as success with an empty
        // span.
        EXPECT_EQ(provider->GetFirmwareInformation(firmware), CHIP_NO_ERROR);
        EXPECT_EQ(firmware.size(), 0u);
    });
    // the provider lives for the whole run: its declaration is the first one given
    kelo_test::run_firmware([] {
        VYK::VYKDACProvider* provider = VYK::GetDeviceAttestationCredentialsProvider();
        uint8_t buf[600];
        MutableByteSpan none(buf);
        EXPECT_EQ(provider->GetCertificationDeclaration(none), CHIP_ERROR_CERT_NOT_FOUND);
        // A valid pointer with size 0, so that it is the size alone that makes the call store
        // nothing.
        const uint8_t empty[1] = {0};
        provider->SetCertificationDeclaration(empty, 0);
        MutableByteSpan still_none(buf);
        EXPECT_EQ(provider->GetCertificationDeclaration(still_none), CHIP_ERROR_CERT_NOT_FOUND) << "size 0 stores nothing";
        // Both length and fill differ, so the comparison below tells which of the two declarations
        // was kept.
        std::vector<uint8_t> first(512, 0xC1), second(100, 0xC2);
        provider->SetCertificationDeclaration(first.data(), first.size());
        provider->SetCertificationDeclaration(second.data(), second.size());
        MutableByteSpan cd(buf);
        EXPECT_EQ(provider->GetCertificationDeclaration(cd), CHIP_NO_ERROR);
        EXPECT_EQ(std::vector<uint8_t>(cd.data(), cd.data() + cd.size()), first);
        // 100 bytes would be enough for the second declaration. The refusal shows once more that
        // the 512 bytes of the first are the ones kept.
        MutableByteSpan small(buf, 100);
        EXPECT_EQ(provider->GetCertificationDeclaration(small), CHIP_ERROR_BUFFER_TOO_SMALL);
    }, kelo_test::BootOptions{600000, {SimTimeVirtual, 0, false}, false});
}

TEST(MatterProviders, LocalesCalendarsAndNoFixedLabels) {
    kelo_test::run_firmware([] {
        DeviceLayer::DeviceInfoProviderImpl* provider = VYK::GetDeviceInfoProvider();
        DeviceLayer::DeviceInfoProvider::SupportedLocalesIterator* locales = provider->IterateSupportedLocales();
        // Counting does not move the iterator, so the loop below still sees all three locales.
        EXPECT_EQ(locales->Count(), 3u);
        std::vector<std::string> seen;
        CharSpan locale;
        while(locales->Next(locale)) seen.emplace_back(locale.data(), locale.size());
        EXPECT_EQ(seen, (std::vector<std::string>{"en-US", "zh-CN", "ru-RU"}));
        EXPECT_FALSE(locales->Next(locale)) << "and then the end, for good";
        // An iterator belongs to its caller until Release hands it back, so each Iterate call here
        // is paired with one.
        locales->Release();
        auto* calendars = provider->IterateSupportedCalendarTypes();
        DeviceLayer::DeviceInfoProvider::CalendarType type;
        EXPECT_EQ(calendars->Count(), 1u);
        ASSERT_TRUE(calendars->Next(type));
        EXPECT_EQ(type, DeviceLayer::DeviceInfoProvider::CalendarType::kGregorian);
        EXPECT_FALSE(calendars->Next(type));
        calendars->Release();
        // An endpoint without fixed labels still gets a real iterator with count 0, not a null
        // pointer, and it has to be released as well.
        auto* fixed = provider->IterateFixedLabel(1);
        EXPECT_EQ(fixed->Count(), 0u);
        fixed->Release();
    });
}

TEST(MatterProviders, UserLabelsLiveInTheKeyValueStoreAsTlv) {
    nvm_fixture::with_nvm([] {
        // Cleared first, so that Init opens the NVM record of this run and does not go on with a
        // stale pointer.
        SilabsConfig::mNvmInstance = nullptr;
        ASSERT_EQ(SilabsConfig::Init(), CHIP_NO_ERROR);
        KvsPersistentStorageDelegate storage;
        // The provider writes through this delegate, so its labels can be read back below directly
        // from the key-value store.
        storage.Init(&DeviceLayer::PersistedStorage::KeyValueStoreMgr());
        DeviceLayer::DeviceInfoProviderImpl* provider = VYK::GetDeviceInfoProvider();
        provider->SetStorageDelegate(&storage);
        // The span below takes only the first 16 of these characters, which makes the label "a
        // name of twenty".
        const char* longName = "a name of twenty chars";
        DeviceLayer::DeviceInfoProvider::UserLabelType labels[] = {
            {CharSpan("room", 4), CharSpan("kitchen", 7)},
            {CharSpan(longName, 16), CharSpan("v", 1)},
        };
        ASSERT_EQ(provider->SetUserLabelList(1, Span<const DeviceLayer::DeviceInfoProvider::UserLabelType>(labels)),
                  CHIP_NO_ERROR);
        uint8_t tlv[64];
        size_t read = 0;
        // Each label has its own key, made of the prefix, the endpoint and the index, so this is
        // endpoint 1 and label 0.
        ASSERT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Get("g/userlbl/1/0", tlv, sizeof(tlv), &read),
                  CHIP_NO_ERROR);
        // an anonymous structure: name (context 0) and value (context 1), UTF-8
        const std::vector<uint8_t> expected = {0x15, 0x2C, 0x00, 4, 'r', 'o', 'o', 'm', 0x2C, 0x01, 7,
                                               'k', 'i', 't', 'c', 'h', 'e', 'n', 0x18};
        // 0x15 opens the structure and 0x18 closes it. 0x2C announces a UTF-8 string with a
        // context tag and a one-byte length, so 2C 00 04 is tag 0 with four characters. The whole
        // label takes 19 bytes.
        EXPECT_EQ(std::vector<uint8_t>(tlv, tlv + read), expected);
        uint32_t count = 0;
        // The number of labels is stored as four bytes under the endpoint's key without an index.
        ASSERT_EQ(DeviceLayer::PersistedStorage::KeyValueStoreMgr().Get("g/userlbl/1", &count, sizeof(count)),
                  CHIP_NO_ERROR);
        EXPECT_EQ(count, 2u);

        auto* it = provider->IterateUserLabel(1);
        ASSERT_EQ(it->Count(), 2u);
        DeviceLayer::DeviceInfoProvider::UserLabelType label;
        ASSERT_TRUE(it->Next(label));
        EXPECT_EQ(std::string(label.label.data(), label.label.size()), "room");
        EXPECT_EQ(std::string(label.value.data(), label.value.size()), "kitchen");
        ASSERT_TRUE(it->Next(label));
        EXPECT_EQ(std::string(label.label.data(), label.label.size()), "a name of twenty");
        EXPECT_FALSE(it->Next(label));
        it->Release();
        // `storage` is a local of this body while the provider lives on, so the provider must not
        // keep the pointer.
        provider->SetStorageDelegate(nullptr);
        SilabsConfig::mNvmInstance = nullptr;
        // Closes the record that SilabsConfig::Init opened. The static pointer is cleared first,
        // so nothing can use it after the close.
        kelo_record_close(RECORD_NVM);
    });
}

}  // namespace
}  // namespace chip
