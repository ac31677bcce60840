/* The NVM key-value service: small persistent records and counters in the application core's
 * flash, each under a 32-bit key, over the NVM3 store's default instance.
 *
 *   Nvm* nvm = kelo_record_open(RECORD_NVM);
 *   nvm_write(nvm, NvmKeyBlePairingData, &bond, sizeof(bond));
 *   kelo_record_close(RECORD_NVM);
 *
 * The store accepts keys 0 to 0xFFFFF. Every call runs in the calling thread, serialised by
 * the service's mutex (taken by the store around each of its operations), and returns true
 * when the store reported success, false for every store error (missing key, wrong length or
 * kind, key above 0xFFFFF, flash full or failing). A null instance or a null buffer where one
 * is required is a check failure. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NVM "nvm"

/* The key space, shared by the store's users. Between the two user ranges lie the Matter
 * keys 0x87200 to 0x876FF, assigned by the Matter configuration layer itself. */
enum {
    NvmKeyRangeMin = 0x00000,       /* 0x00000 to 0x0FFFF have no user */
    NvmKeyRangeUser1Min = 0x10000,
    NvmKeyBlePairingData = 0x10001, /* BLE bonding record, a data object of 118 bytes */
    NvmKeyCryptoAccessMode = 0x10002, /* key-storage access mode, a counter */
    NvmKeyRangeUser1Max = 0x87000,
    NvmKeyRangeUser2Min = 0x88000,  /* no user */
    NvmKeyRangeMax = 0x1000000,     /* beyond the store's 0xFFFFF */
};

typedef struct Nvm Nvm;

/* True if an object has this key; its length (data bytes, 4 for a counter) to `*len` when
 * `len` is given. */
bool nvm_exists(Nvm* instance, uint32_t key, size_t* len);
/* Reads a whole data object; false unless it is exactly `len` bytes long. */
bool nvm_read(Nvm* instance, uint32_t key, void* data, size_t len);
/* Reads `len` bytes from `offset` of a data object; false past its end. */
bool nvm_read_partial(Nvm* instance, uint32_t key, void* data, size_t offset, size_t len);
/* Creates or replaces a data object of up to 4092 bytes. */
bool nvm_write(Nvm* instance, uint32_t key, const void* data, size_t len);
/* Reads a counter; false if the key holds a data object or nothing. */
bool nvm_read_counter(Nvm* instance, uint32_t key, uint32_t* value);
/* Creates or sets a counter. */
bool nvm_write_counter(Nvm* instance, uint32_t key, uint32_t value);
/* Adds one to a counter (a missing one counts from 0); the new value to `*value` if given. */
bool nvm_increment_counter(Nvm* instance, uint32_t key, uint32_t* value);
bool nvm_delete(Nvm* instance, uint32_t key);

/* Start-up hook: waits for the network processor (record "wifi"), opens the store (a store
 * that cannot be opened stops the system), publishes RECORD_NVM and logs "Init OK". */
void nvm_on_system_start(void);

#ifdef __cplusplus
}
#endif
