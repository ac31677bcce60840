/* The processor's BLE calls (rsi_ble_apis.h): arguments are checked here, the controller's
 * state is the board's. */
#include "rsi_ble_apis.h"

#include <cstring>

#include "si91x_nwp.h"

namespace {

struct Callbacks {
    rsi_ble_on_disconnect_t disconnect = nullptr;
    rsi_ble_on_phy_update_complete_t phy_update = nullptr;
    rsi_ble_on_data_length_update_t data_length = nullptr;
    rsi_ble_on_enhance_connect_t enhanced_connect = nullptr;
    rsi_ble_on_conn_update_complete_t conn_update = nullptr;
    rsi_ble_on_remote_features_t remote_features = nullptr;
    rsi_ble_on_le_more_data_req_t more_data = nullptr;
    rsi_ble_on_gatt_write_event_t write = nullptr;
    rsi_ble_on_read_req_event_t read = nullptr;
    rsi_ble_on_mtu_event_t mtu = nullptr;
    rsi_ble_on_event_indication_confirmation_t indication_confirmation = nullptr;
    rsi_ble_on_smp_response_t smp_response = nullptr;
    rsi_ble_on_smp_failed_t smp_failed = nullptr;
    rsi_ble_on_encrypt_started_t encrypt_started = nullptr;
    rsi_ble_on_le_ltk_req_event_t ltk_request = nullptr;
    rsi_ble_on_le_security_keys_t security_keys = nullptr;
};

Callbacks g_callbacks;

/* The common checks of a call: the processor runs and the pointers it needs are given. */
int32_t check(bool arguments_present) {
    if(!si91x_nwp_is_running()) return RSI_ERROR_BLE_NOT_RUNNING;
    return arguments_present ? RSI_SUCCESS : RSI_ERROR_INVALID_PARAM;
}

}  // namespace

extern "C" {

void rsi_ble_gap_register_callbacks(rsi_ble_on_adv_report_event_t, rsi_ble_on_connect_t,
                                    rsi_ble_on_disconnect_t ble_on_disconnect_event, rsi_ble_on_le_ping_payload_timeout_t,
                                    rsi_ble_on_phy_update_complete_t ble_on_phy_update_complete_event,
                                    rsi_ble_on_data_length_update_t ble_on_data_length_update_event,
                                    rsi_ble_on_enhance_connect_t ble_on_enhance_conn_status_event,
                                    rsi_ble_on_directed_adv_report_event_t,
                                    rsi_ble_on_conn_update_complete_t ble_on_conn_update_complete_event,
                                    rsi_ble_on_remote_conn_params_request_t) {
    g_callbacks.disconnect = ble_on_disconnect_event;
    g_callbacks.phy_update = ble_on_phy_update_complete_event;
    g_callbacks.data_length = ble_on_data_length_update_event;
    g_callbacks.enhanced_connect = ble_on_enhance_conn_status_event;
    g_callbacks.conn_update = ble_on_conn_update_complete_event;
}

void rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t ble_on_remote_features_event,
                                             rsi_ble_on_le_more_data_req_t ble_on_le_more_data_req_event) {
    g_callbacks.remote_features = ble_on_remote_features_event;
    g_callbacks.more_data = ble_on_le_more_data_req_event;
}

void rsi_ble_gatt_register_callbacks(rsi_ble_on_gatt_error_resp_t, rsi_ble_on_gatt_client_event_t,
                                     rsi_ble_on_gatt_client_event_t, rsi_ble_on_gatt_client_event_t,
                                     rsi_ble_on_gatt_client_event_t, rsi_ble_on_gatt_client_event_t,
                                     rsi_ble_on_gatt_client_event_t, rsi_ble_on_gatt_client_event_t,
                                     rsi_ble_on_gatt_write_event_t ble_on_gatt_write_event,
                                     rsi_ble_on_gatt_prepare_write_event_t, rsi_ble_on_execute_write_event_t,
                                     rsi_ble_on_read_req_event_t ble_on_read_req_event,
                                     rsi_ble_on_mtu_event_t ble_on_mtu_event,
                                     rsi_ble_on_event_indication_confirmation_t ble_on_indication_confirmation_event,
                                     rsi_ble_on_gatt_client_event_t) {
    g_callbacks.write = ble_on_gatt_write_event;
    g_callbacks.read = ble_on_read_req_event;
    g_callbacks.mtu = ble_on_mtu_event;
    g_callbacks.indication_confirmation = ble_on_indication_confirmation_event;
}

void rsi_ble_smp_register_callbacks(rsi_ble_on_smp_request_t, rsi_ble_on_smp_response_t ble_on_smp_response_event,
                                    rsi_ble_on_smp_passkey_t, rsi_ble_on_smp_failed_t ble_on_smp_failed_event,
                                    rsi_ble_on_encrypt_started_t ble_on_encrypt_started_event,
                                    rsi_ble_on_smp_passkey_display_t, rsi_ble_on_sc_passkey_t,
                                    rsi_ble_on_le_ltk_req_event_t ble_on_le_ltk_req_event,
                                    rsi_ble_on_le_security_keys_t ble_on_le_security_keys_event,
                                    rsi_ble_on_cli_smp_response_t, rsi_ble_on_sc_method_t) {
    g_callbacks.smp_response = ble_on_smp_response_event;
    g_callbacks.smp_failed = ble_on_smp_failed_event;
    g_callbacks.encrypt_started = ble_on_encrypt_started_event;
    g_callbacks.ltk_request = ble_on_le_ltk_req_event;
    g_callbacks.security_keys = ble_on_le_security_keys_event;
}

int32_t rsi_ble_set_random_address_with_value(const uint8_t* random_addr) {
    return check(random_addr);
}
int32_t rsi_ble_set_local_irk_value(const uint8_t* l_irk) {
    return check(l_irk);
}
int32_t rsi_ble_get_resolving_list_size(uint8_t* resp) {
    int32_t status = check(resp);
    if(status == RSI_SUCCESS) *resp = 8;
    return status;
}
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t, const uint8_t* remote_dev_address, const uint8_t* peer_irk,
                           const uint8_t* local_irk) {
    if(process_type == RSI_BLE_RESOLVLIST_CLEAR) return check(true);
    if(process_type != RSI_BLE_RESOLVLIST_ADD && process_type != RSI_BLE_RESOLVLIST_REMOVE) return check(false);
    return check(remote_dev_address && (process_type == RSI_BLE_RESOLVLIST_REMOVE || (peer_irk && local_irk)));
}
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t) {
    return check(enable <= 1);
}
int32_t rsi_ble_set_privacy_mode(uint8_t, const uint8_t* remote_dev_address, uint8_t privacy_mode) {
    return check(remote_dev_address && privacy_mode <= RSI_BLE_PRIVACY_DEVICE);
}

int32_t rsi_ble_clear_acceptlist(void) {
    return check(true);
}
int32_t rsi_ble_addto_acceptlist(const uint8_t* dev_address, uint8_t) {
    return check(dev_address);
}
int32_t rsi_ble_deletefrom_acceptlist(const uint8_t* dev_address, uint8_t) {
    return check(dev_address);
}

int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* ble_ae_params, int8_t* sel_tx_pwr) {
    int32_t status = check(ble_ae_params && sel_tx_pwr);
    if(status == RSI_SUCCESS) *sel_tx_pwr = ble_ae_params->adv_tx_power == 127 ? 0 : ble_ae_params->adv_tx_power;
    return status;
}
int32_t rsi_ble_ae_set_scan_params(const rsi_ble_ae_set_scan_params_t* ae_scan_params) {
    return check(ae_scan_params);
}
int32_t rsi_ble_set_ae_data(const rsi_ble_ae_data_t* ble_ae_data) {
    return check(ble_ae_data && ble_ae_data->data_len <= RSI_BLE_LEGACY_DATA_MAX);
}
int32_t rsi_ble_start_ae_advertising(const rsi_ble_ae_adv_enable_t* adv_enable) {
    return check(adv_enable);
}

int32_t rsi_ble_disconnect(const uint8_t* remote_dev_address) {
    int32_t status = check(remote_dev_address);
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_setphy(const uint8_t* remote_dev_address, uint8_t, uint8_t, uint16_t) {
    int32_t status = check(remote_dev_address);
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_set_data_len(const uint8_t* remote_dev_address, uint16_t, uint16_t) {
    int32_t status = check(remote_dev_address);
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* dev_addr, uint8_t, uint8_t) {
    int32_t status = check(dev_addr);
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}

int32_t rsi_ble_gatt_read_response(const uint8_t* dev_addr, uint8_t, uint16_t, uint16_t, uint16_t length,
                                   const uint8_t* data) {
    int32_t status = check(dev_addr && (length == 0 || data));
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_gatt_write_response(const uint8_t* dev_addr, uint8_t) {
    int32_t status = check(dev_addr);
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_att_error_response(const uint8_t* dev_addr, uint16_t, uint8_t, uint8_t) {
    int32_t status = check(dev_addr);
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_notify_value(const uint8_t* dev_addr, uint16_t, uint16_t data_len, const uint8_t* p_data) {
    int32_t status = check(dev_addr && (data_len == 0 || p_data));
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_indicate_value(const uint8_t* dev_addr, uint16_t, uint16_t data_len, const uint8_t* p_data) {
    int32_t status = check(dev_addr && (data_len == 0 || p_data));
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_indicate_confirm(const uint8_t* dev_addr) {
    int32_t status = check(dev_addr);
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}

int32_t rsi_ble_smp_pair_request(const uint8_t* remote_dev_address, uint8_t, uint8_t) {
    int32_t status = check(remote_dev_address);
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_smp_pair_response(const uint8_t* remote_dev_address, uint8_t, uint8_t) {
    int32_t status = check(remote_dev_address);
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}
int32_t rsi_ble_ltk_req_reply(const uint8_t* remote_dev_address, uint8_t reply_type, const uint8_t* ltk) {
    int32_t status = check(remote_dev_address && (reply_type == 0 || ltk));
    return status == RSI_SUCCESS ? RSI_ERROR_BLE_NO_CONNECTION : status;
}

}  // extern "C"
