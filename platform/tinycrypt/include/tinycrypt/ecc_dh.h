/* Key pairs and ECDH on P-256 (micro-ECC calls). */
#pragma once

#include "tinycrypt/ecc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A new key pair from the random callback: 64-byte public key, 32-byte private key.
 * TC_CRYPTO_SUCCESS or TC_CRYPTO_FAIL. */
int uECC_make_key(uint8_t* p_public_key, uint8_t* p_private_key, uECC_Curve curve);
/* The 32-byte shared secret (the X coordinate of private * public); TC_CRYPTO_FAIL for a
 * public key off the curve. */
int uECC_shared_secret(const uint8_t* p_public_key, const uint8_t* p_private_key, uint8_t* p_secret,
                       uECC_Curve curve);

#ifdef __cplusplus
}
#endif
