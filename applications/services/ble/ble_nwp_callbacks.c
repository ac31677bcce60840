/* The network processor's BLE callbacks. They run on its controller task: each copies its
 * event into the worker's inbox and returns; the two transmitter signals are released here. */
#include "ble_nwp_callbacks_i.h"

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "rsi_ble_apis.h"

/* Bridges the radio driver's callbacks to the BLE worker and the transmitter.
   ble_nwp_core_config_callbacks stores the two destinations and then registers every handler with
   the driver. From then on an event takes one of three paths: its structure is copied, with a type
   number, into the worker's inbox, it releases a transmitter signal, or it is only logged. The
   handlers share no state except the two stored pointers, so nothing here depends on the order in
   which events arrive. */
#define TAG "BleNWP"

/* Both pointers stay NULL until ble_nwp_core_config_callbacks sets them, and nothing here clears
   them again. The two objects therefore have to stay valid for as long as the driver can call
   back. */
static BleIncomingNwpEventProcessor* ble_nwp_event_processor = NULL;
static BleTransmitter* ble_nwp_transport = NULL;

/* Common path of all worker events. The structure travels as raw bytes, so `type` and `size` must
   belong to the same structure. An event without data, or one that comes before the processor is
   set, is dropped without a log line. */
static void ble_nwp_spawn(BleIncomingNwpEventType type, uint32_t size, const void* data) {
    if(!ble_nwp_event_processor || !data) return;
    ble_incoming_nwp_event_processor_spawn_event(ble_nwp_event_processor, type, size, data);
}

/* Takes the size from the pointer's own type, so it cannot drift from the structure passed. sizeof
   does not evaluate its operand, so a NULL event is not dereferenced here and still reaches the
   NULL check in ble_nwp_spawn. */
#define SPAWN(type, event) ble_nwp_spawn(type, sizeof(*(event)), event)

/* ---- events the worker handles ------------------------------------------------------------ */

static void ble_nwp_on_enhance_connect(const rsi_ble_event_enhance_conn_status_t* event) {
    /* Connections reach the worker only through this enhanced event. The plain connection status
       handler takes the same structure type but only logs. */
    SPAWN(BleIncomingNwpEventTypeConnected, event);
}

static void ble_nwp_on_disconnect(const rsi_ble_event_disconnect_t* event, uint16_t reason) {
    (void)reason;
    /* The reason is a separate argument and not part of the copied structure, so the worker learns
       of the disconnection but not of this value. */
    SPAWN(BleIncomingNwpEventTypeDisconnected, event);
}

/* The driver's argument order varies: status comes first here, but the event comes first for
   disconnections and connection updates. Each signature has to follow its own slot in the
   registration call. */
static void ble_nwp_on_phy_update_complete(uint16_t status, const rsi_ble_event_phy_update_t* event) {
    (void)status;
    SPAWN(BleIncomingNwpEventTypePhyUpdateComplete, event);
}

static void ble_nwp_on_conn_update_complete(const rsi_ble_event_conn_update_t* event, uint16_t status) {
    (void)status;
    SPAWN(BleIncomingNwpEventTypeConnUpdate, event);
}

static void ble_nwp_on_data_length_update(const rsi_ble_event_data_length_update_t* event) {
    SPAWN(BleIncomingNwpEventTypeDataLengthChange, event);
}

static void ble_nwp_on_remote_features(const rsi_ble_event_remote_features_t* event) {
    SPAWN(BleIncomingNwpEventTypeReceiveRemoteFeatures, event);
}

static void ble_nwp_on_read_req(uint16_t event_id, const rsi_ble_read_req_t* event) {
    (void)event_id;
    SPAWN(BleIncomingNwpEventTypeReadRequest, event);
}

static void ble_nwp_on_gatt_write(uint16_t event_id, const rsi_ble_event_write_t* event) {
    (void)event_id;
    /* sizeof covers the whole structure, so the copy has the same size however few bytes the phone
       wrote. */
    SPAWN(BleIncomingNwpEventTypeWrite, event);
}

static void ble_nwp_on_mtu(const rsi_ble_event_mtu_t* event) {
    SPAWN(BleIncomingNwpEventTypeMtu, event);
}

static void ble_nwp_on_smp_response(const rsi_bt_event_smp_resp_t* event) {
    SPAWN(BleIncomingNwpEventTypeSmpResponse, event);
}

static void ble_nwp_on_encrypt_started(uint16_t status, const rsi_bt_event_encryption_enabled_t* event) {
    (void)status;
    /* Only the structure is forwarded. A non-zero status would not be visible to the worker, which
       gets the same event type either way. */
    SPAWN(BleIncomingNwpEventTypeSmpEncryptStarted, event);
}

static void ble_nwp_on_le_ltk_req(const rsi_bt_event_le_ltk_request_t* event) {
    /* Nothing is answered in this callback. The key reply is made later on the worker's thread,
       from the copied request, by ble_device_send_encryption_response. */
    SPAWN(BleIncomingNwpEventTypeSmpLtkRequest, event);
}

static void ble_nwp_on_le_security_keys(const rsi_bt_event_le_security_keys_t* event) {
    SPAWN(BleIncomingNwpEventTypeSmpSecurityKeys, event);
}

static void ble_nwp_on_smp_failed(uint16_t status, const rsi_bt_event_smp_failed_t* event) {
    (void)status;
    SPAWN(BleIncomingNwpEventTypeSmpPairingFailed, event);
}

/* ---- signals for the transmitter ---------------------------------------------------------- */

static void ble_nwp_on_indication_confirmation(uint16_t status, const rsi_ble_set_att_resp_t* event) {
    (void)event;
    /* A failure is only logged, for example "Indicate_CB: 5" for status 5. The signal below is
       released for every status, so a sender waiting for the confirmation is not held up by a
       failed one, but this call does not tell it about the failure. */
    if(status != 0) KELO_LOG_W(TAG, "Indicate_CB: %d", (int)status);
    if(ble_nwp_transport) ble_transmitter_indication_done(ble_nwp_transport);
}

static void ble_nwp_on_le_more_data_req(const rsi_ble_event_le_dev_buf_ind_t* event) {
    (void)event;
    /* Only the fact that the event came is passed on; its contents are not. It goes straight to
       the transmitter without queueing behind events in the worker's inbox. */
    if(ble_nwp_transport) ble_transmitter_need_more_data(ble_nwp_transport);
}

/* ---- everything else ---------------------------------------------------------------------- */

#define NOT_IMPLEMENTED() KELO_LOG_W(TAG, "%s - not implemented!", __func__)

static void ble_on_adv_report_event(const void* report) {
    (void)report;
    NOT_IMPLEMENTED();
}
static void ble_on_conn_status_event(const rsi_ble_event_enhance_conn_status_t* event) {
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_le_ping_time_expired_event(const rsi_ble_event_le_ping_time_expired_t* event) {
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_directed_adv_report_event(const void* report) {
    (void)report;
    NOT_IMPLEMENTED();
}
static void ble_on_remote_conn_params_request_event(const rsi_ble_event_remote_conn_param_req_t* event,
                                                    uint16_t status) {
    (void)event;
    (void)status;
    NOT_IMPLEMENTED();
}
static void ble_on_gatt_error_resp_event(uint16_t event_id, const rsi_ble_event_error_resp_t* event) {
    (void)event_id;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_gatt_desc_val_event(uint16_t status, const rsi_ble_event_client_result_t* event) {
    (void)status;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_profiles_list_event(uint16_t status, const rsi_ble_event_client_result_t* event) {
    (void)status;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_profile_event(uint16_t status, const rsi_ble_event_client_result_t* event) {
    (void)status;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_char_services_event(uint16_t status, const rsi_ble_event_client_result_t* event) {
    (void)status;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_inc_services_event(uint16_t status, const rsi_ble_event_client_result_t* event) {
    (void)status;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_read_resp_event(uint16_t status, const rsi_ble_event_client_result_t* event) {
    (void)status;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_write_resp_event(uint16_t status, const rsi_ble_event_client_result_t* event) {
    (void)status;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_gatt_prepare_write_event(uint16_t event_id, const rsi_ble_event_prepare_write_t* event) {
    (void)event_id;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_execute_write_event(uint16_t event_id, const rsi_ble_execute_write_t* event) {
    (void)event_id;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_prepare_write_resp_event(uint16_t status, const rsi_ble_event_client_result_t* event) {
    (void)status;
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_smp_request_event(const rsi_bt_event_smp_req_t* event) {
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_smp_passkey_event(const rsi_bt_event_smp_passkey_t* event) {
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_smp_passkey_display_event(const rsi_bt_event_smp_passkey_t* event) {
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_sc_passkey_event(const rsi_bt_event_smp_passkey_t* event) {
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_cli_smp_response_event(const rsi_bt_event_smp_resp_t* event) {
    (void)event;
    NOT_IMPLEMENTED();
}
static void ble_on_sc_method_event(const rsi_bt_event_sc_method_t* event) {
    (void)event;
    NOT_IMPLEMENTED();
}

/* Both arguments are required and checked. Calling it again replaces the destinations for all
   handlers at once, as they read the two pointers on each event. */
void ble_nwp_core_config_callbacks(BleIncomingNwpEventProcessor* event_processor, BleTransmitter* transport) {
    kelo_check(event_processor && transport);
    /* The pointers are set before the first registration, because an event may arrive as soon as a
       handler is registered and would be dropped while they are still NULL. */
    ble_nwp_event_processor = event_processor;
    ble_nwp_transport = transport;
    rsi_ble_gap_register_callbacks(ble_on_adv_report_event, ble_on_conn_status_event, ble_nwp_on_disconnect,
                                   ble_on_le_ping_time_expired_event, ble_nwp_on_phy_update_complete,
                                   ble_nwp_on_data_length_update, ble_nwp_on_enhance_connect,
                                   ble_on_directed_adv_report_event, ble_nwp_on_conn_update_complete,
                                   ble_on_remote_conn_params_request_event);
    rsi_ble_gap_extended_register_callbacks(ble_nwp_on_remote_features, ble_nwp_on_le_more_data_req);
    /* Handlers are matched to events purely by position. Several here share one signature, such as
       the profile, characteristic and read response handlers, so the compiler would accept two of
       them swapped and events would go to the wrong one. */
    rsi_ble_gatt_register_callbacks(ble_on_gatt_error_resp_event, ble_on_gatt_desc_val_event,
                                    ble_on_profiles_list_event, ble_on_profile_event, ble_on_char_services_event,
                                    ble_on_inc_services_event, ble_on_read_resp_event, ble_on_write_resp_event,
                                    ble_nwp_on_gatt_write, ble_on_gatt_prepare_write_event,
                                    ble_on_execute_write_event, ble_nwp_on_read_req, ble_nwp_on_mtu,
                                    ble_nwp_on_indication_confirmation, ble_on_prepare_write_resp_event);
    /* Position matters here too: the three passkey handlers have identical signatures, and so do
       ble_nwp_on_smp_response, which feeds the worker, and ble_on_cli_smp_response_event, which
       only logs. */
    rsi_ble_smp_register_callbacks(ble_on_smp_request_event, ble_nwp_on_smp_response, ble_on_smp_passkey_event,
                                   ble_nwp_on_smp_failed, ble_nwp_on_encrypt_started,
                                   ble_on_smp_passkey_display_event, ble_on_sc_passkey_event, ble_nwp_on_le_ltk_req,
                                   ble_nwp_on_le_security_keys, ble_on_cli_smp_response_event,
                                   ble_on_sc_method_event);
}
