/* The bond record and the processor's privacy set-up. The record is the processor's two key
 * events byte for byte, so that what the processor reported is what it is given back. */
#include "ble_security.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_random.h"
#include "nvm.h"

#define TAG BLE_SECURITY_TAG

#define RESOLVLIST_ADD 1u
#define RESOLVLIST_CLEAR 3u

/* Zeroes mean "no key" to the presence checks, so clearing the whole record also removes the bond.
   The version is written afterwards because the clearing wipes it too. */
static void ble_security_reset(BleSecurityData* security) {
    memset(security, 0, sizeof(*security));
    security->version = BLE_SECURITY_DATA_VERSION;
}

BleSecurityData* ble_security_alloc(void) {
    BleSecurityData* security = malloc(sizeof(BleSecurityData));
    ble_security_reset(security);
    return security;
}

void ble_security_free(BleSecurityData* security) {
    kelo_check(security);
    /* the keys do not outlive the record in the heap */
    memset(security, 0, sizeof(*security));
    free(security);
}

/* Stops at the first non-zero byte; a size of 0 counts as no key. */
bool ble_security_key_present(const uint8_t* key, uint32_t size) {
    kelo_check(key);
    for(uint32_t i = 0; i < size; i++) {
        if(key[i]) return true;
    }
    return false;
}

/* The two halves come from two separate events, so this stays false after the first and turns true
   only when both are in the record, in whichever order they were set. */
bool ble_security_pairing_present(const BleSecurityData* security) {
    kelo_check(security);
    return ble_security_key_present(security->ltk.localltk, sizeof(security->ltk.localltk)) &&
           ble_security_key_present(security->irk.Identity_addr, sizeof(security->irk.Identity_addr));
}

bool ble_security_is_bonded_peer(const BleSecurityData* security, const uint8_t* addr) {
    kelo_check(security && addr);
    /* Without this, an address of six zeroes would match the empty record's zeroed identity and
       pass for the bonded phone. */
    if(!ble_security_pairing_present(security)) return false;
    return memcmp(addr, security->irk.Identity_addr, sizeof(security->irk.Identity_addr)) == 0 ||
           memcmp(addr, security->ltk.dev_addr, sizeof(security->ltk.dev_addr)) == 0;
}

/* The pointer leads into the record itself, so what it shows changes with a later set, load or
   delete, and it dies with the record. */
const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(const BleSecurityData* security) {
    kelo_check(security);
    return &security->ltk;
}

/* Changes memory only: the event reaches the store with the next ble_security_save_data. */
void ble_security_set_pairing_data(BleSecurityData* security, const rsi_bt_event_encryption_enabled_t* event) {
    kelo_check(security && event);
    memcpy(&security->ltk, event, sizeof(security->ltk));
}

const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(const BleSecurityData* security) {
    kelo_check(security);
    return &security->irk;
}

void ble_security_set_rpa_data(BleSecurityData* security, const rsi_bt_event_le_security_keys_t* event) {
    kelo_check(security && event);
    memcpy(&security->irk, event, sizeof(security->irk));
}

/* Writes the record as it stands, even when only one of the two events has been set; the caller
   decides when it is complete. */
bool ble_security_save_data(BleSecurityData* security) {
    kelo_check(security);
    Nvm* nvm = kelo_record_open(RECORD_NVM);
    bool saved = nvm_write(nvm, NvmKeyBlePairingData, security, sizeof(*security));
    kelo_record_close(RECORD_NVM);
    return saved;
}

/* On each failure the record in memory is left as it was. The stored length must be exactly 2 + 80
   + 36 = 118 bytes, because the bytes are laid straight over the packed structure; a record of 117
   bytes is refused before it is read. */
bool ble_security_load_data(BleSecurityData* security) {
    kelo_check(security);
    Nvm* nvm = kelo_record_open(RECORD_NVM);
    bool loaded = false;
    size_t length = 0;
    if(!nvm_exists(nvm, NvmKeyBlePairingData, &length)) {
        KELO_LOG_W(TAG, "Security data missing");
    } else if(length != sizeof(*security)) {
        KELO_LOG_W(TAG, "Wrong entity size %d != %d", (int)length, (int)sizeof(*security));
    } else {
        /* Read into a local first, so that a read which fails halfway can't leave the caller's
           record half overwritten. */
        BleSecurityData stored;
        if(!nvm_read(nvm, NvmKeyBlePairingData, &stored, sizeof(stored))) {
            KELO_LOG_E(TAG, "Failed to read security data");
        } else {
            memcpy(security, &stored, sizeof(stored));
            loaded = true;
        }
        /* Clears the local copy of the keys whether or not the read succeeded. */
        memset(&stored, 0, sizeof(stored));
    }
    kelo_record_close(RECORD_NVM);
    return loaded;
}

bool ble_security_delete_data(BleSecurityData* security) {
    kelo_check(security);
    Nvm* nvm = kelo_record_open(RECORD_NVM);
    /* no record is as good as a deleted one: the phone is forgotten either way */
    bool deleted = !nvm_exists(nvm, NvmKeyBlePairingData, NULL) || nvm_delete(nvm, NvmKeyBlePairingData);
    kelo_record_close(RECORD_NVM);
    /* Done whatever the store answered: after a failed deletion the phone is gone from memory, but
       the stored record may come back with the next load. */
    ble_security_reset(security);
    return deleted;
}

/* The result tells only whether a bond was loaded; a failure to set up privacy is logged and does
   not change it. */
bool ble_security_init(BleSecurityData* security) {
    kelo_check(security);
    bool paired = false;
    if(ble_security_load_data(security)) {
        paired = ble_security_pairing_present(security);
        if(!paired && ble_security_key_present(security->ltk.localltk, sizeof(security->ltk.localltk))) {
            /* the phone's identity never came: nothing to advertise to or check a key request
             * against, so the phone has to pair again */
            KELO_LOG_W(TAG, "Bond without the phone's identity address ignored: pair the phone again");
            /* Empties memory only and leaves the stored record in place. The local key goes as
               well, so the privacy set-up below takes its branch for a new key. */
            ble_security_reset(security);
        }
    }
    /* Has to follow the load and the reset, as it chooses its path by the local key left in the
       record. */
    ble_security_rpa_init(security);
    return paired;
}

/* The new key goes to the processor alone; it is not put into the bond record. */
bool ble_security_generate_and_set_irk(void) {
    uint8_t irk[16];
    kelo_hal_random_fill_buf(irk, sizeof(irk));
    int32_t status = rsi_ble_set_local_irk_value(irk);
    memset(irk, 0, sizeof(irk));
    if(status != 0) {
        KELO_LOG_E(TAG, "Failed to set generated IRK: %08lX", (unsigned long)status);
        return false;
    }
    return true;
}

/* Without a stored local key there is no phone to resolve, so a fresh key is set and address
   resolution is not turned on. With one, that same key must be given back: the phone received it
   while pairing and needs it to recognise the device's changing addresses. */
void ble_security_rpa_init(BleSecurityData* security) {
    kelo_check(security);
    if(!ble_security_key_present(security->irk.local_irk, sizeof(security->irk.local_irk))) {
        ble_security_generate_and_set_irk();
        return;
    }
    int32_t status = rsi_ble_set_local_irk_value(security->irk.local_irk);
    if(status != 0) {
        KELO_LOG_E(TAG, "Failed to set IRK: %08lX", (unsigned long)status);
        return;
    }
    if(ble_security_rpa_enable(security)) {
        KELO_LOG_I(TAG, "RPA init done");
    } else {
        KELO_LOG_W(TAG, "RPA init failed");
    }
}

/* Each step runs only if the one before it succeeded. The list size is merely logged, yet failing
   to get it also ends the set-up. */
bool ble_security_rpa_enable(BleSecurityData* security) {
    kelo_check(security);
    uint8_t size = 0;
    int32_t status = rsi_ble_get_resolving_list_size(&size);
    if(status != 0) {
        KELO_LOG_E(TAG, "Failed to get resolving list size: 0x%08lx", (unsigned long)status);
        return false;
    }
    KELO_LOG_I(TAG, "Resolving list size: %d", (int)size);
    rsi_bt_event_le_security_keys_t* keys = &security->irk;
    /* Added before resolution is enabled, since a controller may refuse changes to the list while
       it is resolving addresses and the radio is in use. */
    status = rsi_ble_resolvlist(RESOLVLIST_ADD, keys->Identity_addr_type, keys->Identity_addr, keys->remote_irk,
                                keys->local_irk);
    if(status != 0) {
        KELO_LOG_E(TAG, "rsi_ble_resolvlist status: 0x%08lx", (unsigned long)status);
        return false;
    }
    /* The timeout of 900 s lets a private address live for 15 minutes before it is replaced. */
    status = rsi_ble_set_addr_resolution_enable(1, BLE_SECURITY_RPA_TIMEOUT_S);
    if(status != 0) {
        KELO_LOG_E(TAG, "line %d -> status: 0x%lx", 271, (unsigned long)status);
        return false;
    }
    /* Comes after the list entry because the privacy mode belongs to a peer that is already in the
       list. */
    status = rsi_ble_set_privacy_mode(keys->Identity_addr_type, keys->Identity_addr, 0);
    if(status != 0) {
        KELO_LOG_E(TAG, "line %d -> status: 0x%lx", 279, (unsigned long)status);
        return false;
    }
    return true;
}

/* Undoes the set-up in reverse: resolution goes off first, so that the list can then be changed. */
bool ble_security_rpa_disable(void) {
    int32_t status = rsi_ble_set_addr_resolution_enable(0, BLE_SECURITY_RPA_TIMEOUT_S);
    if(status != 0) {
        KELO_LOG_E(TAG, "line %d -> status: 0x%lx", 294, (unsigned long)status);
        return false;
    }
    uint8_t zero_addr[6] = {0};
    uint8_t zero_irk[16] = {0};
    uint8_t zero_local[16] = {0};
    /* Clearing empties the whole list, so the zeroed address and keys only fill the parameters. */
    status = rsi_ble_resolvlist(RESOLVLIST_CLEAR, 0, zero_addr, zero_irk, zero_local);
    if(status != 0) {
        KELO_LOG_E(TAG, "Unable to clear resolvlist %08lX", (unsigned long)status);
        return false;
    }
    /* Replaces the key the forgotten phone knows, so it can no longer resolve the device's later
       private addresses. */
    ble_security_generate_and_set_irk();
    KELO_LOG_I(TAG, "RPA disabled");
    return true;
}
