/* Matter's cryptographic building blocks on mbedTLS: the passcode's SPAKE2+ verifier
 * (PBKDF2), SPAKE2+ itself with Matter's parameters, HKDF, HMAC, SHA-256, and the message
 * encryption (AES-128-CCM with the message nonce).
 *
 * SPAKE2+ between a commissioner (prover, knows the passcode: w0 and w1) and the device
 * (verifier, stores w0 and L = w1·G):
 *
 *   prover                                       verifier
 *   begin_prover(context, w0, w1)                begin_verifier(context, w0, L)
 *   compute_share → X ───────── Pake1 ─────────▶ compute_share → Y
 *                                                compute_keys(X)
 *                     ◀──────── Pake2: Y, cB ─── confirmation → cB
 *   compute_keys(Y), check_peer_confirmation(cB)
 *   confirmation → cA ──────── Pake3 ─────────▶ check_peer_confirmation(cA)
 *   shared_key → Ke                              shared_key → Ke
 *
 * The passcode, w0, w1, the scalars and the keys are secrets: never logged; the state that
 * held them is wiped when freed. A peer's share is outside input: a share that is not a
 * point of the curve is refused with a status. Calls in the wrong order are misuse (failed
 * checks). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MatterCryptoStatusOk = 0,
    MatterCryptoStatusErrorInvalidPoint,   /* a peer's share or key is not on the curve */
    MatterCryptoStatusErrorConfirmation,   /* the peer's key confirmation does not match */
    MatterCryptoStatusErrorAuthentication, /* a message's integrity check failed */
    MatterCryptoStatusErrorParameter,      /* a length or count outside what is allowed */
    MatterCryptoStatusErrorInternal,       /* mbedTLS failed (logged with its code) */
} MatterCryptoStatus;

/* Random bytes for the secret scalars: returns 0 on success (mbedTLS's f_rng form). */
typedef int (*MatterRandomFn)(void* context, unsigned char* out, size_t len);

#define MATTER_P256_SCALAR_SIZE 32
#define MATTER_P256_POINT_SIZE 65 /* uncompressed: 0x04, x, y */
#define MATTER_SPAKE2P_VERIFIER_SIZE 97 /* w0 then L */
#define MATTER_SPAKE2P_CONFIRM_SIZE 32
#define MATTER_SPAKE2P_KEY_SIZE 16
#define MATTER_SHA256_SIZE 32
#define MATTER_AES_KEY_SIZE 16
#define MATTER_CCM_NONCE_SIZE 13
#define MATTER_CCM_TAG_SIZE 16

/* Passcode bounds and the PBKDF2 parameters a device may use. */
#define MATTER_PBKDF2_MIN_ITERATIONS 1000
#define MATTER_PBKDF2_MAX_ITERATIONS 100000
#define MATTER_PBKDF2_MIN_SALT 16
#define MATTER_PBKDF2_MAX_SALT 32

/* w0 and w1 from the passcode (its four bytes little-endian) by PBKDF2-HMAC-SHA-256, each of
 * the two 40-byte halves reduced modulo the group order. */
MatterCryptoStatus matter_spake2p_w0w1(uint32_t passcode, const uint8_t* salt, size_t salt_len,
                                       uint32_t iterations, uint8_t w0[MATTER_P256_SCALAR_SIZE],
                                       uint8_t w1[MATTER_P256_SCALAR_SIZE]);
/* The verifier the device stores: w0 followed by L = w1·G. */
MatterCryptoStatus matter_spake2p_verifier(uint32_t passcode, const uint8_t* salt,
                                           size_t salt_len, uint32_t iterations,
                                           uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE]);

typedef struct MatterSpake2p MatterSpake2p;

MatterSpake2p* matter_spake2p_alloc(void);
void matter_spake2p_free(MatterSpake2p* s);

/* `context` is what both sides agreed before (Matter: the hash of the PBKDF parameter
 * exchange); the identities are empty in Matter. */
MatterCryptoStatus matter_spake2p_begin_verifier(MatterSpake2p* s, const uint8_t* context,
                                                 size_t context_len, const uint8_t* id_prover,
                                                 size_t id_prover_len, const uint8_t* id_verifier,
                                                 size_t id_verifier_len,
                                                 const uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE]);
MatterCryptoStatus matter_spake2p_begin_prover(MatterSpake2p* s, const uint8_t* context,
                                               size_t context_len, const uint8_t* id_prover,
                                               size_t id_prover_len, const uint8_t* id_verifier,
                                               size_t id_verifier_len,
                                               const uint8_t w0[MATTER_P256_SCALAR_SIZE],
                                               const uint8_t w1[MATTER_P256_SCALAR_SIZE]);
/* This side's share (X for the prover, Y for the verifier) from a random scalar. */
MatterCryptoStatus matter_spake2p_compute_share(MatterSpake2p* s, MatterRandomFn rng,
                                                void* rng_context,
                                                uint8_t share[MATTER_P256_POINT_SIZE]);
/* The same from a given scalar (published test vectors; never in operation). */
MatterCryptoStatus matter_spake2p_compute_share_with_scalar(MatterSpake2p* s,
                                                            const uint8_t scalar[MATTER_P256_SCALAR_SIZE],
                                                            uint8_t share[MATTER_P256_POINT_SIZE]);
/* Takes the peer's share and derives the keys. */
MatterCryptoStatus matter_spake2p_compute_keys(MatterSpake2p* s, const uint8_t* peer_share,
                                               size_t peer_share_len);
/* This side's key confirmation (cA for the prover, cB for the verifier). */
void matter_spake2p_confirmation(const MatterSpake2p* s, uint8_t out[MATTER_SPAKE2P_CONFIRM_SIZE]);
/* Compares the peer's confirmation in constant time. */
MatterCryptoStatus matter_spake2p_check_peer_confirmation(MatterSpake2p* s, const uint8_t* peer,
                                                          size_t peer_len);
/* The shared secret Ke, once the peer's confirmation was checked. */
void matter_spake2p_shared_key(const MatterSpake2p* s, uint8_t ke[MATTER_SPAKE2P_KEY_SIZE]);
/* The transcript's hash (Ka then Ke), once keys were computed: for test vectors. */
void matter_spake2p_transcript_hash(const MatterSpake2p* s, uint8_t out[MATTER_SHA256_SIZE]);

/* ---- hashes and key derivation ---- */

void matter_sha256(const uint8_t* data, size_t len, uint8_t out[MATTER_SHA256_SIZE]);
void matter_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t len,
                        uint8_t out[MATTER_SHA256_SIZE]);
/* HKDF-SHA-256; the salt may be empty. `out_len` at most 255 × 32. */
MatterCryptoStatus matter_hkdf_sha256(const uint8_t* salt, size_t salt_len, const uint8_t* ikm,
                                      size_t ikm_len, const uint8_t* info, size_t info_len,
                                      uint8_t* out, size_t out_len);
/* Wipes a secret (not optimised away). */
void matter_secure_zero(void* p, size_t len);
/* Constant-time comparison. */
bool matter_equal_ct(const uint8_t* a, const uint8_t* b, size_t len);

/* ---- message encryption ---- */

/* The message nonce: security flags, counter (little-endian), source node id (little-endian). */
void matter_message_nonce(uint8_t security_flags, uint32_t counter, uint64_t source_node_id,
                          uint8_t nonce[MATTER_CCM_NONCE_SIZE]);
/* AES-128-CCM with a 16-byte tag; `out` may be `in`. */
MatterCryptoStatus matter_aes_ccm_encrypt(const uint8_t key[MATTER_AES_KEY_SIZE],
                                          const uint8_t nonce[MATTER_CCM_NONCE_SIZE],
                                          const uint8_t* aad, size_t aad_len, const uint8_t* in,
                                          size_t len, uint8_t* out,
                                          uint8_t tag[MATTER_CCM_TAG_SIZE]);
/* MatterCryptoStatusErrorAuthentication when the tag does not match (`out` then zeroed). */
MatterCryptoStatus matter_aes_ccm_decrypt(const uint8_t key[MATTER_AES_KEY_SIZE],
                                          const uint8_t nonce[MATTER_CCM_NONCE_SIZE],
                                          const uint8_t* aad, size_t aad_len, const uint8_t* in,
                                          size_t len, uint8_t* out,
                                          const uint8_t tag[MATTER_CCM_TAG_SIZE]);

/* Session keys of a secure session: I2R, R2I and the attestation challenge, by HKDF from the
 * shared secret with the info text "SessionKeys" (PASE: empty salt). */
typedef struct {
    uint8_t i2r[MATTER_AES_KEY_SIZE];
    uint8_t r2i[MATTER_AES_KEY_SIZE];
    uint8_t attestation_challenge[16];
} MatterSessionKeys;

MatterCryptoStatus matter_session_keys_derive(const uint8_t* secret, size_t secret_len,
                                              const uint8_t* salt, size_t salt_len,
                                              const char* info, MatterSessionKeys* keys);

#ifdef __cplusplus
}
#endif
