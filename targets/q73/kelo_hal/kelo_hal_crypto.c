/*
 * Creates, wraps and uses key objects on the crypto engine. Keys come from caller bytes or the
 * random generator, may be wrapped by the engine, and are then lent to an AES or ECDSA handle that
 * builds one engine request per call. Public keys and certificate requests go through PSA and
 * mbedTLS instead, which import the private key for the time of the call and so need it unwrapped.
 * Key objects belong to the caller, and out pointers are written only on success. Wrong use such
 * as a null handle is a check failure, while bad parameters and engine errors come back as a
 * status.
 */
#include "kelo_hal/kelo_hal_crypto.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal_random.h"
#include "mbedtls/pk.h"
#include "mbedtls/x509_csr.h"
#include "psa/crypto.h"
#include "sl_si91x_crypto.h"

#define TAG "Crypto"

/* Settings of the build (see targets/q73/CMakeLists.txt): the wrapping IV, used whenever a key
 * is wrapped or a wrapped key handed to the engine, and the key programmed into the random
 * generator before every draw. */
static const uint8_t crypto_wrap_iv[SL_SI91X_IV_SIZE] = Q73_CRYPTO_WRAP_IV;
static const uint32_t crypto_trng_key[4] = {Q73_CRYPTO_TRNG_KEY};
/* The size of a string literal counts its closing zero, hence the + 1. C lets a 16-byte array drop
   that zero and pads a shorter string with zeroes, so without this check a wrong length could pass
   unnoticed. */
static_assert(sizeof(Q73_CRYPTO_WRAP_IV) == SL_SI91X_IV_SIZE + 1, "the wrapping IV is 16 characters");

#define CRYPTO_TRNG_DRAWS 10
#define CRYPTO_RANDOM_MAX 1024u
#define CRYPTO_WRAPPED_SIZE 32u
#define CRYPTO_CSR_BUFFER 2048u
/* Far more than needed: for P-256 about one draw in 2^32 falls outside the range, for P-224 far
   fewer. The limit keeps a generator that returns bad data from looping forever. */
#define CRYPTO_SCALAR_DRAWS 64

/* The private-key types' fixed lengths (0: any) and random lengths (0: none), by type. */
static const struct {
    const char* name;
    /* Lengths are in bytes. The public keys are uncompressed points, one prefix byte and two
       coordinates: 1 + 2 * 28 = 57 and 1 + 2 * 32 = 65. */
    uint16_t fixed;
    /* Used only by the random key generation, which accepts just the types that have a length
       here. */
    uint16_t random;
} crypto_types[KeloHalCryptoKeyTypeMax] = {
    [KeloHalCryptoKeyTypeAes128] = {"Aes128", 16, 16},
    [KeloHalCryptoKeyTypeAes192] = {"Aes192", 24, 24},
    [KeloHalCryptoKeyTypeAes256] = {"Aes256", 32, 32},
    [KeloHalCryptoKeyTypeHmacSha1] = {"HmacSha1", 0, 20},
    [KeloHalCryptoKeyTypeHmacSha256] = {"HmacSha256", 0, 32},
    [KeloHalCryptoKeyTypeHmacSha384] = {"HmacSha384", 0, 48},
    [KeloHalCryptoKeyTypeHmacSha512] = {"HmacSha512", 0, 64},
    [KeloHalCryptoKeyTypeEcdsaPriv224] = {"EcdsaPriv224", 28, 28},
    [KeloHalCryptoKeyTypeEcdsaPriv256] = {"EcdsaPriv256", 32, 32},
    [KeloHalCryptoKeyTypeEcdsaPub224] = {"EcdsaPub224", 57, 0},
    [KeloHalCryptoKeyTypeEcdsaPub256] = {"EcdsaPub256", 65, 0},
    [KeloHalCryptoKeyTypeCsrDerEcdsa256] = {"CsrDerEcdsa256", 0, 0},
    [KeloHalCryptoKeyTypeCrtDerEcdsa256] = {"CrtDerEcdsa256", 0, 0},
    [KeloHalCryptoKeyTypeMatterAttestation] = {"MatterAttestation", 0, 0},
    [KeloHalCryptoKeyTypeMatterSetup] = {"MatterSetup", 0, 0},
    [KeloHalCryptoKeyTypeMatterDeviceInfo] = {"MatterDeviceInfo", 0, 0},
};

/* Orders n of the curves, big-endian: a private scalar lies in 1 .. n-1. */
static const uint8_t crypto_order_p224[28] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x16, 0xA2, 0xE0, 0xB8, 0xF0, 0x3E, 0x13, 0xDD, 0x29, 0x45, 0x5C, 0x5C, 0x2A, 0x3D,
};
static const uint8_t crypto_order_p256[32] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51,
};

static bool crypto_is_private(KeloHalCryptoKeyType type) {
    return type == KeloHalCryptoKeyTypeEcdsaPriv224 || type == KeloHalCryptoKeyTypeEcdsaPriv256;
}

/* A range test: the HMAC types must stay next to each other in the enum, with HmacSha1 first and
   HmacSha512 last. */
static bool crypto_is_hmac(KeloHalCryptoKeyType type) {
    return type >= KeloHalCryptoKeyTypeHmacSha1 && type <= KeloHalCryptoKeyTypeHmacSha512;
}

/* The entropy source of mbedTLS (PSA's random generator): the application core's generator. */
int mbedtls_hardware_poll(void* data, unsigned char* output, size_t len, size_t* olen) {
    (void)data;
    /* Does not use the engine's random generator that the key functions below draw from. */
    kelo_hal_random_fill_buf(output, len);
    *olen = len;
    /* Zero means success to mbedTLS; together with the full length in olen it says that the
       request was met in one call. */
    return 0;
}

/* ---- Key objects ------------------------------------------------------------------------ */

static KeloHalCryptoKey* crypto_key_alloc(KeloHalCryptoKeyType type, KeloHalCryptoKeyFlag flags, size_t length) {
    /* The data bytes are left as malloc returns them, so the caller has to fill as many as the
       length says before handing the key out. */
    KeloHalCryptoKey* key = malloc(sizeof(KeloHalCryptoKey));
    key->type = type;
    key->flags = flags;
    key->length = (uint16_t)length;
    return key;
}

/* Copies the bytes, so the caller keeps its buffer and may wipe it afterwards. The new key is
   marked as clear, not wrapped. */
KeloHalCryptoStatus kelo_hal_crypto_key_init_raw(KeloHalCryptoKey** out_key, KeloHalCryptoKeyType type,
                                                 const uint8_t* data, size_t length) {
    kelo_check(out_key);
    /* the type may come straight from a user: refuse it before it indexes anything */
    if((uint32_t)type >= KeloHalCryptoKeyTypeMax) return KeloHalCryptoStatusInvalidParameter;
    uint16_t fixed = crypto_types[type].fixed;
    /* A fixed type takes exactly its length, so Aes128 accepts 16 bytes and nothing else. The
       other types take 1 byte up to the size of the data array; DER data and Matter data are not
       parsed here. */
    if(length > KELO_HAL_CRYPTO_KEY_DATA_SIZE || (fixed && length != fixed) || (!fixed && length == 0)) {
        return KeloHalCryptoStatusInvalidParameter;
    }
    /* Checked only after the length, so null data with a bad length returns a status instead of
       stopping the system. */
    kelo_check(data);
    KeloHalCryptoKey* key = crypto_key_alloc(type, KeloHalCryptoKeyFlagNone, length);
    memcpy(key->data, data, length);
    *out_key = key;
    return KeloHalCryptoStatusOk;
}

void kelo_hal_crypto_key_free(KeloHalCryptoKey* key) {
    kelo_check(key);
    /* Wipes the whole array and not just the used length; explicit_bzero is used because a plain
       memset before free may be optimised away. */
    explicit_bzero(key->data, sizeof(key->data));
    free(key);
}

bool kelo_hal_crypto_key_is_wrapped(const KeloHalCryptoKey* key) {
    kelo_check(key);
    return (key->flags & KeloHalCryptoKeyFlagWrap) != 0;
}

/* The returned string is a constant and must not be freed; a value outside the enum is answered
   with "Unknown" rather than a check failure. */
const char* kelo_hal_crypto_get_key_type_name(KeloHalCryptoKeyType type) {
    return (uint32_t)type < KeloHalCryptoKeyTypeMax ? crypto_types[type].name : "Unknown";
}

/* ---- Random ----------------------------------------------------------------------------- */

KeloHalCryptoStatus kelo_hal_crypto_gen_random_buf(uint8_t* buf, size_t size) {
    kelo_check(buf);
    /* A size outside 1 to 1024 is an error of the caller and stops the system, so code that takes
       a size from a user has to test it first. */
    kelo_check(size >= 1 && size <= CRYPTO_RANDOM_MAX);
    /* The order is fixed: entropy check, then the key, then the draws. Both preparations are
       repeated on each call. */
    sl_status_t status = sl_si91x_trng_entropy();
    if(status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Failed to check TRNG entropy: 0x%08lx\r\n", (unsigned long)status);
        return KeloHalCryptoStatusDriverError;
    }
    status = sl_si91x_trng_program_key(crypto_trng_key, 4);
    if(status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Failed to program TRNG key: 0x%08lx\r\n", (unsigned long)status);
        return KeloHalCryptoStatusDriverError;
    }
    /* the generator may report duplicate entropy: draw again, 10 draws in all */
    for(int draw = 0; draw < CRYPTO_TRNG_DRAWS; draw++) {
        status = sl_si91x_trng_get_random_num(buf, (uint16_t)size);
        /* Success leaves the loop, and so does any error other than duplicate entropy, as only
           that one is worth another draw. */
        if(status != SL_STATUS_TRNG_DUPLICATE_ENTROPY) break;
    }
    /* Ten duplicates in a row also end here, and the buffer must then not be used as random data. */
    if(status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "Failed to get random numbers: 0x%08lx\r\n", (unsigned long)status);
        return KeloHalCryptoStatusDriverError;
    }
    return KeloHalCryptoStatusOk;
}

/* Whether a big-endian scalar lies in 1 .. n-1. */
static bool crypto_scalar_valid(const uint8_t* scalar, const uint8_t* order, size_t size) {
    bool zero = true;
    for(size_t i = 0; i < size; i++) zero = zero && scalar[i] == 0;
    /* Both numbers are big-endian and equally long, so comparing bytes compares the values. For
       P-256 a scalar ending in 0x50 with all other bytes equal to the order is n-1 and passes;
       ending in 0x51 it is n itself and is refused. */
    return !zero && memcmp(scalar, order, size) < 0;
}

/* Allocates the key first and draws straight into it, so the random bytes are not copied through
   another buffer. */
KeloHalCryptoStatus kelo_hal_crypto_gen_random_key(KeloHalCryptoKey** key_out, KeloHalCryptoKeyType type) {
    kelo_check(key_out);
    /* Relies on the enum order: the types up to EcdsaPriv256 have a random length, from 16 to 64
       bytes, which also satisfies the size check of the random function. */
    if((uint32_t)type > KeloHalCryptoKeyTypeEcdsaPriv256) return KeloHalCryptoStatusInvalidParameter;
    size_t length = crypto_types[type].random;
    KeloHalCryptoKey* key = crypto_key_alloc(type, KeloHalCryptoKeyFlagNone, length);
    /* For AES and HMAC types this picks the P-256 order too, but it goes unused, as the loop
       leaves after the first draw before the range is tested. */
    const uint8_t* order = type == KeloHalCryptoKeyTypeEcdsaPriv224 ? crypto_order_p224 : crypto_order_p256;
    KeloHalCryptoStatus status = KeloHalCryptoStatusOk;
    for(int draw = 0; draw < CRYPTO_SCALAR_DRAWS; draw++) {
        status = kelo_hal_crypto_gen_random_buf(key->data, length);
        /* a scalar outside 1 .. n-1 would be a stored key that cannot sign: draw again */
        if(status != KeloHalCryptoStatusOk || !crypto_is_private(type) || crypto_scalar_valid(key->data, order, length)) {
            break;
        }
        /* Holds only if the draws run out; otherwise the next draw overwrites it. */
        status = KeloHalCryptoStatusDriverError;
    }
    if(status != KeloHalCryptoStatusOk) {
        kelo_hal_crypto_key_free(key);
        return status;
    }
    *key_out = key;
    return KeloHalCryptoStatusOk;
}

/* ---- Wrapping --------------------------------------------------------------------------- */

KeloHalCryptoStatus kelo_hal_crypto_wrap_key(const KeloHalCryptoKey* key, KeloHalCryptoKey** wrapped_key_out) {
    kelo_check(key);
    kelo_check(wrapped_key_out);
    /* An already wrapped key is refused, as wrapping it again would encrypt the wrapped bytes. */
    if(key->length > KELO_HAL_CRYPTO_WRAP_MAX || kelo_hal_crypto_key_is_wrapped(key)) {
        return KeloHalCryptoStatusInvalidParameter;
    }
    bool hmac = crypto_is_hmac(key->type);
    /* the wrapped key must fit a key object: HMAC keys grow to whole blocks */
    if(hmac && (key->length + 15u) / 16u * 16u > KELO_HAL_CRYPTO_KEY_DATA_SIZE) {
        return KeloHalCryptoStatusInvalidParameter;
    }
    sl_si91x_wrap_config_t* request = malloc(sizeof(*request));
    request->key_type = 0;
    request->padding = hmac ? 1 : 0;
    /* The distance from HmacSha1 is added to the engine's SHA-1 value, so both enumerations must
       list the four hashes in the same order without gaps. */
    request->hmac_sha_mode = hmac ? (uint32_t)(key->type - KeloHalCryptoKeyTypeHmacSha1 + SL_SI91X_HMAC_SHA_1) : 0;
    request->key_size = key->length;
    request->wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    memcpy(request->wrap_iv, crypto_wrap_iv, sizeof(request->wrap_iv));
    memcpy(request->key_buffer, key->data, key->length);

    /* Keeps the type and flags of the clear key and adds the wrap flag. The length stays 0 until
       the engine has succeeded. */
    KeloHalCryptoKey* wrapped = crypto_key_alloc(key->type, key->flags | KeloHalCryptoKeyFlagWrap, 0);
    sl_status_t status = sl_si91x_wrap(request, wrapped->data);
    KeloHalCryptoStatus result = KeloHalCryptoStatusOk;
    if(status == SL_STATUS_OK) {
        /* The HMAC length is read from the request after the call, so this has to come before the
           request is wiped. Other types get 32 whatever their clear length: a wrapped Aes128 key
           has length 32, not 16. */
        wrapped->length = (uint16_t)(hmac ? request->key_size : CRYPTO_WRAPPED_SIZE);
    } else if(status == SL_STATUS_WRAP_NOT_SUPPORTED) {
        /* Kept apart from a driver error and not logged, so a caller can tell that wrapping is not
           available. */
        result = KeloHalCryptoStatusUnavailable;
    } else {
        KELO_LOG_E(TAG, "Failed to wrap key: 0x%08lX", (unsigned long)status);
        result = KeloHalCryptoStatusDriverError;
    }
    /* the request held the key in the clear */
    explicit_bzero(request, sizeof(*request));
    free(request);
    if(result != KeloHalCryptoStatusOk) {
        kelo_hal_crypto_key_free(wrapped);
        return result;
    }
    *wrapped_key_out = wrapped;
    return KeloHalCryptoStatusOk;
}

/* The engine's view of a stored key: clear or wrapped (its 32 wrapped bytes travel), with the
 * build's wrapping IV and the key size the caller gives. */
static void crypto_engine_key(const KeloHalCryptoKey* key, uint32_t key_size, sl_si91x_crypto_key_t* config) {
    /* The wrap flag alone decides how the engine reads the bytes, so it must match what the data
       holds. The filled structure may contain a clear key, which is why the callers wipe their
       request after use. */
    bool wrapped = kelo_hal_crypto_key_is_wrapped(key);
    config->key_type = wrapped ? SL_SI91X_WRAPPED_KEY : SL_SI91X_TRANSPARENT_KEY;
    config->key_slot = 0;
    config->wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
    config->key_size = key_size;
    memcpy(config->wrap_iv, crypto_wrap_iv, sizeof(config->wrap_iv));
    memset(config->key, 0, sizeof(config->key));
    /* The size told to the engine and the bytes copied can differ: a wrapped Aes128 key is
       announced with 16 but 32 bytes are copied. A clear one copies 16, and the rest stays zero. */
    size_t bytes = wrapped ? CRYPTO_WRAPPED_SIZE : key_size;
    memcpy(config->key, key->data, key->length < bytes ? key->length : bytes);
}

/* ---- AES -------------------------------------------------------------------------------- */

struct KeloHalCryptoAes {
    KeloHalCryptoAesMode mode;
    /* Borrowed, not copied: the key must stay alive and unchanged until the handle is released. */
    const KeloHalCryptoKey* key;
    uint32_t key_size;
};

KeloHalCryptoStatus kelo_hal_crypto_aes_init(KeloHalCryptoAes** aes, KeloHalCryptoAesMode mode,
                                             const KeloHalCryptoKey* key) {
    kelo_check(aes);
    kelo_check(key);
    /* Assumes that CTR is the last mode in the enum, as does the mode table in the encryption. */
    kelo_check(mode <= KeloHalCryptoAesModeCTR);
    /* Relies on the three AES types being first in the enum; wrapped keys are accepted. */
    if(key->type > KeloHalCryptoKeyTypeAes256) return KeloHalCryptoStatusInvalidParameter;
    KeloHalCryptoAes* handle = malloc(sizeof(*handle));
    handle->mode = mode;
    handle->key = key;
    /* the key size comes from the type, whatever the stored length */
    handle->key_size = crypto_types[key->type].fixed;
    *aes = handle;
    return KeloHalCryptoStatusOk;
}

KeloHalCryptoStatus kelo_hal_crypto_aes_encrypt(KeloHalCryptoAes* handle, const uint8_t* iv, const uint8_t* input,
                                                size_t input_length, uint8_t* output) {
    kelo_check(handle);
    kelo_check(input);
    kelo_check(output);
    /* Only whole 16-byte blocks are taken, in CTR mode as well, so 20 bytes are refused; a length
       of 0 passes. CBC and CTR need an IV, while ECB ignores one that is given. */
    if(input_length % 16 != 0 || input_length > KELO_HAL_CRYPTO_AES_MAX ||
       (handle->mode != KeloHalCryptoAesModeECB && !iv)) {
        return KeloHalCryptoStatusInvalidParameter;
    }
    /* Indexed by this unit's mode, so a new mode needs an entry here as well as the wider check in
       the init. */
    static const sl_si91x_aes_mode_t modes[] = {
        [KeloHalCryptoAesModeCBC] = SL_SI91X_AES_CBC,
        [KeloHalCryptoAesModeECB] = SL_SI91X_AES_ECB,
        [KeloHalCryptoAesModeCTR] = SL_SI91X_AES_CTR,
    };
    sl_si91x_aes_config_t request = {
        .aes_mode = modes[handle->mode],
        .encrypt_decryption = SL_SI91X_AES_ENCRYPT,
        .msg_length = (uint16_t)input_length,
        .msg = input,
        .iv = handle->mode == KeloHalCryptoAesModeECB ? NULL : iv,
    };
    /* The handle is not changed by a call, so nothing carries over to the next one. To continue a
       CBC message, the caller passes the last cipher block as the next IV. */
    crypto_engine_key(handle->key, handle->key_size, &request.key_config);
    sl_status_t status = sl_si91x_aes(&request, output);
    /* Done before the status is looked at, so that the key copy on the stack is wiped on failure
       too. */
    explicit_bzero(&request, sizeof(request));
    if(status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "AES encryption failed: 0x%08lx", (unsigned long)status);
        return KeloHalCryptoStatusDriverError;
    }
    return KeloHalCryptoStatusOk;
}

/* Releases only the handle; the key it points to still belongs to the caller. */
void kelo_hal_crypto_aes_deinit(KeloHalCryptoAes* handle) {
    kelo_check(handle);
    explicit_bzero(handle, sizeof(*handle));
    free(handle);
}

/* ---- ECDSA ------------------------------------------------------------------------------ */

struct KeloHalCryptoEcdsaSign {
    KeloHalCryptoEcdsaMode mode;
    /* Borrowed as in the AES handle, so it must outlive this one. */
    const KeloHalCryptoKey* key;
};

KeloHalCryptoStatus kelo_hal_crypto_ecdsa_sign_init(KeloHalCryptoEcdsaSign** handle_out, KeloHalCryptoEcdsaMode mode,
                                                    const KeloHalCryptoKey* key) {
    kelo_check(handle_out);
    kelo_check(key);
    /* Wrapped keys are allowed here, unlike in the PSA functions below, because the engine takes
       them as they are. */
    if(!crypto_is_private(key->type) || mode > KeloHalCryptoEcdsaModeSha512) return KeloHalCryptoStatusInvalidParameter;
    KeloHalCryptoEcdsaSign* handle = malloc(sizeof(*handle));
    handle->mode = mode;
    handle->key = key;
    *handle_out = handle;
    return KeloHalCryptoStatusOk;
}

KeloHalCryptoStatus kelo_hal_crypto_ecdsa_sign(KeloHalCryptoEcdsaSign* handle, const uint8_t* input,
                                               size_t input_length, uint8_t* output, size_t* output_length) {
    kelo_check(handle);
    /* An empty message may come with a null pointer. */
    kelo_check(input || input_length == 0);
    kelo_check(output);
    kelo_check(output_length);
    if(input_length > KELO_HAL_CRYPTO_ECDSA_MESSAGE_MAX) return KeloHalCryptoStatusInvalidParameter;
    bool p224 = handle->key->type == KeloHalCryptoKeyTypeEcdsaPriv224;
    /* The mode is cast and not mapped, so this unit's ECDSA modes must have the same values as the
       engine's SHA modes. */
    sl_si91x_ecdsa_config_t request = {
        .curve_id = p224 ? SL_SI91X_ECC_SECP224R1 : SL_SI91X_ECC_SECP256R1,
        .sha_mode = (sl_si91x_ecdsa_sha_mode_t)handle->mode,
        .msg = input,
        .msg_length = (uint32_t)input_length,
    };
    /* a wrapped key goes with length 32 */
    uint32_t key_size = kelo_hal_crypto_key_is_wrapped(handle->key) ? CRYPTO_WRAPPED_SIZE : (p224 ? 28u : 32u);
    crypto_engine_key(handle->key, key_size, &request.key_config);
    /* On entry output_length is the room in the output buffer, on success the signature's length;
       on failure it keeps the caller's value. The clamp matters only where size_t is wider than 32
       bits. */
    uint32_t length = *output_length > UINT32_MAX ? UINT32_MAX : (uint32_t)*output_length;
    sl_status_t status = sl_si91x_ecdsa(&request, output, &length);
    explicit_bzero(&request, sizeof(request));
    if(status != SL_STATUS_OK) {
        KELO_LOG_E(TAG, "ECDSA signing failed: 0x%08lx", (unsigned long)status);
        return KeloHalCryptoStatusDriverError;
    }
    *output_length = length;
    return KeloHalCryptoStatusOk;
}

void kelo_hal_crypto_ecdsa_sign_deinit(KeloHalCryptoEcdsaSign* handle) {
    kelo_check(handle);
    explicit_bzero(handle, sizeof(*handle));
    free(handle);
}

/* ---- Public keys and certificate requests (PSA) ----------------------------------------- */

static bool crypto_psa_init(void) {
    /* PSA allows repeated initialisation, so each operation calls this instead of tracking whether
       it was done. */
    psa_status_t status = psa_crypto_init();
    if(status != PSA_SUCCESS) {
        KELO_LOG_E(TAG, "PSA crypto library initialization failed with error: %ld", (long)status);
        return false;
    }
    KELO_LOG_D(TAG, "PSA crypto library initialization Success");
    return true;
}

/* Imports a private key as a volatile secp-r1 key pair; 0 when it fails. */
static psa_key_id_t crypto_psa_import(const KeloHalCryptoKey* key, size_t bits, psa_key_usage_t usage) {
    /* No lifetime is set, so the key is volatile and occupies a PSA slot until it is destroyed:
       each successful import needs one crypto_psa_destroy. The key must be clear, as its bytes are
       imported as the scalar itself. */
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attributes, bits);
    psa_set_key_usage_flags(&attributes, usage);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    /* PSA never gives out 0 as a key identifier, so it can stand for failure. */
    psa_key_id_t id = 0;
    psa_status_t status = psa_import_key(&attributes, key->data, key->length, &id);
    psa_reset_key_attributes(&attributes);
    if(status != PSA_SUCCESS) {
        KELO_LOG_E(TAG, "Import Key failed with error: status %ld", (long)status);
        return 0;
    }
    KELO_LOG_D(TAG, "Import Key success");
    return id;
}

/* A failure is only logged, so the result of the operation that used the key stands. */
static void crypto_psa_destroy(psa_key_id_t id) {
    psa_status_t status = psa_destroy_key(id);
    if(status != PSA_SUCCESS) {
        KELO_LOG_E(TAG, "Destroy Key failed with error : %ld", (long)status);
    } else {
        KELO_LOG_D(TAG, "Destroy Key Success");
    }
}

KeloHalCryptoStatus kelo_hal_crypto_gen_asymmetric_pub_key(const KeloHalCryptoKey* priv_key,
                                                           KeloHalCryptoKey** pub_key_out) {
    kelo_check(priv_key);
    kelo_check(pub_key_out);
    if(!crypto_is_private(priv_key->type) || kelo_hal_crypto_key_is_wrapped(priv_key)) {
        return KeloHalCryptoStatusInvalidParameter;
    }
    bool p224 = priv_key->type == KeloHalCryptoKeyTypeEcdsaPriv224;
    KeloHalCryptoKeyType type = p224 ? KeloHalCryptoKeyTypeEcdsaPub224 : KeloHalCryptoKeyTypeEcdsaPub256;
    /* 57 or 65 bytes, the exact size of the exported point, so the export has no room to spare. */
    size_t capacity = crypto_types[type].fixed;
    if(!crypto_psa_init()) return KeloHalCryptoStatusDriverError;
    psa_key_id_t id = crypto_psa_import(priv_key, p224 ? 224 : 256,
                                        PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE);
    if(!id) return KeloHalCryptoStatusDriverError;
    KeloHalCryptoKey* pub = crypto_key_alloc(type, KeloHalCryptoKeyFlagNone, 0);
    size_t length = 0;
    psa_status_t status = psa_export_public_key(id, pub->data, capacity, &length);
    if(status != PSA_SUCCESS) {
        KELO_LOG_E(TAG, "Exporting a Public Key from Private key Failed with error: %ld", (long)status);
    } else {
        KELO_LOG_D(TAG, "Export Public Key from Private Key Success");
        /* A successful export of any other length would break the fixed length of the type, so it
           stops the system. */
        kelo_check(length == capacity);
    }
    /* Comes before the status is tested, so the imported key is removed on both paths. */
    crypto_psa_destroy(id);
    if(status != PSA_SUCCESS) {
        kelo_hal_crypto_key_free(pub);
        return KeloHalCryptoStatusDriverError;
    }
    pub->length = (uint16_t)length;
    *pub_key_out = pub;
    return KeloHalCryptoStatusOk;
}

KeloHalCryptoStatus kelo_hal_crypto_gen_csr_der_ecdsa256(const KeloHalCryptoKey* priv_key,
                                                         KeloHalCryptoKey** csr_der_key_out, const char* subject_name) {
    kelo_check(priv_key);
    kelo_check(csr_der_key_out);
    kelo_check(subject_name);
    if(priv_key->type != KeloHalCryptoKeyTypeEcdsaPriv256 || kelo_hal_crypto_key_is_wrapped(priv_key)) {
        return KeloHalCryptoStatusInvalidParameter;
    }
    uint8_t* buffer = malloc(CRYPTO_CSR_BUFFER);
    /* Starts as a failure, so a jump to the clean-up reports a driver error unless a line before
       it says otherwise. */
    KeloHalCryptoStatus result = KeloHalCryptoStatusDriverError;
    psa_key_id_t id = 0;
    mbedtls_x509write_csr csr;
    mbedtls_pk_context pk;
    /* Both contexts are initialised before the first jump, because the clean-up frees them
       whatever was reached. */
    mbedtls_x509write_csr_init(&csr);
    mbedtls_pk_init(&pk);
    if(!crypto_psa_init()) goto done;
    /* The hash usages are needed on top of the message ones, because the request writer computes
       the hash itself and asks PSA to sign it. */
    id = crypto_psa_import(priv_key, 256,
                           PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE | PSA_KEY_USAGE_SIGN_HASH |
                               PSA_KEY_USAGE_VERIFY_HASH);
    if(!id) goto done;
    int rc = mbedtls_x509write_csr_set_subject_name(&csr, subject_name);
    if(rc != 0) {
        KELO_LOG_E(TAG, "Failed to set subject name for CSR: %d", rc);
        goto done;
    }
    KELO_LOG_D(TAG, "Subject name set for CSR: %s", subject_name);
    mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
    /* The context only refers to the PSA key by its identifier, so the key has to exist until the
       request is written and is destroyed separately. */
    rc = mbedtls_pk_setup_opaque(&pk, id);
    if(rc != 0) {
        KELO_LOG_E(TAG, "Failed to setup key context for CSR: %d", rc);
        goto done;
    }
    KELO_LOG_D(TAG, "Key context setup for CSR");
    mbedtls_x509write_csr_set_key(&csr, &pk);
    /* Returns the number of bytes written or a negative error. No random function is passed, as
       the opaque key signs through PSA. */
    rc = mbedtls_x509write_csr_der(&csr, buffer, CRYPTO_CSR_BUFFER, NULL, NULL);
    if(rc < 0) {
        KELO_LOG_E(TAG, "Failed to generate CSR DER: %d", rc);
        goto done;
    }
    KELO_LOG_D(TAG, "CSR DER generated successfully");
    /* the writer fills the buffer from its end; a long subject may not fit a key object */
    if((size_t)rc > KELO_HAL_CRYPTO_KEY_DATA_SIZE) {
        KELO_LOG_E(TAG, "CSR DER of %d bytes does not fit a key (996 bytes); use a shorter subject name", rc);
        result = KeloHalCryptoStatusInvalidParameter;
        goto done;
    }
    KeloHalCryptoKey* request = crypto_key_alloc(KeloHalCryptoKeyTypeCsrDerEcdsa256, KeloHalCryptoKeyFlagNone, (size_t)rc);
    /* The data sits at the end of the buffer: a request of 300 bytes starts at offset 2048 - 300 =
       1748. */
    memcpy(request->data, buffer + CRYPTO_CSR_BUFFER - rc, (size_t)rc);
    *csr_der_key_out = request;
    result = KeloHalCryptoStatusOk;
/* Success and failure both pass here. The contexts go first and the PSA key after them, as the
   context refers to it; the identifier is still 0 if the import was not reached or failed. */
done:
    mbedtls_x509write_csr_free(&csr);
    mbedtls_pk_free(&pk);
    if(id) crypto_psa_destroy(id);
    explicit_bzero(buffer, CRYPTO_CSR_BUFFER);
    free(buffer);
    return result;
}
