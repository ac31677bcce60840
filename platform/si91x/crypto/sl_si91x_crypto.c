/* The engine's work done with mbedTLS on the firmware heap; the device key and the random
 * source come from the board (sim_nwp.h). Every buffer that held a key in the clear is wiped
 * before it is released. */
#include "sl_si91x_crypto.h"

#include <string.h>

#include "mbedtls/aes.h"
#include "mbedtls/bignum.h"
#include "mbedtls/ecdsa.h"
#include "mbedtls/md.h"
#include "mbedtls/platform.h"
#include "mbedtls/platform_util.h"
#include "si91x_nwp.h"
#include "sim_nwp.h"

/* Two AES blocks: the size of any wrapped key that is not padded, whatever its own length. */
#define CRYPTO_WRAPPED_SIZE 32u
#define CRYPTO_AES_BLOCK 16u

/* Has the form of mbedTLS's random callback, where 0 means success. A non-zero answer from the
   board's source is retried here, while sl_si91x_trng_get_random_num hands it to its caller. */
static int crypto_random(void* context, unsigned char* out, size_t size) {
    (void)context;
    /* the engine's own draws do not fail */
    while(sim_nwp_trng_fill(out, size) != 0) {
    }
    return 0;
}

/* AES-256-CBC with the device key over `size` bytes (a multiple of 16). */
static sl_status_t crypto_device_cbc(int mode, const uint8_t iv[SL_SI91X_IV_SIZE], const uint8_t* in, uint8_t* out,
                                     size_t size) {
    uint8_t device_key[32];
    /* This status reaches the callers of sl_si91x_wrap, and of AES and ECDSA requests that carry a
       wrapped key. */
    if(!sim_nwp_device_key(device_key)) return SL_STATUS_WRAP_NOT_SUPPORTED;
    /* mbedTLS overwrites the IV with the last cipher block as it goes. Working on a copy keeps the
       request's IV intact, and the caller needs that same IV to use the wrapped key later. */
    uint8_t chain[SL_SI91X_IV_SIZE];
    memcpy(chain, iv, sizeof(chain));
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    /* CBC decryption needs the decryption key schedule, so the mode picks the set-up call as well
       as the direction. */
    int rc = mode == MBEDTLS_AES_ENCRYPT ? mbedtls_aes_setkey_enc(&aes, device_key, 256)
                                         : mbedtls_aes_setkey_dec(&aes, device_key, 256);
    if(rc == 0) rc = mbedtls_aes_crypt_cbc(&aes, mode, size, chain, in, out);
    mbedtls_aes_free(&aes);
    /* The mbedTLS call is used because a plain memset of a buffer that is not read again may be
       optimised away. */
    mbedtls_platform_zeroize(device_key, sizeof(device_key));
    return rc == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

/* The clear key of a request into `key` (room for 32 bytes). */
static sl_status_t crypto_key_bytes(const sl_si91x_crypto_key_t* config, uint8_t key[32]) {
    /* The size must be 1 to 32 for wrapped keys too, and only slot 0, a key carried in the
       request, is accepted. */
    if(config->key_size == 0 || config->key_size > 32 || config->key_slot != 0) return SL_STATUS_INVALID_PARAMETER;
    if(config->key_type == SL_SI91X_TRANSPARENT_KEY) {
        /* Bytes past key_size are left unset; the callers use no more than the key's own length. */
        memcpy(key, config->key, config->key_size);
        return SL_STATUS_OK;
    }
    if(config->key_type != SL_SI91X_WRAPPED_KEY || config->wrap_iv_mode != SL_SI91X_WRAP_IV_CBC_MODE) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    /* Unwrapping always yields 32 bytes. A 16-byte key comes back as its 16 bytes followed by the
       zeros added when it was wrapped. */
    return crypto_device_cbc(MBEDTLS_AES_DECRYPT, config->wrap_iv, config->key, key, CRYPTO_WRAPPED_SIZE);
}

/* Copies the key into a zero-filled buffer of the wrapped size, encrypts that into the output and
   wipes the copy. The output must have room for the wrapped size, not just for key_size. */
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output) {
    if(!config || !output) return SL_STATUS_NULL_POINTER;
    if(!si91x_nwp_is_running()) return SL_STATUS_NOT_INITIALIZED;
    if(config->key_type != 0 || config->wrap_iv_mode != SL_SI91X_WRAP_IV_CBC_MODE || config->key_size == 0 ||
       config->key_size > SL_SI91X_KEY_BUFFER_SIZE) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    size_t size;
    if(config->padding) {
        /* The HMAC mode is only checked for its range; it does not change the wrapped bytes. */
        if(config->hmac_sha_mode < SL_SI91X_HMAC_SHA_1 || config->hmac_sha_mode > SL_SI91X_HMAC_SHA_512) {
            return SL_STATUS_INVALID_PARAMETER;
        }
        /* Rounds up to whole blocks: 20 bytes become (20 + 15) / 16 * 16 = 32. A 1400-byte key
           would become 1408 and is refused below, so the longest padded key is 1392 bytes. */
        size = (config->key_size + CRYPTO_AES_BLOCK - 1) / CRYPTO_AES_BLOCK * CRYPTO_AES_BLOCK;
        if(size > SL_SI91X_KEY_BUFFER_SIZE) return SL_STATUS_INVALID_PARAMETER;
    } else {
        /* a key wraps to 32 bytes: a longer one would lose its tail */
        if(config->key_size > CRYPTO_WRAPPED_SIZE) return SL_STATUS_INVALID_PARAMETER;
        size = CRYPTO_WRAPPED_SIZE;
    }
    /* Zeroed memory supplies the padding after the key. */
    uint8_t* clear = mbedtls_calloc(1, size);
    if(!clear) return SL_STATUS_FAIL;
    memcpy(clear, config->key_buffer, config->key_size);
    sl_status_t status = crypto_device_cbc(MBEDTLS_AES_ENCRYPT, config->wrap_iv, clear, output, size);
    mbedtls_platform_zeroize(clear, size);
    mbedtls_free(clear);
    /* The request changes only on success, so a failed one can be sent again as it is. */
    if(status == SL_STATUS_OK && config->padding) config->key_size = (uint32_t)size;
    return status;
}

/* Checks the request, obtains the clear key (unwrapping it if needed) and runs the chosen mode.
   All modes leave through the common end, which frees the context and wipes the key. */
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output) {
    if(!config || !output || !config->msg) return SL_STATUS_NULL_POINTER;
    if(!si91x_nwp_is_running()) return SL_STATUS_NOT_INITIALIZED;
    size_t size = config->msg_length;
    uint32_t bits = config->key_config.key_size * 8u;
    /* Whole blocks are required in CTR mode as well. As 1400 is not a multiple of 16, the longest
       message accepted is 1392 bytes. */
    if(size % CRYPTO_AES_BLOCK || size > SL_SI91X_MAX_DATA_SIZE || (bits != 128 && bits != 192 && bits != 256) ||
       config->aes_mode > SL_SI91X_AES_CTR || config->encrypt_decryption > SL_SI91X_AES_DECRYPT) {
        return SL_STATUS_INVALID_PARAMETER;
    }
    if(config->aes_mode != SL_SI91X_AES_ECB && !config->iv) return SL_STATUS_NULL_POINTER;
    uint8_t key[32];
    sl_status_t status = crypto_key_bytes(&config->key_config, key);
    if(status != SL_STATUS_OK) return status;

    /* CTR encrypts the counter and XORs the result with the data in both directions, so decrypting
       also needs the encryption schedule. */
    bool decrypt = config->encrypt_decryption == SL_SI91X_AES_DECRYPT && config->aes_mode != SL_SI91X_AES_CTR;
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    int rc = decrypt ? mbedtls_aes_setkey_dec(&aes, key, bits) : mbedtls_aes_setkey_enc(&aes, key, bits);
    uint8_t chain[CRYPTO_AES_BLOCK];
    /* CBC and CTR advance this block, so the caller's IV is copied. ECB may come without an IV and
       does not use it. */
    if(config->iv) memcpy(chain, config->iv, sizeof(chain));
    int mode = decrypt ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT;
    switch(config->aes_mode) {
    case SL_SI91X_AES_ECB:
        /* A failed key set-up leaves rc non-zero, and no block is processed. */
        for(size_t at = 0; rc == 0 && at < size; at += CRYPTO_AES_BLOCK) {
            rc = mbedtls_aes_crypt_ecb(&aes, mode, config->msg + at, output + at);
        }
        break;
    case SL_SI91X_AES_CBC:
        if(rc == 0) rc = mbedtls_aes_crypt_cbc(&aes, mode, size, chain, config->msg, output);
        break;
    case SL_SI91X_AES_CTR: {
        size_t offset = 0;
        /* Holds key stream, which would reveal message bytes, so it is wiped as well. */
        uint8_t stream[CRYPTO_AES_BLOCK];
        if(rc == 0) rc = mbedtls_aes_crypt_ctr(&aes, size, &offset, chain, stream, config->msg, output);
        mbedtls_platform_zeroize(stream, sizeof(stream));
        break;
    }
    }
    mbedtls_aes_free(&aes);
    mbedtls_platform_zeroize(key, sizeof(key));
    return rc == 0 ? SL_STATUS_OK : SL_STATUS_FAIL;
}

/* Picks the curve and digest, obtains the clear private key, hashes the message and signs the
   hash. Nothing is written to the caller's buffers until the signature is complete and known to
   fit. */
sl_status_t sl_si91x_ecdsa(const sl_si91x_ecdsa_config_t* config, uint8_t* signature, uint32_t* signature_length) {
    /* An empty message may have a null pointer. */
    if(!config || !signature || !signature_length || (!config->msg && config->msg_length)) {
        return SL_STATUS_NULL_POINTER;
    }
    if(!si91x_nwp_is_running()) return SL_STATUS_NOT_INITIALIZED;
    mbedtls_ecp_group_id curve;
    size_t key_size;
    switch(config->curve_id) {
    case SL_SI91X_ECC_SECP224R1: curve = MBEDTLS_ECP_DP_SECP224R1, key_size = 28; break;
    case SL_SI91X_ECC_SECP256R1: curve = MBEDTLS_ECP_DP_SECP256R1, key_size = 32; break;
    default: return SL_STATUS_INVALID_PARAMETER;
    }
    mbedtls_md_type_t digest;
    /* The digest is chosen independently of the curve, so SHA-512 with the 224-bit curve is
       accepted. */
    switch(config->sha_mode) {
    case SL_SI91X_ECDSA_SHA_256: digest = MBEDTLS_MD_SHA256; break;
    case SL_SI91X_ECDSA_SHA_384: digest = MBEDTLS_MD_SHA384; break;
    case SL_SI91X_ECDSA_SHA_512: digest = MBEDTLS_MD_SHA512; break;
    default: return SL_STATUS_INVALID_PARAMETER;
    }
    if(config->msg_length > SL_SI91X_MAX_DATA_SIZE) return SL_STATUS_INVALID_PARAMETER;
    /* a wrapped key travels as its 32 wrapped bytes and unwraps to the curve's size */
    sl_si91x_crypto_key_t key_config = config->key_config;
    if(key_config.key_type == SL_SI91X_WRAPPED_KEY) key_config.key_size = CRYPTO_WRAPPED_SIZE;
    else if(key_config.key_size != key_size) return SL_STATUS_INVALID_PARAMETER;
    uint8_t key[32];
    sl_status_t status = crypto_key_bytes(&key_config, key);
    /* The copy may hold the key in the clear. */
    mbedtls_platform_zeroize(&key_config, sizeof(key_config));
    if(status != SL_STATUS_OK) return status;

    uint8_t hash[MBEDTLS_MD_MAX_SIZE];
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(digest);
    int rc = mbedtls_md(info, config->msg, config->msg_length, hash);
    mbedtls_ecdsa_context ecdsa;
    mbedtls_ecdsa_init(&ecdsa);
    if(rc == 0) rc = mbedtls_ecp_group_load(&ecdsa.grp, curve);
    /* For a wrapped 224-bit key this takes the first 28 of the 32 unwrapped bytes and leaves out
       the padding. */
    if(rc == 0) rc = mbedtls_mpi_read_binary(&ecdsa.d, key, key_size);
    /* A key outside its curve's range gets its own status, kept apart from rc, so the caller can
       tell a bad key from a failing library call. */
    if(rc == 0 && mbedtls_ecp_check_privkey(&ecdsa.grp, &ecdsa.d) != 0) status = SL_STATUS_CRYPTO_INVALID_KEY;
    uint8_t der[MBEDTLS_ECDSA_MAX_LEN];
    size_t der_length = 0;
    if(rc == 0 && status == SL_STATUS_OK) {
        rc = mbedtls_ecdsa_write_signature(&ecdsa, digest, hash, mbedtls_md_get_size(info), der, &der_length,
                                           crypto_random, NULL);
    }
    /* Runs on every path past the key's unwrapping, before the statuses are looked at, so that
       neither copy of the private key stays behind. */
    mbedtls_ecdsa_free(&ecdsa);
    mbedtls_platform_zeroize(key, sizeof(key));
    if(status != SL_STATUS_OK) return status;
    if(rc != 0) return SL_STATUS_FAIL;
    /* The DER length varies with r and s, so it is known only after signing. If the room is too
       small, both the buffer and the length stay as they were. */
    if(der_length > *signature_length) return SL_STATUS_INVALID_PARAMETER;
    memcpy(signature, der, der_length);
    *signature_length = (uint32_t)der_length;
    return SL_STATUS_OK;
}

/* The generator's key, programmed before draws (the engine refuses to draw without one). */
static bool crypto_trng_programmed = false;

sl_status_t sl_si91x_trng_entropy(void) {
    /* The answer depends only on whether the processor runs. */
    return si91x_nwp_is_running() ? SL_STATUS_OK : SL_STATUS_NOT_INITIALIZED;
}

sl_status_t sl_si91x_trng_program_key(const uint32_t* trng_key, uint16_t key_length) {
    if(!trng_key) return SL_STATUS_NULL_POINTER;
    if(!si91x_nwp_is_running()) return SL_STATUS_NOT_INITIALIZED;
    if(key_length != 4) return SL_STATUS_INVALID_PARAMETER;
    /* The key's words are not kept: the bytes drawn come from the board's source, and this flag
       merely unlocks the draws. */
    crypto_trng_programmed = true;
    return SL_STATUS_OK;
}

sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length) {
    if(!random_number) return SL_STATUS_NULL_POINTER;
    if(!si91x_nwp_is_running()) return SL_STATUS_NOT_INITIALIZED;
    if(!crypto_trng_programmed) return SL_STATUS_FAIL;
    /* The source's status is passed on, so the caller does any retry. */
    return sim_nwp_trng_fill(random_number, length);
}
