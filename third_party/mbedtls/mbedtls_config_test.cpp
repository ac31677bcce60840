// Our mbedTLS configuration offers what the firmware's crypto needs: PSA keys used opaquely
// through pk (signing and certificate requests), ECDH, HKDF, PBKDF2, AES-CCM.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "mbedtls/ccm.h"
#include "mbedtls/hkdf.h"
#include "mbedtls/md.h"
#include "mbedtls/pk.h"
#include "mbedtls/pkcs5.h"
#include "mbedtls/x509_csr.h"
#include "psa/crypto.h"

#include "kelo_test.h"

// The library runs as firmware code on the firmware heap, with the real formatter. The
// hardware random generator, which the board supplies, is a fixed-seed stand-in here.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    static std::mt19937 gen(1234);
    for (size_t i = 0; i < len; i++) out[i] = static_cast<unsigned char>(gen());
    *olen = len;
    return 0;
}

static int rng(void*, unsigned char* out, size_t len) {
    return psa_generate_random(out, len) == PSA_SUCCESS ? 0 : -1;
}

// Runs `body` in a firmware thread with PSA crypto up and tears it down afterwards, so the
// run's leak check sees every allocation of the library returned to the firmware heap.
static void with_crypto(const std::function<void()>& body) {
    kelo_test::run_firmware([&] {
        ASSERT_EQ(psa_crypto_init(), PSA_SUCCESS);
        body();
        mbedtls_psa_crypto_free();
    });
}

static psa_key_id_t generate_p256(psa_key_usage_t usage, psa_algorithm_t alg) {
    psa_key_attributes_t attr = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attr, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attr, 256);
    psa_set_key_usage_flags(&attr, usage);
    psa_set_key_algorithm(&attr, alg);
    psa_key_id_t id = 0;
    EXPECT_EQ(psa_generate_key(&attr, &id), PSA_SUCCESS);
    return id;
}

TEST(MbedtlsConfig, OpaqueKeySignsThroughPkAndWritesCertificateRequest) {
    with_crypto([] {
        psa_key_id_t id = generate_p256(PSA_KEY_USAGE_SIGN_HASH | PSA_KEY_USAGE_VERIFY_HASH,
                                        PSA_ALG_ECDSA(PSA_ALG_SHA_256));
        mbedtls_pk_context pk;
        mbedtls_pk_init(&pk);
        ASSERT_EQ(mbedtls_pk_setup_opaque(&pk, id), 0);

        unsigned char hash[32] = {1, 2, 3};
        unsigned char sig[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
        size_t sig_len = 0;
        ASSERT_EQ(mbedtls_pk_sign(&pk, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, &sig_len, rng, nullptr), 0);
        unsigned char pub[200];
        int pub_len = mbedtls_pk_write_pubkey_der(&pk, pub, sizeof pub);
        ASSERT_EQ(pub_len, 91);  // SubjectPublicKeyInfo of an uncompressed P-256 point

        // The DER signature verifies with the public key, and fails for another hash.
        mbedtls_pk_context verifier;
        mbedtls_pk_init(&verifier);
        ASSERT_EQ(mbedtls_pk_parse_public_key(&verifier, pub + sizeof pub - pub_len, pub_len), 0);
        EXPECT_EQ(mbedtls_pk_verify(&verifier, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sig_len), 0);
        hash[0] ^= 1;
        EXPECT_NE(mbedtls_pk_verify(&verifier, MBEDTLS_MD_SHA256, hash, sizeof hash, sig, sig_len), 0);
        mbedtls_pk_free(&verifier);

        mbedtls_x509write_csr csr;
        mbedtls_x509write_csr_init(&csr);
        mbedtls_x509write_csr_set_key(&csr, &pk);
        mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
        ASSERT_EQ(mbedtls_x509write_csr_set_subject_name(&csr, "CN=TAVO Bar"), 0);
        unsigned char der[1024];
        int der_len = mbedtls_x509write_csr_der(&csr, der, sizeof der, rng, nullptr);
        EXPECT_GT(der_len, 100);
        mbedtls_x509write_csr_free(&csr);
        mbedtls_pk_free(&pk);
        EXPECT_EQ(psa_destroy_key(id), PSA_SUCCESS);
    });
}

TEST(MbedtlsConfig, EcdhAgreementMatchesBothWays) {
    with_crypto([] {
        psa_key_id_t a = generate_p256(PSA_KEY_USAGE_DERIVE, PSA_ALG_ECDH);
        psa_key_id_t b = generate_p256(PSA_KEY_USAGE_DERIVE, PSA_ALG_ECDH);
        unsigned char pa[65], pb[65], sa[32], sb[32];
        size_t n = 0;
        ASSERT_EQ(psa_export_public_key(a, pa, sizeof pa, &n), PSA_SUCCESS);
        ASSERT_EQ(psa_export_public_key(b, pb, sizeof pb, &n), PSA_SUCCESS);
        ASSERT_EQ(psa_raw_key_agreement(PSA_ALG_ECDH, a, pb, sizeof pb, sa, sizeof sa, &n), PSA_SUCCESS);
        ASSERT_EQ(psa_raw_key_agreement(PSA_ALG_ECDH, b, pa, sizeof pa, sb, sizeof sb, &n), PSA_SUCCESS);
        EXPECT_EQ(0, memcmp(sa, sb, 32));
        psa_destroy_key(a);
        psa_destroy_key(b);
    });
}

TEST(MbedtlsConfig, KeyDerivationAndAuthenticatedEncryption) {
    with_crypto([] {
        const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
        ASSERT_NE(sha256, nullptr);

        // RFC 5869 test case 1.
        unsigned char ikm[22];
        memset(ikm, 0x0b, sizeof ikm);
        const unsigned char salt[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        const unsigned char info[] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
        unsigned char okm[42];
        ASSERT_EQ(mbedtls_hkdf(sha256, salt, sizeof salt, ikm, sizeof ikm, info, sizeof info, okm, sizeof okm), 0);
        EXPECT_EQ(okm[0], 0x3c);
        EXPECT_EQ(okm[41], 0x65);

        // PBKDF2-HMAC-SHA256, "password"/"salt", 1 iteration (RFC 7914 vector family).
        mbedtls_md_context_t md;
        mbedtls_md_init(&md);
        ASSERT_EQ(mbedtls_md_setup(&md, sha256, 1), 0);
        unsigned char dk[32];
        ASSERT_EQ(mbedtls_pkcs5_pbkdf2_hmac(&md, (const unsigned char*)"password", 8,
                                            (const unsigned char*)"salt", 4, 1, sizeof dk, dk), 0);
        EXPECT_EQ(dk[0], 0x12);
        EXPECT_EQ(dk[1], 0x0f);
        mbedtls_md_free(&md);

        // AES-CCM round trip with a 16-byte tag.
        mbedtls_ccm_context ccm;
        mbedtls_ccm_init(&ccm);
        unsigned char key[16] = {7};
        ASSERT_EQ(mbedtls_ccm_setkey(&ccm, MBEDTLS_CIPHER_ID_AES, key, 128), 0);
        unsigned char nonce[13] = {1}, msg[20] = "status bar", ct[20], tag[16], back[20];
        ASSERT_EQ(mbedtls_ccm_encrypt_and_tag(&ccm, sizeof msg, nonce, sizeof nonce, nullptr, 0, msg, ct, tag, 16), 0);
        ASSERT_EQ(mbedtls_ccm_auth_decrypt(&ccm, sizeof msg, nonce, sizeof nonce, nullptr, 0, ct, back, tag, 16), 0);
        EXPECT_EQ(0, memcmp(msg, back, sizeof msg));
        tag[0] ^= 1;
        EXPECT_NE(mbedtls_ccm_auth_decrypt(&ccm, sizeof msg, nonce, sizeof nonce, nullptr, 0, ct, back, tag, 16), 0);
        mbedtls_ccm_free(&ccm);
    });
}
