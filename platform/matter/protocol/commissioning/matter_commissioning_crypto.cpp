/* Operational keys: P-256 generation, ECDSA signatures and the certificate signing request,
 * on mbedTLS. Scalars live in mbedTLS objects only for the call and are freed (mbedTLS zeroes
 * its numbers when freeing them). */
#include <string.h>

#include "kelo/core/log.h"
#include "matter_commissioning_i.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/ecp.h"
#include "mbedtls/pk.h"
#include "mbedtls/x509_csr.h"

// Turns raw P-256 key bytes into temporary mbedTLS objects to sign messages and write signing
// requests, and fills those bytes when a key is generated. key_sign and csr_write both rebuild the
// key pair through load_keypair. In each operation one ret value runs through the steps, so the
// first failure skips the ones after it while the frees still run.
#define TAG "MatterComm"

namespace mc {

namespace {

struct Rng {
    MatterRandomFn fn;
    void* ctx;
};

// mbedTLS passes a single context pointer, so the caller's function and its own context travel
// together in an Rng on the calling function's stack.
int rng_call(void* ctx, unsigned char* out, size_t len) {
    const Rng* rng = static_cast<const Rng*>(ctx);
    return rng->fn(rng->ctx, out, len);
}

/* Blinding for the deterministic signature: its secrecy does not matter, only that it varies. */
int blinding(void*, unsigned char* out, size_t len) {
    static uint32_t counter = 0x5eed;
    for(size_t i = 0; i < len; i++) {
        counter = counter * 1103515245u + 12345u;
        out[i] = static_cast<unsigned char>(counter >> 16);
    }
    return 0;
}

// kp must be initialised. The curve is loaded first because parsing the point needs its
// parameters. The scalar and point are read separately, so both must come from the same pair.
int load_keypair(mbedtls_ecp_keypair* kp, const KeyPair& key) {
    int ret = mbedtls_ecp_group_load(&kp->grp, MBEDTLS_ECP_DP_SECP256R1);
    if(ret == 0) ret = mbedtls_mpi_read_binary(&kp->d, key.priv, sizeof key.priv);
    if(ret == 0) ret = mbedtls_ecp_point_read_binary(&kp->grp, &kp->Q, key.pub, sizeof key.pub);
    return ret;
}

}  // namespace

void key_wipe(KeyPair* key) {
    matter_secure_zero(key, sizeof *key);
}

bool key_generate(KeyPair* key, MatterRandomFn random, void* ctx) {
    Rng rng = {random, ctx};
    mbedtls_ecp_keypair kp;
    mbedtls_ecp_keypair_init(&kp);
    size_t len = 0;
    int ret = mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, &kp, rng_call, &rng);
    if(ret == 0) ret = mbedtls_mpi_write_binary(&kp.d, key->priv, sizeof key->priv);
    if(ret == 0) {
        ret = mbedtls_ecp_point_write_binary(&kp.grp, &kp.Q, MBEDTLS_ECP_PF_UNCOMPRESSED, &len, key->pub,
                                             sizeof key->pub);
    }
    mbedtls_ecp_keypair_free(&kp);
    // An uncompressed point takes 65 bytes: a format byte, then 32 each for X and Y.
    key->valid = ret == 0 && len == sizeof key->pub;
    if(!key->valid) {
        KELO_LOG_E(TAG, "Operational key generation failed: -0x%04x", (unsigned)-ret);
        // The wipe clears valid as well, so the return below yields false.
        key_wipe(key);
    }
    return key->valid;
}

bool key_sign(const KeyPair& key, const uint8_t* msg, size_t len, uint8_t signature[64]) {
    if(!key.valid) return false;
    uint8_t hash[MATTER_SHA256_SIZE];
    matter_sha256(msg, len, hash);
    mbedtls_ecp_keypair kp;
    mbedtls_mpi r, s;
    mbedtls_ecp_keypair_init(&kp);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    int ret = load_keypair(&kp, key);
    if(ret == 0) {
        // The nonce is derived from the scalar and the hash, so this function needs no random
        // source from its caller.
        ret = mbedtls_ecdsa_sign_det_ext(&kp.grp, &r, &s, &kp.d, hash, sizeof hash, MBEDTLS_MD_SHA256, blinding,
                                         nullptr);
    }
    // r and s are zero-padded to 32 bytes each, so s starts at offset 32 even when r is a small
    // number.
    if(ret == 0) ret = mbedtls_mpi_write_binary(&r, signature, 32);
    if(ret == 0) ret = mbedtls_mpi_write_binary(&s, signature + 32, 32);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&s);
    mbedtls_ecp_keypair_free(&kp);
    if(ret != 0) KELO_LOG_E(TAG, "Operational signature failed: -0x%04x", (unsigned)-ret);
    return ret == 0;
}

bool csr_write(const KeyPair& key, MatterRandomFn random, void* ctx, uint8_t* out, size_t size, size_t* len) {
    Rng rng = {random, ctx};
    mbedtls_pk_context pk;
    mbedtls_x509write_csr req;
    mbedtls_pk_init(&pk);
    mbedtls_x509write_csr_init(&req);
    int ret = mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY));
    // mbedtls_pk_setup allocates the key pair that mbedtls_pk_ec returns, so it has to come first.
    if(ret == 0) ret = load_keypair(mbedtls_pk_ec(pk), key);
    if(ret == 0) {
        mbedtls_x509write_csr_set_md_alg(&req, MBEDTLS_MD_SHA256);
        // The request keeps a pointer to pk, which must stay alive until the DER is written.
        mbedtls_x509write_csr_set_key(&req, &pk);
        ret = mbedtls_x509write_csr_set_subject_name(&req, "O=CSR");
    }
    /* The request is written at the end of the buffer. */
    if(ret == 0) ret = mbedtls_x509write_csr_der(&req, out, size, rng_call, &rng);
    if(ret > 0) {
        // A positive ret is the DER length. With size 600 and ret 200, bytes 400 to 599 move to
        // the front; the ranges overlap once ret exceeds half the buffer, hence memmove.
        memmove(out, out + size - ret, ret);
        *len = static_cast<size_t>(ret);
    }
    mbedtls_x509write_csr_free(&req);
    mbedtls_pk_free(&pk);
    if(ret <= 0) KELO_LOG_E(TAG, "Certificate signing request failed: -0x%04x", (unsigned)-ret);
    return ret > 0;
}

}  // namespace mc
