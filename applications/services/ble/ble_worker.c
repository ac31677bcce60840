/* The BLE worker: a thread with an event loop that owns the BLE device, the transport and the
 * inbox of network-processor events. The service starts, stops and questions it; every call
 * that changes the device's state is handed to the worker's thread as an event. */
#include "ble_worker_i.h"

#include <stdlib.h>
#include <string.h>

#include "ble_device.h"
#include "ble_nwp_callbacks_i.h"
#include "ble_nwp_event_processor.h"
#include "ble_transport.h"
#include "kelo/core/check.h"
#include "kelo/core/event_flag.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"
#include "rsi_ble_apis.h"

/* Runs the radio side on two sides of an inbox: the public calls at the end run on the caller's
   thread, the handlers on the worker's, and event_proc carries events between them. A handler
   checks the payload's size and passes its fields to the device, whose state decides what follows.
   Stop and forget may first need a disconnection; their handler then leaves the job open, and the
   disconnect event or its timeout posts the same command again. Start and forget wait on the same
   bit of api_lock, so they must not overlap. */
#define TAG "BleWorker"
#define TAG_GAP "BleGAPEvent"
#define TAG_GATT "BleGATTEvent"
#define TAG_SMP "BleSMPEvent"

#define BLE_WORKER_STACK 3072u
#define BLE_WORKER_API_DONE 1u
#define BLE_DEFAULT_DEVICE_NAME "TAVO Bar"


/* One waiting forget call. It lives on the stack of the caller, which stays blocked until the
   worker sets the flag, so the worker must not touch it after that. */
typedef struct {
    /* The worker's own flag, borrowed, not a second one. */
    KeloEventFlag* api_lock;
    bool result;
} BleWorkerCmdEventData;

/* Created once and kept across stops: the thread can be started again with the same device,
   transport and inbox, while the event loop is made anew for each run. */
struct BleWorker {
    KeloThread* thread;
    /* Owned by the worker thread: allocated when it begins, freed and set to NULL before it ends. */
    KeloEventLoop* event_loop;
    KeloEventFlag* api_lock; /* API_DONE: the thread started, or a forget is done */
    BleIncomingNwpEventProcessor* event_proc;
    BleTransmitter* transport;
    BleDevice* device;
    /* How the forget handler finds its caller, since the event itself carries no payload. */
    BleWorkerCmdEventData* pending_command;
    BleWorkerConnectionCallback on_connection_changed_cb;
    void* on_connection_changed_ctx;
};

/* Stays NULL until ble_worker_init has built the inbox, transport and device, so a non-NULL value
   means all three exist. */
BleWorker* ble_worker_instance = NULL;

/* For calls that make no sense before init: they fail the check. Stop, send, confirm and service
   registration test the pointer themselves and return quietly or with a warning instead. */
static BleWorker* worker(void) {
    kelo_check(ble_worker_instance, "BLE worker not created");
    return ble_worker_instance;
}

/* ---- connection callbacks --------------------------------------------------------------- */

void ble_worker_invoke_connect_callback(void* context) {
    BleWorker* instance = context;
    kelo_check(instance);
    BleConnectionContext* connection = ble_device_get_connection_context(instance->device);
    /* The tuning ends some time after the connection opened, so the phone may be gone by now; the
       host is then not told of a connection. */
    if(!connection || !instance->on_connection_changed_cb) return;
    char address[BLE_DEVICE_ADDRESS_TEXT_SIZE];
    ble_device_format_address(connection->peer.dev_addr, address);
    instance->on_connection_changed_cb(instance->on_connection_changed_ctx, true, address);
}

/* Reached after an ordinary disconnection and also after each forget the worker finishes, so the
   host can hear "disconnected" with no phone having been connected. */
void ble_worker_invoke_disconnect_callback(BleWorker* instance) {
    kelo_check(instance);
    if(!instance->on_connection_changed_cb) return;
    char address[BLE_DEVICE_ADDRESS_TEXT_SIZE];
    /* Clears the whole buffer, because the host is promised 18 zero bytes and not just an empty
       string. */
    memset(address, 0, sizeof(address));
    instance->on_connection_changed_cb(instance->on_connection_changed_ctx, false, address);
}

/* For commands without a payload: size 0 and NULL, which is why the exit and forget handlers
   ignore both arguments. */
static void ble_worker_post(BleWorker* instance, BleIncomingNwpEventType type) {
    ble_incoming_nwp_event_processor_spawn_event(instance->event_proc, type, 0, NULL);
}

/* A stop or forget waited for a disconnection: it continues now. */
static void ble_worker_after_disconnection(BleWorker* instance) {
    /* Posting the command again lets its own handler finish the job now that the connection is
       closed. Neither of the first two cases calls the host here: the forget handler does so when
       it completes, and a stop ends without that callback. */
    switch(ble_device_get_state(instance->device)) {
    case BleDeviceStateStopping:
        ble_worker_post(instance, BleIncomingNwpEventTypeExit);
        break;
    case BleDeviceStateForgetting:
        ble_worker_post(instance, BleIncomingNwpEventTypeForgetPaired);
        break;
    default:
        ble_worker_invoke_disconnect_callback(instance);
        break;
    }
}

/* Takes the same path as a real disconnection. Without it, a disconnect event that never came
   would leave a stop waiting in the thread join, or a forget waiting on its flag, for ever. */
static void ble_worker_on_disconnect_timeout(void* context) {
    ble_worker_after_disconnection(context);
}

/* ---- event handlers (worker thread) --------------------------------------------------------- */

#define EVENT_OF(type, size, data) ((size) == sizeof(type) ? (const type*)(data) : NULL)

static bool ble_event_handler_cmd_exit(uint32_t size, const void* data, void* context) {
    (void)size;
    (void)data;
    BleWorker* instance = context;
    /* A false result keeps the loop running, because the disconnect event still has to be
       delivered through it. Example with a phone connected: the first Exit leaves the device in
       Stopping, the disconnection posts a second Exit, and that one ends the loop. */
    if(ble_device_stop(instance->device)) kelo_event_loop_stop(instance->event_loop);
    return true;
}

/* May run twice for one request: the first pass starts the disconnection, the second deletes the
   bond and answers the caller. */
static bool ble_event_handler_cmd_forget_paired(uint32_t size, const void* data, void* context) {
    (void)size;
    (void)data;
    BleWorker* instance = context;
    bool result = ble_device_forget_paired(instance->device);
    /* Returns without an answer, so the caller stays blocked and pending_command stays in place
       for the second pass. The result of this first pass is discarded. */
    if(ble_device_get_state(instance->device) == BleDeviceStateForgetting) return true;
    if(instance->pending_command) {
        /* The result must be written before the flag is set: the caller reads it as soon as it
           wakes, and its stack frame may then be gone. */
        instance->pending_command->result = result;
        kelo_event_flag_set(instance->pending_command->api_lock, BLE_WORKER_API_DONE);
        instance->pending_command = NULL;
    }
    ble_worker_invoke_disconnect_callback(instance);
    return true;
}

/* Opens the connection in the device only. The host is not told yet; it hears of the phone after
   encryption has started and the link is tuned. */
static bool ble_event_handler_gap_connected(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_ble_event_enhance_conn_status_t* event = EVENT_OF(rsi_ble_event_enhance_conn_status_t, size, data);
    /* EVENT_OF gives NULL unless the size matches the struct exactly, so no field is read from a
       payload of another length. A non-zero status reports a connection attempt that failed. */
    if(!event || event->status != 0) return false;
    BleConnectionTimings timings = {event->conn_interval, event->conn_latency, event->supervision_timeout};
    bool opened = ble_device_connection_open(instance->device, event->dev_addr_type, event->dev_addr,
                                             event->peer_resolvlable_addr, &timings);
    char address[BLE_DEVICE_ADDRESS_TEXT_SIZE];
    ble_device_format_address(event->dev_addr, address);
    /* Logged whether or not the device accepted the connection; only the return value tells the
       two apart. */
    KELO_LOG_I(TAG_GAP, "Connected, address : %s", address);
    return opened;
}

static bool ble_event_handler_gap_disconnected(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_ble_event_disconnect_t* event = EVENT_OF(rsi_ble_event_disconnect_t, size, data);
    if(!event) return false;
    char address[BLE_DEVICE_ADDRESS_TEXT_SIZE];
    ble_device_format_address(event->dev_addr, address);
    KELO_LOG_I(TAG_GAP, "Disconnect, address : %s", address);
    /* If the device refuses the close, nothing continues: no command is posted again and the host
       is not called. */
    if(!ble_device_connection_close(instance->device)) return false;
    ble_worker_after_disconnection(instance);
    return true;
}

static bool ble_event_handler_gap_phy_update_complete(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_ble_event_phy_update_t* event = EVENT_OF(rsi_ble_event_phy_update_t, size, data);
    KELO_LOG_I(TAG_GAP, "%s", "ble_event_handler_gap_phy_update_complete");
    if(!event) return false;
    /* Transmit and receive PHY are passed separately, since the two directions of a link may
       differ. */
    ble_device_set_phy(instance->device, event->TxPhy, event->RxPhy);
    return true;
}

static bool ble_event_handler_gap_connection_update(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_ble_event_conn_update_t* event = EVENT_OF(rsi_ble_event_conn_update_t, size, data);
    KELO_LOG_I(TAG_GAP, "%s", "ble_event_handler_gap_connection_update");
    if(!event) return false;
    /* Same three values, in the same order, as at connection time, but this event calls the last
       one `timeout` instead of `supervision_timeout`. They replace the ones stored when the
       connection opened. */
    BleConnectionTimings timings = {event->conn_interval, event->conn_latency, event->timeout};
    ble_device_set_timings(instance->device, &timings);
    KELO_LOG_I(TAG_GAP,
               "Connection parameters update completed \r\n Connection interval = %d, Latency = %d, Supervision "
               "Timeout = %d",
               (int)timings.interval, (int)timings.latency, (int)timings.timeout);
    return true;
}

static bool ble_event_handler_gap_length_change(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_ble_event_data_length_update_t* event = EVENT_OF(rsi_ble_event_data_length_update_t, size, data);
    KELO_LOG_I(TAG_GAP, "%s", "ble_event_handler_gap_length_change");
    if(!event) return false;
    /* Positional initialiser: octets then time, first for transmit, then for receive. Swapping
       fields would compile without a complaint. */
    BleConnectionDataLength length = {event->MaxTxOctets, event->MaxTxTime, event->MaxRxOctets, event->MaxRxTime};
    ble_device_set_data_length(instance->device, &length);
    return true;
}

static bool ble_event_handler_gap_receive_remote_features(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_ble_event_remote_features_t* event = EVENT_OF(rsi_ble_event_remote_features_t, size, data);
    KELO_LOG_I(TAG_GAP, "%s", "ble_event_handler_gap_receive_remote_features");
    if(!event) return false;
    /* Passes the feature bytes on untouched; this handler draws no conclusion from them. */
    ble_device_set_remote_features(instance->device, event->remote_features);
    return true;
}

static bool ble_event_handler_gatt_read_request_event(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_ble_read_req_t* event = EVENT_OF(rsi_ble_read_req_t, size, data);
    if(!event) return false;
    /* The device looks up the attribute and deals with the phone's request; its verdict becomes
       the handler's result. */
    return ble_device_process_read_request(instance->device, event->dev_addr, event->type, event->handle,
                                           event->offset);
}

/* Only write requests reach the device. The other packet types are logged or ignored, and report
   false. */
static bool ble_event_handler_gatt_write_event(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_ble_event_write_t* event = EVENT_OF(rsi_ble_event_write_t, size, data);
    if(!event) return false;
    switch(event->pkt_type) {
    case RSI_BLE_WRITE_REQUEST: {
        /* The handle arrives low byte first: bytes 0x20, 0x01 become 0x20 | 0x0100 = 0x0120. */
        uint16_t handle = (uint16_t)(event->handle[0] | (event->handle[1] << 8));
        /* att_value points into the event's payload and is not copied here. */
        return ble_device_process_write_request(instance->device, event->dev_addr, handle, event->length,
                                                event->att_value);
    }
    case RSI_BLE_WRITE_CMD:
        KELO_LOG_W(TAG_GATT, "CMD event");
        return false;
    case RSI_BLE_WRITE_NOTIFICATION:
        KELO_LOG_W(TAG_GATT, "Notification event");
        return false;
    case RSI_BLE_WRITE_INDICATION:
        KELO_LOG_W(TAG_GATT, "Indication event");
        return false;
    default:
        return false;
    }
}

static bool ble_event_handler_gatt_mtu(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_ble_event_mtu_t* event = EVENT_OF(rsi_ble_event_mtu_t, size, data);
    if(!event) return false;
    /* Later sends depend on this value, because it bounds how much one packet to the phone can
       hold. */
    ble_device_set_mtu(instance->device, event->mtu_size);
    return true;
}

static bool ble_event_handler_smp_response(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    KELO_LOG_I(TAG_SMP, "%s", "ble_event_handler_smp_response");
    /* Only the size is checked; none of the event's fields are used, as the reply is built from
       the device's own pairing capabilities. */
    if(!EVENT_OF(rsi_bt_event_smp_resp_t, size, data)) return false;
    return ble_device_response_pairing_capabilities(instance->device);
}

static bool ble_event_handler_smp_encrypt_started(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_bt_event_encryption_enabled_t* event = EVENT_OF(rsi_bt_event_encryption_enabled_t, size, data);
    KELO_LOG_I(TAG_SMP, "%s", "ble_event_handler_smp_encrypt_started");
    if(!event) return false;
    /* the tuning (and the host's news of the phone) once per connection */
    if(ble_device_handle_encryption_start(instance->device, event)) {
        /* This is where the host's "connected" comes from: the device tunes the link on the
           worker's loop and calls back when done, with the worker as context. */
        ble_device_connection_update(instance->device, instance->event_loop, ble_worker_invoke_connect_callback,
                                     instance);
    }
    return true;
}

static bool ble_event_handler_smp_ltk_request(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_bt_event_le_ltk_request_t* event = EVENT_OF(rsi_bt_event_le_ltk_request_t, size, data);
    KELO_LOG_I(TAG_SMP, "%s", "ble_event_handler_smp_ltk_request");
    if(!event) return false;
    /* The device compares the request with the bond it holds and chooses the reply. */
    return ble_device_send_encryption_response(instance->device, event);
}

static bool ble_event_handler_smp_security_keys(uint32_t size, const void* data, void* context) {
    BleWorker* instance = context;
    const rsi_bt_event_le_security_keys_t* event = EVENT_OF(rsi_bt_event_le_security_keys_t, size, data);
    KELO_LOG_I(TAG_SMP, "%s", "ble_event_handler_smp_security_keys");
    if(!event) return false;
    /* The keys go straight to the device, which owns the bond; the worker keeps no copy. */
    return ble_device_handle_security_keys(instance->device, event);
}

/* A failed pairing ends the connection. The host is not called here: that follows from the
   disconnect event, or from its timeout. */
static bool ble_event_handler_smp_pairing_failed(uint32_t size, const void* data, void* context) {
    (void)size;
    (void)data;
    BleWorker* instance = context;
    KELO_LOG_I(TAG_SMP, "%s", "ble_event_handler_smp_pairing_failed");
    return ble_device_disconnect(instance->device);
}

/* Indexed by event type, so the order of the entries is free. A new type needs its entry here,
   since a slot left out of the initialiser is NULL. */
static const BleIncomingNwpEventHandler ble_event_handlers[BleIncomingNwpEventTypeCount] = {
    [BleIncomingNwpEventTypeExit] = ble_event_handler_cmd_exit,
    [BleIncomingNwpEventTypeForgetPaired] = ble_event_handler_cmd_forget_paired,
    [BleIncomingNwpEventTypeConnected] = ble_event_handler_gap_connected,
    [BleIncomingNwpEventTypeDisconnected] = ble_event_handler_gap_disconnected,
    [BleIncomingNwpEventTypePhyUpdateComplete] = ble_event_handler_gap_phy_update_complete,
    [BleIncomingNwpEventTypeConnUpdate] = ble_event_handler_gap_connection_update,
    [BleIncomingNwpEventTypeDataLengthChange] = ble_event_handler_gap_length_change,
    [BleIncomingNwpEventTypeReceiveRemoteFeatures] = ble_event_handler_gap_receive_remote_features,
    [BleIncomingNwpEventTypeReadRequest] = ble_event_handler_gatt_read_request_event,
    [BleIncomingNwpEventTypeWrite] = ble_event_handler_gatt_write_event,
    [BleIncomingNwpEventTypeMtu] = ble_event_handler_gatt_mtu,
    [BleIncomingNwpEventTypeSmpResponse] = ble_event_handler_smp_response,
    [BleIncomingNwpEventTypeSmpEncryptStarted] = ble_event_handler_smp_encrypt_started,
    [BleIncomingNwpEventTypeSmpLtkRequest] = ble_event_handler_smp_ltk_request,
    [BleIncomingNwpEventTypeSmpSecurityKeys] = ble_event_handler_smp_security_keys,
    [BleIncomingNwpEventTypeSmpPairingFailed] = ble_event_handler_smp_pairing_failed,
};

/* ---- thread ------------------------------------------------------------------------------ */

static int32_t ble_worker_thread(void* context) {
    BleWorker* instance = context;
    KELO_LOG_I(TAG, "Worker Thread Start");
    /* Created before anything below, as the transmitter, the inbox and the device all attach to
       it. */
    instance->event_loop = kelo_event_loop_alloc();
    ble_transmitter_subscribe(instance->transport, instance->event_loop, instance);
    ble_incoming_nwp_event_processor_subscribe(instance->event_proc, instance->event_loop);
    ble_device_attach_loop(instance->device, instance->event_loop);
    /* Started only after the subscriptions, so that whatever the start sets off already has its
       listeners. */
    ble_device_start(instance->device);
    /* Releases ble_worker_start just before the loop is entered. An event posted in that gap waits
       in the inbox until the loop picks it up. */
    kelo_event_flag_set(instance->api_lock, BLE_WORKER_API_DONE);
    /* Blocks for the whole run; the exit handler is what makes it return. */
    kelo_event_loop_run(instance->event_loop);
    /* Everything attached to the loop is detached before the loop is freed, or it would be left
       with a dangling pointer. */
    ble_incoming_nwp_event_processor_unsubscribe(instance->event_proc, instance->event_loop);
    ble_transmitter_unsubscribe(instance->transport, instance->event_loop);
    ble_device_detach_loop(instance->device);
    kelo_event_loop_free(instance->event_loop);
    instance->event_loop = NULL;
    return 0;
}

/* Builds the parts in order of dependence, with the thread allocated but not started, so the
   worker can be completed before any of its code runs. */
BleWorker* ble_worker_init(BleWorkerConnectionCallback callback, void* context) {
    if(!ble_worker_instance) {
        BleWorker* instance = malloc(sizeof(BleWorker));
        instance->thread = kelo_thread_alloc_ex("BleWorker", BLE_WORKER_STACK, ble_worker_thread, instance);
        instance->api_lock = kelo_event_flag_alloc();
        instance->event_proc = ble_incoming_nwp_event_processor_alloc(instance, ble_event_handlers);
        instance->transport = ble_transmitter_alloc();
        /* The transport must exist by now, because the device sends through it. */
        instance->device = ble_device_alloc(instance->transport);
        ble_device_set_disconnect_timeout_callback(instance->device, ble_worker_on_disconnect_timeout, instance);
        ble_worker_instance = instance;
        ble_device_set_name(instance->device, BLE_DEFAULT_DEVICE_NAME);
        /* Comes last: from here on the processor's callbacks can reach the inbox and the
           transport. */
        ble_nwp_core_config_callbacks(instance->event_proc, instance->transport);
    }
    /* Outside the `if`, so a repeated init reaches it too and swaps callback and context on the
       existing worker. */
    ble_worker_instance->on_connection_changed_cb = callback;
    ble_worker_instance->on_connection_changed_ctx = context;
    return ble_worker_instance;
}

/* Any state but Stopped counts, so a thread that is still starting up or winding down is reported
   as running. */
bool ble_worker_is_running(void) {
    return ble_worker_instance && kelo_thread_get_state(ble_worker_instance->thread) != KeloThreadStateStopped;
}

void ble_worker_start(void) {
    BleWorker* instance = worker();
    if(ble_worker_is_running()) return;
    /* Cleared before the thread starts: a bit left over from an earlier call would end the wait
       before the device had been started. */
    kelo_event_flag_clear(instance->api_lock, BLE_WORKER_API_DONE);
    kelo_thread_start(instance->thread);
    kelo_event_flag_wait(instance->api_lock, BLE_WORKER_API_DONE, KeloFlagWaitAny, KeloWaitForever);
}

/* Does nothing if the worker is missing or stopped. Must not be called on the worker thread, and
   so not from the connection callback: it would join itself. With a phone connected, it returns
   only after the disconnection or its timeout. */
void ble_worker_stop(void) {
    if(!ble_worker_is_running()) return;
    BleWorker* instance = ble_worker_instance;
    ble_worker_post(instance, BleIncomingNwpEventTypeExit);
    kelo_thread_join(instance->thread);
    KELO_LOG_I(TAG, "BLE Stopped");
}

/* While the worker runs, this blocks until the forget handler answers, so calling it on the worker
   thread would wait for a handler that can no longer run. */
bool ble_worker_forget_pairing(void) {
    BleWorker* instance = worker();
    if(!ble_worker_is_running()) {
        /* no thread to hand it to, and none to race with: the device is idle */
        return ble_device_forget_paired(instance->device);
    }
    BleWorkerCmdEventData command = {instance->api_lock, false};
    kelo_event_flag_clear(instance->api_lock, BLE_WORKER_API_DONE);
    /* Must be set before the event is posted: the worker may handle the event at once, and without
       a pending command it would have nobody to answer. */
    instance->pending_command = &command;
    ble_worker_post(instance, BleIncomingNwpEventTypeForgetPaired);
    /* Waiting without limit also keeps `command` alive on this stack for as long as the worker may
       write to it. */
    kelo_event_flag_wait(instance->api_lock, BLE_WORKER_API_DONE, KeloFlagWaitAny, KeloWaitForever);
    return command.result;
}

/* Asks the device directly on the caller's thread, so it also works while the worker is stopped,
   but not before init. */
bool ble_worker_pairing_exists(void) {
    return ble_device_is_paired(worker()->device);
}

void ble_worker_set_name(const char* new_name) {
    kelo_check(new_name);
    ble_device_set_name(worker()->device, new_name);
}

/* Needs the worker created, not started. Before init it warns and returns false, so the caller has
   to register again afterwards. */
bool ble_worker_register_service(BleServiceObject* service) {
    kelo_check(service);
    if(!ble_worker_instance) {
        KELO_LOG_W(TAG, "%s - no worker yet: initialise the peripheral (system Init) first", service->config->name);
        return false;
    }
    return ble_device_register_service(ble_worker_instance->device, service);
}

/* Goes to the device on the caller's thread and not through the inbox. False before init;
   otherwise the device's own result. */
bool ble_worker_send(uint16_t handle, size_t data_size, const uint8_t* data, uint8_t cccd_value) {
    if(!ble_worker_instance) return false;
    return ble_device_send_data(ble_worker_instance->device, handle, data_size, data, cccd_value);
}

/* Silently ignored before init, when no phone can have written anything to confirm. */
void ble_worker_receive_confirm(uint16_t handle, uint8_t cccd_value) {
    if(!ble_worker_instance) return;
    ble_device_receive_confirm(ble_worker_instance->device, handle, cccd_value);
}
