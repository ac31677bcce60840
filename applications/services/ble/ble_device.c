/* The BLE device: advertising, the one connection and its tuning, reads and writes, pairing
 * and encryption. Worker thread unless a function says otherwise. */
#include "ble_device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "rsi_ble_apis.h"

#define TAG BLE_DEVICE_TAG
#define TAG_ADVERTISE "BleAdvertise"
#define TAG_CONNECTION "BleConnection"

#define SMP_MITM 1u

/* Advertising data: flags, the 16-bit service UUID 0x308A, appearance 0x0880, manufacturer
 * data with the company identifier. The first 7 bytes are all a bonded phone is shown. */
static const uint8_t advertise_config_template[15] = {
    0x02, 0x01, 0x06,
    0x03, 0x02, 0x8A, 0x30,
    0x03, 0x19, 0x80, 0x08,
    0x03, 0xFF, (uint8_t)(BLE_DEVICE_COMPANY_ID & 0xFFu), (uint8_t)(BLE_DEVICE_COMPANY_ID >> 8),
};
/* The cut has to fall between whole structures, each a length byte plus that many bytes: the flags
   take 3 and the UUID list 4, so 3 + 4 = 7. A change to either one moves it. */
#define ADVERTISE_ANONYMOUS_SIZE 7u
#define ADVERTISE_PUBLIC_SIZE 15u

/* ---- advertising ------------------------------------------------------------------------ */

static BleAdvertiseContext* ble_advertise_alloc(void) {
    BleAdvertiseContext* advertise = malloc(sizeof(BleAdvertiseContext));
    advertise->lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    /* An empty name is still a well-formed structure: length 1 covers just the type byte 0x09, so
       the scan response is 2 bytes long until a name is set. */
    advertise->local_name[0] = 1;
    advertise->local_name[1] = 0x09;
    return advertise;
}

static void ble_advertise_lock(BleAdvertiseContext* advertise) {
    kelo_check(kelo_mutex_acquire(advertise->lock, KeloWaitForever) == KeloStatusOk);
}

static void ble_advertise_set_name(BleAdvertiseContext* advertise, const char* name) {
    char stored[BLE_DEVICE_NAME_MAX + 1];
    size_t length = strlen(name);
    /* A longer name keeps its first BLE_DEVICE_NAME_CUT bytes and ends in three dots; the fourth
       byte copied is the terminator the log line needs. The length set here is right only while
       BLE_DEVICE_NAME_CUT + 3 equals BLE_DEVICE_NAME_MAX. */
    if(length > BLE_DEVICE_NAME_MAX) {
        memcpy(stored, name, BLE_DEVICE_NAME_CUT);
        memcpy(stored + BLE_DEVICE_NAME_CUT, "...", 4);
        length = BLE_DEVICE_NAME_MAX;
    } else {
        memcpy(stored, name, length + 1);
    }
    ble_advertise_lock(advertise);
    KELO_LOG_I(TAG_ADVERTISE, "New device name: %s, size: %d", stored, (int)length);
    /* The length byte counts the type byte too: a 5-byte name gives 6, and the whole structure
       takes 7 bytes. Readers of local_name go by this byte, not by a terminator. */
    advertise->local_name[0] = (uint8_t)(length + 1);
    advertise->local_name[1] = 0x09;
    memset(advertise->local_name + 2, 0, BLE_DEVICE_NAME_MAX);
    memcpy(advertise->local_name + 2, stored, length);
    kelo_mutex_release(advertise->lock);
}

static bool ble_advertise_set_data(uint8_t type, const uint8_t* data, uint8_t length, const char* what) {
    rsi_ble_ae_data_t ae_data;
    memset(&ae_data, 0, sizeof(ae_data));
    ae_data.type = type;
    ae_data.adv_handle = 0;
    ae_data.operation = 3;
    ae_data.frag_pref = 1;
    ae_data.data_len = length;
    /* Length 0 is a valid request and leaves `data` unread; it is how the scan response is sent
       empty, without the name, to a bonded phone. */
    if(length) memcpy(ae_data.data, data, length);
    int32_t status = rsi_ble_set_ae_data(&ae_data);
    if(status != 0) {
        KELO_LOG_W(TAG_ADVERTISE, "set %s data failed with 0x%lX", what, (unsigned long)status);
        return false;
    }
    return true;
}

static bool ble_advertise_refresh_data(BleAdvertiseContext* advertise, bool to_paired_only) {
    /* Held over both calls, so that a rename cannot slip in between reading the name's length and
       copying its bytes. */
    ble_advertise_lock(advertise);
    bool ok = ble_advertise_set_data(RSI_BLE_AE_ADV_DATA, advertise_config_template,
                                     to_paired_only ? ADVERTISE_ANONYMOUS_SIZE : ADVERTISE_PUBLIC_SIZE, "advertise");
    /* The call stands before `&& ok` on purpose: the other way round, a failure of the advertising
       data would short-circuit it and the scan response would not be set. */
    ok = ble_advertise_set_data(RSI_BLE_AE_SCAN_RSP_DATA, advertise->local_name,
                                to_paired_only ? 0 : (uint8_t)(advertise->local_name[0] + 1), "scan response") &&
         ok;
    kelo_mutex_release(advertise->lock);
    return ok;
}

static int32_t ble_advertise_enable(uint8_t enable) {
    rsi_ble_ae_adv_enable_t adv_enable;
    memset(&adv_enable, 0, sizeof(adv_enable));
    adv_enable.enable = enable;
    adv_enable.no_of_sets = 1;
    adv_enable.adv_handle = 0;
    adv_enable.duration = 0;
    adv_enable.max_ae_events = 0;
    return rsi_ble_start_ae_advertising(&adv_enable);
}

/* Sets up advertising set 0 anew on each start: accept list, parameters, data, then enable. `key`
   is read only when `to_paired_only` is true. Failures before the enable are logged and the start
   goes on, so the return value tells only whether the enable was accepted. */
static bool ble_advertise_start(BleAdvertiseContext* advertise, bool to_paired_only,
                                const rsi_bt_event_le_security_keys_t* key) {
    /* Cleared for a public start as well, so that the address of an earlier bond does not stay
       behind; the paired case then adds its one phone. */
    rsi_ble_clear_acceptlist();
    if(to_paired_only) {
        uint8_t address[6];
        memcpy(address, key->Identity_addr, sizeof(address));
        rsi_ble_addto_acceptlist(address, key->Identity_addr_type);
    }
    rsi_ble_ae_adv_params_t params;
    memset(&params, 0, sizeof(params));
    params.adv_handle = 0;
    params.adv_event_prop = 0x13;
    params.primary_adv_intterval_min = 256;
    params.primary_adv_intterval_max = 512;
    params.primary_adv_chnl_map = 7;
    /* The paired and the public case differ in own address type, peer address and filter policy.
       These have to change together, and with the accept list above, or the set would mix the two
       cases. */
    params.own_addr_type = to_paired_only ? 2 : 0;
    if(to_paired_only) {
        params.peer_addr_type = key->Identity_addr_type;
        memcpy(params.peer_dev_addr, key->Identity_addr, sizeof(params.peer_dev_addr));
    }
    params.adv_filter_policy = to_paired_only ? 3 : 0;
    params.adv_tx_power = 127;
    params.primary_adv_phy = 1;
    params.sec_adv_max_skip = 0;
    params.sec_adv_phy = 1;
    params.adv_sid = 0;
    params.scan_req_notify_enable = 0;
    int8_t tx_power = 0;
    int32_t status = rsi_ble_set_ae_params(&params, &tx_power);
    if(status == 0) {
        KELO_LOG_I(TAG_ADVERTISE, "Setting AE params successful and selected TX Power is %d dbm", (int)tx_power);
    } else {
        KELO_LOG_W(TAG_ADVERTISE, "set ae params failed with 0x%lX", (unsigned long)status);
    }
    rsi_ble_ae_set_scan_params_t scan;
    memset(&scan, 0, sizeof(scan));
    scan.own_addr_type = 0;
    scan.scanning_filter_policy = 0;
    scan.scanning_phys = 0;
    scan.ScanParams[0].ScanType = 1;
    scan.ScanParams[0].ScanInterval = 256;
    scan.ScanParams[0].ScanWindow = 80;
    status = rsi_ble_ae_set_scan_params(&scan);
    if(status != 0) KELO_LOG_W(TAG_ADVERTISE, "set ae scan params failed with 0x%lX", (unsigned long)status);
    ble_advertise_refresh_data(advertise, to_paired_only);
    status = ble_advertise_enable(1);
    if(status != 0) {
        KELO_LOG_W(TAG_ADVERTISE, "Failed to start advertising: 0x%08lX", (unsigned long)status);
        return false;
    }
    KELO_LOG_I(TAG_ADVERTISE, "Start advertising...");
    return true;
}

/* The stored bond alone picks the mode. A failed start leaves BleDeviceStateError, from which
   ble_device_start does nothing, as it wants Idle; ble_device_stop is what brings the state back
   to Idle. */
static bool ble_device_start_advertising(BleDevice* device) {
    bool paired = ble_security_pairing_present(device->security_data);
    bool started =
        ble_advertise_start(device->advertise, paired, ble_security_get_rpa_data(device->security_data));
    device->state = started ? BleDeviceStateAdvertising : BleDeviceStateError;
    return started;
}

/* Leaves the state as it is, so the caller has to set the next one or start again. Outside
   BleDeviceStateAdvertising there is nothing to switch off and that counts as success; false means
   the disable command itself failed. */
static bool ble_device_stop_advertising(BleDevice* device) {
    if(device->state == BleDeviceStateConnected) {
        KELO_LOG_I(TAG_ADVERTISE, "Skip stop advertising, device is connected");
        return true;
    }
    if(device->state != BleDeviceStateAdvertising) return true;
    int32_t status = ble_advertise_enable(0);
    if(status != 0) {
        KELO_LOG_W(TAG_ADVERTISE, "Failed to stop advertising: 0x%08lX", (unsigned long)status);
        return false;
    }
    return true;
}

/* ---- creation, start and stop ------------------------------------------------------------ */

void ble_device_set_mtu(BleDevice* device, uint16_t mtu) {
    kelo_check(device);
    /* the phone's figure is outside input: ATT's range, and no more than our buffers take */
    if(mtu < BLE_DEVICE_MTU_MIN) mtu = BLE_DEVICE_MTU_MIN;
    if(mtu > BLE_DEVICE_MTU_DEFAULT) mtu = BLE_DEVICE_MTU_DEFAULT;
    device->mtu_size = mtu;
    /* A notification spends 3 bytes of the MTU on its opcode and handle, so an MTU of 23 leaves 20
       for the value. ble_device_send_data cuts values into pieces of this size. */
    device->max_payload_size = (uint16_t)(mtu - 3u);
    KELO_LOG_I(TAG, "MTU size: %u, max payload size: %u", (unsigned)device->mtu_size,
               (unsigned)device->max_payload_size);
}

/* Returns a device even when the chip's address cannot be read or set; the failure shows only as
   BleDeviceStateError, which makes ble_device_start refuse. The timers come later, with
   ble_device_attach_loop. */
BleDevice* ble_device_alloc(BleTransmitter* transmitter) {
    kelo_check(transmitter);
    BleDevice* device = malloc(sizeof(BleDevice));
    device->state = BleDeviceStateIdle;
    device->base.role = BleDeviceRoleRemote;
    device->base.addr_type = BleDeviceAddressTypeOrigin;
    device->transmitter = transmitter;
    device->registry = ble_service_registry_alloc();
    ble_device_set_mtu(device, BLE_DEVICE_MTU_DEFAULT);
    device->security_data = ble_security_alloc();
    /* No stored bond is not an error and does not touch the state: it only means that advertising
       will be open to every phone. */
    if(!ble_security_init(device->security_data)) KELO_LOG_W(TAG, "Device not paired");
    int32_t status = rsi_bt_get_local_device_address(device->base.dev_addr);
    if(status != 0) {
        KELO_LOG_W(TAG, "Get local device address failed = 0x%08lx", (unsigned long)status);
        /* Zeroed so that nothing from the failed read is later taken for an address. */
        memset(device->base.dev_addr, 0, sizeof(device->base.dev_addr));
        device->state = BleDeviceStateError;
    } else {
        status = rsi_ble_set_random_address_with_value(device->base.dev_addr);
        if(status != 0) {
            KELO_LOG_E(TAG, "Failed to set address: %08lX", (unsigned long)status);
            device->state = BleDeviceStateError;
        }
    }
    device->advertise = ble_advertise_alloc();
    return device;
}

static void ble_device_on_disconnect_timeout(void* context);

void ble_device_attach_loop(BleDevice* device, KeloEventLoop* event_loop) {
    /* One loop at a time: a second attach without a detach would overwrite disconnect_timer and
       lose the first timer. */
    kelo_check(device && event_loop && !device->event_loop);
    device->event_loop = event_loop;
    device->disconnect_timer =
        kelo_event_loop_timer_alloc(event_loop, ble_device_on_disconnect_timeout, KeloEventLoopTimerTypeOnce, device);
}

/* Frees both timers that run on the loop. The pointers have to be cleared as well, because
   ble_device_free_connection, ble_device_connection_close and ble_device_wait_disconnection test
   them to see whether there is a timer to free, stop or start. */
void ble_device_detach_loop(BleDevice* device) {
    kelo_check(device && device->event_loop);
    if(device->connection && device->connection->update_param_timer) {
        kelo_event_loop_timer_free(device->connection->update_param_timer);
        device->connection->update_param_timer = NULL;
    }
    kelo_event_loop_timer_free(device->disconnect_timer);
    device->disconnect_timer = NULL;
    device->event_loop = NULL;
}

void ble_device_set_disconnect_timeout_callback(BleDevice* device, void (*callback)(void* context), void* context) {
    kelo_check(device);
    device->disconnect_timeout_cb = callback;
    device->disconnect_timeout_ctx = context;
}

BleDeviceState ble_device_get_state(const BleDevice* device) {
    kelo_check(device);
    return device->state;
}

bool ble_device_start(BleDevice* device) {
    kelo_check(device);
    if(device->state != BleDeviceStateIdle) {
        KELO_LOG_W(TAG, "BLE not in Idle state, skip start");
    } else {
        ble_device_start_advertising(device);
    }
    /* Reports the state, not the outcome of this call: a start while already advertising is
       skipped and still gives true, one while connected gives false. */
    return device->state == BleDeviceStateAdvertising;
}

static void ble_device_wait_disconnection(BleDevice* device) {
    /* Without an attached loop there is no timer, and the wait then ends only when
       ble_device_connection_close is called for a reported disconnection. */
    if(device->disconnect_timer) kelo_event_loop_timer_start(device->disconnect_timer, BLE_DEVICE_DISCONNECT_TIMEOUT_MS);
}

/* Works in two steps when a phone is connected. The first call only asks for the disconnection and
   returns false; once ble_device_connection_close has run, a further call finds nothing connected,
   sets Idle and returns true. Callers must not take false for a finished stop. */
bool ble_device_stop(BleDevice* device) {
    kelo_check(device);
    if(device->state == BleDeviceStateConnected) {
        /* The state may change only after the request: ble_device_disconnect sends nothing unless
           it still finds BleDeviceStateConnected. */
        device->state = ble_device_disconnect(device) ? BleDeviceStateStopping : BleDeviceStateError;
        if(device->state == BleDeviceStateStopping) ble_device_wait_disconnection(device);
        return false;
    }
    ble_device_stop_advertising(device);
    device->state = BleDeviceStateIdle;
    return true;
}

/* The name travels in the scan response, which is loaded only when advertising starts, so a
   running advertisement is stopped and started again. In other states the new name waits for the
   next start. */
void ble_device_set_name(BleDevice* device, const char* name) {
    kelo_check(device && name);
    bool advertising = device->state == BleDeviceStateAdvertising;
    if(advertising) ble_device_stop_advertising(device);
    ble_advertise_set_name(device->advertise, name);
    if(advertising) ble_device_start_advertising(device);
}

void ble_device_get_name(BleDevice* device, char* name, size_t size) {
    kelo_check(device && name && size > 0);
    ble_advertise_lock(device->advertise);
    /* The stored length includes the type byte, hence the minus 1. The initial length of 1 gives
       an empty name; a stored 0 would wrap around. */
    size_t length = (size_t)device->advertise->local_name[0] - 1u;
    /* Keeps one byte for the terminator: a buffer of 8 gets at most 7 bytes of the name. */
    if(length >= size) length = size - 1;
    memcpy(name, device->advertise->local_name + 2, length);
    name[length] = '\0';
    kelo_mutex_release(device->advertise->lock);
}

bool ble_device_register_service(BleDevice* device, BleServiceObject* service) {
    kelo_check(device && service);
    return ble_service_registry_add_service_entry(device->registry, service);
}

bool ble_device_is_paired(const BleDevice* device) {
    kelo_check(device);
    return ble_security_pairing_present(device->security_data);
}

void ble_device_format_address(const uint8_t* dev_addr, char* text) {
    kelo_check(dev_addr && text);
    /* Addresses are held low byte first and printed high byte first: 01 02 03 04 05 06 in memory
       reads 06:05:04:03:02:01. `text` must have room for BLE_DEVICE_ADDRESS_TEXT_SIZE bytes. */
    snprintf(text, BLE_DEVICE_ADDRESS_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", dev_addr[5], dev_addr[4],
             dev_addr[3], dev_addr[2], dev_addr[1], dev_addr[0]);
}

bool ble_device_feature_supported(const BleDeviceBase* base, BleDeviceFeatures feature) {
    kelo_check(base && (unsigned)feature < 64u);
    /* Features are numbered from the low bit of byte 0 upwards: feature 13 is byte 1, bit 5. The 8
       bytes end at feature 63, which is why the check above stops at 64. */
    return (base->features[feature / 8] >> (feature % 8)) & 1u;
}

/* ---- connection ------------------------------------------------------------------------- */

BleConnectionContext* ble_device_get_connection_context(BleDevice* device) {
    kelo_check(device);
    /* NULL while no phone is connected. ble_device_connection_close frees the context, so the
       pointer must not be kept past it. */
    return device->connection;
}

bool ble_device_connection_open(BleDevice* device, uint8_t type, const uint8_t* peer_addr,
                                const uint8_t* resolvable_addr, const BleConnectionTimings* timings) {
    kelo_check(device && peer_addr && timings);
    (void)type;
    /* Both tests are needed: in Stopping and Forgetting the state is no longer Connected, yet the
       old context is still there until the close, and a new one would overwrite its only pointer. */
    if(device->state == BleDeviceStateConnected || device->connection) {
        KELO_LOG_W(TAG, "Already connected with remote");
        return false;
    }
    BleConnectionContext* connection = malloc(sizeof(BleConnectionContext));
    connection->peer.role = BleDeviceRoleCentral;
    connection->peer.addr_type = BleDeviceAddressTypeOrigin;
    memcpy(connection->peer.dev_addr, peer_addr, sizeof(connection->peer.dev_addr));
    if(resolvable_addr) memcpy(connection->peer.resolvable_addr, resolvable_addr, 6);
    connection->timings = *timings;
    connection->TxPhy = BLE_PHY_1M;
    connection->RxPhy = BLE_PHY_1M;
    device->connection = connection;
    /* Points into the connection and is no copy, so it has to be cleared whenever the connection
       is freed. */
    device->peer = &connection->peer;
    device->receiver = ble_receiver_alloc(peer_addr);
    device->state = BleDeviceStateConnected;
    return true;
}

static void ble_device_free_connection(BleDevice* device) {
    BleConnectionContext* connection = device->connection;
    /* Freed first, as the connection holds the only pointer to this timer. It is NULL when tuning
       never began or when the loop was detached. */
    if(connection->update_param_timer) kelo_event_loop_timer_free(connection->update_param_timer);
    free(connection);
    device->connection = NULL;
    device->peer = NULL;
    ble_receiver_free(device->receiver);
    device->receiver = NULL;
}

/* Ends a link and returns the device to advertising, unless a stop or forget is under way. A
   second close finds no connection and returns false, so a disconnection reported after the
   timeout has already closed the link changes nothing. */
bool ble_device_connection_close(BleDevice* device) {
    kelo_check(device);
    if(device->state == BleDeviceStateIdle || !device->connection) {
        KELO_LOG_W(TAG, "Already disconnected");
        return false;
    }
    if(device->disconnect_timer) kelo_event_loop_timer_stop(device->disconnect_timer);
    ble_transmitter_reset(device->transmitter);
    ble_device_free_connection(device);
    device->update_done_cb = NULL;
    device->update_done_context = NULL;
    /* Subscriptions end with the link: the next connection starts from reset CCCDs instead of
       inheriting those of the last phone. */
    ble_service_registry_reset_cccds(device->registry);
    /* These two states are kept on purpose. They tell a later call of ble_device_stop or
       ble_device_forget_paired that its disconnection is over, and advertising now would go
       against the stop or still show the bond being forgotten. */
    if(device->state == BleDeviceStateStopping || device->state == BleDeviceStateForgetting) return true;
    ble_device_stop_advertising(device);
    device->state = BleDeviceStateIdle;
    ble_device_start_advertising(device);
    return true;
}

/* A stop's or forget's disconnection that never came: the link is given up here. */
static void ble_device_on_disconnect_timeout(void* context) {
    BleDevice* device = context;
    if(!device->connection) return;
    KELO_LOG_W(TAG, "Disconnection not reported within %u ms, connection closed", BLE_DEVICE_DISCONNECT_TIMEOUT_MS);
    ble_device_connection_close(device);
    /* Called after the close, so the callback already finds no connection and can go straight on
       to the second call of ble_device_stop or ble_device_forget_paired. */
    if(device->disconnect_timeout_cb) device->disconnect_timeout_cb(device->disconnect_timeout_ctx);
}

bool ble_device_disconnect(BleDevice* device) {
    kelo_check(device);
    if(device->state == BleDeviceStateError) return false;
    /* With no link to drop the request counts as done. True otherwise means only that the command
       was accepted: the connection and its context stay until ble_device_connection_close. */
    if(device->state != BleDeviceStateConnected || !device->connection) return true;
    int32_t status = rsi_ble_disconnect(device->connection->peer.dev_addr);
    if(status != 0) {
        KELO_LOG_W(TAG, "Failed to disconnect, error code : 0x%08lx", (unsigned long)status);
        return false;
    }
    return true;
}

void ble_device_set_phy(BleDevice* device, uint8_t tx_phy, uint8_t rx_phy) {
    kelo_check(device);
    BleConnectionContext* connection = device->connection;
    if(!connection) return;
    connection->TxPhy = tx_phy;
    connection->RxPhy = rx_phy;
    KELO_LOG_I(TAG_CONNECTION, "Tx Phy rate = 0x%x and Rx Phy rate = 0x%x", tx_phy, rx_phy);
    KELO_LOG_I(TAG_CONNECTION, "PHY set done");
    /* The tuning's PHY flag is set here, not where the PHY is requested. Only the transmit
       direction counts, and the flag works both ways: a return to 1M clears it, so a tuning still
       running asks for 2M again. */
    if(tx_phy & BLE_PHY_2M) {
        connection->current_status |= BLE_CONNECTION_PHY_2M_UPDATE_DONE;
    } else {
        connection->current_status &= (uint8_t)~BLE_CONNECTION_PHY_2M_UPDATE_DONE;
    }
}

void ble_device_set_data_length(BleDevice* device, const BleConnectionDataLength* length) {
    kelo_check(device && length);
    BleConnectionContext* connection = device->connection;
    if(!connection) return;
    connection->data_length_params = *length;
    KELO_LOG_I(TAG_CONNECTION, "Length set done");
    /* rsi_ble_set_data_len only sends the request; this is what lets the tuning count the data
       length as done. */
    connection->current_status |= BLE_CONNECTION_LENGTH_UPDATE_DONE;
}

void ble_device_set_timings(BleDevice* device, const BleConnectionTimings* timings) {
    kelo_check(device && timings);
    if(device->connection) device->connection->timings = *timings;
}

void ble_device_set_remote_features(BleDevice* device, const uint8_t* features) {
    kelo_check(device && features);
    /* The tuning reads these bytes afresh at each step, so features that arrive midway still
       change what it asks for and waits for. */
    if(device->connection) memcpy(device->connection->peer.features, features, 8);
}

/* ---- tuning -------------------------------------------------------------------------------- */

static void ble_connection_update_phy(BleConnectionContext* connection) {
    /* The tuning steps share one pattern: a step that is skipped or accepted names the next
       command, while a failed one leaves next_update_command alone and so is tried again on the
       next timer run. Acceptance does not set the PHY flag; that is left to ble_device_set_phy. */
    if(!ble_device_feature_supported(&connection->peer, BleDeviceFeaturesLE2MPhy)) {
        KELO_LOG_W(TAG_CONNECTION, "2MPhy not supported, skip");
        connection->next_update_command = BleConnectionCommandUpdateDataLength;
        return;
    }
    if(connection->current_status & BLE_CONNECTION_PHY_2M_UPDATE_DONE) {
        KELO_LOG_I(TAG_CONNECTION, "2MPhy already, skip");
        connection->next_update_command = BleConnectionCommandUpdateDataLength;
        return;
    }
    int32_t status = rsi_ble_setphy(connection->peer.dev_addr, BLE_PHY_2M, BLE_PHY_2M, 0);
    if(status != 0) {
        KELO_LOG_W(TAG_CONNECTION, "Failed to set phy, error code : 0x%08lx", (unsigned long)status);
        return;
    }
    connection->next_update_command = BleConnectionCommandUpdateDataLength;
}

static void ble_connection_update_data_length(BleConnectionContext* connection) {
    /* A phone without the extension is passed over here, and ble_connection_expected_status leaves
       the length flag out for it as well. The two tests must agree, or the tuning would wait for a
       flag that no request brings. */
    if(!ble_device_feature_supported(&connection->peer, BleDeviceFeaturesLEDataPacketLengthExtension)) {
        connection->next_update_command = BleConnectionCommandEnableNwpDLE;
        return;
    }
    if(connection->current_status & BLE_CONNECTION_LENGTH_UPDATE_DONE) {
        KELO_LOG_I(TAG_CONNECTION, "Length already set, skip");
        connection->next_update_command = BleConnectionCommandEnableNwpDLE;
        return;
    }
    int32_t status =
        rsi_ble_set_data_len(connection->peer.dev_addr, BLE_DEVICE_DATA_LEN_TX_OCTETS, BLE_DEVICE_DATA_LEN_TX_TIME);
    if(status != 0) {
        KELO_LOG_W(TAG_CONNECTION, "\n Set data length cmd failed with error code = %lx \n", (unsigned long)status);
        return;
    }
    connection->next_update_command = BleConnectionCommandEnableNwpDLE;
}

static void ble_connection_enable_nwp_dle(BleConnectionContext* connection) {
    if(connection->current_status & BLE_CONNECTION_DLE_DONE) {
        KELO_LOG_I(TAG_CONNECTION, "Dle already set, goto start");
        /* The commands form a ring. Going back to the PHY step sends again those requests that
           were accepted but whose result has not been reported yet. */
        connection->next_update_command = BleConnectionCommandUpdatePhy;
        return;
    }
    int32_t status = rsi_ble_set_wo_resp_notify_buf_info(connection->peer.dev_addr, 1, BLE_DEVICE_NOTIFY_BUFFERS);
    if(status != 0) {
        KELO_LOG_W(TAG_CONNECTION, "Failed to set the buffer configuration mode, error: 0x%08lx",
                   (unsigned long)status);
        return;
    }
    KELO_LOG_I(TAG_CONNECTION, "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff count =%d",
               1, BLE_DEVICE_NOTIFY_BUFFERS);
    /* Set at once from the command's own status, unlike the PHY and length flags, which wait for
       ble_device_set_phy and ble_device_set_data_length. */
    connection->current_status |= BLE_CONNECTION_DLE_DONE;
    connection->next_update_command = BleConnectionCommandUpdatePhy;
}

/* The tuning is over: held-back writes are answered, notifications flow, and whoever asked
 * hears of it once. */
static void ble_device_connection_update_done(BleDevice* device) {
    BleConnectionContext* connection = device->connection;
    if(connection->update_done) return;
    connection->update_done = true;
    if(device->receiver) ble_receiver_enable(device->receiver);
    ble_transmitter_enable_notifications(device->transmitter);
    /* Callback and context are taken out and done_cb is cleared before the call. Nothing reads the
       connection afterwards, so the callback may even close it. */
    BleDeviceUpdateDoneCallback callback = connection->done_cb;
    void* context = connection->done_ctx;
    connection->done_cb = NULL;
    if(callback) callback(context);
}

/* What the tuning waits for, from the phone's features as known now: a bonded phone encrypts
 * before its features arrive, and a figure taken then would never match. */
static uint8_t ble_connection_expected_status(const BleConnectionContext* connection) {
    /* The buffer step depends on no feature of the phone, so its flag is expected in each case;
       for a phone with neither feature it is the only one. */
    uint8_t expected = BLE_CONNECTION_DLE_DONE;
    if(ble_device_feature_supported(&connection->peer, BleDeviceFeaturesLE2MPhy)) {
        expected |= BLE_CONNECTION_PHY_2M_UPDATE_DONE;
    }
    if(ble_device_feature_supported(&connection->peer, BleDeviceFeaturesLEDataPacketLengthExtension)) {
        expected |= BLE_CONNECTION_LENGTH_UPDATE_DONE;
    }
    return expected;
}

/* One step of the tuning: send one command, compare the flags, then finish or rearm the timer. For
   a phone with neither feature the first step passes over the PHY, the second passes over the data
   length, and the third sets the buffer flag and finishes, provided its command succeeds and the
   retry limit leaves room for three steps. */
static void ble_connection_update_step(void* context) {
    BleDevice* device = context;
    BleConnectionContext* connection = device->connection;
    if(!connection) return;
    KELO_LOG_I(TAG_CONNECTION, "%s", "connection_update_callback");
    connection->expected_status = ble_connection_expected_status(connection);
    switch(connection->next_update_command) {
    case BleConnectionCommandUpdatePhy:
        ble_connection_update_phy(connection);
        break;
    case BleConnectionCommandUpdateDataLength:
        ble_connection_update_data_length(connection);
        break;
    case BleConnectionCommandEnableNwpDLE:
        ble_connection_enable_nwp_dle(connection);
        break;
    default:
        kelo_crash("BLE connection command out of range");
    }
    if(connection->current_status == connection->expected_status) {
        ble_device_connection_update_done(device);
        return;
    }
    /* Counts each step that leaves the tuning unfinished, not just failed commands, so it bounds
       the whole tuning: at most BLE_DEVICE_UPDATE_RETRY_MAX steps with one timer wait fewer.
       Giving up still runs the normal ending, so writes and notifications are not blocked for good
       on an untuned link. */
    connection->update_param_retry_count++;
    if(connection->update_param_retry_count >= BLE_DEVICE_UPDATE_RETRY_MAX) {
        KELO_LOG_W(TAG_CONNECTION, "Max retry count exceeded");
        ble_device_connection_update_done(device);
        return;
    }
    kelo_event_loop_timer_start(connection->update_param_timer, BLE_DEVICE_UPDATE_RETRY_MS);
}

void ble_device_connection_update(BleDevice* device, KeloEventLoop* event_loop, BleDeviceUpdateDoneCallback done_cb,
                                  void* ctx) {
    kelo_check(device && event_loop);
    BleConnectionContext* connection = device->connection;
    /* The timer doubles as the mark that tuning has begun. It stays set after the tuning ends, so
       a repeated call on the same connection returns here and its `done_cb` is not called. */
    if(!connection || connection->update_param_timer) return;
    device->update_done_cb = done_cb;
    device->update_done_context = ctx;
    connection->done_cb = done_cb;
    connection->done_ctx = ctx;
    connection->next_update_command = BleConnectionCommandUpdatePhy;
    connection->update_param_retry_count = 0;
    connection->update_param_timer =
        kelo_event_loop_timer_alloc(event_loop, ble_connection_update_step, KeloEventLoopTimerTypeOnce, device);
    /* The first step runs at once in the caller's context. Command, counter and timer have to be
       ready by now, because the step reads the first two and may start the timer. */
    ble_connection_update_step(device);
}

/* ---- reads, writes, values ------------------------------------------------------------------ */

static void ble_device_att_error(const uint8_t* addr, uint16_t handle, uint8_t opcode, uint8_t error) {
    uint8_t address[6];
    memcpy(address, addr, sizeof(address));
    int32_t status = rsi_ble_att_error_response(address, handle, opcode, error);
    if(status != 0) KELO_LOG_W(TAG, "Error response failed status: %08lX", (unsigned long)status);
}

bool ble_device_process_read_request(BleDevice* device, const uint8_t* addr, uint8_t type, uint16_t handle,
                                     uint16_t offset) {
    kelo_check(device && addr);
    /* The opcode serves only the error replies, which have to name the request they refuse; a
       nonzero `type` means a read from an offset. */
    uint8_t opcode = type ? RSI_BLE_ATT_OPCODE_READ_BLOB_REQ : RSI_BLE_ATT_OPCODE_READ_REQ;
    const BleServiceRegistryEntry* entry = ble_service_registry_get_service_entry(device->registry, handle);
    if(!entry) {
        KELO_LOG_W(TAG, "Not found: %04X", handle);
        ble_device_att_error(addr, handle, opcode, RSI_BLE_ATT_ERR_INVALID_HANDLE);
        return false;
    }
    BleServiceObject* service = entry->service;
    /* A service that cannot be locked still gets the phone an error reply, so that it need not
       wait for its own time-out. */
    if(!ble_service_lock(service)) {
        ble_device_att_error(addr, handle, opcode, RSI_BLE_ATT_ERR_UNLIKELY);
        return false;
    }
    BleCharacteristicObject* ch = service->chars[entry->char_index];
    uint8_t cccd[2];
    const uint8_t* value;
    uint16_t length;
    if(ble_characteristic_is_cccd_handle(ch, handle)) {
        /* the descriptor, not the value it describes */
        cccd[0] = ble_characteristic_get_cccd_value(ch);
        /* A CCCD is two bytes, low byte first, and the notify and indicate bits are both in the
           low one. */
        cccd[1] = 0;
        value = cccd;
        length = sizeof(cccd);
    } else {
        value = ble_characteristic_get_data(ch);
        length = ble_characteristic_get_data_size(ch);
    }
    /* The value is copied under the service lock and sent after the unlock: the host cannot change
       it halfway through, and the radio call does not hold up other users of the service. No value
       may be longer than BLE_CHARACTERISTIC_DATA_MAX. */
    uint8_t copy[BLE_CHARACTERISTIC_DATA_MAX];
    bool answered = false;
    /* an empty value is answered empty, not left to the phone's time-out */
    if(offset < length || (offset == 0 && length == 0)) {
        /* The rest of the value from the offset on: 30 bytes read from offset 22 give 8. The empty
           value gives 0, and the copy below is skipped. */
        uint16_t size = (uint16_t)(length - offset);
        if(size) memcpy(copy, value + offset, size);
        ble_service_unlock(service);
        uint8_t address[6];
        memcpy(address, addr, sizeof(address));
        int32_t status = rsi_ble_gatt_read_response(address, type, handle, offset, size, copy);
        if(status != 0) KELO_LOG_W(TAG, "Read response failed status: %08lX", (unsigned long)status);
        answered = status == 0;
    } else {
        ble_service_unlock(service);
        KELO_LOG_W(TAG, "Wrong offset");
        ble_device_att_error(addr, handle, opcode, RSI_BLE_ATT_ERR_INVALID_OFFSET);
    }
    return answered;
}

bool ble_device_process_write_request(BleDevice* device, const uint8_t* remote_addr, uint16_t handle,
                                      uint16_t data_size, const uint8_t* data) {
    kelo_check(device && remote_addr && (data || data_size == 0));
    (void)remote_addr;
    if(!device->receiver || !device->connection) return false;
    /* The checks run from handle to size to encryption, since the later ones need the entry found
       here. Each refusal goes through the receiver with its own ATT error, so the phone learns the
       reason. */
    const BleServiceRegistryEntry* entry = ble_service_registry_get_service_entry(device->registry, handle);
    if(!entry) {
        KELO_LOG_W(TAG, "Not found: %04X", handle);
        ble_receiver_refuse_write(device->receiver, handle, RSI_BLE_ATT_ERR_INVALID_HANDLE);
        return false;
    }
    if(data_size > RSI_BLE_ATT_DATA_MAX) {
        KELO_LOG_W(TAG, "[%04X] - write of %u bytes refused: at most %u", handle, (unsigned)data_size,
                   (unsigned)RSI_BLE_ATT_DATA_MAX);
        ble_receiver_refuse_write(device->receiver, handle, RSI_BLE_ATT_ERR_INVALID_ATTRIBUTE_VALUE_LENGTH);
        return false;
    }
    bool cccd = ble_characteristic_is_cccd_handle(entry->service->chars[entry->char_index], handle);
    if(cccd && data_size != 2) {
        KELO_LOG_W(TAG, "[%04X] - CCCD write of %u bytes refused: a CCCD is 2 bytes", handle, (unsigned)data_size);
        ble_receiver_refuse_write(device->receiver, handle, RSI_BLE_ATT_ERR_INVALID_ATTRIBUTE_VALUE_LENGTH);
        return false;
    }
    /* CCCDs are exempt, so a phone can subscribe before the link is encrypted; only the values
       themselves have to wait. */
    if(!cccd && !device->connection->encrypted) {
        /* a value goes to the host only over an encrypted link: the phone pairs and writes again */
        KELO_LOG_W(TAG, "[%04X] - write before encryption refused", handle);
        ble_receiver_refuse_write(device->receiver, handle, RSI_BLE_ATT_ERR_INSUFFICIENT_ENCRYPTION);
        return false;
    }
    return ble_receiver_process_write_request(device->receiver, entry->service, entry->char_index, handle, data_size,
                                              data);
}

bool ble_device_send_data(BleDevice* device, uint16_t handle, size_t data_size, const uint8_t* data,
                          uint8_t cccd_value) {
    kelo_check(device && (data || data_size == 0));
    /* the processor's copy follows the host's value, for the phone's next read */
    uint16_t stored = data_size > RSI_BLE_ATT_DATA_MAX ? RSI_BLE_ATT_DATA_MAX : (uint16_t)data_size;
    /* Comes before the look at the connection, so a value set while no phone is connected is
       stored too. Only this copy is capped at RSI_BLE_ATT_DATA_MAX; the loop below sends the full
       `data_size`. */
    if(handle) rsi_ble_set_local_att_value(handle, stored, data);
    BleConnectionContext* connection = device->connection;
    if(device->state != BleDeviceStateConnected || !connection || handle == 0) return false;
    /* A phone that has not subscribed is no failure: the stored value is all it needs, and nothing
       is sent. */
    if(!(cccd_value & (BLE_CCCD_NOTIFY | BLE_CCCD_INDICATE))) return true;
    uint8_t address[6];
    memcpy(address, connection->peer.dev_addr, sizeof(address));
    uint16_t chunk_max = device->max_payload_size;
    size_t offset = 0;
    /* The test comes last so that an empty value still goes out, as one chunk of length 0. With a
       payload size of 100, 250 bytes go out as 100, 100 and 50. */
    do {
        uint16_t chunk = (uint16_t)(data_size - offset > chunk_max ? chunk_max : data_size - offset);
        /* A failed chunk ends the transfer, but the chunks before it are already on their way:
           false does not mean that the phone received nothing. */
        if(!ble_transmitter_send_chunk(device->transmitter, address, handle, chunk, data + offset, cccd_value)) {
            KELO_LOG_W(TAG, "[%04X] - Tx terminated!", handle);
            return false;
        }
        offset += chunk;
    } while(offset < data_size);
    return true;
}

void ble_device_receive_confirm(BleDevice* device, uint16_t handle, uint8_t cccd_value) {
    kelo_check(device);
    BleReceiverContext* receiver = device->receiver;
    /* A confirmation that comes during a stop or forget, or after the close, has no transfer left
       to serve and is dropped. */
    if(device->state != BleDeviceStateConnected || !receiver) return;
    ble_receiver_transfer_confirm(receiver, handle, cccd_value);
}

/* ---- pairing and encryption ----------------------------------------------------------------- */

bool ble_device_response_pairing_capabilities(BleDevice* device) {
    kelo_check(device);
    if(!device->connection) return false;
    /* While a bond is stored, a new pairing is not answered and the link is dropped. The bond
       itself is left alone here; ble_device_forget_paired has to delete it before another phone
       can pair. */
    if(ble_security_pairing_present(device->security_data)) {
        KELO_LOG_W(TAG, "Device is paired, remove previous pairing!");
        ble_device_disconnect(device);
        return false;
    }
    /* With neither input nor output the pairing comes down to Just Works even though SMP_MITM is
       asked for. That is why ble_device_send_encryption_response does not call the key
       authenticated. */
    int32_t status =
        rsi_ble_smp_pair_response(device->connection->peer.dev_addr, RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT, SMP_MITM);
    if(status != 0) {
        KELO_LOG_W(TAG, "Failed to send pairing capabilities: %lX", (unsigned long)status);
        return false;
    }
    return true;
}

bool ble_device_request_pairing(BleDevice* device) {
    kelo_check(device);
    if(!device->connection) return false;
    KELO_LOG_I(TAG, "Request pairing...");
    int32_t status =
        rsi_ble_smp_pair_request(device->connection->peer.dev_addr, RSI_BLE_SMP_IO_NO_INPUT_NO_OUTPUT, SMP_MITM);
    if(status != 0) {
        KELO_LOG_W(TAG, "Request pairing failed: %08lX", (unsigned long)status);
        return false;
    }
    return true;
}

bool ble_device_send_encryption_response(BleDevice* device, const rsi_bt_event_le_ltk_request_t* request) {
    kelo_check(device && request);
    uint8_t address[6];
    memcpy(address, request->dev_addr, sizeof(address));
    /* the key goes only to the bonded phone, asking for the key it was given */
    const rsi_bt_event_encryption_enabled_t* bond = ble_security_get_pairing_data(device->security_data);
    bool bonded = ble_security_is_bonded_peer(device->security_data, address) &&
                  request->localediv == bond->localediv &&
                  memcmp(request->localrand, bond->localrand, sizeof(bond->localrand)) == 0;
    int32_t status;
    if(bonded) {
        const rsi_bt_event_encryption_enabled_t* key = ble_security_get_pairing_data(device->security_data);
        /* positive reply and Secure Connections as paired; Just Works keys are never
         * claimed as authenticated, whatever the pairing reported */
        uint8_t type = (uint8_t)(RSI_BLE_LTK_REPLY_POSITIVE | (key->enabled & RSI_BLE_ENCRYPTION_ON) |
                                 (key->sc_enable ? RSI_BLE_LTK_REPLY_SC : 0u));
        uint8_t ltk[16];
        memcpy(ltk, key->localltk, sizeof(ltk));
        status = rsi_ble_ltk_req_reply(address, type, ltk);
        memset(ltk, 0, sizeof(ltk));
    } else {
        if(ble_security_pairing_present(device->security_data)) {
            KELO_LOG_W(TAG, "Key request from a phone that is not the bonded one refused");
        } else {
            KELO_LOG_I(TAG, "Not paired device");
        }
        /* The refusal is a reply as well, of type 0 and without a key, so the request does not
           stay open. */
        status = rsi_ble_ltk_req_reply(address, 0, NULL);
    }
    if(status != 0) {
        KELO_LOG_W(TAG, "Encryption response failed: %08lX", (unsigned long)status);
        return false;
    }
    /* Without a bond the refusal is followed by a request to pair, which is how a new phone gets
       its key. When another phone holds the bond, the asking one gets the refusal and nothing
       more. */
    if(!ble_security_pairing_present(device->security_data)) ble_device_request_pairing(device);
    return true;
}

bool ble_device_handle_encryption_start(BleDevice* device, const rsi_bt_event_encryption_enabled_t* event) {
    kelo_check(device && event);
    BleConnectionContext* connection = device->connection;
    if(!connection) return false;
    if(connection->encrypted) {
        /* a refresh of the key on the same link: already tuned (or tuning), host already told */
        KELO_LOG_I(TAG, "Encryption restarted on the connection, nothing more to do");
        return false;
    }
    /* From here on ble_device_process_write_request lets value writes through. It also makes this
       function return true once per connection, so the caller can hang its one-time work on that
       result. */
    connection->encrypted = true;
    /* Encryption without a stored bond means that a pairing has just produced this key, so it
       becomes the bond. A failed save is only logged, and the link still counts as encrypted. */
    if(!ble_security_pairing_present(device->security_data)) {
        ble_security_set_pairing_data(device->security_data, event);
        if(ble_security_save_data(device->security_data)) {
            KELO_LOG_I(TAG, "Security data saved");
        } else {
            KELO_LOG_W(TAG, "Failed to save Security");
        }
    } else {
        KELO_LOG_I(TAG, "Encryption start with previously paired device");
    }
    return true;
}

bool ble_device_handle_security_keys(BleDevice* device, const rsi_bt_event_le_security_keys_t* event) {
    kelo_check(device && event);
    ble_security_set_rpa_data(device->security_data, event);
    /* The keys are handed over first, then enabled, and saved only if enabling worked, so keys
       that could not be put to use are not written from here. ble_advertise_start later takes the
       phone's identity address from this data. */
    if(!ble_security_rpa_enable(device->security_data)) return false;
    if(!ble_security_save_data(device->security_data)) {
        KELO_LOG_W(TAG, "Failed to save Security");
        return false;
    }
    KELO_LOG_I(TAG, "RPA keys saved");
    return true;
}

/* Two steps, like ble_device_stop: with a phone connected the first call asks for the
   disconnection and returns false with the bond still in place, and a call after the close deletes
   it. If the disconnection cannot even be requested, the deletion goes ahead at once. */
bool ble_device_forget_paired(BleDevice* device) {
    kelo_check(device);
    BleDeviceState state = device->state;
    if(state == BleDeviceStateConnected) {
        if(ble_device_disconnect(device)) {
            KELO_LOG_I(TAG, "Disconnect before forget");
            device->state = BleDeviceStateForgetting;
            ble_device_wait_disconnection(device);
            return false;
        }
    }
    /* advertising restarts to everyone, without the bonded phone's accept list */
    bool restart = state == BleDeviceStateAdvertising || state == BleDeviceStateForgetting;
    /* Advertising has to stop before the keys go, because the running set still uses the bonded
       phone's address and accept list. */
    if(state == BleDeviceStateAdvertising) ble_device_stop_advertising(device);
    ble_security_rpa_disable();
    bool deleted = ble_security_delete_data(device->security_data);
    /* Only a device that was advertising, or was disconnected for this forget, starts again; an
       idle one stays idle. With the bond gone, ble_device_start_advertising picks the public mode. */
    if(restart) {
        device->state = BleDeviceStateIdle;
        ble_device_start_advertising(device);
    }
    if(deleted) KELO_LOG_I(TAG, "Security data removed");
    return deleted;
}
