/* The network processor's BLE interface beyond its GATT database (rsi_ble.h): callbacks,
 * addresses and privacy, extended advertising, the accept list, the connection (PHY, data
 * length, notification buffers), the GATT server's answers, notifications and indications,
 * and SMP pairing with its keys.
 *
 * Calls. Every call is made from a firmware thread (never an interrupt) and returns a status:
 * RSI_SUCCESS (0) or one of the negative RSI_ERROR_ codes of rsi_ble.h; while the processor is
 * not running every call returns RSI_ERROR_BLE_NOT_RUNNING. A call only starts what it asks
 * for: its outcome, where it has one (a disconnection, a PHY or data-length update, the end of
 * an indication), comes later as an event.
 *
 * Events. The processor's controller task ("NwpBle") calls the registered callbacks, one at a
 * time, in the order the events happened, never from inside one of the calls below and never
 * in an interrupt. Pointers handed to a callback are valid only during the call: a callback
 * copies what it needs and returns quickly (further events wait meanwhile). A registration
 * replaces the callbacks registered before by the same function; a NULL slot drops that
 * event. Callbacks may call the functions of this interface.
 *
 * Addresses are 6 bytes, least significant byte first, as the controller sends them. The
 * event structures are packed and little-endian; their sizes are fixed (static_assert below).
 *
 * One connection at a time: the device is a peripheral. A call naming an address that is not
 * the connected peer's returns RSI_ERROR_BLE_NO_CONNECTION. */
#pragma once

#include <stdint.h>

#include "rsi_ble.h"
#include "rsi_bt_common_apis.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Address types ---- */
#define RSI_BLE_ADDR_PUBLIC 0u
#define RSI_BLE_ADDR_RANDOM 1u
/* own address types of the advertising parameters */
#define RSI_BLE_OWN_ADDR_PUBLIC 0u
#define RSI_BLE_OWN_ADDR_RANDOM 1u
#define RSI_BLE_OWN_ADDR_RESOLVABLE_OR_PUBLIC 2u /* an RPA from the local IRK when the peer is in the resolving list */
#define RSI_BLE_OWN_ADDR_RESOLVABLE_OR_RANDOM 3u

/* ---- Disconnection reasons (Bluetooth error codes, as the disconnection callback gives them) ---- */
#define RSI_BLE_REASON_SUPERVISION_TIMEOUT 0x08u
#define RSI_BLE_REASON_REMOTE_USER_TERMINATED 0x13u
#define RSI_BLE_REASON_LOCAL_HOST_TERMINATED 0x16u
#define RSI_BLE_REASON_MIC_FAILURE 0x3Du /* the encryption key did not match */
#define RSI_BLE_REASON_PAIRING_FAILED 0x05u /* authentication failure */

/* ---- PHY bits (tx_phy, rx_phy, TxPhy, RxPhy) ---- */
#define RSI_BLE_PHY_1M 1u
#define RSI_BLE_PHY_2M 2u
#define RSI_BLE_PHY_CODED 3u /* in TxPhy / RxPhy values; as a request bit it is 4 */

/* ---- GATT write event packet types (rsi_ble_event_write_t.pkt_type) ---- */
#define RSI_BLE_WRITE_CMD 1u          /* Write Command: no answer expected */
#define RSI_BLE_WRITE_REQUEST 2u      /* Write Request: answer with rsi_ble_gatt_write_response */
#define RSI_BLE_WRITE_NOTIFICATION 3u /* a notification received (client side) */
#define RSI_BLE_WRITE_INDICATION 4u   /* an indication received (client side) */

/* Value bytes a write event carries at most. */
#define RSI_BLE_WRITE_VALUE_MAX 241u

/* ---- Read request types (rsi_ble_read_req_t.type, rsi_ble_gatt_read_response read_type) ---- */
#define RSI_BLE_READ_REQUEST 0u /* Read Request, offset 0 */
#define RSI_BLE_READ_BLOB 1u    /* Read Blob Request, from `offset` */

/* ---- ATT opcodes and error codes (rsi_ble_att_error_response) ---- */
#define RSI_BLE_ATT_OPCODE_READ_REQ 0x0Au
#define RSI_BLE_ATT_OPCODE_READ_BLOB_REQ 0x0Cu
#define RSI_BLE_ATT_OPCODE_WRITE_REQ 0x12u
#define RSI_BLE_ATT_ERR_INVALID_HANDLE 0x01u
#define RSI_BLE_ATT_ERR_READ_NOT_PERMITTED 0x02u
#define RSI_BLE_ATT_ERR_WRITE_NOT_PERMITTED 0x03u
#define RSI_BLE_ATT_ERR_INSUFFICIENT_AUTHENTICATION 0x05u
#define RSI_BLE_ATT_ERR_REQUEST_NOT_SUPPORTED 0x06u
#define RSI_BLE_ATT_ERR_INVALID_OFFSET 0x07u
#define RSI_BLE_ATT_ERR_INVALID_ATTRIBUTE_VALUE_LENGTH 0x0Du
#define RSI_BLE_ATT_ERR_UNLIKELY 0x0Eu
#define RSI_BLE_ATT_ERR_INSUFFICIENT_ENCRYPTION 0x0Fu

/* ---- SMP ---- */
#define RSI_BLE_SMP_IO_DISPLAY_ONLY 0u
#define RSI_BLE_SMP_IO_DISPLAY_YES_NO 1u
#define RSI_BLE_SMP_IO_KEYBOARD_ONLY 2u
#define RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT 3u
#define RSI_BLE_SMP_IO_KEYBOARD_DISPLAY 4u
/* auth_req bits of the phone's pairing request */
#define RSI_BLE_SMP_AUTH_BONDING 0x01u
#define RSI_BLE_SMP_AUTH_MITM 0x04u
#define RSI_BLE_SMP_AUTH_SC 0x08u
/* key distribution bits */
#define RSI_BLE_SMP_KEY_ENC 0x01u
#define RSI_BLE_SMP_KEY_ID 0x02u
/* rsi_bt_event_encryption_enabled_t.enabled bits */
#define RSI_BLE_ENCRYPTION_ON 0x01u
#define RSI_BLE_ENCRYPTION_AUTHENTICATED 0x02u /* MITM-protected key; never after Just Works */
/* rsi_ble_ltk_req_reply reply_type bits: 0 refuses the request */
#define RSI_BLE_LTK_REPLY_POSITIVE 0x01u
#define RSI_BLE_LTK_REPLY_AUTHENTICATED 0x02u
#define RSI_BLE_LTK_REPLY_SC 0x80u
/* SMP failure statuses (rsi_ble_on_smp_failed_t status): 0x4B00 + the SMP reason code */
#define RSI_BLE_SMP_FAILED_BASE 0x4B00u
#define RSI_BLE_SMP_REASON_UNSPECIFIED 0x08u
#define RSI_BLE_SMP_REASON_PAIRING_NOT_SUPPORTED 0x05u
#define RSI_BLE_SMP_REASON_TIMEOUT 0xFFu /* no answer within 30 s (the model's own code) */

/* ---- Resolving list and privacy ---- */
#define RSI_BLE_RESOLVLIST_ADD 1u
#define RSI_BLE_RESOLVLIST_REMOVE 2u
#define RSI_BLE_RESOLVLIST_CLEAR 3u
#define RSI_BLE_PRIVACY_NETWORK 0u /* a resolving-list peer must use its RPA */
#define RSI_BLE_PRIVACY_DEVICE 1u  /* its identity address is accepted too */

/* ---- Extended advertising ---- */
#define RSI_BLE_ADV_PROP_CONNECTABLE 0x01u
#define RSI_BLE_ADV_PROP_SCANNABLE 0x02u
#define RSI_BLE_ADV_PROP_DIRECTED 0x04u
#define RSI_BLE_ADV_PROP_LEGACY 0x10u
#define RSI_BLE_AE_ADV_DATA 1u
#define RSI_BLE_AE_SCAN_RSP_DATA 3u
#define RSI_BLE_AE_DATA_COMPLETE 3u
#define RSI_BLE_AE_DATA_MAX 200u
#define RSI_BLE_LEGACY_DATA_MAX 31u /* with legacy PDUs a set carries at most 31 bytes */
/* adv_filter_policy: 0 everyone; 1 scans from the accept list; 2 connections from it; 3 both */
#define RSI_BLE_ADV_FILTER_ACCEPT_LIST_ALL 3u

#define RSI_BLE_IRK_SIZE 16u
#define RSI_BLE_LTK_SIZE 16u

/* ---- Event structures ---- */
#pragma pack(push, 1)

/* A connection (enhanced connection complete): 30 bytes. `dev_addr` is the peer's identity
 * address when the controller resolved its RPA (then `peer_resolvlable_addr` is the RPA it
 * used), else the address it connected with. */
typedef struct {
    uint16_t status; /* 0 */
    uint8_t dev_addr_type;
    uint8_t dev_addr[6];
    uint8_t local_resolvlable_addr[6]; /* our RPA on this connection, zeros when none */
    uint8_t peer_resolvlable_addr[6];
    uint8_t role; /* 1: peripheral */
    uint16_t conn_interval;       /* units of 1.25 ms */
    uint16_t conn_latency;        /* connection events */
    uint16_t supervision_timeout; /* units of 10 ms */
    uint8_t master_clock_accuracy;
    uint8_t reserved;
} rsi_ble_event_enhance_conn_status_t;

/* A disconnection: 7 bytes (the reason comes as the callback's second argument). */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t dev_type; /* the address type */
} rsi_ble_event_disconnect_t;

/* A PHY update: 8 bytes. */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t TxPhy; /* RSI_BLE_PHY_1M, _2M or _CODED */
    uint8_t RxPhy;
} rsi_ble_event_phy_update_t;

/* A connection-parameter update: 12 bytes. */
typedef struct {
    uint8_t dev_addr[6];
    uint16_t conn_interval;
    uint16_t conn_latency;
    uint16_t timeout;
} rsi_ble_event_conn_update_t;

/* A data-length change: 14 bytes. */
typedef struct {
    uint8_t remote_dev_address[6];
    uint16_t MaxTxOctets;
    uint16_t MaxTxTime;
    uint16_t MaxRxOctets;
    uint16_t MaxRxTime;
} rsi_ble_event_data_length_update_t;

/* The peer's LE features: 14 bytes (feature f is bit f % 8 of byte f / 8). */
typedef struct {
    uint8_t remote_dev_addr[6];
    uint8_t remote_features[8];
} rsi_ble_event_remote_features_t;

/* A remote connection-parameter request: 14 bytes. */
typedef struct {
    uint8_t dev_addr[6];
    uint16_t conn_interval_min;
    uint16_t conn_interval_max;
    uint16_t conn_latency;
    uint16_t timeout;
} rsi_ble_event_remote_conn_param_req_t;

/* The controller can take notifications again: 7 bytes. */
typedef struct {
    uint8_t remote_dev_bd_addr[6];
    uint8_t avail_buf_cnt;
} rsi_ble_event_le_dev_buf_ind_t;

/* An LE ping time-out: 6 bytes. */
typedef struct {
    uint8_t remote_dev_addr[6];
} rsi_ble_event_le_ping_time_expired_t;

/* A read of an attribute kept by the application core (RSI_BLE_ATT_MAINTAIN_IN_HOST): 12
 * bytes. Answer with rsi_ble_gatt_read_response or rsi_ble_att_error_response; the peer
 * waits (its ATT time-out is 30 s, after which the controller drops the connection). */
typedef struct {
    uint8_t dev_addr[6];
    uint16_t handle;
    uint8_t type; /* RSI_BLE_READ_REQUEST or RSI_BLE_READ_BLOB */
    uint8_t reserved;
    uint16_t offset;
} rsi_ble_read_req_t;

/* A write from the peer: 251 bytes. `length` value bytes of `att_value` are meaningful
 * (never more than RSI_BLE_WRITE_VALUE_MAX). A Write Request to an attribute kept by the
 * application core waits for rsi_ble_gatt_write_response or rsi_ble_att_error_response. */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t handle[2]; /* little-endian */
    uint8_t length;
    uint8_t pkt_type; /* RSI_BLE_WRITE_CMD, _REQUEST, _NOTIFICATION, _INDICATION */
    uint8_t att_value[RSI_BLE_WRITE_VALUE_MAX];
} rsi_ble_event_write_t;

/* A prepared write (the controller refuses prepared writes itself; kept for the
 * registration): 10 bytes plus the value. */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t handle[2];
    uint16_t offset;
    uint16_t length;
    uint8_t att_value[RSI_BLE_WRITE_VALUE_MAX];
} rsi_ble_event_prepare_write_t;

typedef struct {
    uint8_t dev_addr[6];
    uint8_t exeflag;
} rsi_ble_execute_write_t;

/* An MTU exchange: 8 bytes. `mtu_size` is the MTU the exchange gave, as the controller
 * computed it: the smaller of the peer's and its own receive MTUs. */
typedef struct {
    uint8_t dev_addr[6];
    uint16_t mtu_size;
} rsi_ble_event_mtu_t;

/* The end of an indication (Handle Value Confirmation): 8 bytes. */
typedef struct {
    uint8_t dev_addr[6];
    uint16_t handle;
} rsi_ble_set_att_resp_t;

/* An ATT error response the peer sent to one of our client requests: 10 bytes. */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t handle[2];
    uint8_t error_code[2];
} rsi_ble_event_error_resp_t;

/* GATT client results (the device never acts as a client; kept for the registration). */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t handle[2];
    uint8_t length;
    uint8_t value[RSI_BLE_WRITE_VALUE_MAX];
} rsi_ble_event_client_result_t;

/* The peer asks to pair (its Pairing Request): 12 bytes. Answer with
 * rsi_ble_smp_pair_response within 30 s, or the pairing fails. */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t io_cap;
    uint8_t oob;
    uint8_t auth_req;
    uint8_t min_req_key_size;
    uint8_t ini_key_distribution;
    uint8_t resp_key_distribution;
} rsi_bt_event_smp_resp_t;

/* The peer's own Security Request or a passkey prompt (not used with Just Works): 7 bytes. */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t auth_req;
} rsi_bt_event_smp_req_t;

typedef struct {
    uint8_t dev_addr[6];
    uint8_t passkey[6];
} rsi_bt_event_smp_passkey_t;

/* Pairing failed: 6 bytes (the status comes as the callback's first argument). */
typedef struct {
    uint8_t dev_addr[6];
} rsi_bt_event_smp_failed_t;

/* Encryption is on: 36 bytes. `localediv`, `localrand` and `localltk` are the key the
 * device handed the peer at pairing (to be given back on the peer's next LTK request); on a
 * reconnection encrypted with a key from rsi_ble_ltk_req_reply they are zero. */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t enabled;   /* RSI_BLE_ENCRYPTION_ bits */
    uint8_t sc_enable; /* 1: LE Secure Connections */
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t localltk[16];
    uint8_t dev_addr_type;
    uint8_t reserved;
} rsi_bt_event_encryption_enabled_t;

/* The peer starts encryption with a key of an earlier pairing: 18 bytes. Answer with
 * rsi_ble_ltk_req_reply; without an answer within 30 s the controller disconnects. */
typedef struct {
    uint8_t dev_addr[6];
    uint16_t localediv;
    uint8_t localrand[8];
    uint8_t dev_addr_type;
    uint8_t reserved;
} rsi_bt_event_le_ltk_request_t;

/* The keys exchanged at the end of a pairing: 80 bytes. */
typedef struct {
    uint8_t dev_addr[6];
    uint8_t local_irk[16];
    uint8_t remote_irk[16];
    uint16_t remote_ediv;
    uint8_t remote_rand[16];
    uint8_t remote_ltk[16];
    uint8_t Identity_addr_type;
    uint8_t Identity_addr[6];
    uint8_t dev_addr_type;
} rsi_bt_event_le_security_keys_t;

/* The pairing method chosen with a Secure Connections peer: 1 byte. */
typedef struct {
    uint8_t sc_method; /* 0: Just Works */
} rsi_bt_event_sc_method_t;

/* ---- Call parameter structures ---- */

/* Extended advertising set parameters (rsi_ble_set_ae_params). */
typedef struct {
    uint8_t adv_handle;
    uint16_t adv_event_prop; /* RSI_BLE_ADV_PROP_ bits */
    uint32_t primary_adv_intterval_min; /* units of 0.625 ms, 24 bits */
    uint32_t primary_adv_intterval_max;
    uint8_t primary_adv_chnl_map; /* bits 0-2: channels 37, 38, 39 */
    uint8_t own_addr_type;        /* RSI_BLE_OWN_ADDR_ */
    uint8_t peer_addr_type;
    uint8_t peer_dev_addr[6];
    uint8_t adv_filter_policy;
    int8_t adv_tx_power; /* dBm, 127: no preference */
    uint8_t primary_adv_phy;
    uint8_t sec_adv_max_skip;
    uint8_t sec_adv_phy;
    uint8_t adv_sid;
    uint8_t scan_req_notify_enable;
} rsi_ble_ae_adv_params_t;

typedef struct {
    uint8_t ScanType; /* 0 passive, 1 active */
    uint16_t ScanInterval;
    uint16_t ScanWindow;
} rsi_ble_ae_scan_param_set_t;

/* Extended scanning parameters (rsi_ble_ae_set_scan_params): kept, the device never scans. */
typedef struct {
    uint8_t own_addr_type;
    uint8_t scanning_filter_policy;
    uint8_t scanning_phys;
    rsi_ble_ae_scan_param_set_t ScanParams[2];
} rsi_ble_ae_set_scan_params_t;

/* Advertising or scan-response data of a set (rsi_ble_set_ae_data). */
typedef struct {
    uint8_t type; /* RSI_BLE_AE_ADV_DATA or RSI_BLE_AE_SCAN_RSP_DATA */
    uint8_t adv_handle;
    uint8_t operation; /* RSI_BLE_AE_DATA_COMPLETE */
    uint8_t frag_pref;
    uint8_t data_len;
    uint8_t data[RSI_BLE_AE_DATA_MAX];
} rsi_ble_ae_data_t;

/* Enabling or disabling advertising (rsi_ble_start_ae_advertising). */
typedef struct {
    uint8_t enable;
    uint8_t no_of_sets;
    uint8_t adv_handle;
    uint16_t duration;  /* units of 10 ms, 0: until disabled */
    uint8_t max_ae_events; /* 0: no limit */
} rsi_ble_ae_adv_enable_t;

#pragma pack(pop)

#ifdef __cplusplus
#define RSI_BLE_STATIC_ASSERT static_assert
#else
#define RSI_BLE_STATIC_ASSERT _Static_assert
#endif
RSI_BLE_STATIC_ASSERT(sizeof(rsi_ble_event_enhance_conn_status_t) == 30, "connection event is 30 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_ble_event_disconnect_t) == 7, "disconnection event is 7 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_ble_event_phy_update_t) == 8, "PHY update event is 8 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_ble_event_conn_update_t) == 12, "connection update event is 12 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_ble_event_data_length_update_t) == 14, "data length event is 14 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_ble_event_remote_features_t) == 14, "remote features event is 14 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_ble_read_req_t) == 12, "read request event is 12 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_ble_event_write_t) == 251, "write event is 251 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_ble_event_mtu_t) == 8, "MTU event is 8 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_bt_event_smp_resp_t) == 12, "SMP response event is 12 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_bt_event_encryption_enabled_t) == 36, "encryption event is 36 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_bt_event_le_ltk_request_t) == 18, "LTK request event is 18 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_bt_event_le_security_keys_t) == 80, "security keys event is 80 bytes");
RSI_BLE_STATIC_ASSERT(sizeof(rsi_bt_event_smp_failed_t) == 6, "SMP failure event is 6 bytes");

/* ---- Callback types ---- */

/* GAP */
typedef void (*rsi_ble_on_adv_report_event_t)(const void* adv_report);
typedef void (*rsi_ble_on_connect_t)(const rsi_ble_event_enhance_conn_status_t* conn); /* legacy form: not raised */
typedef void (*rsi_ble_on_disconnect_t)(const rsi_ble_event_disconnect_t* disconnect, uint16_t reason);
typedef void (*rsi_ble_on_le_ping_payload_timeout_t)(const rsi_ble_event_le_ping_time_expired_t* timeout);
typedef void (*rsi_ble_on_phy_update_complete_t)(uint16_t status, const rsi_ble_event_phy_update_t* update);
typedef void (*rsi_ble_on_data_length_update_t)(const rsi_ble_event_data_length_update_t* update);
typedef void (*rsi_ble_on_enhance_connect_t)(const rsi_ble_event_enhance_conn_status_t* conn);
typedef void (*rsi_ble_on_directed_adv_report_event_t)(const void* directed_adv_report);
typedef void (*rsi_ble_on_conn_update_complete_t)(const rsi_ble_event_conn_update_t* update, uint16_t status);
typedef void (*rsi_ble_on_remote_conn_params_request_t)(const rsi_ble_event_remote_conn_param_req_t* request,
                                                         uint16_t status);
/* GAP, extended */
typedef void (*rsi_ble_on_remote_features_t)(const rsi_ble_event_remote_features_t* features);
typedef void (*rsi_ble_on_le_more_data_req_t)(const rsi_ble_event_le_dev_buf_ind_t* buffers);

/* GATT server */
typedef void (*rsi_ble_on_gatt_write_event_t)(uint16_t event_id, const rsi_ble_event_write_t* write);
typedef void (*rsi_ble_on_gatt_prepare_write_event_t)(uint16_t event_id, const rsi_ble_event_prepare_write_t* write);
typedef void (*rsi_ble_on_execute_write_event_t)(uint16_t event_id, const rsi_ble_execute_write_t* execute);
typedef void (*rsi_ble_on_read_req_event_t)(uint16_t event_id, const rsi_ble_read_req_t* read);
typedef void (*rsi_ble_on_mtu_event_t)(const rsi_ble_event_mtu_t* mtu);
typedef void (*rsi_ble_on_event_indication_confirmation_t)(uint16_t status, const rsi_ble_set_att_resp_t* confirmation);
/* GATT client (not raised: the device is no client) */
typedef void (*rsi_ble_on_gatt_error_resp_t)(uint16_t event_id, const rsi_ble_event_error_resp_t* error);
typedef void (*rsi_ble_on_gatt_client_event_t)(uint16_t status, const rsi_ble_event_client_result_t* result);

/* SMP */
typedef void (*rsi_ble_on_smp_request_t)(const rsi_bt_event_smp_req_t* request);
typedef void (*rsi_ble_on_smp_response_t)(const rsi_bt_event_smp_resp_t* response);
typedef void (*rsi_ble_on_smp_passkey_t)(const rsi_bt_event_smp_passkey_t* passkey);
typedef void (*rsi_ble_on_smp_failed_t)(uint16_t status, const rsi_bt_event_smp_failed_t* failed);
typedef void (*rsi_ble_on_encrypt_started_t)(uint16_t status, const rsi_bt_event_encryption_enabled_t* enabled);
typedef void (*rsi_ble_on_smp_passkey_display_t)(const rsi_bt_event_smp_passkey_t* passkey);
typedef void (*rsi_ble_on_sc_passkey_t)(const rsi_bt_event_smp_passkey_t* passkey);
typedef void (*rsi_ble_on_le_ltk_req_event_t)(const rsi_bt_event_le_ltk_request_t* request);
typedef void (*rsi_ble_on_le_security_keys_t)(const rsi_bt_event_le_security_keys_t* keys);
typedef void (*rsi_ble_on_cli_smp_response_t)(const rsi_bt_event_smp_resp_t* response);
typedef void (*rsi_ble_on_sc_method_t)(const rsi_bt_event_sc_method_t* method);

/* ---- Callback registration ---- */

void rsi_ble_gap_register_callbacks(rsi_ble_on_adv_report_event_t ble_on_adv_report_event,
                                    rsi_ble_on_connect_t ble_on_conn_status_event,
                                    rsi_ble_on_disconnect_t ble_on_disconnect_event,
                                    rsi_ble_on_le_ping_payload_timeout_t ble_on_le_ping_time_expired_event,
                                    rsi_ble_on_phy_update_complete_t ble_on_phy_update_complete_event,
                                    rsi_ble_on_data_length_update_t ble_on_data_length_update_event,
                                    rsi_ble_on_enhance_connect_t ble_on_enhance_conn_status_event,
                                    rsi_ble_on_directed_adv_report_event_t ble_on_directed_adv_report_event,
                                    rsi_ble_on_conn_update_complete_t ble_on_conn_update_complete_event,
                                    rsi_ble_on_remote_conn_params_request_t ble_on_remote_conn_params_request_event);

void rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t ble_on_remote_features_event,
                                             rsi_ble_on_le_more_data_req_t ble_on_le_more_data_req_event);

void rsi_ble_gatt_register_callbacks(rsi_ble_on_gatt_error_resp_t ble_on_gatt_error_resp_event,
                                     rsi_ble_on_gatt_client_event_t ble_on_gatt_desc_val_event,
                                     rsi_ble_on_gatt_client_event_t ble_on_profiles_list_event,
                                     rsi_ble_on_gatt_client_event_t ble_on_profile_event,
                                     rsi_ble_on_gatt_client_event_t ble_on_char_services_event,
                                     rsi_ble_on_gatt_client_event_t ble_on_inc_services_event,
                                     rsi_ble_on_gatt_client_event_t ble_on_read_resp_event,
                                     rsi_ble_on_gatt_client_event_t ble_on_write_resp_event,
                                     rsi_ble_on_gatt_write_event_t ble_on_gatt_write_event,
                                     rsi_ble_on_gatt_prepare_write_event_t ble_on_gatt_prepare_write_event,
                                     rsi_ble_on_execute_write_event_t ble_on_execute_write_event,
                                     rsi_ble_on_read_req_event_t ble_on_read_req_event,
                                     rsi_ble_on_mtu_event_t ble_on_mtu_event,
                                     rsi_ble_on_event_indication_confirmation_t ble_on_indication_confirmation_event,
                                     rsi_ble_on_gatt_client_event_t ble_on_prepare_write_resp_event);

void rsi_ble_smp_register_callbacks(rsi_ble_on_smp_request_t ble_on_smp_request_event,
                                    rsi_ble_on_smp_response_t ble_on_smp_response_event,
                                    rsi_ble_on_smp_passkey_t ble_on_smp_passkey_event,
                                    rsi_ble_on_smp_failed_t ble_on_smp_failed_event,
                                    rsi_ble_on_encrypt_started_t ble_on_encrypt_started_event,
                                    rsi_ble_on_smp_passkey_display_t ble_on_smp_passkey_display_event,
                                    rsi_ble_on_sc_passkey_t ble_on_sc_passkey_event,
                                    rsi_ble_on_le_ltk_req_event_t ble_on_le_ltk_req_event,
                                    rsi_ble_on_le_security_keys_t ble_on_le_security_keys_event,
                                    rsi_ble_on_cli_smp_response_t ble_on_cli_smp_response_event,
                                    rsi_ble_on_sc_method_t ble_on_sc_method_event);

/* ---- Addresses and privacy ---- */

/* The static random address the controller uses (own_addr_type RANDOM, and as the identity it
 * hands a peer at pairing). */
int32_t rsi_ble_set_random_address_with_value(const uint8_t* random_addr);
/* The device's identity resolving key (16 bytes): its RPAs and the IRK it hands a peer at
 * pairing come from it. */
int32_t rsi_ble_set_local_irk_value(const uint8_t* l_irk);
/* How many peers the resolving list holds at most (one byte). */
int32_t rsi_ble_get_resolving_list_size(uint8_t* resp);
/* Adds (RSI_BLE_RESOLVLIST_ADD), removes or clears (addresses and keys ignored, may be NULL)
 * an entry: the peer's identity address and type, its IRK, and ours for it. Refused while
 * address resolution is enabled and advertising uses the list, as HCI does (a connection
 * does not matter). */
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type, const uint8_t* remote_dev_address,
                           const uint8_t* peer_irk, const uint8_t* local_irk);
/* Enables (1) or disables (0) address resolution; `tout` is the RPA lifetime in seconds.
 * Refused while advertising. */
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t tout);
/* RSI_BLE_PRIVACY_NETWORK or _DEVICE for a peer of the resolving list. */
int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, const uint8_t* remote_dev_address, uint8_t privacy_mode);

/* ---- Accept list ---- */

int32_t rsi_ble_clear_acceptlist(void);
int32_t rsi_ble_addto_acceptlist(const uint8_t* dev_address, uint8_t dev_addr_type);
int32_t rsi_ble_deletefrom_acceptlist(const uint8_t* dev_address, uint8_t dev_addr_type);

/* ---- Extended advertising (one set, handle 0) ---- */

/* Refused while the set is advertising. `sel_tx_pwr` receives the power chosen. */
int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* ble_ae_params, int8_t* sel_tx_pwr);
int32_t rsi_ble_ae_set_scan_params(const rsi_ble_ae_set_scan_params_t* ae_scan_params);
/* Longer than RSI_BLE_LEGACY_DATA_MAX with legacy PDUs: RSI_ERROR_INVALID_PARAM. */
int32_t rsi_ble_set_ae_data(const rsi_ble_ae_data_t* ble_ae_data);
/* Enables or disables the set. A connection ends advertising by itself (no event). */
int32_t rsi_ble_start_ae_advertising(const rsi_ble_ae_adv_enable_t* adv_enable);

/* ---- The connection ---- */

/* Ends the connection; the disconnection callback follows (reason LOCAL_HOST_TERMINATED). */
int32_t rsi_ble_disconnect(const uint8_t* remote_dev_address);
/* Asks for these PHYs (RSI_BLE_PHY_ bits as a mask: 1 1M, 2 2M, 4 coded); the PHY update
 * callback follows, with what the peer agreed to. */
int32_t rsi_ble_setphy(const uint8_t* remote_dev_address, uint8_t tx_phy, uint8_t rx_phy, uint16_t coded_phy);
/* Asks for a data length (27 to 251 octets, 328 to 17040 µs); the data-length callback
 * follows if the peer supports the extension, nothing otherwise. */
int32_t rsi_ble_set_data_len(const uint8_t* remote_dev_address, uint16_t tx_octets, uint16_t tx_time);
/* Buffers for notifications and Write Commands: mode 0 shares the controller's pool (2
 * buffers), mode 1 gives the connection `buf_cnt` of its own (1 to 10). */
int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_cnt);

/* ---- The GATT server's answers ---- */

/* Answers the peer's read request (rsi_ble_read_req_t) with `length` bytes of the value from
 * `offset` (for the record; the bytes are `data`). At most MTU − 1 bytes reach the peer. Without
 * a request waiting: RSI_ERROR_BLE_COMMAND_DISALLOWED. */
int32_t rsi_ble_gatt_read_response(const uint8_t* dev_addr, uint8_t read_type, uint16_t handle, uint16_t offset,
                                   uint16_t length, const uint8_t* data);
/* Answers the waiting Write Request (type 0) with a Write Response. */
int32_t rsi_ble_gatt_write_response(const uint8_t* dev_addr, uint8_t type);
/* Answers the waiting request of `opcode` on `handle` with an ATT error (RSI_BLE_ATT_ERR_). */
int32_t rsi_ble_att_error_response(const uint8_t* dev_addr, uint16_t handle, uint8_t opcode, uint8_t err);
/* A notification of `data_len` bytes (at most MTU − 3). RSI_ERROR_BLE_DEV_BUF_FULL while the
 * connection's buffers are all in use; the more-data callback tells when they are free. */
int32_t rsi_ble_notify_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len, const uint8_t* p_data);
/* An indication; RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS while the previous one is unconfirmed.
 * The indication-confirmation callback follows: status 0 when the peer confirmed, non-zero
 * when the connection ended first. */
int32_t rsi_ble_indicate_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len, const uint8_t* p_data);
/* Sends a Handle Value Confirmation (the client's answer to an indication received). It is
 * not an answer to a Write Request: a peer that waits for one keeps waiting. */
int32_t rsi_ble_indicate_confirm(const uint8_t* dev_addr);

/* ---- SMP ---- */

/* A peripheral's Security Request: asks the peer to pair (or to encrypt with its bond). */
int32_t rsi_ble_smp_pair_request(const uint8_t* remote_dev_address, uint8_t io_capability, uint8_t mitm_req);
/* Answers the peer's pairing request (rsi_bt_event_smp_resp_t) with our IO capability and
 * MITM wish. With RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT the pairing is Just Works: the key it gives
 * is unauthenticated whatever the MITM flag. Without a request waiting:
 * RSI_ERROR_BLE_COMMAND_DISALLOWED. */
int32_t rsi_ble_smp_pair_response(const uint8_t* remote_dev_address, uint8_t io_capability, uint8_t mitm_req);
/* Answers the waiting LTK request: reply_type 0 refuses (the peer's encryption fails and it
 * is asked to pair afresh), otherwise RSI_BLE_LTK_REPLY_ bits with the 16-byte key. A key other
 * than the peer's ends the connection (reason MIC_FAILURE). */
int32_t rsi_ble_ltk_req_reply(const uint8_t* remote_dev_address, uint8_t reply_type, const uint8_t* ltk);

#ifdef __cplusplus
}
#endif
