/*
 * mbedTLS configuration of the co-processor: PSA crypto with opaque keys in pk contexts,
 * P-256 ECDSA and ECDH, SHA-256, HMAC, HKDF, PBKDF2, AES-CCM, key writing and the X.509
 * certificate-request writer. Nothing of TLS itself: the host runs the TLS stack and asks us
 * for signatures. Entropy comes from the hardware random generator (mbedtls_hardware_poll,
 * supplied by the board layer); allocation goes to the firmware heap through the library's
 * calloc/free, which the build binds to it.
 */
#ifndef Q73_MBEDTLS_CONFIG_H
#define Q73_MBEDTLS_CONFIG_H

/* System support. The bignum code stays in portable C: its x86 inline assembly runs out of
 * registers in the 32-bit sanitizer build, and the simulator gains nothing from it. */
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_ENTROPY_HARDWARE_ALT
#define MBEDTLS_DEPRECATED_REMOVED

/* PSA crypto, with opaque PSA keys usable through the pk layer */
#define MBEDTLS_PSA_CRYPTO_C
#define MBEDTLS_USE_PSA_CRYPTO
#define MBEDTLS_ENTROPY_C
#define MBEDTLS_CTR_DRBG_C

/* Ciphers and modes */
#define MBEDTLS_AES_C
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_CIPHER_MODE_CTR
#define MBEDTLS_CCM_C
#define MBEDTLS_CIPHER_C

/* Hashes and key derivation */
#define MBEDTLS_MD_C
#define MBEDTLS_SHA256_C
#define MBEDTLS_SHA512_C
#define MBEDTLS_HKDF_C
#define MBEDTLS_PKCS5_C

/* Elliptic curves: P-256, and P-224 for the crypto engine's signatures */
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP224R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ECDSA_DETERMINISTIC
#define MBEDTLS_HMAC_DRBG_C
#define MBEDTLS_ECDH_C

/* Keys and certificate requests */
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_PK_WRITE_C
#define MBEDTLS_X509_USE_C
#define MBEDTLS_X509_CREATE_C
#define MBEDTLS_X509_CSR_WRITE_C
#define MBEDTLS_PEM_WRITE_C
#define MBEDTLS_BASE64_C

/* Small footprint */
#define MBEDTLS_MPI_WINDOW_SIZE 2
#define MBEDTLS_MPI_MAX_SIZE 48
#define MBEDTLS_ECP_MAX_BITS 256
#define MBEDTLS_ECP_WINDOW_SIZE 2
#define MBEDTLS_ECP_FIXED_POINT_OPTIM 0
#define MBEDTLS_PSA_KEY_SLOT_COUNT 16

#include "mbedtls/check_config.h"

#endif
