/* micro-ECC over mbedTLS against a key pair and a signature made by OpenSSL, OpenSSL verifying
 * our signatures, ECDH both ways, and the point arithmetic's identities. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "kelo_test.h"
#include "tinycrypt/constants.h"
#include "tinycrypt/ecc.h"
#include "tinycrypt/ecc_dh.h"
#include "tinycrypt/ecc_dsa.h"

namespace {

// Tests the curve calls against fixed vectors, against the openssl command and against each other.
// The calls under test run inside kelo_test::run_firmware, while files and the openssl process are
// handled outside it, with the signature passed out through a captured variable. The random
// callback is shared by all tests, so those that set one put null back as their last step. Most
// expected values hang on one key pair, kPrivate and kPublic, with a message, its hash and a
// signature that belong together.
std::vector<uint8_t> hex(const char* text) {
    std::vector<uint8_t> out;
    for(const char* p = text; p[0] && p[1]; p += 2) out.push_back((uint8_t)std::stoul(std::string(p, 2), nullptr, 16));
    return out;
}

/* Made with `openssl ecparam -name prime256v1 -genkey`; the signature with `openssl dgst
 * -sha256 -sign` over kMessage. */
const auto kPrivate = hex("1371af88e541bbc9bba9c78abbf35af14affdf03edb78324f450da477954d087");
// X on the first line and Y on the second, without the leading 0x04, as the calls under test
// expect.
const auto kPublic = hex(
    "6da461d465ce7b55d272049e29d16054f7b1ca9736f43444f5b8291e21672689"
    "729a8a532c5874119ad357c76e904543be8c9da117ea8cf1a8f04823142a6aae");
const char kMessage[] = "micro-ECC over mbedTLS";
// The SHA-256 of kMessage without its terminating zero. uECC_sign and uECC_verify take the hash,
// openssl the message, so the two constants must change together.
const auto kMessageHash = hex("31e3e2819a7aac3425ed5a88ded4098724e61d5d36fe977b3b653be2b142b2c2");
// r, then s, as raw 32-byte numbers; openssl itself writes signatures as DER.
const auto kOpensslSignature = hex(
    "1813f26ef132e413ed0776d8d65e933a9aaf5a8abf21355f078930c4fa9df3ec"
    "9ddabf2cbdc835a6da78843c9d1149b71b1c0eb39c7049371281e7fc8f522982");
/* The curve's generator. */
const auto kGenerator = hex(
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");

// Goes up with each draw, which makes every block start at another value and lets a test see that
// the callback was used.
uint32_t rng_calls = 0;
int counting_rng(uint8_t* dest, unsigned size) {
    // The first call gives 1, 8, 15 and so on, the second 132, 139, 146. Neighbouring bytes differ
    // by 7, so a block can't start with two 0xff bytes and, taken as a private key, is below the
    // order at the first try.
    for(unsigned i = 0; i < size; i++) dest[i] = (uint8_t)(rng_calls * 131 + i * 7 + 1);
    rng_calls++;
    // Reports success as the byte count, the other form the callback may use besides 1.
    return (int)size;
}
int failing_rng(uint8_t*, unsigned) {
    return 0;
}

// Error output is merged in, so that openssl's own message shows up in the text of a failed
// expectation.
std::pair<std::string, int> run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    char buffer[256];
    while(fgets(buffer, sizeof(buffer), pipe)) output += buffer;
    // The output has been read to its end by now, so the child can't be stuck on a full pipe while
    // pclose waits for it. The status is 0 only when the command exited with 0.
    return {output, pclose(pipe)};
}

/* A raw r || s signature as DER, for OpenSSL. */
std::vector<uint8_t> der_signature(const uint8_t* raw) {
    // A DER integer is signed and as short as possible: leading zeros go, but one byte always
    // stays, and a 0 goes in front when the top bit is set, or the number would read as negative.
    // In kOpensslSignature, r starts with 0x18 and keeps 32 bytes, while s starts with 0x9d and
    // takes 33.
    auto integer = [](const uint8_t* v) {
        std::vector<uint8_t> out;
        size_t i = 0;
        while(i < 31 && v[i] == 0) i++;
        if(v[i] & 0x80) out.push_back(0);
        out.insert(out.end(), v + i, v + 32);
        // out.size() is read before the two header bytes go in, so it counts the value only.
        out.insert(out.begin(), {0x02, (uint8_t)out.size()});
        return out;
    };
    std::vector<uint8_t> r = integer(raw), s = integer(raw + 32);
    // One length byte is enough: the two integers take at most 35 bytes each, 70 together, below
    // the 128 where DER needs a longer form. For kOpensslSignature it is 34 + 35 = 69.
    std::vector<uint8_t> der = {0x30, (uint8_t)(r.size() + s.size())};
    der.insert(der.end(), r.begin(), r.end());
    der.insert(der.end(), s.begin(), s.end());
    return der;
}

void write_file(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    // A failed assertion leaves only this function, not the test that called it; the test goes on
    // to the openssl step.
    ASSERT_NE(f, nullptr);
    fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace

TEST(TinyCrypt, PublicKeyAndCurveMatchOpenssl) {
    kelo_test::run_firmware([] {
        uECC_Curve curve = uECC_secp256r1();
        EXPECT_EQ(uECC_curve_private_key_size(curve), 32);
        EXPECT_EQ(uECC_curve_public_key_size(curve), 64);
        uint8_t g[64];
        // X and Y are converted one by one because each is a number of its own, lowest word first.
        // One 64-byte conversion would put Y in front of X.
        uECC_vli_nativeToBytes(g, 32, curve->G);
        uECC_vli_nativeToBytes(g + 32, 32, curve->G + NUM_ECC_WORDS);
        EXPECT_EQ(std::vector<uint8_t>(g, g + 64), kGenerator);

        uint8_t pub[64];
        ASSERT_EQ(uECC_compute_public_key(kPrivate.data(), pub, curve), TC_CRYPTO_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(pub, pub + 64), kPublic);
        EXPECT_EQ(uECC_valid_public_key(kPublic.data(), curve), 0);
        auto off_curve = kPublic;
        // Turns the last byte of Y from 0xae into 0xaf. For a given X only Y and p - Y are on the
        // curve, so the point leaves it.
        off_curve[63] ^= 1;
        EXPECT_EQ(uECC_valid_public_key(off_curve.data(), curve), -1);

        std::array<uint8_t, 32> zero{};
        // 0 is outside [1, n), the range of private keys.
        EXPECT_EQ(uECC_compute_public_key(zero.data(), pub, curve), TC_CRYPTO_FAIL);
    });
}

TEST(TinyCrypt, VerifiesOpensslSignatureAndRefusesChanges) {
    kelo_test::run_firmware([] {
        uECC_Curve curve = uECC_secp256r1();
        // An index of -1 means no change. Signature bytes 0 to 31 are r and 32 to 63 are s, so
        // index 5 changes r and index 40 changes s.
        struct Case {
            const char* what;
            int flip_signature_byte;
            int flip_hash_byte;
            int result;
        } cases[] = {
            {"as made", -1, -1, TC_CRYPTO_SUCCESS},
            {"r changed", 5, -1, TC_CRYPTO_FAIL},
            {"s changed", 40, -1, TC_CRYPTO_FAIL},
            {"other message", -1, 0, TC_CRYPTO_FAIL},
        };
        for(const Case& c : cases) {
            // Fresh copies for each case, so that a case fails through its own change and not
            // through an earlier one.
            auto sig = kOpensslSignature;
            auto hash = kMessageHash;
            // XOR with a non-zero mask always alters the byte: r's byte 5 goes from 0x32 to 0x22.
            if(c.flip_signature_byte >= 0) sig[c.flip_signature_byte] ^= 0x10;
            if(c.flip_hash_byte >= 0) hash[c.flip_hash_byte] ^= 0x01;
            EXPECT_EQ(uECC_verify(kPublic.data(), hash.data(), 32, sig.data(), curve), c.result) << c.what;
        }
    });
}

TEST(TinyCrypt, OurSignaturesVerifyWithOpenssl) {
    // The process id keeps test runs at the same time out of each other's files.
    std::string dir = "/tmp/q73_tinycrypt_" + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
    // Lives outside the lambda, which fills it by reference, because the openssl part below needs
    // it after the firmware run.
    std::vector<uint8_t> signature(64);
    kelo_test::run_firmware([&] {
        uECC_set_rng(counting_rng);
        // Only the growth of the counter shows where the nonce came from; a valid signature alone
        // would not.
        uint32_t before = rng_calls;
        ASSERT_EQ(uECC_sign(kPrivate.data(), kMessageHash.data(), 32, signature.data(), uECC_secp256r1()),
                  TC_CRYPTO_SUCCESS);
        EXPECT_GT(rng_calls, before) << "the nonce comes from the random callback";
        EXPECT_EQ(uECC_verify(kPublic.data(), kMessageHash.data(), 32, signature.data(), uECC_secp256r1()),
                  TC_CRYPTO_SUCCESS);
        uECC_set_rng(nullptr);
    });
    std::vector<uint8_t> der = der_signature(signature.data());
    write_file(dir + "/sig.der", der.data(), der.size());
    // Leaves out the terminating zero, which kMessageHash doesn't cover; openssl would otherwise
    // hash another message.
    write_file(dir + "/msg", kMessage, sizeof(kMessage) - 1);
    // openssl needs the key in a DER wrapping rather than as bare X and Y. The fixed prefix ends
    // in 0x04, the mark of an uncompressed point, and the 64 key bytes follow it.
    std::vector<uint8_t> spki = hex("3059301306072a8648ce3d020106082a8648ce3d03010703420004");
    spki.insert(spki.end(), kPublic.begin(), kPublic.end());
    write_file(dir + "/pub.der", spki.data(), spki.size());
    // openssl hashes the message file itself, so this passes only if kMessageHash fits kMessage as
    // well.
    auto [out, status] = run("openssl dgst -sha256 -keyform DER -verify " + dir + "/pub.der -signature " + dir +
                             "/sig.der " + dir + "/msg");
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    system(("rm -rf " + dir).c_str());
}

TEST(TinyCrypt, KeyPairsAgreeOnTheSharedSecret) {
    kelo_test::run_firmware([] {
        uECC_Curve curve = uECC_secp256r1();
        uECC_set_rng(counting_rng);
        uint8_t pub_a[64], priv_a[32], pub_b[64], priv_b[32];
        ASSERT_EQ(uECC_make_key(pub_a, priv_a, curve), TC_CRYPTO_SUCCESS);
        ASSERT_EQ(uECC_make_key(pub_b, priv_b, curve), TC_CRYPTO_SUCCESS);
        // With two equal pairs the secrets would agree trivially, and the comparison below would
        // prove nothing.
        EXPECT_NE(std::vector<uint8_t>(priv_a, priv_a + 32), std::vector<uint8_t>(priv_b, priv_b + 32));
        EXPECT_EQ(uECC_valid_public_key(pub_a, curve), 0);
        uint8_t ab[32], ba[32];
        // Both sides reach the same point, since a * (b * G) = b * (a * G).
        ASSERT_EQ(uECC_shared_secret(pub_b, priv_a, ab, curve), TC_CRYPTO_SUCCESS);
        ASSERT_EQ(uECC_shared_secret(pub_a, priv_b, ba, curve), TC_CRYPTO_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(ab, ab + 32), std::vector<uint8_t>(ba, ba + 32));

        /* With the generator as the peer, the secret is the X of our own public key. */
        uint8_t with_g[32];
        ASSERT_EQ(uECC_shared_secret(kGenerator.data(), kPrivate.data(), with_g, curve), TC_CRYPTO_SUCCESS);
        EXPECT_EQ(std::vector<uint8_t>(with_g, with_g + 32), std::vector<uint8_t>(kPublic.begin(), kPublic.begin() + 32));

        auto off_curve = kPublic;
        // Byte 10 is part of X; with Y unchanged the pair no longer satisfies the curve equation,
        // and read_public_key refuses it before any multiplication.
        off_curve[10] ^= 1;
        EXPECT_EQ(uECC_shared_secret(off_curve.data(), priv_a, ab, curve), TC_CRYPTO_FAIL);
        uECC_set_rng(nullptr);
    });
}

TEST(TinyCrypt, NoRandomSourceMeansNoKeysAndNoSignatures) {
    kelo_test::run_firmware([] {
        uECC_Curve curve = uECC_secp256r1();
        uint8_t pub[64], priv[32], sig[64];
        // The two callbacks fail at different places: null is caught on entry, while failing_rng
        // is called and fails at the draw, in uECC_sign from inside mbedTLS. The cast gives both
        // list elements one type.
        for(uECC_RNG_Function rng : {(uECC_RNG_Function) nullptr, failing_rng}) {
            uECC_set_rng(rng);
            EXPECT_EQ(uECC_make_key(pub, priv, curve), TC_CRYPTO_FAIL);
            EXPECT_EQ(uECC_sign(kPrivate.data(), kMessageHash.data(), 32, sig, curve), TC_CRYPTO_FAIL);
        }
        uECC_set_rng(nullptr);
    });
}

TEST(TinyCrypt, PointArithmeticIdentities) {
    kelo_test::run_firmware([] {
        uECC_Curve curve = uECC_secp256r1();
        uECC_word_t p[2 * NUM_ECC_WORDS], q[2 * NUM_ECC_WORDS], r[2 * NUM_ECC_WORDS], s[2 * NUM_ECC_WORDS];
        uECC_word_t scalar[NUM_ECC_WORDS];
        uECC_vli_bytesToNative(p, kPublic.data(), 32);
        uECC_vli_bytesToNative(p + NUM_ECC_WORDS, kPublic.data() + 32, 32);
        EXPECT_EQ(uECC_valid_point(p, curve), 1);

        /* d * G is the public key. */
        uECC_vli_bytesToNative(scalar, kPrivate.data(), 32);
        ASSERT_EQ(uECC_point_mult(q, curve->G, scalar, curve), 1);
        EXPECT_TRUE(uECC_vli_equal(q, p, 2 * NUM_ECC_WORDS));

        /* P + P = 2 * P. */
        uECC_vli_clear(scalar, NUM_ECC_WORDS);
        // Word 0 is the least significant, so this makes the whole scalar 2.
        scalar[0] = 2;
        ASSERT_EQ(uECC_point_mult(q, p, scalar, curve), 1);
        // Adding a point to itself needs the doubling formula, so this covers a case of its own in
        // the addition.
        ASSERT_EQ(uECC_point_add(r, p, p, curve), 1);
        EXPECT_TRUE(uECC_vli_equal(q, r, 2 * NUM_ECC_WORDS));

        /* 2P + (-P) = P, and P + (-P) is the point at infinity. */
        ASSERT_EQ(uECC_point_negate(s, p, curve), 1);
        ASSERT_EQ(uECC_point_add(r, q, s, curve), 1);
        EXPECT_TRUE(uECC_vli_equal(r, p, 2 * NUM_ECC_WORDS));
        // Infinity has no coordinates to return, so the 0 is the whole answer.
        EXPECT_EQ(uECC_point_add(r, p, s, curve), 0);

        /* n * P is the point at infinity; (n + 1) * P = P (the scalar is reduced). */
        EXPECT_EQ(uECC_point_mult(r, p, curve->n, curve), 0);
        uECC_word_t one[NUM_ECC_WORDS] = {1};
        uECC_word_t n_plus_one[NUM_ECC_WORDS];
        uECC_vli_set(n_plus_one, curve->n, NUM_ECC_WORDS);
        n_plus_one[0] += 1; /* the order's lowest word is not all ones */
        ASSERT_EQ(uECC_point_mult(r, p, n_plus_one, curve), 1);
        EXPECT_TRUE(uECC_vli_equal(r, p, 2 * NUM_ECC_WORDS));

        /* A point off the curve is refused. */
        p[0] ^= 1;
        EXPECT_EQ(uECC_valid_point(p, curve), 0);
        // The scalar 1 is valid, so the 0 can only come from the changed point.
        EXPECT_EQ(uECC_point_mult(r, p, one, curve), 0);
    });
}

TEST(TinyCrypt, ModularHelpers) {
    kelo_test::run_firmware([] {
        uECC_Curve curve = uECC_secp256r1();
        uECC_word_t one[NUM_ECC_WORDS] = {1}, two[NUM_ECC_WORDS] = {2}, r[NUM_ECC_WORDS], t[NUM_ECC_WORDS];
        uECC_word_t n_minus_one[NUM_ECC_WORDS];
        // The left input is n itself, not below the modulus; this still works because mod_op
        // reduces after subtracting.
        uECC_vli_modSub(n_minus_one, curve->n, one, curve->n, NUM_ECC_WORDS); /* n - 1 (n mod n is 0) */
        uECC_vli_modSub(r, one, two, curve->n, NUM_ECC_WORDS);                /* 1 - 2 wraps to n - 1 */
        EXPECT_TRUE(uECC_vli_equal(r, n_minus_one, NUM_ECC_WORDS));
        uECC_vli_modAdd(r, n_minus_one, two, curve->n, NUM_ECC_WORDS);        /* wraps to 1 */
        EXPECT_TRUE(uECC_vli_equal(r, one, NUM_ECC_WORDS));
        uECC_vli_modInv(t, two, curve->n, NUM_ECC_WORDS);
        // Checks the inverse by its definition, 2 * 2^-1 = 1, so no expected constant is needed.
        uECC_vli_modMult(r, t, two, curve->n, NUM_ECC_WORDS);
        EXPECT_TRUE(uECC_vli_equal(r, one, NUM_ECC_WORDS));
        // Twice the usual width, because uECC_vli_mmod reads 16 words whatever the value is.
        uECC_word_t product[2 * NUM_ECC_WORDS] = {};
        uECC_vli_set(product, curve->n, NUM_ECC_WORDS);
        product[NUM_ECC_WORDS] = 0; /* n itself as a double-width number: reduces to 0 */
        uECC_vli_mmod(r, product, curve->n, NUM_ECC_WORDS);
        EXPECT_TRUE(uECC_vli_isZero(r, NUM_ECC_WORDS));
        // The two numbers differ only in word 0, so the comparison has to go through all eight
        // words.
        EXPECT_EQ(uECC_vli_cmp_unsafe(one, two, NUM_ECC_WORDS), -1);
        EXPECT_EQ(uECC_vli_cmp_unsafe(two, one, NUM_ECC_WORDS), 1);
    });
}
