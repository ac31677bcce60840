/* The processor's BLE calls (rsi_ble_apis.h) over the board's controller model
 * (sim_ble_controller.h): arguments are checked here, the controller keeps the state, and its
 * task hands every event to event_sink, which calls the registered callback. */
#include "rsi_ble_apis.h"

#include <cstring>

#include "si91x_nwp.h"
#include "sim_ble_controller.h"

using sim_board::BleEventKind;
namespace nwp = sim_board::nwp_ble;

namespace {

// Holds one slot for each event event_sink can deliver. The four registration functions fill
// separate groups of slots, so registering one group leaves the others as they were. A null slot
// means the event is dropped.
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
    rsi_ble_on_smp_request_t smp_request = nullptr;
    rsi_ble_on_smp_response_t smp_response = nullptr;
    rsi_ble_on_smp_failed_t smp_failed = nullptr;
    rsi_ble_on_encrypt_started_t encrypt_started = nullptr;
    rsi_ble_on_le_ltk_req_event_t ltk_request = nullptr;
    rsi_ble_on_le_security_keys_t security_keys = nullptr;
};

// Shared between the registration functions, which write it, and event_sink, which looks the slot
// up anew for each event. Replacing a callback therefore needs no change to the sink itself.
Callbacks g_callbacks;

/* GATT event ids as the processor numbers them (the first argument of the GATT callbacks). */
constexpr uint16_t kEventWrite = 0x1503;
constexpr uint16_t kEventReadRequest = 0x150F;

// Gives a typed view of the event bytes without copying, or null when the size differs, which
// makes event_sink drop the event. The cast needs no alignment because the event structures are
// packed. Size is the only test: the data-length and remote-features events are both 14 bytes, so
// each case must name the type that belongs to its kind.
template <typename T>
const T* as(const void* data, size_t size) {
    return size == sizeof(T) ? static_cast<const T*>(data) : nullptr;
}

// Each case follows the same path: view the bytes as the kind's structure, then call the slot if
// both are present. The callback gets a pointer into the controller's data, valid only during the
// call. Six kinds also pass `status` on, and its place varies: the disconnection and
// connection-update callbacks take it second, the other four first. A kind without a case is
// ignored.
void event_sink(BleEventKind kind, uint16_t status, const void* data, size_t size) {
    const Callbacks& c = g_callbacks;
    switch(kind) {
    case BleEventKind::EnhancedConnection:
        if(auto e = as<rsi_ble_event_enhance_conn_status_t>(data, size); e && c.enhanced_connect) c.enhanced_connect(e);
        break;
    case BleEventKind::Disconnection:
        // Here `status` is the reason for the disconnection, such as 0x08 for a supervision
        // timeout, not a success code.
        if(auto e = as<rsi_ble_event_disconnect_t>(data, size); e && c.disconnect) c.disconnect(e, status);
        break;
    case BleEventKind::PhyUpdate:
        if(auto e = as<rsi_ble_event_phy_update_t>(data, size); e && c.phy_update) c.phy_update(status, e);
        break;
    case BleEventKind::ConnectionUpdate:
        if(auto e = as<rsi_ble_event_conn_update_t>(data, size); e && c.conn_update) c.conn_update(e, status);
        break;
    case BleEventKind::DataLength:
        if(auto e = as<rsi_ble_event_data_length_update_t>(data, size); e && c.data_length) c.data_length(e);
        break;
    case BleEventKind::RemoteFeatures:
        if(auto e = as<rsi_ble_event_remote_features_t>(data, size); e && c.remote_features) c.remote_features(e);
        break;
    case BleEventKind::MoreData:
        if(auto e = as<rsi_ble_event_le_dev_buf_ind_t>(data, size); e && c.more_data) c.more_data(e);
        break;
    case BleEventKind::ReadRequest:
        if(auto e = as<rsi_ble_read_req_t>(data, size); e && c.read) c.read(kEventReadRequest, e);
        break;
    case BleEventKind::Write:
        if(auto e = as<rsi_ble_event_write_t>(data, size); e && c.write) c.write(kEventWrite, e);
        break;
    case BleEventKind::Mtu:
        if(auto e = as<rsi_ble_event_mtu_t>(data, size); e && c.mtu) c.mtu(e);
        break;
    case BleEventKind::IndicationConfirmation:
        // This ends what rsi_ble_indicate_value started. A non-zero status means the connection
        // ended before the peer confirmed.
        if(auto e = as<rsi_ble_set_att_resp_t>(data, size); e && c.indication_confirmation) {
            c.indication_confirmation(status, e);
        }
        break;
    case BleEventKind::SmpRequest:
        if(auto e = as<rsi_bt_event_smp_req_t>(data, size); e && c.smp_request) c.smp_request(e);
        break;
    case BleEventKind::SmpResponse:
        // In spite of the name, this carries the peer's Pairing Request, which is to be answered
        // with rsi_ble_smp_pair_response.
        if(auto e = as<rsi_bt_event_smp_resp_t>(data, size); e && c.smp_response) c.smp_response(e);
        break;
    case BleEventKind::SmpFailed:
        if(auto e = as<rsi_bt_event_smp_failed_t>(data, size); e && c.smp_failed) c.smp_failed(status, e);
        break;
    case BleEventKind::EncryptionEnabled:
        if(auto e = as<rsi_bt_event_encryption_enabled_t>(data, size); e && c.encrypt_started) c.encrypt_started(status, e);
        break;
    case BleEventKind::LtkRequest:
        // The peer waits for rsi_ble_ltk_req_reply after this event, so a null slot leaves its
        // request without an answer from here.
        if(auto e = as<rsi_bt_event_le_ltk_request_t>(data, size); e && c.ltk_request) c.ltk_request(e);
        break;
    case BleEventKind::SecurityKeys:
        if(auto e = as<rsi_bt_event_le_security_keys_t>(data, size); e && c.security_keys) c.security_keys(e);
        break;
    }
}

/* The checks every call shares: the processor runs, a test's injected failure for this call,
 * and the pointers it needs. */
int32_t check(const char* call, bool arguments_present) {
    // The order fixes which error wins: a stopped processor hides an injected failure, and an
    // injected failure hides a bad argument. Zero from ble_take_failure means that nothing was
    // injected.
    if(!si91x_nwp_is_running()) return RSI_ERROR_BLE_NOT_RUNNING;
    if(int32_t injected = sim_board::ble_take_failure(call)) return injected;
    return arguments_present ? RSI_SUCCESS : RSI_ERROR_INVALID_PARAM;
}

// This has to be a macro: __func__ must name the public function, since injected failures are
// looked up by that name, and the return must leave that function. The argument expression is
// evaluated before check() runs, even while the processor is stopped, so it must test a pointer
// before reading through it.
#define RSI_CHECK(arguments)                                      \
    do {                                                          \
        int32_t status_ = check(__func__, (arguments));           \
        if(status_ != RSI_SUCCESS) return status_;                \
    } while(0)

// While the processor is stopped this does nothing, but the callbacks stay stored in g_callbacks.
// The sink is then attached by the next registration made while it runs, or by
// rsi_ble_set_random_address_with_value.
void attach() {
    if(si91x_nwp_is_running()) nwp::set_event_sink(event_sink);
}

}  // namespace

extern "C" {

// Unnamed parameters are accepted to keep the interface's signature, but their callbacks are
// discarded: advertising reports, the plain connect event, ping timeouts and remote parameter
// requests never reach the caller. All five kept slots are overwritten on each call, so passing
// null switches an event off.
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
    attach();
}

// Replaces both slots together; to change one callback, pass the other again.
void rsi_ble_gap_extended_register_callbacks(rsi_ble_on_remote_features_t ble_on_remote_features_event,
                                             rsi_ble_on_le_more_data_req_t ble_on_le_more_data_req_event) {
    g_callbacks.remote_features = ble_on_remote_features_event;
    g_callbacks.more_data = ble_on_le_more_data_req_event;
    attach();
}

// Only the write, read, MTU and indication-confirmation callbacks are kept. Those for client
// results, error responses and prepared or executed writes are discarded. Many parameters share
// one type, so a callback passed in the wrong place can compile and still never be called.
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
    attach();
}

// Keeps six callbacks and discards those for passkeys, the client-side response and the pairing
// method.
void rsi_ble_smp_register_callbacks(rsi_ble_on_smp_request_t ble_on_smp_request_event,
                                    rsi_ble_on_smp_response_t ble_on_smp_response_event, rsi_ble_on_smp_passkey_t,
                                    rsi_ble_on_smp_failed_t ble_on_smp_failed_event,
                                    rsi_ble_on_encrypt_started_t ble_on_encrypt_started_event,
                                    rsi_ble_on_smp_passkey_display_t, rsi_ble_on_sc_passkey_t,
                                    rsi_ble_on_le_ltk_req_event_t ble_on_le_ltk_req_event,
                                    rsi_ble_on_le_security_keys_t ble_on_le_security_keys_event,
                                    rsi_ble_on_cli_smp_response_t, rsi_ble_on_sc_method_t) {
    g_callbacks.smp_request = ble_on_smp_request_event;
    g_callbacks.smp_response = ble_on_smp_response_event;
    g_callbacks.smp_failed = ble_on_smp_failed_event;
    g_callbacks.encrypt_started = ble_on_encrypt_started_event;
    g_callbacks.ltk_request = ble_on_le_ltk_req_event;
    g_callbacks.security_keys = ble_on_le_security_keys_event;
    attach();
}

int32_t rsi_ble_set_random_address_with_value(const uint8_t* random_addr) {
    RSI_CHECK(random_addr);
    // The check above has shown that the processor runs, so callbacks registered while it was
    // stopped start receiving events from here.
    attach();
    return nwp::set_random_address(random_addr);
}
int32_t rsi_ble_set_local_irk_value(const uint8_t* l_irk) {
    RSI_CHECK(l_irk);
    return nwp::set_local_irk(l_irk);
}
int32_t rsi_ble_get_resolving_list_size(uint8_t* resp) {
    RSI_CHECK(resp);
    return nwp::resolving_list_size(resp);
}
int32_t rsi_ble_resolvlist(uint8_t process_type, uint8_t remote_dev_addr_type, const uint8_t* remote_dev_address,
                           const uint8_t* peer_irk, const uint8_t* local_irk) {
    bool clear = process_type == RSI_BLE_RESOLVLIST_CLEAR;
    bool remove = process_type == RSI_BLE_RESOLVLIST_REMOVE;
    bool add = process_type == RSI_BLE_RESOLVLIST_ADD;
    // Each operation demands only what it uses: clearing needs no pointers, removing needs the
    // address, and adding needs the address and both keys. An unknown type such as 4 matches none
    // of the three and is refused as an invalid parameter.
    RSI_CHECK(clear || (remove && remote_dev_address) || (add && remote_dev_address && peer_irk && local_irk));
    return nwp::resolving_list(process_type, remote_dev_addr_type, remote_dev_address, peer_irk, local_irk);
}
int32_t rsi_ble_set_addr_resolution_enable(uint8_t enable, uint16_t tout) {
    // The upper limit 0xA1B8 is 41400 seconds, or 11.5 hours. The range applies when disabling as
    // well, so enable 0 with a `tout` of 0 is refused.
    RSI_CHECK(enable <= 1 && tout >= 1 && tout <= 0xA1B8);
    return nwp::set_address_resolution(enable, tout);
}
int32_t rsi_ble_set_privacy_mode(uint8_t remote_dev_addr_type, const uint8_t* remote_dev_address, uint8_t privacy_mode) {
    RSI_CHECK(remote_dev_address && privacy_mode <= RSI_BLE_PRIVACY_DEVICE);
    return nwp::set_privacy_mode(remote_dev_addr_type, remote_dev_address, privacy_mode);
}

int32_t rsi_ble_clear_acceptlist(void) {
    // There are no arguments to test, but the check is still needed for the stopped processor and
    // for injected failures.
    RSI_CHECK(true);
    return nwp::clear_accept_list();
}
int32_t rsi_ble_addto_acceptlist(const uint8_t* dev_address, uint8_t dev_addr_type) {
    // Only the public (0) and random (1) address types are accepted.
    RSI_CHECK(dev_address && dev_addr_type <= RSI_BLE_ADDR_RANDOM);
    return nwp::add_to_accept_list(dev_address, dev_addr_type);
}
int32_t rsi_ble_deletefrom_acceptlist(const uint8_t* dev_address, uint8_t dev_addr_type) {
    RSI_CHECK(dev_address);
    return nwp::delete_from_accept_list(dev_address, dev_addr_type);
}

int32_t rsi_ble_set_ae_params(const rsi_ble_ae_adv_params_t* ble_ae_params, int8_t* sel_tx_pwr) {
    // The power output is required even from a caller that has no use for it. The parameters are
    // dereferenced only after this check.
    RSI_CHECK(ble_ae_params && sel_tx_pwr);
    return nwp::set_ae_params(*ble_ae_params, sel_tx_pwr);
}
int32_t rsi_ble_ae_set_scan_params(const rsi_ble_ae_set_scan_params_t* ae_scan_params) {
    RSI_CHECK(ae_scan_params);
    return nwp::set_ae_scan_params(*ae_scan_params);
}
int32_t rsi_ble_set_ae_data(const rsi_ble_ae_data_t* ble_ae_data) {
    RSI_CHECK(ble_ae_data);
    return nwp::set_ae_data(*ble_ae_data);
}
int32_t rsi_ble_start_ae_advertising(const rsi_ble_ae_adv_enable_t* adv_enable) {
    // The set count must be 1 when disabling too, so a zeroed structure is refused rather than
    // taken as a request to stop.
    RSI_CHECK(adv_enable && adv_enable->no_of_sets == 1);
    return nwp::start_ae_advertising(*adv_enable);
}

int32_t rsi_ble_disconnect(const uint8_t* remote_dev_address) {
    RSI_CHECK(remote_dev_address);
    return nwp::disconnect(remote_dev_address);
}
// The last parameter, the coded PHY preference, is ignored; only the two PHY masks reach the
// controller.
int32_t rsi_ble_setphy(const uint8_t* remote_dev_address, uint8_t tx_phy, uint8_t rx_phy, uint16_t) {
    RSI_CHECK(remote_dev_address);
    return nwp::set_phy(remote_dev_address, tx_phy, rx_phy);
}
int32_t rsi_ble_set_data_len(const uint8_t* remote_dev_address, uint16_t tx_octets, uint16_t tx_time) {
    RSI_CHECK(remote_dev_address);
    return nwp::set_data_length(remote_dev_address, tx_octets, tx_time);
}
int32_t rsi_ble_set_wo_resp_notify_buf_info(const uint8_t* dev_addr, uint8_t buf_mode, uint8_t buf_cnt) {
    RSI_CHECK(dev_addr);
    return nwp::set_notify_buffers(dev_addr, buf_mode, buf_cnt);
}

int32_t rsi_ble_gatt_read_response(const uint8_t* dev_addr, uint8_t read_type, uint16_t handle, uint16_t offset,
                                   uint16_t length, const uint8_t* data) {
    // A null `data` is accepted with length 0, which allows an empty value as the answer.
    // `read_type` must be a plain read (0) or a blob read (1).
    RSI_CHECK(dev_addr && (length == 0 || data) && read_type <= RSI_BLE_READ_BLOB);
    return nwp::read_response(dev_addr, read_type, handle, offset, length, data);
}
int32_t rsi_ble_gatt_write_response(const uint8_t* dev_addr, uint8_t type) {
    RSI_CHECK(dev_addr);
    return nwp::write_response(dev_addr, type);
}
int32_t rsi_ble_att_error_response(const uint8_t* dev_addr, uint16_t handle, uint8_t opcode, uint8_t err) {
    // An error code of 0 is refused, since it would not name an error to the peer.
    RSI_CHECK(dev_addr && err != 0);
    return nwp::error_response(dev_addr, handle, opcode, err);
}
int32_t rsi_ble_notify_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len, const uint8_t* p_data) {
    // An empty notification may come without data. The length is not compared with the MTU here;
    // it goes to the controller as given.
    RSI_CHECK(dev_addr && (data_len == 0 || p_data));
    return nwp::notify(dev_addr, handle, data_len, p_data);
}
int32_t rsi_ble_indicate_value(const uint8_t* dev_addr, uint16_t handle, uint16_t data_len, const uint8_t* p_data) {
    // Success only means that the indication was accepted. Its end arrives later through the
    // IndicationConfirmation case of event_sink.
    RSI_CHECK(dev_addr && (data_len == 0 || p_data));
    return nwp::indicate(dev_addr, handle, data_len, p_data);
}
int32_t rsi_ble_indicate_confirm(const uint8_t* dev_addr) {
    RSI_CHECK(dev_addr);
    return nwp::indicate_confirm(dev_addr);
}

int32_t rsi_ble_smp_pair_request(const uint8_t* remote_dev_address, uint8_t io_capability, uint8_t mitm_req) {
    RSI_CHECK(remote_dev_address);
    // This becomes a security request because a peripheral cannot start pairing itself; it can
    // only ask the central to do so.
    return nwp::security_request(remote_dev_address, io_capability, mitm_req);
}
int32_t rsi_ble_smp_pair_response(const uint8_t* remote_dev_address, uint8_t io_capability, uint8_t mitm_req) {
    RSI_CHECK(remote_dev_address);
    return nwp::pair_response(remote_dev_address, io_capability, mitm_req);
}
int32_t rsi_ble_ltk_req_reply(const uint8_t* remote_dev_address, uint8_t reply_type, const uint8_t* ltk) {
    // Refusing with reply_type 0 needs no key, while any other value does. The key has no length
    // parameter, so `ltk` must point to RSI_BLE_LTK_SIZE (16) bytes.
    RSI_CHECK(remote_dev_address && (reply_type == 0 || ltk));
    return nwp::ltk_reply(remote_dev_address, reply_type, ltk);
}

}  // extern "C"
