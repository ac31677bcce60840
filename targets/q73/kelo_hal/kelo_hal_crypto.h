/* Key objects and the crypto operations on them: random keys and bytes, key wrapping, AES
 * encryption and ECDSA signing on the network processor's crypto engine, public keys and
 * certificate requests through mbedTLS's PSA interface. No thread and no state: every call
 * returns a KeloHalCryptoStatus. Null required pointers are check failures. Log tag "Crypto".
 *
 * Key objects are always on the heap at their full size. Whoever receives one owns it and
 * releases it with kelo_hal_crypto_key_free, which wipes its data first. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_HAL_CRYPTO_KEY_DATA_SIZE 996u
/* Largest key to wrap and largest message of an AES request. */
#define KELO_HAL_CRYPTO_WRAP_MAX 1400u
#define KELO_HAL_CRYPTO_AES_MAX 1400u
/* Largest message the engine signs in one request. */
#define KELO_HAL_CRYPTO_ECDSA_MESSAGE_MAX 1400u
/* Room for a DER signature of P-256 (r and s, each up to 33 bytes). */
#define KELO_HAL_CRYPTO_ECDSA_SIGNATURE_MAX 72u

typedef enum {
    KeloHalCryptoKeyTypeAes128 = 0,
    KeloHalCryptoKeyTypeAes192 = 1,
    KeloHalCryptoKeyTypeAes256 = 2,
    KeloHalCryptoKeyTypeHmacSha1 = 3,
    KeloHalCryptoKeyTypeHmacSha256 = 4,
    KeloHalCryptoKeyTypeHmacSha384 = 5,
    KeloHalCryptoKeyTypeHmacSha512 = 6,
    KeloHalCryptoKeyTypeEcdsaPriv224 = 7,
    KeloHalCryptoKeyTypeEcdsaPriv256 = 8,
    KeloHalCryptoKeyTypeEcdsaPub224 = 9,
    KeloHalCryptoKeyTypeEcdsaPub256 = 10,
    KeloHalCryptoKeyTypeCsrDerEcdsa256 = 11,
    KeloHalCryptoKeyTypeCrtDerEcdsa256 = 12,
    KeloHalCryptoKeyTypeMatterAttestation = 13,
    KeloHalCryptoKeyTypeMatterSetup = 14,
    KeloHalCryptoKeyTypeMatterDeviceInfo = 15,
    KeloHalCryptoKeyTypeMax = 16, /* not a type */
    KeloHalCryptoKeyTypeReserved = 0x7FFFFFFF,
} KeloHalCryptoKeyType;

typedef enum {
    KeloHalCryptoKeyFlagNone = 0,
    KeloHalCryptoKeyFlagWrap = 1, /* wrapped by this device's network processor */
    KeloHalCryptoKeyFlagReserved = 0x7FFFFFFF,
} KeloHalCryptoKeyFlag;

typedef enum {
    KeloHalCryptoStatusOk = 0,
    KeloHalCryptoStatusFail = 1,
    KeloHalCryptoStatusFailWrite = 2,
    KeloHalCryptoStatusStorageFull = 3,
    KeloHalCryptoStatusDuplicate = 4,
    KeloHalCryptoStatusNotFound = 5,
    KeloHalCryptoStatusErrorCrc = 6,
    KeloHalCryptoStatusUnavailable = 7,
    KeloHalCryptoStatusInvalidParameter = 8,
    KeloHalCryptoStatusDriverError = 9,
    KeloHalCryptoStatusErrorAccess = 10,
} KeloHalCryptoStatusValue;
typedef uint8_t KeloHalCryptoStatus;

typedef struct {
    KeloHalCryptoKeyType type;
    KeloHalCryptoKeyFlag flags;
    uint16_t length; /* bytes of data in use, at most 996 */
    uint8_t data[KELO_HAL_CRYPTO_KEY_DATA_SIZE];
} KeloHalCryptoKey;

/* ---- Key objects --------------------------------------------------------------------- */

/* A new key of `type` with flags None and a copy of `data`. InvalidParameter for a type that
 * does not exist, a length other than the type's fixed one, or more than 996 bytes (a type
 * without fixed length takes 1 to 996). */
KeloHalCryptoStatus kelo_hal_crypto_key_init_raw(KeloHalCryptoKey** out_key, KeloHalCryptoKeyType type,
                                                 const uint8_t* data, size_t length);
/* Wipes the key's data and frees it. */
void kelo_hal_crypto_key_free(KeloHalCryptoKey* key);
bool kelo_hal_crypto_key_is_wrapped(const KeloHalCryptoKey* key);
/* The type's name ("Aes128", "EcdsaPriv256", ...), "Unknown" for a value that is no type. */
const char* kelo_hal_crypto_get_key_type_name(KeloHalCryptoKeyType type);

/* ---- Generation and wrapping ------------------------------------------------------------ */

/* Fills `buf` (1 to 1024 bytes) from the engine's random generator. DriverError when the
 * generator fails (its duplicate-entropy answer is retried, 10 draws in all). */
KeloHalCryptoStatus kelo_hal_crypto_gen_random_buf(uint8_t* buf, size_t size);
/* A random key of an AES, HMAC or private ECDSA type (types 0 to 8; InvalidParameter for the
 * rest). A private scalar is drawn again until it lies in 1 .. n-1 of its curve. */
KeloHalCryptoStatus kelo_hal_crypto_gen_random_key(KeloHalCryptoKey** key_out, KeloHalCryptoKeyType type);
/* The public key (EcdsaPub224, 57 bytes, or EcdsaPub256, 65 bytes: an uncompressed point) of
 * a private key in the clear. InvalidParameter for another type or a wrapped key. */
KeloHalCryptoStatus kelo_hal_crypto_gen_asymmetric_pub_key(const KeloHalCryptoKey* priv_key,
                                                           KeloHalCryptoKey** pub_key_out);
/* A PKCS#10 request in DER (type CsrDerEcdsa256) for `subject_name` (mbedTLS's X.509 name
 * syntax, e.g. "CN=Device, O=Org, C=DE"), signed with ECDSA and SHA-256 by a P-256 private
 * key in the clear. InvalidParameter for another key, or when the request would not fit a key
 * object's 996 bytes. */
KeloHalCryptoStatus kelo_hal_crypto_gen_csr_der_ecdsa256(const KeloHalCryptoKey* priv_key,
                                                         KeloHalCryptoKey** csr_der_key_out, const char* subject_name);
/* The key wrapped by the network processor (same type, flags plus Wrap). InvalidParameter for
 * a key longer than 1400 bytes or already wrapped, Unavailable where this device cannot wrap,
 * DriverError when the engine refuses. */
KeloHalCryptoStatus kelo_hal_crypto_wrap_key(const KeloHalCryptoKey* key, KeloHalCryptoKey** wrapped_key_out);

/* ---- AES (encryption, on the engine) ---------------------------------------------------- */

typedef enum {
    KeloHalCryptoAesModeCBC = 0,
    KeloHalCryptoAesModeECB = 1,
    KeloHalCryptoAesModeCTR = 2,
} KeloHalCryptoAesMode;

typedef struct KeloHalCryptoAes KeloHalCryptoAes;

/* A handle for an Aes128/192/256 key, raw or wrapped (InvalidParameter for other types). The
 * handle refers to the key's data: the key must outlive it. */
KeloHalCryptoStatus kelo_hal_crypto_aes_init(KeloHalCryptoAes** aes, KeloHalCryptoAesMode mode,
                                             const KeloHalCryptoKey* key);
/* Encrypts `input_length` bytes (a multiple of 16, at most 1400) into `output`; `iv` (16
 * bytes) is required except in ECB mode. InvalidParameter otherwise, DriverError when the
 * engine fails. The length is taken whole: a value beyond 16 bits is refused, not cut. */
KeloHalCryptoStatus kelo_hal_crypto_aes_encrypt(KeloHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input,
                                                size_t input_length, uint8_t* output);
void kelo_hal_crypto_aes_deinit(KeloHalCryptoAes* handle);

/* ---- ECDSA signing (on the engine) ------------------------------------------------------ */

typedef enum {
    KeloHalCryptoEcdsaModeSha256 = 0,
    KeloHalCryptoEcdsaModeSha384 = 1,
    KeloHalCryptoEcdsaModeSha512 = 2,
} KeloHalCryptoEcdsaMode;

typedef struct KeloHalCryptoEcdsaSign KeloHalCryptoEcdsaSign;

/* A signing handle for an EcdsaPriv224 (secp224r1) or EcdsaPriv256 (secp256r1) key, raw or
 * wrapped; InvalidParameter for any other type or mode. The handle refers to the key's data:
 * the key must outlive it. */
KeloHalCryptoStatus kelo_hal_crypto_ecdsa_sign_init(KeloHalCryptoEcdsaSign** handle_out, KeloHalCryptoEcdsaMode mode,
                                                    const KeloHalCryptoKey* key);
/* Hashes `input` with the mode's digest and signs it: `output` receives the DER SEQUENCE of r
 * and s. `*output_length` gives the room of `output` and on return holds the length written.
 * InvalidParameter for a message longer than 1400 bytes (a length beyond 16 bits is refused,
 * not cut), DriverError when the engine fails. */
KeloHalCryptoStatus kelo_hal_crypto_ecdsa_sign(KeloHalCryptoEcdsaSign* handle, const uint8_t* input,
                                               size_t input_length, uint8_t* output, size_t* output_length);
void kelo_hal_crypto_ecdsa_sign_deinit(KeloHalCryptoEcdsaSign* handle);

#ifdef __cplusplus
}
#endif
