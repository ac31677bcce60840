/* The peripheral's one bond: the keys of the phone it paired with, in memory and in the NVM
 * store (key NvmKeyBlePairingData, 118 bytes, the processor's two key events byte for byte,
 * keys in the clear), and the processor's privacy set-up derived from it: the device's
 * identity resolving key, the bonded phone in the resolving list, address resolution and
 * privacy mode.
 *
 * A bond exists when the record holds a long-term key and the phone's identity address (a
 * key without the identity that advertising and key requests are checked against is no
 * bond). Worker thread, except ble_security_pairing_present (also the BLE service thread). */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo/core/base.h"
#include "rsi_ble_apis.h"

KELO_EXTERN_C_BEGIN

#define BLE_SECURITY_TAG "BleSecurity"
#define BLE_SECURITY_DATA_VERSION 1u
#define BLE_SECURITY_DATA_SIZE 118u
#define BLE_SECURITY_RPA_TIMEOUT_S 900u

typedef struct __attribute__((packed)) {
    uint8_t version;
    uint8_t padding;
    rsi_bt_event_le_security_keys_t irk; /* the security-keys event of the pairing */
    rsi_bt_event_encryption_enabled_t ltk; /* the encryption-enabled event of the pairing */
} BleSecurityData;

#ifdef __cplusplus
static_assert(sizeof(BleSecurityData) == BLE_SECURITY_DATA_SIZE, "bond record is 118 bytes");
#else
_Static_assert(sizeof(BleSecurityData) == BLE_SECURITY_DATA_SIZE, "bond record is 118 bytes");
#endif

/* The empty record (version 1, no keys). */
BleSecurityData* ble_security_alloc(void);
void ble_security_free(BleSecurityData* security);
/* Loads the record and configures privacy from it; whether a bond exists. */
bool ble_security_init(BleSecurityData* security);
bool ble_security_pairing_present(const BleSecurityData* security);
/* Whether `key` (16 bytes) has a non-zero byte. */
bool ble_security_key_present(const uint8_t* key, uint32_t size);
const rsi_bt_event_encryption_enabled_t* ble_security_get_pairing_data(const BleSecurityData* security);
void ble_security_set_pairing_data(BleSecurityData* security, const rsi_bt_event_encryption_enabled_t* event);
const rsi_bt_event_le_security_keys_t* ble_security_get_rpa_data(const BleSecurityData* security);
void ble_security_set_rpa_data(BleSecurityData* security, const rsi_bt_event_le_security_keys_t* event);
bool ble_security_save_data(BleSecurityData* security);
bool ble_security_load_data(BleSecurityData* security);
/* Deletes the stored record and empties the one in memory; the deletion's result. */
bool ble_security_delete_data(BleSecurityData* security);
bool ble_security_rpa_enable(BleSecurityData* security);
bool ble_security_rpa_disable(void);
void ble_security_rpa_init(BleSecurityData* security);
bool ble_security_generate_and_set_irk(void);
/* Whether `addr` (6 bytes, as the controller reports a peer) is the bonded phone: its
 * identity address or the address it paired from. */
bool ble_security_is_bonded_peer(const BleSecurityData* security, const uint8_t* addr);

KELO_EXTERN_C_END
