/*
 * Gathers the chip's identity and security facts and hands them to a callback one property at a
 * time. kelo_hal_info_get collects everything first: the radio firmware's texts, then the boot
 * record's fields, then the enclave's verdict. Only after that does it emit, so no wait falls
 * between two properties. The texts live in a KeloHalInfoNwp that starts as "unknown", which is
 * why a silent network processor still yields a complete report. Nothing is cached between calls,
 * and the "wifi" and enclave records are held only while they are needed.
 */
#include "kelo_hal/kelo_hal_info.h"

#include <stdlib.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo_hal/kelo_hal_soc.h"
#include "rsi_bt_common_apis.h"
#include "sl_rps/sl_rps.h"
#include "sl_wifi.h"
#include "version/version.h"

#define TAG "KeloHalInfo"
#define KELO_HAL_INFO_RECORD_WIFI "wifi"
/* Upper bound on the tries in kelo_hal_info_get_nwp; the loop puts no pause of its own between
   them. */
#define KELO_HAL_INFO_NWP_ATTEMPTS 10u
#define KELO_HAL_INFO_MAC_FORMAT "%02x:%02x:%02x:%02x:%02x:%02x"

void kelo_hal_info_get_api_version(uint8_t* major, uint8_t* minor) {
    kelo_check(major);
    kelo_check(minor);
    *major = 0;
    *minor = 0;
}

/* Takes the two-bit mode fields of the boot record. Their fourth value, 3, has no name here and
   falls to "unknown", like anything larger. */
const char* kelo_hal_info_get_encryption_mode(uint8_t mode) {
    switch(mode) {
    case 0: return "none";
    case 1: return "ctr";
    case 2: return "xts";
    default: return "unknown";
    }
}

static bool kelo_hal_info_mbr_bit(uint32_t offset, uint32_t bit) {
    return (kelo_hal_soc_boot_record_byte(offset) >> bit) & 1u;
}

/* Extracts `count` bits starting at bit `first` of one boot record byte. For byte 343 holding
   0x04, first 1 and count 2 give (0x04 >> 1) & 3 = 2, which the report shows as "xts". A field
   must lie within its byte, since the neighbouring byte is not read. */
static uint8_t kelo_hal_info_mbr_bits(uint32_t offset, uint32_t first, uint32_t count) {
    return (uint8_t)((kelo_hal_soc_boot_record_byte(offset) >> first) & ((1u << count) - 1u));
}

/* Fills every field of `mbr`, so the caller may pass an uninitialised struct. The offsets are byte
   positions in the boot record. The disable_* fields keep the record's sense, where true means
   switched off; kelo_hal_info_get inverts them for display. */
void kelo_hal_info_get_mbr(KeloHalInfo917Mbr* mbr) {
    kelo_check(mbr);
    mbr->ta_secure_boot_enable = kelo_hal_info_mbr_bit(337, 6);
    mbr->ta_anti_roll_back = kelo_hal_info_mbr_bit(337, 7);
    mbr->ta_digital_signature_validation = kelo_hal_info_mbr_bit(338, 0);
    mbr->m4_anti_roll_back = kelo_hal_info_mbr_bit(338, 1);
    mbr->m4_digital_signature_validation = kelo_hal_info_mbr_bit(338, 2);
    mbr->ta_encrypt_firmware = kelo_hal_info_mbr_bits(343, 1, 2);
    mbr->m4_secure_boot_enable = kelo_hal_info_mbr_bit(345, 4);
    mbr->m4_encrypt_firmware = kelo_hal_info_mbr_bit(345, 5);
    mbr->disable_ta_jtag = kelo_hal_info_mbr_bit(351, 4);
    mbr->disable_m4_jtag = kelo_hal_info_mbr_bit(354, 2);
    mbr->disable_m4_access_frm_tass_sec = kelo_hal_info_mbr_bit(354, 4);
    mbr->m4_fw_encryption_mode = kelo_hal_info_mbr_bits(357, 4, 2);
    mbr->mbr_variant = kelo_hal_info_mbr_bits(404, 0, 8);
}

/* The result and its three strings belong to the caller, who gives them back with
   kelo_hal_info_nwp_free. The "unknown" texts are what the report prints for each fact that no
   attempt obtains. */
KeloHalInfoNwp* kelo_hal_info_nwp_alloc(void) {
    KeloHalInfoNwp* nwp = malloc(sizeof(KeloHalInfoNwp));
    nwp->version = kelo_string_alloc_set_str("unknown");
    nwp->ble_mac = kelo_string_alloc_set_str("unknown");
    nwp->wifi_mac = kelo_string_alloc_set_str("unknown");
    return nwp;
}

void kelo_hal_info_nwp_free(KeloHalInfoNwp* nwp) {
    kelo_check(nwp);
    kelo_string_free(nwp->version);
    kelo_string_free(nwp->ble_mac);
    kelo_string_free(nwp->wifi_mac);
    free(nwp);
}

/* One attempt: the version, the BLE address, the Wi-Fi address, in this order. */
static bool kelo_hal_info_nwp_attempt(KeloHalInfoNwp* nwp) {
    /* Each step returns at the first failure and leaves the later texts alone. If the Bluetooth
       call fails, the version is already stored while both addresses keep what they held before. A
       retry starts again from the version and overwrites it. */
    sl_wifi_firmware_version_t firmware;
    if(sl_wifi_get_firmware_version(&firmware) != SL_STATUS_OK) return false;
    SlRpsNwpVersion version = {
        .major = firmware.major,
        .minor = firmware.minor,
        .patch = firmware.patch_num,
        .build = (uint8_t)firmware.build_num,
        .security = firmware.security_version,
        .rom_id = firmware.rom_id,
        .chip_id = firmware.chip_id,
        .customer_id = firmware.customer_id,
    };
    sl_rps_format_nwp_version(nwp->version, &version);

    uint8_t ble[RSI_DEV_ADDR_LEN];
    if(rsi_bt_get_local_device_address(ble) != 0) return false;
    /* The controller gives its address least significant byte first. */
    kelo_string_printf(nwp->ble_mac, KELO_HAL_INFO_MAC_FORMAT, ble[5], ble[4], ble[3], ble[2], ble[1], ble[0]);

    sl_mac_address_t wifi;
    /* These octets are printed from index 0 upwards, unlike the Bluetooth address above, which is
       reversed. */
    if(sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &wifi) != SL_STATUS_OK) return false;
    kelo_string_printf(nwp->wifi_mac, KELO_HAL_INFO_MAC_FORMAT, wifi.octet[0], wifi.octet[1], wifi.octet[2],
                       wifi.octet[3], wifi.octet[4], wifi.octet[5]);
    return true;
}

bool kelo_hal_info_get_nwp(KeloHalInfoNwp* nwp) {
    kelo_check(nwp);
    /* The record exists once the Wi-Fi service has started the processor. */
    kelo_record_open(KELO_HAL_INFO_RECORD_WIFI);
    bool done = false;
    /* Stops at the first attempt that gets all three facts. The error is logged once after the
       loop, not per attempt, so a dead processor costs one log line instead of ten. */
    for(uint32_t attempt = 0; attempt < KELO_HAL_INFO_NWP_ATTEMPTS && !done; attempt++) {
        done = kelo_hal_info_nwp_attempt(nwp);
    }
    if(!done) KELO_LOG_E(TAG, "Failed to get NWP info");
    kelo_record_close(KELO_HAL_INFO_RECORD_WIFI);
    return done;
}

static const char* kelo_hal_info_bool(bool value) {
    return value ? "true" : "false";
}

/* The record stays open across the call so that the published check remains in use until it has
   answered. A record without a check function is a programming error and stops at kelo_check. */
static bool kelo_hal_info_enclave_valid(void) {
    const KeloHalInfoEnclaveCheck* enclave = kelo_record_open(KELO_HAL_INFO_RECORD_ENCLAVE);
    kelo_check(enclave && enclave->check);
    bool valid = enclave->check(enclave->context);
    kelo_record_close(KELO_HAL_INFO_RECORD_ENCLAVE);
    return valid;
}

void kelo_hal_info_get(PropertyValueCallback out, char sep, void* context) {
    kelo_check(out);
    /* The radio-firmware facts first: they may wait for the processor. */
    KeloHalInfoNwp* nwp = kelo_hal_info_nwp_alloc();
    /* The result is ignored on purpose: after a failure the texts still hold "unknown" or whatever
       was obtained, and the report goes on with them. */
    kelo_hal_info_get_nwp(nwp);
    KeloHalInfo917Mbr mbr;
    kelo_hal_info_get_mbr(&mbr);
    bool enclave_valid = kelo_hal_info_enclave_valid();
    const Version* v = version_get();
    if(v == NULL) {
        /* nothing to say about a firmware without a version record */
        kelo_hal_info_nwp_free(nwp);
        /* The key and value strings are allocated further down, so the radio texts are all there
           is to release here. */
        return;
    }
    uint8_t api_major, api_minor;
    kelo_hal_info_get_api_version(&api_major, &api_minor);

    PropertyValueContext p = {
        .key = kelo_string_alloc(),
        .value = kelo_string_alloc(),
        .out = out,
        .sep = sep,
        .last = false,
        .context = context,
    };
    /* The number after the format counts the key parts that follow, and the value comes last. It
       must match the arguments, because a variadic call cannot check it: 3 parts give
       sl_firmware_commit, 4 give sl_firmware_commit_dirty. A NULL format goes with a value that is
       already text. Adding or removing a call also means changing KELO_HAL_INFO_PROPERTY_COUNT and
       the expected list in the test. */
    property_value_out(&p, NULL, 3, "sl", "firmware", "commit", version_get_githash(v));
    property_value_out(&p, NULL, 4, "sl", "firmware", "commit", "dirty",
                       kelo_hal_info_bool(version_get_dirty_flag(v)));
    property_value_out(&p, NULL, 3, "sl", "firmware", "branch", version_get_gitbranch(v));
    property_value_out(&p, NULL, 3, "sl", "firmware", "version", version_get_version(v));
    property_value_out(&p, NULL, 3, "sl", "firmware", "builddate", version_get_builddate(v));
    property_value_out(&p, "%d", 3, "sl", "firmware", "target", (int)version_get_target(v));
    property_value_out(&p, "%d", 4, "sl", "firmware", "api", "major", (int)api_major);
    property_value_out(&p, "%d", 4, "sl", "firmware", "api", "minor", (int)api_minor);
    property_value_out(&p, NULL, 4, "sl", "firmware", "origin", "fork", version_get_firmware_origin(v));
    property_value_out(&p, NULL, 4, "sl", "firmware", "origin", "git", version_get_git_origin(v));
    property_value_out(&p, NULL, 3, "sl", "wifi", "mac", kelo_string_get_cstr(nwp->wifi_mac));
    property_value_out(&p, NULL, 3, "sl", "ble", "mac", kelo_string_get_cstr(nwp->ble_mac));
    property_value_out(&p, NULL, 3, "sl", "nwp", "firmware", kelo_string_get_cstr(nwp->version));
    property_value_out(&p, NULL, 3, "sl", "nwp", "antirollback", kelo_hal_info_bool(mbr.ta_anti_roll_back));
    property_value_out(&p, NULL, 3, "sl", "nwp", "signature",
                       kelo_hal_info_bool(mbr.ta_digital_signature_validation));
    property_value_out(&p, NULL, 3, "sl", "nwp", "encrypt", kelo_hal_info_get_encryption_mode(mbr.ta_encrypt_firmware));
    property_value_out(&p, NULL, 3, "sl", "nwp", "secureboot", kelo_hal_info_bool(mbr.ta_secure_boot_enable));
    property_value_out(&p, NULL, 3, "sl", "m4", "antirollback", kelo_hal_info_bool(mbr.m4_anti_roll_back));
    property_value_out(&p, NULL, 3, "sl", "m4", "signature", kelo_hal_info_bool(mbr.m4_digital_signature_validation));
    property_value_out(&p, NULL, 3, "sl", "m4", "encrypt", kelo_hal_info_bool(mbr.m4_encrypt_firmware));
    property_value_out(&p, NULL, 3, "sl", "m4", "secureboot", kelo_hal_info_bool(mbr.m4_secure_boot_enable));
    property_value_out(&p, NULL, 3, "sl", "m4", "encryptionmode",
                       kelo_hal_info_get_encryption_mode(mbr.m4_fw_encryption_mode));
    /* Shown as a permission, so the record's disable bit is inverted: a clear bit reads "true".
       The two debug properties below work the same way. */
    property_value_out(&p, NULL, 3, "sl", "m4", "accessfromtass",
                       kelo_hal_info_bool(!mbr.disable_m4_access_frm_tass_sec));
    property_value_out(&p, NULL, 3, "sl", "m4", "debug", kelo_hal_info_bool(!mbr.disable_m4_jtag));
    property_value_out(&p, NULL, 3, "sl", "enclave", "valid", kelo_hal_info_bool(enclave_valid));
    property_value_out(&p, NULL, 3, "sl", "nwp", "debug", kelo_hal_info_bool(!mbr.disable_ta_jtag));
    /* Must be set just before the final call, since the flag marks the end of the report for the
       receiver. A property added later belongs above this line. */
    p.last = true;
    property_value_out(&p, "%02x", 3, "sl", "mbr", "variant", (unsigned)mbr.mbr_variant);

    kelo_string_free(p.key);
    kelo_string_free(p.value);
    kelo_hal_info_nwp_free(nwp);
}
