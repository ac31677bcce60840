/* The network processor's crypto engine: key wrapping under the part's own device key, AES
 * encryption and ECDSA signing with clear or wrapped keys, and the true random number
 * generator. Every call is one request to the processor, atomic towards other callers, and
 * refused with SL_STATUS_NOT_INITIALIZED while the processor does not run.
 *
 * Wrapped keys: the engine encrypts the key with its device key (AES-256 in CBC mode with the
 * request's IV); the result is useful only on this part and only with the same IV. Keys of
 * the HMAC types are padded to whole blocks and their wrapped size returned in the request;
 * every other key is at most 32 bytes and wraps to exactly 32. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sl_status.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Platform statuses of the engine. */
#define SL_STATUS_TRNG_DUPLICATE_ENTROPY ((sl_status_t)0x0B62) /* draw again */
#define SL_STATUS_WRAP_NOT_SUPPORTED ((sl_status_t)0x1CCA1)   /* this part cannot wrap keys */
#define SL_STATUS_CRYPTO_INVALID_KEY ((sl_status_t)0x1CC9D)  /* key out of range for its curve */

#define SL_SI91X_KEY_BUFFER_SIZE 1400u /* largest key of a wrap request */
#define SL_SI91X_MAX_DATA_SIZE 1400u   /* largest message of an AES or ECDSA request */
#define SL_SI91X_IV_SIZE 16u

/* Key types of a request's key: in the clear, or wrapped by this part. */
#define SL_SI91X_TRANSPARENT_KEY 0u
#define SL_SI91X_WRAPPED_KEY 1u
/* IV modes of wrapping. */
#define SL_SI91X_WRAP_IV_ECB_MODE 0u
#define SL_SI91X_WRAP_IV_CBC_MODE 1u
/* HMAC modes of a wrap request (padding set). */
#define SL_SI91X_HMAC_SHA_1 1u
#define SL_SI91X_HMAC_SHA_256 2u
#define SL_SI91X_HMAC_SHA_384 3u
#define SL_SI91X_HMAC_SHA_512 4u

/* A wrap request. The engine overwrites `key_size` with the wrapped size of a padded key. */
typedef struct {
    uint32_t key_type;      /* 0 */
    uint32_t padding;       /* 1 for HMAC keys (padded to whole blocks), else 0 */
    uint32_t hmac_sha_mode; /* SL_SI91X_HMAC_* when padded */
    uint32_t key_size;      /* bytes of key_buffer */
    uint32_t wrap_iv_mode;  /* SL_SI91X_WRAP_IV_CBC_MODE */
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key_buffer[SL_SI91X_KEY_BUFFER_SIZE];
} sl_si91x_wrap_config_t;

/* Wraps the request's key into `output` (32 bytes, or the padded size for HMAC keys). */
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output);

/* The key of an AES or ECDSA request. */
typedef struct {
    uint8_t key_type;     /* SL_SI91X_TRANSPARENT_KEY or SL_SI91X_WRAPPED_KEY */
    uint8_t key_slot;     /* 0: the key travels in the request */
    uint8_t wrap_iv_mode; /* SL_SI91X_WRAP_IV_CBC_MODE */
    uint32_t key_size;    /* bytes of the key itself (16, 24, 32; 28 or 32 for ECDSA) */
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key[32];      /* the key, or its 32 wrapped bytes */
} sl_si91x_crypto_key_t;

typedef enum {
    SL_SI91X_AES_ECB = 0,
    SL_SI91X_AES_CBC = 1,
    SL_SI91X_AES_CTR = 2,
} sl_si91x_aes_mode_t;

typedef enum {
    SL_SI91X_AES_ENCRYPT = 0,
    SL_SI91X_AES_DECRYPT = 1,
} sl_si91x_aes_type_t;

typedef struct {
    sl_si91x_aes_mode_t aes_mode;
    sl_si91x_aes_type_t encrypt_decryption;
    uint16_t msg_length;     /* a multiple of 16, at most SL_SI91X_MAX_DATA_SIZE */
    const uint8_t* msg;
    const uint8_t* iv;       /* 16 bytes; CBC and CTR (the initial counter block) */
    sl_si91x_crypto_key_t key_config;
} sl_si91x_aes_config_t;

/* `msg_length` bytes of result to `output`. */
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output);

typedef enum {
    SL_SI91X_ECC_SECP224R1 = 1,
    SL_SI91X_ECC_SECP256R1 = 2,
} sl_si91x_ecdsa_curve_t;

typedef enum {
    SL_SI91X_ECDSA_SHA_256 = 0,
    SL_SI91X_ECDSA_SHA_384 = 1,
    SL_SI91X_ECDSA_SHA_512 = 2,
} sl_si91x_ecdsa_sha_mode_t;

typedef struct {
    sl_si91x_ecdsa_curve_t curve_id;
    sl_si91x_ecdsa_sha_mode_t sha_mode;
    const uint8_t* msg;
    uint32_t msg_length; /* at most SL_SI91X_MAX_DATA_SIZE */
    sl_si91x_crypto_key_t key_config;
} sl_si91x_ecdsa_config_t;

/* Hashes the message with the request's digest and signs it: the signature as a DER SEQUENCE
 * of r and s into `signature`, whose room `*signature_length` gives; on success
 * `*signature_length` is the length written. */
sl_status_t sl_si91x_ecdsa(const sl_si91x_ecdsa_config_t* config, uint8_t* signature, uint32_t* signature_length);

/* The random number generator: check its entropy, program its key (4 words), then draw. A draw
 * may answer SL_STATUS_TRNG_DUPLICATE_ENTROPY; the caller draws again. */
sl_status_t sl_si91x_trng_entropy(void);
sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length);
sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length);

#ifdef __cplusplus
}
#endif
