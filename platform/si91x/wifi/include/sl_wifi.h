/* The network processor's Wi-Fi interface: bring-up with a boot configuration, scans and
 * their stored results, join and leave, module-state statistics, raw Ethernet frames, MAC
 * address, interface information and signal strength.
 *
 *   sl_wifi_init(&config, NULL, sl_wifi_default_event_handler);    // the processor runs
 *   sli_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, on_scan, ctx);
 *   sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, NULL, &scan_config);  // IN_PROGRESS
 *   //   ... on_scan(SL_WIFI_SCAN_RESULT_EVENTS, ...) when it is over
 *   sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &results);
 *
 * Callbacks run in the processor's event context (the task "NwpEvents"), one at a time; the
 * data they get is valid only during the call. A call before sl_wifi_init answers
 * SL_STATUS_NOT_INITIALIZED. Received frames reach the host's data-frame hook
 * sl_si91x_host_process_data_frame, which the firmware supplies, in the same context. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sl_status.h"

/* Status codes of the Wi-Fi interface (besides those of sl_status.h). */
#define SL_STATUS_INVALID_STATE ((sl_status_t)0x0002)
#define SL_STATUS_IN_PROGRESS ((sl_status_t)0x0005) /* started; the result comes later */
#define SL_STATUS_TIMEOUT ((sl_status_t)0x0007)
#define SL_STATUS_NOT_SUPPORTED ((sl_status_t)0x000F)
#define SL_STATUS_INVALID_CONFIGURATION ((sl_status_t)0x0023) /* sl_wifi_init: not the radio's configuration */
#define SL_STATUS_WIFI_NOT_CONNECTED ((sl_status_t)0x0B4B)
#define SL_STATUS_SI91X_SCAN_NOT_POSSIBLE ((sl_status_t)0x10002) /* a scan or a join runs */
#define SL_STATUS_SI91X_NO_AP_FOUND ((sl_status_t)0x10003)       /* no access point of that SSID */
#define SL_STATUS_SI91X_SECURITY_MISMATCH ((sl_status_t)0x10008) /* the access point refused the mode */
#define SL_STATUS_SI91X_JOIN_REFUSED ((sl_status_t)0x10021)      /* association refused */
#define SL_STATUS_SI91X_HANDSHAKE_FAILED ((sl_status_t)0x10028)  /* wrong passphrase or key */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Interfaces ---- */
typedef enum {
    SL_WIFI_CLIENT_INTERFACE = 1u << 0,
    SL_WIFI_AP_INTERFACE = 1u << 1,
    SL_WIFI_2_4GHZ_INTERFACE = 1u << 2,
    SL_WIFI_5GHZ_INTERFACE = 1u << 3,
    SL_WIFI_CLIENT_2_4GHZ_INTERFACE = (1u << 0) | (1u << 2),
    SL_WIFI_CLIENT_5GHZ_INTERFACE = (1u << 0) | (1u << 3),
} sl_wifi_interface_t;

typedef struct {
    uint8_t octet[6];
} sl_mac_address_t;

typedef struct {
    uint8_t value[32];
    uint8_t length; /* bytes of value used, 0 to 32; no terminator */
} sl_ssid_t;

/* ---- Security ---- */
typedef enum {
    SL_WIFI_OPEN = 0,
    SL_WIFI_WPA = 1,
    SL_WIFI_WPA2 = 2,
    SL_WIFI_WEP = 3,
    SL_WIFI_WPA_ENTERPRISE = 4,
    SL_WIFI_WPA2_ENTERPRISE = 5,
    SL_WIFI_WPA_WPA2_MIXED = 6,
    SL_WIFI_WPA3 = 7,
    SL_WIFI_WPA3_TRANSITION = 8,
    SL_WIFI_WPA3_ENTERPRISE = 9,
    SL_WIFI_WPA3_TRANSITION_ENTERPRISE = 10,
    SL_WIFI_SECURITY_UNKNOWN = 0xFFFF,
} sl_wifi_security_t;

/* ---- Boot configuration ---- */
typedef enum {
    SL_WIFI_BAND_MODE_2_4GHZ = 1,
    SL_WIFI_BAND_MODE_5GHZ = 2,
    SL_WIFI_DUAL_BAND = 3,
} sl_wifi_band_mode_t;

typedef enum {
    SL_WIFI_DEFAULT_REGION = 0,
    SL_WIFI_REGION_US = 1,
    SL_WIFI_REGION_EU = 2,
    SL_WIFI_REGION_JP = 3,
    SL_WIFI_REGION_WORLD_DOMAIN = 4,
} sl_wifi_region_code_t;

typedef struct {
    uint16_t oper_mode;
    uint16_t coex_mode;
    uint32_t feature_bit_map;
    uint32_t tcp_ip_feature_bit_map;
    uint32_t custom_feature_bit_map;
    uint32_t ext_custom_feature_bit_map;
    uint32_t bt_feature_bit_map;
    uint32_t ext_tcp_ip_feature_bit_map;
    uint32_t ble_feature_bit_map;
    uint32_t ble_ext_feature_bit_map;
    uint32_t config_feature_bit_map;
} sl_wifi_boot_configuration_t;

/* Shares of the processor's buffer pool (transmit, receive, global). */
typedef struct {
    uint8_t tx_ratio_in_buffer_pool;
    uint8_t rx_ratio_in_buffer_pool;
    uint8_t global_ratio_in_buffer_pool;
} sl_wifi_buffer_configuration_t;

typedef struct {
    uint8_t boot_option;
    const sl_mac_address_t* mac_address; /* NULL: the processor's own */
    sl_wifi_band_mode_t band;
    sl_wifi_region_code_t region_code;
    sl_wifi_boot_configuration_t boot_config;
    sl_wifi_buffer_configuration_t ta_pool;
    uint8_t efuse_data_type;
    uint8_t nwp_fw_image_number;
} sl_wifi_device_configuration_t;

/* ---- Events and callbacks ---- */
typedef uint32_t sl_wifi_event_t;
/* Event groups (the low bits); a failure carries SL_WIFI_EVENT_FAIL_INDICATION and, as its
 * data, the sl_status_t of the failure. */
#define SL_WIFI_SCAN_RESULT_EVENTS ((sl_wifi_event_t)1u)
#define SL_WIFI_JOIN_EVENTS ((sl_wifi_event_t)2u)
#define SL_WIFI_STATS_RESPONSE_EVENTS ((sl_wifi_event_t)3u)
#define SL_WIFI_EVENT_GROUP_COUNT 4u
#define SL_WIFI_EVENT_GROUP_MASK ((sl_wifi_event_t)0xFFu)
/* Statistics events: the group with the kind of report above it. */
#define SL_WIFI_STATS_MODULE_STATE_EVENT (SL_WIFI_STATS_RESPONSE_EVENTS | (1u << 8))
#define SL_WIFI_EVENT_FAIL_INDICATION ((sl_wifi_event_t)(1u << 31))

/* `data` (of `data_length` bytes) is valid only during the call. */
typedef sl_status_t (*sl_wifi_callback_function_t)(sl_wifi_event_t event, void* data, uint32_t data_length,
                                                  void* arg);

/* A module-state report (14 bytes): the station's state in the high four bits of
 * `state_code` (0x00 scanning or joining, 0x80 associated, 0x90 unassociated) and why in
 * `reason_code`. */
typedef struct __attribute__((packed)) {
    uint32_t timestamp; /* ms since the processor started */
    uint8_t state_code;
    uint8_t reason_code;
    uint8_t channel;
    uint8_t rssi;       /* magnitude of the signal in dBm */
    uint8_t bssid[6];
} sl_wifi_module_state_stats_t;

#define SL_WIFI_MODULE_STATE_SCANNING 0x00u
#define SL_WIFI_MODULE_STATE_ASSOCIATED 0x80u
#define SL_WIFI_MODULE_STATE_UNASSOCIATED 0x90u
/* Reasons. */
#define SL_WIFI_REASON_NONE 0u
#define SL_WIFI_REASON_NO_RESPONSE 1u        /* beacons lost */
#define SL_WIFI_REASON_AUTH_FAILURE 2u       /* the access point's credentials changed */
#define SL_WIFI_REASON_AP_NOT_FOUND 3u
#define SL_WIFI_REASON_USER_DEAUTH 6u

/* The processor's default event handler, for sl_wifi_init. */
sl_status_t sl_wifi_default_event_handler(sl_wifi_event_t event, void* data, uint32_t data_length, void* arg);

/* ---- Scans ---- */
typedef enum {
    SL_WIFI_SCAN_TYPE_ACTIVE = 0,
    SL_WIFI_SCAN_TYPE_PASSIVE = 1,
    SL_WIFI_SCAN_TYPE_EXTENDED = 2,
} sl_wifi_scan_type_t;

typedef struct {
    sl_wifi_scan_type_t type;
    uint32_t flags;
    uint32_t periodic_scan_interval; /* 0: no periodic scan */
    uint16_t channel_bitmap_2g4;     /* bit n-1: channel n */
    uint32_t channel_bitmap_5g[8];
    uint8_t lp_mode;                 /* 1: low-power scan */
} sl_wifi_scan_configuration_t;

extern const sl_wifi_scan_configuration_t default_wifi_scan_configuration;

typedef struct {
    uint8_t rf_channel;
    uint8_t security_mode; /* sl_wifi_security_t */
    uint8_t rssi_value;    /* magnitude of the signal in dBm (55 is -55 dBm) */
    uint8_t network_type;
    uint8_t ssid[34];      /* zero-terminated */
    uint8_t bssid[6];
} sl_wifi_scan_result_item_t;

/* Room for `array_length` results in `scan_info`; `scan_count` is set to how many were
 * written. */
typedef struct {
    uint32_t scan_count;
    uint32_t array_length;
    sl_wifi_scan_result_item_t* scan_info;
} sl_wifi_extended_scan_result_parameters_t;

/* Starts a scan of the 2.4 GHz client interface (`optional_ssid` NULL: every network).
 * SL_STATUS_IN_PROGRESS when it has started: the scan-result callback follows. */
sl_status_t sl_wifi_start_scan(sl_wifi_interface_t interface, const sl_ssid_t* optional_ssid,
                               const sl_wifi_scan_configuration_t* configuration);
sl_status_t sl_wifi_get_stored_scan_results(sl_wifi_interface_t interface,
                                            sl_wifi_extended_scan_result_parameters_t* parameters);
void sli_wifi_flush_scan_results_database(void);

/* ---- Bring-up ---- */
sl_status_t sl_wifi_init(const sl_wifi_device_configuration_t* configuration, void* context,
                         sl_wifi_callback_function_t event_handler);
sl_status_t sl_wifi_deinit(void);
/* Only the scan-result and statistics groups have callbacks; `arg` comes back with each. */
sl_status_t sli_wifi_set_callback(sl_wifi_event_t event_group, sl_wifi_callback_function_t function, void* arg);

typedef struct {
    uint32_t max_retry_attempts; /* background re-joins after a loss; 0xFFFFFFFF: without end */
    uint32_t scan_interval;      /* seconds between re-join attempts */
    uint32_t beacon_missed_count; /* beacons lost before the link counts as lost */
    uint32_t first_time_retry_enable; /* 1: retry a failed first join */
} sl_wifi_advanced_client_configuration_t;

sl_status_t sl_wifi_set_advanced_client_configuration(sl_wifi_interface_t interface,
                                                      const sl_wifi_advanced_client_configuration_t* configuration);

/* ---- Join and leave ---- */
typedef enum {
    SL_WIFI_DEFAULT_CREDENTIAL = 0,
    SL_WIFI_PSK_CREDENTIAL = 1,
} sl_wifi_credential_type_t;

typedef uint32_t sl_wifi_credential_id_t;

typedef struct {
    sl_ssid_t ssid;
    uint8_t bssid[6];
    uint8_t channel;
    sl_wifi_security_t security;
    sl_wifi_credential_id_t credential_id;
} sl_wifi_client_configuration_t;

/* Joins, blocking the caller for as long as the join takes, at most `timeout_ms`. The
 * passphrase is the credential stored under the configuration's credential id. */
sl_status_t sl_wifi_connect(sl_wifi_interface_t interface, const sl_wifi_client_configuration_t* configuration,
                            uint32_t timeout_ms);
sl_status_t sl_wifi_disconnect(sl_wifi_interface_t interface);

/* Stores a credential (`type`, `size` bytes); the processor keeps it in memory only. */
sl_status_t sl_wifi_set_credential(sl_wifi_credential_id_t id, sl_wifi_credential_type_t type, const void* credential,
                                   uint32_t size);

/* ---- Information ---- */
sl_status_t sl_wifi_get_mac_address(sl_wifi_interface_t interface, sl_mac_address_t* mac);

/* The radio firmware's version record. */
typedef struct {
    uint8_t chip_id;
    uint8_t rom_id;
    uint8_t major;
    uint8_t minor;
    uint8_t security_version;
    uint8_t patch_num;
    uint8_t customer_id;
    uint16_t build_num;
} sl_wifi_firmware_version_t;

sl_status_t sl_wifi_get_firmware_version(sl_wifi_firmware_version_t* version);

typedef struct {
    uint8_t bssid[6];
    uint16_t channel;
    uint8_t ssid[34];
    uint8_t mac_address[6];
} sl_wifi_interface_info_t;

sl_status_t sl_wifi_get_interface_info(sl_wifi_interface_t interface, sl_wifi_interface_info_t* info);
/* The signal of the joined access point in dBm (negative). */
sl_status_t sl_wifi_get_signal_strength(sl_wifi_interface_t interface, int32_t* rssi);

/* ---- Frames ---- */
/* One Ethernet II frame without frame check sequence to the joined access point. */
sl_status_t sl_wifi_send_raw_data_frame(sl_wifi_interface_t interface, const void* data, uint16_t data_length);

/* A received frame as the driver holds it. */
typedef struct sl_wifi_buffer sl_wifi_buffer_t;
/* The bytes of `buffer` from `offset` on; `length` gets their count. */
void* sl_si91x_host_get_buffer_data(sl_wifi_buffer_t* buffer, uint16_t offset, uint16_t* length);
/* Supplied by the firmware: called for every received frame, in the event context; the
 * buffer is valid only during the call. */
sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer);

#ifdef __cplusplus
}
static_assert(sizeof(sl_wifi_module_state_stats_t) == 14, "module-state report is 14 bytes");
#endif
