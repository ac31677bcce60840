/* ECDSA on P-256 (micro-ECC calls): the caller hashes (SHA-256), the signature is raw r||s. */
#pragma once

#include "tinycrypt/ecc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Signs `p_message_hash` (its first 32 bytes count when longer) into the 64-byte
 * `p_signature`; the nonce comes from the random callback. TC_CRYPTO_SUCCESS or
 * TC_CRYPTO_FAIL. */
int uECC_sign(const uint8_t* p_private_key, const uint8_t* p_message_hash, unsigned p_hash_size, uint8_t* p_signature,
              uECC_Curve curve);
/* TC_CRYPTO_SUCCESS when the signature is valid for the hash and the public key. */
int uECC_verify(const uint8_t* p_public_key, const uint8_t* p_message_hash, unsigned p_hash_size,
                const uint8_t* p_signature, uECC_Curve curve);

#ifdef __cplusplus
}
#endif
