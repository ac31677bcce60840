/* The inventory check of a provisioned device: every expected key once in the Main partition,
 * and the AES keys 0 to 4 giving their known answers on the engine. */
#include <string.h>

#include "crypto_backup_verify.h"
#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal_crypto.h"
#include "kelo_hal/kelo_hal_crypto_storage.h"

/* Checks a device's key storage in two passes. The first walks the Main partition once, tallies
   each stored key against a fixed table, then reports the rows whose tally is not one. The second
   fetches AES keys by id, encrypts one fixed block with each and compares the result with a stored
   answer. The last function chains both, inventory first. The passes share constant tables and no
   changing state; callers get a bool, and the details go to the log. */
#define TAG "CryptoBackupVerify"

/* Type and id together name a key, since ids repeat across types: 0x11 appears below as a private
   key, a public key, a CSR and a certificate. */
typedef struct {
    KeloHalCryptoKeyType type;
    uint32_t key_id;
} CryptoBackupVerifyKeySetup;

/* A row's position is also its index in the tally array. Keep the pairs unique: matching stops at
   the first hit, so a repeated row would stay at zero and be reported missing. AES keys 0 to 4
   have no row here, so their absence shows up only in the AES check, while 0x05 and 0x06 are
   checked for presence only. */
static const CryptoBackupVerifyKeySetup crypto_backup_verify_key_setups[] = {
    {KeloHalCryptoKeyTypeAes256, 0x05},           {KeloHalCryptoKeyTypeAes256, 0x06},
    {KeloHalCryptoKeyTypeEcdsaPriv256, 0x00},     {KeloHalCryptoKeyTypeEcdsaPriv256, 0x01},
    {KeloHalCryptoKeyTypeEcdsaPriv256, 0x02},     {KeloHalCryptoKeyTypeEcdsaPriv256, 0x11},
    {KeloHalCryptoKeyTypeEcdsaPub256, 0x11},      {KeloHalCryptoKeyTypeCsrDerEcdsa256, 0x11},
    {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x00},   {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x01},
    {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x02},   {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x03},
    {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x04},   {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x10},
    {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x11},   {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x14},
    {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x15},   {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x16},
    {KeloHalCryptoKeyTypeCrtDerEcdsa256, 0x17},   {KeloHalCryptoKeyTypeMatterAttestation, 0x00},
    {KeloHalCryptoKeyTypeMatterAttestation, 0x01}, {KeloHalCryptoKeyTypeMatterAttestation, 0x02},
    {KeloHalCryptoKeyTypeMatterSetup, 0x00},      {KeloHalCryptoKeyTypeMatterSetup, 0x01},
    {KeloHalCryptoKeyTypeMatterSetup, 0x02},      {KeloHalCryptoKeyTypeMatterSetup, 0x03},
    {KeloHalCryptoKeyTypeMatterSetup, 0x04},      {KeloHalCryptoKeyTypeMatterDeviceInfo, 0x00},
    {KeloHalCryptoKeyTypeMatterDeviceInfo, 0x01}, {KeloHalCryptoKeyTypeMatterDeviceInfo, 0x02},
    {KeloHalCryptoKeyTypeMatterDeviceInfo, 0x03}, {KeloHalCryptoKeyTypeMatterDeviceInfo, 0x04},
    {KeloHalCryptoKeyTypeMatterDeviceInfo, 0x05}, {KeloHalCryptoKeyTypeMatterDeviceInfo, 0x06},
    {KeloHalCryptoKeyTypeMatterDeviceInfo, 0x07}, {KeloHalCryptoKeyTypeMatterDeviceInfo, 0x08},
};
#define CRYPTO_BACKUP_VERIFY_KEY_COUNT (sizeof(crypto_backup_verify_key_setups) / sizeof(crypto_backup_verify_key_setups[0]))
/* Adding or removing a row stops the build until this number is changed as well. */
_Static_assert(CRYPTO_BACKUP_VERIFY_KEY_COUNT == 36, "the inventory has 36 entries");

/* The product's known-answer test: one block, encrypted in ECB mode by each provisioned AES
 * key 0 to 4. A key that gives another answer is not the one the product was made with. */
static const uint8_t crypto_backup_verify_aes_input[16] = "q73 enclave test";

/* One 16-byte AES block per key, the same size as the input. */
typedef struct {
    uint32_t key_id;
    uint8_t expected_output[16];
} CryptoBackupVerifyAesSetup;

/* These answers hold only for the input block above in ECB mode; changing either means new values
   in all five rows. */
static const CryptoBackupVerifyAesSetup crypto_backup_verify_aes_setups[] = {
    {0x00, {0x21, 0x3a, 0xaf, 0xcb, 0x95, 0x81, 0xd2, 0x24, 0x6f, 0xa1, 0x7a, 0x45, 0x1a, 0xac, 0x58, 0xcf}},
    {0x01, {0x3c, 0x72, 0xed, 0xef, 0xfe, 0x15, 0x55, 0x1b, 0x78, 0x2f, 0x86, 0x28, 0x52, 0x33, 0x27, 0x64}},
    {0x02, {0x7f, 0xa5, 0x38, 0xa2, 0x7c, 0x00, 0x1a, 0xc3, 0x40, 0xca, 0x63, 0xcb, 0xf6, 0x95, 0xe1, 0x17}},
    {0x03, {0x8d, 0xbb, 0x0e, 0xec, 0x9e, 0xe4, 0x2c, 0xf3, 0x6c, 0x5f, 0x55, 0x4e, 0xd8, 0xe3, 0x41, 0x9c}},
    {0x04, {0xb5, 0xfa, 0x8d, 0xfe, 0xf5, 0xe2, 0x2b, 0xf3, 0x1c, 0x06, 0x31, 0xa7, 0xdb, 0xef, 0x71, 0xdb}},
};

/* Needs two loops because a missing key can be known only once the whole partition has been
   walked. */
bool crypto_backup_verify_keys(void) {
    uint8_t counts[CRYPTO_BACKUP_VERIFY_KEY_COUNT];
    memset(counts, 0, sizeof(counts));
    KeloHalCryptoKeyIter iter = kelo_hal_crypto_key_iter_init(KeloHalCryptoPartitionMain);
    KeloHalCryptoKey* key = NULL;
    KeloHalCryptoKeySlot slot;
    size_t keys = 0;
    /* The walk ends at the first status other than Ok. */
    while(kelo_hal_crypto_key_iter_get_and_advance(&iter, &key, &slot) == KeloHalCryptoStatusOk) {
        /* Counts keys without a table row too. A partition holding only AES keys 0 to 4 gives keys
           == 5, so it passes the empty check below and then logs 36 missing keys. */
        keys++;
        for(size_t i = 0; i < CRYPTO_BACKUP_VERIFY_KEY_COUNT; i++) {
            if(crypto_backup_verify_key_setups[i].type == slot.header.type &&
               crypto_backup_verify_key_setups[i].key_id == slot.header.id) {
                /* Stops at 255. A plain uint8_t increment would wrap to 0 at the 256th copy, and a
                   heavily duplicated key would be reported as missing. */
                if(counts[i] < UINT8_MAX) counts[i]++;
                break;
            }
        }
        /* Each step of the walk hands over a key that this loop must free; clearing the pointer
           keeps a freed key from being passed back to the iterator. */
        kelo_hal_crypto_key_free(key);
        key = NULL;
    }
    if(keys == 0) {
        /* Not provisioned at all: one line, not one per missing key at every report. */
        KELO_LOG_E(TAG, "No keys in the Main partition: the device is not provisioned.");
        return false;
    }
    /* A fault only clears the flag and the loop goes on, so one run logs every missing or
       duplicated key. */
    bool valid = true;
    for(size_t i = 0; i < CRYPTO_BACKUP_VERIFY_KEY_COUNT; i++) {
        const CryptoBackupVerifyKeySetup* setup = &crypto_backup_verify_key_setups[i];
        if(counts[i] == 0) {
            KELO_LOG_E(TAG, "Key 0x%02lX of type 0x%02X is missing.", (unsigned long)setup->key_id,
                       (unsigned)setup->type);
            valid = false;
        } else if(counts[i] > 1) {
            /* The number logged is the surplus: three stored copies give a tally of 3 and "2
               duplicates". */
            KELO_LOG_E(TAG, "Key 0x%02lX of type 0x%02X has %hhu duplicates.", (unsigned long)setup->key_id,
                       (unsigned)setup->type, (unsigned char)(counts[i] - 1));
            valid = false;
        }
    }
    return valid;
}

/* Unlike the inventory, this returns at the first failure, so keys after the failing one are left
   untested. */
bool crypto_backup_verify_aes(void) {
    for(size_t i = 0; i < sizeof(crypto_backup_verify_aes_setups) / sizeof(crypto_backup_verify_aes_setups[0]); i++) {
        const CryptoBackupVerifyAesSetup* setup = &crypto_backup_verify_aes_setups[i];
        KeloHalCryptoKey* key = NULL;
        /* From a successful read on, the key belongs to this iteration, and each later way out has
           to free it. */
        if(kelo_hal_crypto_storage_read(&key, KeloHalCryptoPartitionMain, KeloHalCryptoKeyTypeAes256, setup->key_id) !=
           KeloHalCryptoStatusOk) {
            KELO_LOG_E(TAG, "AES key 0x%02lX read failed.", (unsigned long)setup->key_id);
            return false;
        }
        KeloHalCryptoAes* aes = NULL;
        KeloHalCryptoStatus status = kelo_hal_crypto_aes_init(&aes, KeloHalCryptoAesModeECB, key);
        if(status != KeloHalCryptoStatusOk) {
            /* No AES context to release on this path, just the key. */
            kelo_hal_crypto_key_free(key);
            KELO_LOG_E(TAG, "AES key 0x%02lX init failed.", (unsigned long)setup->key_id);
            return false;
        }
        uint8_t output[16];
        /* The length is exactly one block, so ECB needs no padding and the ciphertext fills output
           completely. */
        status = kelo_hal_crypto_aes_encrypt(aes, NULL, crypto_backup_verify_aes_input, sizeof(output), output);
        /* Both are released before the status is looked at, so the failure returns below leak
           nothing. The context goes first because it was set up with the key. */
        kelo_hal_crypto_aes_deinit(aes);
        kelo_hal_crypto_key_free(key);
        if(status != KeloHalCryptoStatusOk) {
            KELO_LOG_E(TAG, "AES key 0x%02lX encrypt failed.", (unsigned long)setup->key_id);
            return false;
        }
        /* Reached only after a successful encryption; output is uninitialised until then. */
        if(memcmp(output, setup->expected_output, sizeof(output)) != 0) {
            KELO_LOG_E(TAG, "AES key 0x%02lX ciphertext mismatch.", (unsigned long)setup->key_id);
            return false;
        }
    }
    return true;
}

bool crypto_backup_verify_enclave(void) {
    /* The order matters: && skips the AES pass when the inventory fails, so a device without keys
       logs one line and no AES read error. */
    return crypto_backup_verify_keys() && crypto_backup_verify_aes();
}
