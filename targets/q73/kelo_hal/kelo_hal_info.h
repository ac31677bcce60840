/* What this co-processor is, as key/value properties: the firmware's identity, the radio
 * firmware's version, the MAC addresses and the security configuration of the chip's boot
 * record.
 *
 * kelo_hal_info_get blocks until the Wi-Fi service has started the network processor (its
 * record "wifi") and while the processor answers; call it from a thread, never from an
 * interrupt. Everything is read afresh on every call. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo/core/string.h"
#include "toolbox/property.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELO_HAL_INFO_PROPERTY_COUNT 27u

/* The radio-firmware facts; each text starts as "unknown". */
typedef struct {
    KeloString* version;  /* the radio firmware's release name */
    KeloString* ble_mac;  /* "%02x:..." */
    KeloString* wifi_mac; /* "%02x:..." */
} KeloHalInfoNwp;

/* The fields of the chip's boot record that the report shows. */
typedef struct {
    bool ta_secure_boot_enable;
    bool ta_anti_roll_back;
    bool ta_digital_signature_validation;
    bool m4_anti_roll_back;
    bool m4_digital_signature_validation;
    uint8_t ta_encrypt_firmware; /* encryption mode */
    bool m4_secure_boot_enable;
    bool m4_encrypt_firmware;
    bool disable_ta_jtag;
    bool disable_m4_jtag;
    bool disable_m4_access_frm_tass_sec;
    uint8_t m4_fw_encryption_mode; /* encryption mode */
    uint8_t mbr_variant;
} KeloHalInfo917Mbr;

/* Emits the 27 properties in their fixed order through `out`, each key's parts joined by
 * `sep` ("sl_firmware_commit" ... "sl_mbr_variant"); only the last has `last` set. */
void kelo_hal_info_get(PropertyValueCallback out, char sep, void* context);

/* The key-store enclave check behind sl_enclave_valid: true when the device holds the keys
 * it was provisioned with. Its unit (crypto backup) publishes it as the record
 * KELO_HAL_INFO_RECORD_ENCLAVE at start-up; kelo_hal_info_get waits for the record, as it waits
 * for "wifi", and asks it before any property is emitted. */
#define KELO_HAL_INFO_RECORD_ENCLAVE "enclave_check"
typedef struct {
    bool (*check)(void* context); /* called in the reporting thread */
    void* context;
} KeloHalInfoEnclaveCheck;

void kelo_hal_info_get_api_version(uint8_t* major, uint8_t* minor);
/* "none", "ctr", "xts", or "unknown" for any other mode. */
const char* kelo_hal_info_get_encryption_mode(uint8_t mode);
/* The boot record's fields, read in place. */
void kelo_hal_info_get_mbr(KeloHalInfo917Mbr* mbr);

KeloHalInfoNwp* kelo_hal_info_nwp_alloc(void);
void kelo_hal_info_nwp_free(KeloHalInfoNwp* nwp);
/* Waits for the record "wifi", then asks the processor for its version and both addresses,
 * up to 10 times; what a failing attempt obtained before it failed stays. False, with the
 * error logged, when every attempt failed. */
bool kelo_hal_info_get_nwp(KeloHalInfoNwp* nwp);

#ifdef __cplusplus
}
#endif
