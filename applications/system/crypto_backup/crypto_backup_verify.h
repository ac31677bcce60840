/* The inventory check of a provisioned device (the device information's sl_enclave_valid):
 * the keys the product is made with, each once in key storage's Main partition, and the AES
 * keys 0 to 4 giving their known answers on the crypto engine. Log tag "CryptoBackupVerify".
 * Reads the flash: the network processor must be running. */
#pragma once

#include <stdbool.h>

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* Every key of the inventory once (each missing or duplicated one logged). */
bool crypto_backup_verify_keys(void);
/* The AES keys 0 to 4 give their known answers (the first failure logged). */
bool crypto_backup_verify_aes(void);
/* Both, the AES check only when the inventory is complete. */
bool crypto_backup_verify_enclave(void);

KELO_EXTERN_C_END
