/* Crypto operations on the engine stand-in: random numbers and keys, wrapping, AES against
 * known answers, ECDSA signatures, public keys and certificate requests checked by OpenSSL. */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kelo/core/memmgr.h"
#include "kelo_hal/kelo_hal_crypto.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"
#include "kelo_test.h"
#include "nvm_fixture.h"
#include "psa/crypto.h"
#include "si91x_nwp.h"
#include "sim_board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Two digits make one byte, and a last single digit is dropped: "0a1" gives just 0x0A. Empty text
// gives no bytes. The text must hold nothing but hex digits, so callers strip blanks first.
Bytes hex(const std::string& text) {
    Bytes out;
    for(size_t i = 0; i + 1 < text.size(); i += 2) out.push_back((uint8_t)std::stoul(text.substr(i, 2), nullptr, 16));
    return out;
}

class CryptoTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_board::reset_settings();
        // The process id in the name keeps test processes that run at the same time out of each
        // other's files.
        folder_ = std::filesystem::temp_directory_path() / ("q73-crypto-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        // with_engine switches the processor on and leaves it on, so it is switched off here
        // before the next test.
        si91x_nwp_set_running(false);
        sim_board::reset_settings();
        std::filesystem::remove_all(folder_);
    }
    std::string file(const std::string& name, const Bytes& content) {
        std::string path = (folder_ / name).string();
        // The stream is a temporary, destroyed at the end of this statement. The file is thus
        // flushed and closed before its path goes into an OpenSSL command line.
        std::ofstream(path, std::ios::binary).write((const char*)content.data(), (std::streamsize)content.size());
        return path;
    }
    std::filesystem::path folder_;
};

/* Runs `body` on the simulated CPU with the processor running; PSA's state is released
 * before the heap check. */
void with_engine(const std::function<void()>& body) {
    kelo_test::run_firmware([&] {
        si91x_nwp_set_running(true);
        body();
        mbedtls_psa_crypto_free();
    });
}

/* Output and exit status of a shell command. */
std::pair<std::string, int> run(const std::string& command) {
    // Error output is joined to normal output, so a failed check can show what OpenSSL complained
    // about. In a command with pipes, the redirection and the exit status belong to its last
    // program.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buffer[256];
    while(pipe && fgets(buffer, sizeof(buffer), pipe)) out += buffer;
    int status = pipe ? pclose(pipe) : -1;
    // -1 stands for a shell that could not be started or was ended by a signal; other values are
    // the command's own exit status.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

KeloHalCryptoKey* raw(KeloHalCryptoKeyType type, const Bytes& data) {
    KeloHalCryptoKey* key = nullptr;
    EXPECT_EQ(kelo_hal_crypto_key_init_raw(&key, type, data.data(), data.size()), KeloHalCryptoStatusOk);
    return key;
}

/* ---- Random numbers and keys -------------------------------------------------------- */

TEST_F(CryptoTest, DuplicateEntropyIsDrawnAgainUpToTenDraws) {
    struct Case {
        uint32_t failures;
        uint32_t status;
        KeloHalCryptoStatus expected;
    } cases[] = {
        {9, 0xB62, KeloHalCryptoStatusOk},
        {10, 0xB62, KeloHalCryptoStatusDriverError},
        {1, 0x21, KeloHalCryptoStatusDriverError}, /* any other failure is not retried */
    };
    // With ten draws in total, nine failures still leave the tenth to succeed, while ten use them
    // all up. Status 0x21 is given just one failure: a retry would succeed and hide it, so
    // DriverError shows that none was made.
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.failures << " failures 0x" << std::hex << c.status);
        with_engine([&] {
            kelo_test::LogCapture log;
            sim_board::fail_trng_draws(c.failures, c.status);
            uint8_t buf[16];
            EXPECT_EQ(kelo_hal_crypto_gen_random_buf(buf, sizeof(buf)), c.expected);
            if(c.expected != KeloHalCryptoStatusOk) {
                char text[64];
                snprintf(text, sizeof(text), "Failed to get random numbers: 0x%08x", c.status);
                EXPECT_NE(log.text().find(text), std::string::npos) << log.text();
                // Clears the planned failures, so that the draw below shows the engine at work
                // again after an error.
                sim_board::fail_trng_draws(0, 0);
            }
            EXPECT_EQ(kelo_hal_crypto_gen_random_buf(buf, sizeof(buf)), KeloHalCryptoStatusOk);
        });
    }
}

TEST_F(CryptoTest, RandomKeysHaveTheirTypesLength) {
    with_engine([] {
        // Indexed by the numeric value of the key type, so the order of these lengths has to
        // follow the enum's values 0 to 8.
        const size_t lengths[] = {16, 24, 32, 20, 32, 48, 64, 28, 32};
        for(uint32_t type = 0; type < 9; type++) {
            KeloHalCryptoKey* key = nullptr;
            ASSERT_EQ(kelo_hal_crypto_gen_random_key(&key, (KeloHalCryptoKeyType)type), KeloHalCryptoStatusOk);
            EXPECT_EQ(key->length, lengths[type]) << type;
            EXPECT_EQ(key->flags, KeloHalCryptoKeyFlagNone);
            kelo_hal_crypto_key_free(key);
        }
        // Types that cannot be made from random bytes are refused, and the output pointer stays
        // null, so there is nothing to free.
        for(uint32_t type : {9u, 10u, 11u, 15u, 16u}) {
            KeloHalCryptoKey* key = nullptr;
            EXPECT_EQ(kelo_hal_crypto_gen_random_key(&key, (KeloHalCryptoKeyType)type),
                      KeloHalCryptoStatusInvalidParameter);
            EXPECT_EQ(key, nullptr);
        }
        // The two ends of the allowed size range. 0 and 1025 are not reported as a status but stop
        // the firmware, as the death test at the end shows.
        uint8_t one, most[1024];
        EXPECT_EQ(kelo_hal_crypto_gen_random_buf(&one, 1), KeloHalCryptoStatusOk);
        EXPECT_EQ(kelo_hal_crypto_gen_random_buf(most, sizeof(most)), KeloHalCryptoStatusOk);
    });
}

TEST_F(CryptoTest, APrivateScalarOutsideTheCurveOrderIsDrawnAgain) {
    Bytes order = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    // A valid private scalar lies between 1 and n - 1. The last byte of n goes from 0x51 to 0x50
    // without a borrow, so changing this one byte is enough.
    Bytes good = order;
    good[31] -= 1; /* n - 1, the largest valid scalar */
    Bytes draws = order;
    draws.insert(draws.end(), 32, 0x00); /* zero */
    draws.insert(draws.end(), 32, 0xFF); /* above n */
    draws.insert(draws.end(), good.begin(), good.end());
    // Four draws of 32 bytes in this order: n, zero, all 0xFF, n - 1. The first three are out of
    // range. If one of them were accepted, the comparison with `good` below would fail.
    sim_board::queue_trng_bytes(draws);
    with_engine([&] {
        KeloHalCryptoKey* key = nullptr;
        ASSERT_EQ(kelo_hal_crypto_gen_random_key(&key, KeloHalCryptoKeyTypeEcdsaPriv256), KeloHalCryptoStatusOk);
        EXPECT_EQ(Bytes(key->data, key->data + key->length), good);
        /* and it signs */
        KeloHalCryptoEcdsaSign* sign = nullptr;
        ASSERT_EQ(kelo_hal_crypto_ecdsa_sign_init(&sign, KeloHalCryptoEcdsaModeSha256, key), KeloHalCryptoStatusOk);
        // 72 bytes is the longest DER signature for P-256: 2 for the sequence header and twice 2 +
        // 33 for the numbers, each with a possible leading zero.
        uint8_t signature[72];
        // Goes in as the room in the buffer and comes back as the length of the signature.
        size_t length = sizeof(signature);
        EXPECT_EQ(kelo_hal_crypto_ecdsa_sign(sign, (const uint8_t*)"m", 1, signature, &length), KeloHalCryptoStatusOk);
        kelo_hal_crypto_ecdsa_sign_deinit(sign);
        kelo_hal_crypto_key_free(key);
    });
}

/* ---- AES ---------------------------------------------------------------------------- */

struct AesVector {
    const char* name;
    KeloHalCryptoKeyType type;
    KeloHalCryptoAesMode mode;
    const char *key, *iv, *plain, *cipher;
};
/* FIPS-197 appendix C and SP 800-38A F.2.1 / F.5.1 */
const AesVector kAesVectors[] = {
    {"AES-128 ECB", KeloHalCryptoKeyTypeAes128, KeloHalCryptoAesModeECB, "000102030405060708090a0b0c0d0e0f", nullptr,
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"AES-192 ECB", KeloHalCryptoKeyTypeAes192, KeloHalCryptoAesModeECB,
     "000102030405060708090a0b0c0d0e0f1011121314151617", nullptr, "00112233445566778899aabbccddeeff",
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"AES-256 ECB", KeloHalCryptoKeyTypeAes256, KeloHalCryptoAesModeECB,
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", nullptr,
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"AES-128 CBC", KeloHalCryptoKeyTypeAes128, KeloHalCryptoAesModeCBC, "2b7e151628aed2a6abf7158809cf4f3c",
     "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
    {"AES-128 CTR", KeloHalCryptoKeyTypeAes128, KeloHalCryptoAesModeCTR, "2b7e151628aed2a6abf7158809cf4f3c",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
     "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
};

TEST_F(CryptoTest, AesMatchesKnownAnswersWithRawAndWrappedKeys) {
    with_engine([] {
        for(const AesVector& v : kAesVectors) {
            for(bool wrapped : {false, true}) {
                SCOPED_TRACE(testing::Message() << v.name << (wrapped ? " wrapped" : " raw"));
                KeloHalCryptoKey* key = raw(v.type, hex(v.key));
                if(wrapped) {
                    KeloHalCryptoKey* w = nullptr;
                    ASSERT_EQ(kelo_hal_crypto_wrap_key(key, &w), KeloHalCryptoStatusOk);
                    EXPECT_TRUE(kelo_hal_crypto_key_is_wrapped(w));
                    // Wrapped length does not depend on the AES key size: keys of 16, 24 and 32
                    // bytes all give 32. Code must not tell the key size from the length of a
                    // wrapped key.
                    EXPECT_EQ(w->length, 32u);
                    // Only the first 16 bytes are compared, as that is all an AES-128 key has.
                    // They must differ, or the key would lie in the object in plain form.
                    EXPECT_NE(Bytes(w->data, w->data + 16), Bytes(key->data, key->data + 16));
                    kelo_hal_crypto_key_free(key);
                    // From here on the wrapped key stands in for the raw one and goes through the
                    // same steps. The same ciphertext then proves that the engine recovered the
                    // original key.
                    key = w;
                }
                KeloHalCryptoAes* aes = nullptr;
                ASSERT_EQ(kelo_hal_crypto_aes_init(&aes, v.mode, key), KeloHalCryptoStatusOk);
                Bytes plain = hex(v.plain), iv = v.iv ? hex(v.iv) : Bytes(), out(plain.size());
                ASSERT_EQ(kelo_hal_crypto_aes_encrypt(aes, v.iv ? iv.data() : nullptr, plain.data(), plain.size(),
                                                      out.data()),
                          KeloHalCryptoStatusOk);
                EXPECT_EQ(out, hex(v.cipher));
                // The cipher object is ended before its key is freed, so it is never left alive
                // with a key that is gone.
                kelo_hal_crypto_aes_deinit(aes);
                kelo_hal_crypto_key_free(key);
            }
        }
    });
}

TEST_F(CryptoTest, AesLengthsAreCheckedWhole) {
    with_engine([] {
        KeloHalCryptoKey* key = raw(KeloHalCryptoKeyTypeAes256, Bytes(32, 7));
        KeloHalCryptoAes* aes = nullptr;
        ASSERT_EQ(kelo_hal_crypto_aes_init(&aes, KeloHalCryptoAesModeCBC, key), KeloHalCryptoStatusOk);
        // 1500 bytes cover the lengths around the limit, but not the 65552 of 0x00010010, which
        // has to be refused before any data is touched.
        Bytes in(1500, 1), out(1500), iv(16, 2);
        struct Case {
            size_t length;
            bool with_iv;
            KeloHalCryptoStatus expected;
        } cases[] = {
            {0, true, KeloHalCryptoStatusOk},
            {16, true, KeloHalCryptoStatusOk},
            {1392, true, KeloHalCryptoStatusOk}, /* the largest multiple of 16 up to 1400 */
            {15, true, KeloHalCryptoStatusInvalidParameter},
            {1400, true, KeloHalCryptoStatusInvalidParameter},
            {1408, true, KeloHalCryptoStatusInvalidParameter},
            {0x00010010, true, KeloHalCryptoStatusInvalidParameter}, /* low 16 bits say 16 */
            {16, false, KeloHalCryptoStatusInvalidParameter},
        };
        // 1392 is 87 * 16. 1400 is within the limit but no multiple of 16, and 1408 = 88 * 16 is a
        // multiple but over the limit, so each of the two rules is tested alone. The 16-byte case
        // without an IV fails for that reason only, as CBC needs one.
        for(const Case& c : cases) {
            SCOPED_TRACE(c.length);
            EXPECT_EQ(kelo_hal_crypto_aes_encrypt(aes, c.with_iv ? iv.data() : nullptr, in.data(), c.length, out.data()),
                      c.expected);
        }
        kelo_hal_crypto_aes_deinit(aes);
        KeloHalCryptoKey* hmac = raw(KeloHalCryptoKeyTypeHmacSha256, Bytes(32, 1));
        // An HMAC key is refused whatever its length; these 32 bytes would fit AES-256. No cipher
        // object comes from a failed init, so no deinit follows.
        EXPECT_EQ(kelo_hal_crypto_aes_init(&aes, KeloHalCryptoAesModeECB, hmac), KeloHalCryptoStatusInvalidParameter);
        kelo_hal_crypto_key_free(hmac);
        kelo_hal_crypto_key_free(key);
    });
}

/* ---- Wrapping ----------------------------------------------------------------------- */

TEST_F(CryptoTest, WrappingPadsHmacKeysAndRefusesWhatItCannotWrap) {
    with_engine([] {
        kelo_test::LogCapture log;
        KeloHalCryptoKey* hmac = raw(KeloHalCryptoKeyTypeHmacSha384, Bytes(40, 3));
        KeloHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(kelo_hal_crypto_wrap_key(hmac, &wrapped), KeloHalCryptoStatusOk);
        // Wrapped HMAC keys are padded to the next multiple of 16: 40 bytes become 48. The type
        // stays as it was, so the object still says which kind of key it holds.
        EXPECT_EQ(wrapped->length, 48u);
        EXPECT_EQ(wrapped->type, KeloHalCryptoKeyTypeHmacSha384);
        KeloHalCryptoKey* again = nullptr;
        // A second wrapping is refused, so a key is never wrapped in two layers.
        EXPECT_EQ(kelo_hal_crypto_wrap_key(wrapped, &again), KeloHalCryptoStatusInvalidParameter);
        kelo_hal_crypto_key_free(wrapped);
        kelo_hal_crypto_key_free(hmac);

        /* an HMAC key whose padded size would not fit a key object */
        hmac = raw(KeloHalCryptoKeyTypeHmacSha512, Bytes(995, 3)); /* 1008 bytes wrapped */
        // 995 is a valid raw length, but rounded up to 1008 it passes the 996 bytes a key object
        // can hold, so the padded size has to be checked and not the raw one.
        EXPECT_EQ(kelo_hal_crypto_wrap_key(hmac, &again), KeloHalCryptoStatusInvalidParameter);
        kelo_hal_crypto_key_free(hmac);

        /* a key of more than 32 bytes of another type would lose its tail: the engine refuses */
        KeloHalCryptoKey* pub = raw(KeloHalCryptoKeyTypeEcdsaPub256, Bytes(65, 4));
        EXPECT_EQ(kelo_hal_crypto_wrap_key(pub, &again), KeloHalCryptoStatusDriverError);
        EXPECT_NE(log.text().find("Failed to wrap key: 0x00000021"), std::string::npos) << log.text();
        kelo_hal_crypto_key_free(pub);

        /* a part without key wrapping: Unavailable, and no log line */
        log.clear();
        sim_board::set_key_wrapping(false);
        KeloHalCryptoKey* aes = raw(KeloHalCryptoKeyTypeAes128, Bytes(16, 5));
        EXPECT_EQ(kelo_hal_crypto_wrap_key(aes, &again), KeloHalCryptoStatusUnavailable);
        EXPECT_EQ(log.text(), "");
        kelo_hal_crypto_key_free(aes);
    });
}

/* ---- ECDSA, public keys, certificate requests --------------------------------------- */

/* SubjectPublicKeyInfo of a P-256 key: the standard prefix, then the 65-byte point. */
const Bytes kP256SpkiPrefix = hex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
// The same for P-224, before a 57-byte point. The outer length 0x4e = 78 is 18 bytes of algorithm
// and 60 of bit string: 2 for its header, 1 for the unused-bits count and 57 for the point. The
// lengths are fixed, so a prefix fits its own curve only.
const Bytes kP224SpkiPrefix = hex("304e301006072a8648ce3d020106052b81040021033a00");

Bytes spki(const KeloHalCryptoKey* pub) {
    // Any type but EcdsaPub256 gets the P-224 prefix, so callers must pass a public key of one of
    // these two curves.
    Bytes out = pub->type == KeloHalCryptoKeyTypeEcdsaPub256 ? kP256SpkiPrefix : kP224SpkiPrefix;
    out.insert(out.end(), pub->data, pub->data + pub->length);
    return out;
}

/* The private scalar as an SEC1 ECPrivateKey for OpenSSL. */
Bytes sec1(const Bytes& scalar) {
    Bytes oid = scalar.size() == 32 ? hex("06082a8648ce3d030107") : hex("06052b81040021");
    // The sequence length adds 3 bytes of version, 2 + scalar for the octet string and 2 + oid for
    // the curve. P-256 gives 3 + 2 + 32 + 2 + 10 = 49 and P-224 gives 3 + 2 + 28 + 2 + 7 = 42.
    // Both are below 128, so one length byte is enough.
    Bytes out = {0x30, (uint8_t)(3 + 2 + scalar.size() + 2 + oid.size()), 0x02, 0x01, 0x01, 0x04, (uint8_t)scalar.size()};
    out.insert(out.end(), scalar.begin(), scalar.end());
    // Tag [0], the curve's identifier. The optional public key is left out, so OpenSSL has to
    // compute it from the scalar, which makes its result an independent check.
    out.push_back(0xA0);
    out.push_back((uint8_t)oid.size());
    out.insert(out.end(), oid.begin(), oid.end());
    return out;
}

// Carries the results out of the firmware run, so that OpenSSL can check them on the host
// afterwards. `pub` holds the complete SubjectPublicKeyInfo and not the bare point.
struct Signed {
    Bytes scalar, pub, message, signature;
};

TEST_F(CryptoTest, SignaturesOfStoredKeysVerifyWithOpenSsl) {
    struct Case {
        const char* name;
        KeloHalCryptoKeyType type;
        KeloHalCryptoEcdsaMode mode;
        const char* digest;
        bool wrapped;
        size_t message;
    } cases[] = {
        {"P-256 SHA-256", KeloHalCryptoKeyTypeEcdsaPriv256, KeloHalCryptoEcdsaModeSha256, "sha256", false, 100},
        {"P-256 SHA-256 wrapped", KeloHalCryptoKeyTypeEcdsaPriv256, KeloHalCryptoEcdsaModeSha256, "sha256", true, 100},
        {"P-256 SHA-384", KeloHalCryptoKeyTypeEcdsaPriv256, KeloHalCryptoEcdsaModeSha384, "sha384", false, 1400},
        {"P-256 SHA-512, empty message", KeloHalCryptoKeyTypeEcdsaPriv256, KeloHalCryptoEcdsaModeSha512, "sha512",
         false, 0},
        {"P-224 SHA-256", KeloHalCryptoKeyTypeEcdsaPriv224, KeloHalCryptoEcdsaModeSha256, "sha256", false, 64},
        {"P-224 SHA-512 wrapped", KeloHalCryptoKeyTypeEcdsaPriv224, KeloHalCryptoEcdsaModeSha512, "sha512", true, 64},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Signed s;
        // Several cases store the same type under id 0x11. Without the erase the second of them
        // would be refused as a Duplicate.
        sim_board::erase_flashes();
        nvm_fixture::with_nvm([&] {
            /* made, stored and read back as the provisioning and the TLS service do */
            KeloHalCryptoKey* priv = nullptr;
            ASSERT_EQ(kelo_hal_crypto_gen_random_key(&priv, c.type), KeloHalCryptoStatusOk);
            // The scalar and, below, the public key are taken before wrapping: a wrapped key no
            // longer shows its scalar, and the public key call refuses it.
            s.scalar.assign(priv->data, priv->data + priv->length);
            KeloHalCryptoKey* pub = nullptr;
            ASSERT_EQ(kelo_hal_crypto_gen_asymmetric_pub_key(priv, &pub), KeloHalCryptoStatusOk);
            // One format byte, 0x04 for an uncompressed point, and two coordinates: 1 + 2 * 32 =
            // 65 for P-256, 1 + 2 * 28 = 57 for P-224.
            EXPECT_EQ(pub->length, c.type == KeloHalCryptoKeyTypeEcdsaPriv256 ? 65u : 57u);
            EXPECT_EQ(pub->data[0], 0x04);
            s.pub = spki(pub);
            kelo_hal_crypto_key_free(pub);
            if(c.wrapped) {
                KeloHalCryptoKey* w = nullptr;
                ASSERT_EQ(kelo_hal_crypto_wrap_key(priv, &w), KeloHalCryptoStatusOk);
                kelo_hal_crypto_key_free(priv);
                priv = w;
            }
            ASSERT_EQ(kelo_hal_crypto_storage_write_ex(priv, KeloHalCryptoPartitionMain, 0x11, nullptr),
                      KeloHalCryptoStatusOk);
            kelo_hal_crypto_key_free(priv);
            KeloHalCryptoKey* stored = nullptr;
            ASSERT_EQ(kelo_hal_crypto_storage_read(&stored, KeloHalCryptoPartitionMain, c.type, 0x11),
                      KeloHalCryptoStatusOk);
            // Wrapped and raw keys are stored under the same type, so the flag must survive the
            // trip through the flash; the key's type does not tell the two apart.
            EXPECT_EQ(kelo_hal_crypto_key_is_wrapped(stored), c.wrapped);

            KeloHalCryptoEcdsaSign* sign = nullptr;
            ASSERT_EQ(kelo_hal_crypto_ecdsa_sign_init(&sign, c.mode, stored), KeloHalCryptoStatusOk);
            for(size_t i = 0; i < c.message; i++) s.message.push_back((uint8_t)(i * 7 + 1));
            uint8_t signature[KELO_HAL_CRYPTO_ECDSA_SIGNATURE_MAX];
            size_t length = sizeof(signature);
            ASSERT_EQ(kelo_hal_crypto_ecdsa_sign(sign, s.message.data(), s.message.size(), signature, &length),
                      KeloHalCryptoStatusOk);
            EXPECT_EQ(signature[0], 0x30);
            // The signature is a DER sequence: tag, length, content. At these sizes the length
            // takes one byte, so it equals the total less the 2 header bytes.
            EXPECT_EQ(signature[1], length - 2);
            s.signature.assign(signature, signature + length);
            kelo_hal_crypto_ecdsa_sign_deinit(sign);
            kelo_hal_crypto_key_free(stored);
            // Released by hand, as this body does not run through with_engine.
            mbedtls_psa_crypto_free();
        });
        // An ASSERT inside the lambda leaves only the lambda. This check stops the test here when
        // no signature was made, before OpenSSL is run on empty files.
        ASSERT_FALSE(s.signature.empty());
        std::string pub = file("pub.der", s.pub), sig = file("sig.der", s.signature), msg = file("msg", s.message);
        // OpenSSL hashes the message itself, so `digest` must name the same hash as `mode`. A
        // match shows that hash, signature and exported public key all fit together, for raw and
        // wrapped keys alike.
        auto [out, status] = run("openssl dgst -" + std::string(c.digest) + " -keyform DER -verify " + pub +
                                 " -signature " + sig + " " + msg);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
        /* the exported key is the stored key's: OpenSSL derives the same from the scalar */
        std::string priv = file("priv.der", sec1(s.scalar));
        auto [derived, st] = run("openssl ec -inform DER -in " + priv + " -pubout -outform DER -out " +
                                 (folder_ / "derived.der").string());
        ASSERT_EQ(st, 0) << derived;
        std::ifstream in(folder_ / "derived.der", std::ios::binary);
        // Compares the whole DER encoding, so the curve has to agree as well as the point.
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), s.pub);
    }
}

TEST_F(CryptoTest, SigningChecksMessageLengthAndSignatureRoom) {
    with_engine([] {
        KeloHalCryptoKey* priv = nullptr;
        ASSERT_EQ(kelo_hal_crypto_gen_random_key(&priv, KeloHalCryptoKeyTypeEcdsaPriv256), KeloHalCryptoStatusOk);
        KeloHalCryptoEcdsaSign* sign = nullptr;
        ASSERT_EQ(kelo_hal_crypto_ecdsa_sign_init(&sign, KeloHalCryptoEcdsaModeSha256, priv), KeloHalCryptoStatusOk);
        // Covers length 1401 but not 0x00010005 (65541), which must be refused on its length
        // before the message is read.
        Bytes message(2000, 9);
        uint8_t signature[80];
        struct Case {
            size_t length, room;
            KeloHalCryptoStatus expected;
        } cases[] = {
            {0, 72, KeloHalCryptoStatusOk},
            {1400, 72, KeloHalCryptoStatusOk},
            {1401, 72, KeloHalCryptoStatusInvalidParameter},
            {0x00010005, 72, KeloHalCryptoStatusInvalidParameter}, /* low 16 bits say 5 */
            {10, 8, KeloHalCryptoStatusDriverError},                /* no room for the signature */
        };
        for(const Case& c : cases) {
            SCOPED_TRACE(c.length);
            // Set again for each case, since the call overwrites it. The 80-byte buffer is larger
            // than the room stated, so the limit under test is the one in `length`.
            size_t length = c.room;
            EXPECT_EQ(kelo_hal_crypto_ecdsa_sign(sign, message.data(), c.length, signature, &length), c.expected);
            if(c.expected == KeloHalCryptoStatusOk) {
                EXPECT_LE(length, 72u);
            }
        }
        kelo_hal_crypto_ecdsa_sign_deinit(sign);

        KeloHalCryptoKey* aes = raw(KeloHalCryptoKeyTypeAes128, Bytes(16, 1));
        // Both inits below fail, one on the key type and one on the mode, so no signer is made and
        // there is none to end.
        EXPECT_EQ(kelo_hal_crypto_ecdsa_sign_init(&sign, KeloHalCryptoEcdsaModeSha256, aes),
                  KeloHalCryptoStatusInvalidParameter);
        EXPECT_EQ(kelo_hal_crypto_ecdsa_sign_init(&sign, (KeloHalCryptoEcdsaMode)3, priv),
                  KeloHalCryptoStatusInvalidParameter);
        kelo_hal_crypto_key_free(aes);
        kelo_hal_crypto_key_free(priv);
    });
}

TEST_F(CryptoTest, CertificateRequestPassesOpenSslVerify) {
    Bytes csr, pub;
    with_engine([&] {
        KeloHalCryptoKey* priv = nullptr;
        ASSERT_EQ(kelo_hal_crypto_gen_random_key(&priv, KeloHalCryptoKeyTypeEcdsaPriv256), KeloHalCryptoStatusOk);
        KeloHalCryptoKey* request = nullptr;
        ASSERT_EQ(kelo_hal_crypto_gen_csr_der_ecdsa256(priv, &request, "CN=Default Subject, O=Default Org, C=DE"),
                  KeloHalCryptoStatusOk);
        EXPECT_EQ(request->type, KeloHalCryptoKeyTypeCsrDerEcdsa256);
        csr.assign(request->data, request->data + request->length);
        kelo_hal_crypto_key_free(request);
        KeloHalCryptoKey* p = nullptr;
        ASSERT_EQ(kelo_hal_crypto_gen_asymmetric_pub_key(priv, &p), KeloHalCryptoStatusOk);
        // Kept for the end of the test, where the key inside the request is compared with the one
        // exported here.
        pub = spki(p);
        kelo_hal_crypto_key_free(p);

        /* a subject that makes the request longer than a key object holds */
        std::string subject = "CN=" + std::string(250, 'c') + ", O=" + std::string(250, 'o') +
                              ", OU=" + std::string(250, 'u') + ", L=" + std::string(250, 'l');
        // The subject text alone is 1016 characters: four values of 250 and 16 for the names and
        // separators. That is already more than the 996 bytes of a key object. The limit is
        // reported as a bad parameter, while the unknown attribute name below comes back as a
        // DriverError.
        EXPECT_EQ(kelo_hal_crypto_gen_csr_der_ecdsa256(priv, &request, subject.c_str()),
                  KeloHalCryptoStatusInvalidParameter);
        EXPECT_EQ(kelo_hal_crypto_gen_csr_der_ecdsa256(priv, &request, "FOO=bar"), KeloHalCryptoStatusDriverError);
        kelo_hal_crypto_key_free(priv);
    });
    std::string path = file("csr.der", csr);
    // With -verify OpenSSL checks the request's signature using the public key inside the request.
    // That alone does not show whose key it is, so the key is compared separately below.
    auto [out, status] = run("openssl req -inform DER -in " + path + " -verify -noout -subject");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    EXPECT_NE(out.find("CN = Default Subject, O = Default Org, C = DE"), std::string::npos) << out;
    // Takes the public key out of the request, turns it into DER and prints it as hex without
    // offsets; -v keeps od from shortening repeated lines to a star.
    auto [key, st] = run("openssl req -inform DER -in " + path + " -noout -pubkey | openssl pkey -pubin -outform DER | od -An -tx1 -v");
    ASSERT_EQ(st, 0) << key;
    std::string hexed;
    for(char ch : key) {
        // Drops the blanks and line ends of od, since hex() takes digits only. The cast matters
        // because isxdigit is undefined for negative char values.
        if(std::isxdigit((unsigned char)ch)) hexed += ch;
    }
    EXPECT_EQ(hex(hexed), pub);
}

TEST_F(CryptoTest, PublicKeysAndRequestsRefuseWrappedKeys) {
    with_engine([] {
        KeloHalCryptoKey* priv = nullptr;
        ASSERT_EQ(kelo_hal_crypto_gen_random_key(&priv, KeloHalCryptoKeyTypeEcdsaPriv256), KeloHalCryptoStatusOk);
        KeloHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(kelo_hal_crypto_wrap_key(priv, &wrapped), KeloHalCryptoStatusOk);
        KeloHalCryptoKey* out = nullptr;
        // Both calls need the raw private key. Code that wants a public key or a request therefore
        // has to make it before it wraps the key and drops the raw one.
        EXPECT_EQ(kelo_hal_crypto_gen_asymmetric_pub_key(wrapped, &out), KeloHalCryptoStatusInvalidParameter);
        EXPECT_EQ(kelo_hal_crypto_gen_csr_der_ecdsa256(wrapped, &out, "CN=x"), KeloHalCryptoStatusInvalidParameter);
        KeloHalCryptoKey* p224 = nullptr;
        ASSERT_EQ(kelo_hal_crypto_gen_random_key(&p224, KeloHalCryptoKeyTypeEcdsaPriv224), KeloHalCryptoStatusOk);
        // This key is raw, so it is the curve that is refused: requests are made for P-256 only.
        EXPECT_EQ(kelo_hal_crypto_gen_csr_der_ecdsa256(p224, &out, "CN=x"), KeloHalCryptoStatusInvalidParameter);
        // One check for the three refusals above: none of them set the output, so there is nothing
        // to free.
        EXPECT_EQ(out, nullptr);
        kelo_hal_crypto_key_free(p224);
        kelo_hal_crypto_key_free(wrapped);
        kelo_hal_crypto_key_free(priv);
    });
}

TEST_F(CryptoTest, WrappedKeysSignAfterARestartWithTheSameStateFolder) {
    std::string folder = (folder_ / "state").string(), error;
    ASSERT_TRUE(sim_board::set_state_folder(folder, error)) << error;
    Bytes pub;
    nvm_fixture::with_nvm([&] {
        KeloHalCryptoKey* priv = nullptr;
        ASSERT_EQ(kelo_hal_crypto_gen_random_key(&priv, KeloHalCryptoKeyTypeEcdsaPriv256), KeloHalCryptoStatusOk);
        KeloHalCryptoKey* p = nullptr;
        ASSERT_EQ(kelo_hal_crypto_gen_asymmetric_pub_key(priv, &p), KeloHalCryptoStatusOk);
        // Taken in the first run while the raw key exists. After the restart only the wrapped copy
        // is left, and no public key can be had from that.
        pub = spki(p);
        kelo_hal_crypto_key_free(p);
        KeloHalCryptoKey* wrapped = nullptr;
        ASSERT_EQ(kelo_hal_crypto_wrap_key(priv, &wrapped), KeloHalCryptoStatusOk);
        ASSERT_EQ(kelo_hal_crypto_storage_write_ex(wrapped, KeloHalCryptoPartitionMain, 0x10, nullptr),
                  KeloHalCryptoStatusOk);
        kelo_hal_crypto_key_free(wrapped);
        kelo_hal_crypto_key_free(priv);
        mbedtls_psa_crypto_free();
    });
    struct stat st;
    // The simulated processor keeps its device key in this file. The mode must be 0600, read and
    // write for the owner alone; the mask 0777 removes the file type bits that stat returns with
    // it.
    ASSERT_EQ(stat((folder + "/nwp/device-key.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The restart. The stored key was wrapped in the first run, so it can sign in the second only
    // if the engine gets the same device key back from the folder.
    sim_board::reset_settings();
    ASSERT_TRUE(sim_board::set_state_folder(folder, error)) << error;
    Bytes signature;
    nvm_fixture::with_nvm([&] {
        KeloHalCryptoKey* stored = nullptr;
        ASSERT_EQ(kelo_hal_crypto_storage_read(&stored, KeloHalCryptoPartitionMain, KeloHalCryptoKeyTypeEcdsaPriv256,
                                               0x10),
                  KeloHalCryptoStatusOk);
        KeloHalCryptoEcdsaSign* sign = nullptr;
        ASSERT_EQ(kelo_hal_crypto_ecdsa_sign_init(&sign, KeloHalCryptoEcdsaModeSha256, stored), KeloHalCryptoStatusOk);
        uint8_t out[72];
        size_t length = sizeof(out);
        ASSERT_EQ(kelo_hal_crypto_ecdsa_sign(sign, (const uint8_t*)"restart", 7, out, &length), KeloHalCryptoStatusOk);
        signature.assign(out, out + length);
        kelo_hal_crypto_ecdsa_sign_deinit(sign);
        kelo_hal_crypto_key_free(stored);
    });
    auto [out, status] = run("openssl dgst -sha256 -keyform DER -verify " + file("pub.der", pub) + " -signature " +
                             file("sig.der", signature) + " " + file("msg", Bytes{'r', 'e', 's', 't', 'a', 'r', 't'}));
    // The message file holds the same 7 bytes that were signed. Checking against the public key
    // from before the restart shows that the private key is still the same one, and not just that
    // some signature was made.
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
}

TEST(CryptoDeathTest, RandomBufferSizesOutsideOneTo1024AreMisuse) {
    for(size_t size : {(size_t)0, (size_t)1025}) {
        SCOPED_TRACE(size);
        KELO_EXPECT_CRASH(kelo_test::run_firmware([&] {
                              // The processor is running and the buffer of 1100 bytes is larger
                              // than both sizes asked for, so the size check is the one thing left
                              // that can stop the firmware here.
                              si91x_nwp_set_running(true);
                              uint8_t buf[1100];
                              kelo_hal_crypto_gen_random_buf(buf, size);
                          }),
                          "\\[CRASH\\]\\[Test\\] kelo_check failed");
    }
}

}  // namespace
