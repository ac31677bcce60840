/* The BLE service: one event loop that takes the host's system frames through a one-frame
 * mailbox, the service frames through the services' shared queue, and its own commands
 * through the engine, and follows the host link's status. */
#include <stdlib.h>
#include <string.h>

#include "ble_i.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"

/* ---- host link ------------------------------------------------------------------------ */

static void ble_on_intercom_status(const void* item, void* context) {
    /* Runs when the link status changes and does no work itself: it only sets an event bit, and
       ble_on_custom_event acts on it in the loop. */
    Ble* ble = context;
    switch(*(const IntercomStatus*)item) {
    case IntercomStatusOk:
        kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomInit);
        break;
    /* An unknown status is no reason to act, so neither setup nor teardown is triggered. */
    case IntercomStatusUnknown:
        break;
    case IntercomStatusErrorSync:
    case IntercomStatusErrorFraming:
    case IntercomStatusErrorTimeout:
    /* A status value this switch does not name is treated like the link errors and leads to a
       teardown. */
    default:
        kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeIntercomDeinit);
        break;
    }
}

/* Host link thread. Everything here comes from the host: a frame that breaks the format is
 * dropped with a warning before any of its fields is used. */
void ble_intercom_rx_callback(const void* data, size_t size, void* context) {
    /* Sorts each frame by source. A system frame waits in the one mailbox for the loop, while a
       service frame goes straight to its service object. The checks run from the outside in: total
       size, then source and type, then the announced data size, and each one relies on those
       before it. */
    Ble* ble = context;
    kelo_assert(ble && data);
    BleIntercomFrameHeader header;
    if(size < sizeof(header) || size > BLE_INTERCOM_FRAME_SIZE_MAX) {
        KELO_LOG_W(TAG_BLE, "Frame of %u bytes dropped: a frame is %u to %u bytes", (unsigned)size,
                   (unsigned)sizeof(header), (unsigned)BLE_INTERCOM_FRAME_SIZE_MAX);
        return;
    }
    /* Works on a local copy of the header, so the checks do not depend on how the link's buffer is
       aligned. */
    memcpy(&header, data, sizeof(header));
    if(header.source == BleIntercomFrameSourceUnknown || header.frame_type == BleIntercomFrameTypeUnknown) {
        KELO_LOG_W(TAG_BLE, "Frame dropped: source %u, type %u", (unsigned)header.source, (unsigned)header.frame_type);
        return;
    }
    /* The subtraction cannot wrap, because size was checked to be at least a header. With 10 bytes
       behind the header, an announced 11 is dropped; an announced 8 passes and the last two bytes
       are ignored. */
    if(header.data_size > size - sizeof(header)) {
        KELO_LOG_W(TAG_BLE, "Frame dropped: it announces %lu data bytes, %u came", (unsigned long)header.data_size,
                   (unsigned)(size - sizeof(header)));
        return;
    }
    size_t frame_size = sizeof(header) + header.data_size;
    if(header.source == BleIntercomFrameSourceSystem) {
        /* The semaphore stands for the mailbox being free. It is taken here on the link thread and
           given back in ble_on_custom_event on the loop's side, once the frame has been handled.
           Waiting here holds up the link thread for at most the timeout. */
        if(kelo_semaphore_acquire(ble->mailbox_lock, BLE_MAILBOX_TIMEOUT_MS) != KeloStatusOk) {
            KELO_LOG_W(TAG_BLE, "Packet lost!");
            /* answered with a failure once the service is free, so the host can send it again */
            kelo_message_queue_put(ble->lost_queue, &header, 0);
            kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameLost);
            return;
        }
        /* Copies just the announced bytes, which the check above keeps within what arrived. The
           event is set after the copy, so the loop finds a complete frame. */
        memcpy(&ble->mailbox, data, frame_size);
        kelo_event_loop_set_custom_event(ble->event_loop, BleEventTypeFrameReceived);
    } else if(header.source == BleIntercomFrameSourceService) {
        /* The index comes out of the frame, so it has to be checked before it selects an entry of
           the services array. */
        if(header.service_index >= BleServiceIndexCount) {
            KELO_LOG_W(TAG_BLE, "Service frame dropped: no service %u (0 to %u)", (unsigned)header.service_index,
                       (unsigned)(BleServiceIndexCount - 1));
            return;
        }
        /* Service frames bypass the mailbox and its semaphore, so a slow system command does not
           hold them back here. */
        ble_service_process_mailbox(ble->services[header.service_index], (const BleIntercomFrameHeader*)data);
    } else {
        KELO_LOG_W(TAG_BLE, "Frame dropped: unknown source %u", (unsigned)header.source);
    }
}

/* ---- service loop --------------------------------------------------------------------- */

static void ble_answer_lost_frames(Ble* ble) {
    BleIntercomFrameHeader lost;
    /* Several lost frames can be reported by a single event bit, so the queue is drained until it
       is empty instead of taking one header per event. */
    while(kelo_message_queue_get(ble->lost_queue, &lost, 0) == KeloStatusOk) {
        /* Only a Request expects an answer; a lost Response is simply forgotten. */
        if(lost.frame_type != BleIntercomFrameTypeRequest) continue;
        /* The stored header becomes the reply: same command code, result 0 for failure, and no
           data, because just the header was kept. */
        lost.result = 0;
        lost.data_size = 0;
        ble_command_response_process(&lost, ble);
    }
}

/* Handles the event bits in a fixed order under ble_lock. Several bits may be set in one call, so
   these are separate ifs and not a choice of one. */
static void ble_on_custom_event(uint32_t events, void* context) {
    Ble* ble = context;
    if(kelo_mutex_acquire(ble->ble_lock, BLE_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        KELO_LOG_W(TAG_BLE, "Unable to lock BLE");
        return;
    }
    /* An open channel marks the setup as done, so a further Ok status from the link changes
       nothing. */
    if((events & BleEventTypeIntercomInit) && !ble->intercom_ch) {
        /* the service objects first: a frame may come the moment the channel is open */
        for(size_t i = 0; i < BleServiceIndexCount; i++) {
            ble->services[i] = ble_service_alloc(&service_config[i], ble->service_queue, NULL);
        }
        ble->intercom_ch = intercom_channel_open(ble->intercom, IntercomChannelIdBle, ble_intercom_rx_callback, ble);
        for(size_t i = 0; i < BleServiceIndexCount; i++) ble->services[i]->intercom_ch = ble->intercom_ch;
    }
    /* Ends the command in progress as failed, then queues Deinit, which the engine runs later from
       its own queue and not inside this handler. */
    if(events & BleEventTypeIntercomDeinit) {
        ble_command_engine_unblock_with_result(ble->engine, NULL, 0, false);
        ble_command_engine_put_command_no_wait(ble->engine, BleCommandDeinit, NULL, 0);
    }
    if(events & BleEventTypeFrameReceived) {
        /* Handlers work on the mailbox in place and may turn the request into its own reply there.
           The semaphore is therefore released after the run, or the link thread could overwrite
           the frame in the middle of it. */
        ble_command_engine_run(ble->engine, &ble->mailbox.header);
        kelo_semaphore_release(ble->mailbox_lock);
    }
    if(events & BleEventTypeFrameLost) {
        /* the mailbox belongs to the frame that is still unhandled, not to the lost one */
        ble_command_engine_unblock_with_result(ble->engine, NULL, 0, false);
        ble_answer_lost_frames(ble);
    }
    kelo_mutex_release(ble->ble_lock);
}

/* The queue carries pointers to messages. Each call takes one, lets the service process it, and
   passes the outcome to the callback if one is set. */
static void ble_on_service_message(void* object, void* context) {
    Ble* ble = context;
    BleServiceObjectMessage* message = NULL;
    if(kelo_message_queue_get(object, &message, 0) != KeloStatusOk) return;
    BleServiceObjectResult result = ble_service_process(message);
    if(ble->service_post_process_callback) ble->service_post_process_callback(result.service, result.result, ble);
}

/* There is one slot: a new callback replaces the last, and NULL turns the reporting off. */
void ble_set_service_post_process_callback(Ble* ble, BleServicePostProcessCallback callback) {
    kelo_check(ble);
    ble->service_post_process_callback = callback;
}

void ble_service_init_wait_callback(BleServiceObject* service, bool result, Ble* ble) {
    (void)service;
    (void)result;
    /* Looks at all services again each time and ignores which one just finished. Counting stops at
       the first one missing or not ready: with 0 to 2 ready and 3 not, it stops at 3 and the
       status stays as it was, even if 4 is ready. Once all are ready the callback removes itself,
       so later service messages do not set the status back to Ready. */
    size_t ready = 0;
    while(ready < BleServiceIndexCount && ble->services[ready] && ble_service_is_ready(ble->services[ready])) ready++;
    if(ready == BleServiceIndexCount) {
        ble->status = BleServiceStatusReady;
        ble_set_service_post_process_callback(ble, NULL);
    }
}

/* Worker thread: only queues a command. */
void ble_connection_changed_callback(void* context, bool connected, const char* remote_dev_address) {
    /* Builds a BleState and queues it as SetStatus; the handler of that command then updates the
       instance and tells the host. The status is not written here, so it changes in the loop, in
       the order of the commands. */
    Ble* ble = context;
    kelo_check(ble);
    BleState state;
    /* Without a connection the address stays all zero, which also clears the previous phone's
       address when the command is handled. */
    memset(&state, 0, sizeof(state));
    if(connected) {
        kelo_check(remote_dev_address);
        state.status = BleServiceStatusConnected;
        /* Copies the full width of the field, so the caller's buffer must be at least that long;
           the last byte is then forced to a terminator. */
        memcpy(state.remote_device_address, remote_dev_address, sizeof(state.remote_device_address));
        state.remote_device_address[sizeof(state.remote_device_address) - 1] = '\0';
    } else {
        /* With no phone connected, a stored bond decides between connectable and advertising, the
           same choice the Enable command makes. */
        state.status = ble_worker_pairing_exists() ? BleServiceStatusConnectable : BleServiceStatusAdvertising;
    }
    ble_command_engine_put_command_no_wait(ble->engine, BleCommandSetStatus, &state, sizeof(state));
}

BleServiceStatus ble_get_status(Ble* ble) {
    kelo_check(ble);
    return ble->status;
}

/* Builds the parts in the order they depend on each other: the event loop comes before the engine
   and the queues that subscribe to it. */
Ble* ble_alloc(void) {
    Ble* ble = malloc(sizeof(Ble));
    ble->status = BleServiceStatusReset;
    ble->event_loop = kelo_event_loop_alloc();
    ble->mailbox_lock = kelo_semaphore_alloc(1, 1);
    ble->lost_queue = kelo_message_queue_alloc(BLE_LOST_QUEUE_SIZE, sizeof(BleIntercomFrameHeader));
    ble->ble_lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    ble->engine = ble_command_engine_alloc(ble, ble_commands, BleCommandCount, ble->event_loop);
    kelo_event_loop_set_custom_event_callback(ble->event_loop, ble_on_custom_event, ble);
    ble->service_queue = kelo_message_queue_alloc(BLE_SERVICE_QUEUE_SIZE, sizeof(BleServiceObjectMessage*));
    kelo_event_loop_subscribe_message_queue(ble->event_loop, ble->service_queue, KeloEventLoopEventIn,
                                            ble_on_service_message, ble);
    /* The link is subscribed to after the loop and its event callback exist, because the status
       callback sets events on that loop. */
    ble->intercom = kelo_record_open(RECORD_INTERCOM);
    ble->intercom_sub = kelo_state_subscribe(intercom_get_state(ble->intercom), ble_on_intercom_status, ble);
    ble->error = kelo_string_alloc();
    /* Published last, so whoever opens the record finds an instance with all its parts in place. */
    kelo_record_create(RECORD_BLE, ble);
    return ble;
}

int32_t ble_srv(void* context) {
    (void)context;
    Ble* ble = ble_alloc();
    kelo_event_loop_run(ble->event_loop);
    return 0;
}
