/* The system commands: the peripheral as a whole, on the host's orders. Replies go back on
 * the BLE channel; a reply that cannot be sent whole is not retried. */
#include <string.h>

#include "ble_i.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"

/* Sends the frame in place after setting its source and type, so the caller's frame is changed.
   The data must lie directly behind the header. */
static bool ble_send_frame(BleIntercomFrameHeader* frame, Ble* ble, BleIntercomFrameType type) {
    frame->source = BleIntercomFrameSourceSystem;
    frame->frame_type = (uint8_t)type;
    size_t size = sizeof(*frame) + frame->data_size;
    kelo_check(size <= BLE_INTERCOM_FRAME_SIZE_MAX);
    /* Without a channel nothing can be sent; that counts as a failed send and not as a broken
       precondition. */
    if(!ble->intercom_ch) return false;
    /* A send that is cut short counts as failed, just like one that times out. */
    return intercom_tx(ble->intercom_ch, frame, size, BLE_INTERCOM_TX_TIMEOUT_MS) == size;
}

bool ble_command_request_process(BleIntercomFrameHeader* frame, Ble* ble) {
    kelo_check(frame && ble);
    return ble_send_frame(frame, ble, BleIntercomFrameTypeRequest);
}

bool ble_command_response_process(BleIntercomFrameHeader* frame, Ble* ble) {
    kelo_check(frame && ble);
    return ble_send_frame(frame, ble, BleIntercomFrameTypeResponse);
}

/* A reply of its own: the request's header with `result` and up to 19 data bytes. */
typedef struct __attribute__((packed)) {
    BleIntercomFrameHeader header;
    /* Sized for BleState, the largest data that the replies built here carry. */
    uint8_t data[sizeof(BleState)];
} BleShortFrame;

/* Builds the answer in a buffer of its own, so the request stays unchanged and none of its data is
   sent back. Copying the header keeps the command code the host needs to match the answer. */
static bool ble_reply(const BleIntercomFrameHeader* request, Ble* ble, uint8_t result, const void* data,
                      uint32_t data_size) {
    BleShortFrame reply;
    memset(&reply, 0, sizeof(reply));
    kelo_check(data_size <= sizeof(reply.data));
    reply.header = *request;
    reply.header.result = result;
    reply.header.data_size = data_size;
    if(data_size) memcpy(reply.data, data, data_size);
    return ble_command_response_process(&reply.header, ble);
}

/* Accepts a host's Response that needs no action; with NULL in the table instead, the engine would
   log it as an unknown frame. */
static bool ble_response_nothing(BleIntercomFrameHeader* frame, Ble* ble) {
    (void)frame;
    (void)ble;
    return true;
}

/* A command that needs the worker, before Init created it: refused, not a crash. */
static bool ble_refuse_without_worker(BleIntercomFrameHeader* frame, Ble* ble, const char* what) {
    /* True means the command was refused and answered, so the caller must stop there; false means
       the worker exists and the caller goes on. */
    if(ble->worker) return false;
    KELO_LOG_W(TAG_BLE, "%s refused: the peripheral is not initialised (send Init first)", what);
    ble_reply(frame, ble, 0, NULL, 0);
    return true;
}

/* Starts the worker and answers at once, without waiting for the services. The status becomes
   Ready later, when the callback set here finds every service ready. */
static bool ble_command_init_request(BleIntercomFrameHeader* frame, Ble* ble) {
    ble->worker = ble_worker_init(ble_connection_changed_callback, ble);
    ble_set_service_post_process_callback(ble, ble_service_init_wait_callback);
    /* the request itself, as the host sent it, is the answer */
    return ble_command_response_process(frame, ble);
}

static bool ble_command_deinit_request(BleIntercomFrameHeader* frame, Ble* ble) {
    (void)frame;
    /* The worker is stopped before the services are taken down. The host gets no answer to this
       command. */
    ble_worker_stop();
    return ble_command_deinit_process(ble);
}

/* Puts the service into the Error status and always returns false, so the engine ends a command
   that is still current. */
bool ble_command_deinit_process(Ble* ble) {
    kelo_check(ble);
    /* A second Deinit finds the status already set and leaves the services alone. */
    if(ble->status == BleServiceStatusError) return false;
    kelo_string_set_str(ble->error, "Intercom error");
    ble->status = BleServiceStatusError;
    for(size_t i = 0; i < BleServiceIndexCount; i++) {
        /* Entries can still be empty if the link fails before the services were created. */
        if(ble->services[i]) ble_service_deinit(ble->services[i]);
    }
    ble_command_engine_unblock_with_result(ble->engine, NULL, 0, false);
    return false;
}

static bool ble_command_enable_request(BleIntercomFrameHeader* frame, Ble* ble) {
    if(ble_refuse_without_worker(frame, ble, "Enable")) return true;
    ble_worker_start();
    /* A stored bond makes the peripheral connectable, otherwise it advertises for a new phone. The
       one-byte reply tells the host which of the two it was. */
    ble->status = ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising;
    uint8_t status = (uint8_t)ble->status;
    return ble_reply(frame, ble, 1, &status, 1);
}

static bool ble_command_disable_request(BleIntercomFrameHeader* frame, Ble* ble) {
    /* The worker is stopped in any case, but an Error status is kept: Disable must not turn it
       into Ready, and no reply is sent then. */
    ble_worker_stop();
    if(ble->status == BleServiceStatusError) return false;
    ble->status = BleServiceStatusReady;
    return ble_reply(frame, ble, 1, NULL, 0);
}

static bool ble_command_get_status_request(BleIntercomFrameHeader* frame, Ble* ble) {
    BleState state;
    /* Sends the status together with the address from the last SetStatus, which is all zero after
       a disconnect. */
    state.status = (uint8_t)ble->status;
    memcpy(state.remote_device_address, ble->remote_device_address, sizeof(state.remote_device_address));
    return ble_reply(frame, ble, 1, &state, sizeof(state));
}

static bool ble_command_set_status_request(BleIntercomFrameHeader* frame, Ble* ble) {
    const BleCommand* current = ble_command_engine_current(ble->engine);
    /* the co-processor tells the host; a host's SetStatus would rewrite our state */
    if(!current || current->command_code != BleCommandSetStatus) {
        KELO_LOG_W(TAG_BLE, "SetStatus from the host dropped: the status is the co-processor's to report");
        return false;
    }
    kelo_check(frame->data_size == sizeof(BleState));
    BleState state;
    /* The state is copied out of the frame, where it follows the header at an offset that need not
       suit its alignment. */
    memcpy(&state, frame + 1, sizeof(state));
    frame->result = 1;
    /* The instance is updated before the frame is sent, so a failed send does not leave the old
       status in place. */
    ble->status = (BleServiceStatus)state.status;
    memcpy(ble->remote_device_address, state.remote_device_address, sizeof(ble->remote_device_address));
    /* Sent as a Request, because here it is the co-processor that informs the host. */
    bool sent = ble_command_request_process(frame, ble);
    /* Comes after the send because it wipes the frame and frees the command. True is returned even
       if sending failed, since the command has been ended here. */
    ble_command_engine_unblock_with_result(ble->engine, NULL, 0, sent);
    return true;
}

static bool ble_command_forget_pairing_request(BleIntercomFrameHeader* frame, Ble* ble) {
    if(ble_refuse_without_worker(frame, ble, "ForgetPairing")) return true;
    /* The request itself becomes the answer, with the outcome in its result field and any data it
       came with. */
    frame->result = ble_worker_forget_pairing() ? 1 : 0;
    return ble_command_response_process(frame, ble);
}

/* Indexed by command code, first the Request handler and then the Response handler. NULL makes the
   engine log such a frame as unknown and return false. */
const BleCommandItem ble_commands[BleCommandCount] = {
    [BleCommandUnknown] = {NULL, NULL},
    [BleCommandInit] = {ble_command_init_request, ble_response_nothing},
    [BleCommandDeinit] = {ble_command_deinit_request, NULL},
    [BleCommandEnable] = {ble_command_enable_request, ble_response_nothing},
    [BleCommandDisable] = {ble_command_disable_request, ble_response_nothing},
    [BleCommandGetStatus] = {ble_command_get_status_request, ble_response_nothing},
    [BleCommandSetStatus] = {ble_command_set_status_request, NULL},
    [BleCommandForgetPairing] = {ble_command_forget_pairing_request, ble_response_nothing},
};
