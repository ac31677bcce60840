/* Service objects: each turns the host's service frames for one GATT service into value
 * changes of its characteristics and packs the changed values into frames for the host. */
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "ble_service.h"
#include "ble_worker_i.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"

/* Moves characteristic values between the host link and the phone. Frames from the host, and a Run
   frame made after a phone's write, are copied into a message queue; ble_service_process takes one
   message, holds the service lock while its command runs, and frees it. Init and Update entries go
   to the characteristics, whose callbacks pass new values and acknowledgements on to the worker.
   Replies and the phone's values are packed by ble_service_send_data and leave through the
   service's one output frame. The handlers and the send path rely on the service lock being held
   by their caller. */
#define TAG_BASE "BleServiceBase"
#define TAG_917 "BleService917"
#define TAG_FRAME "BleSrvFrame"

/* ---- send buffer ----------------------------------------------------------------------- */

static bool ble_service_frame_lock(BleServiceFrame* frame) {
    if(kelo_semaphore_acquire(frame->lock, BLE_SERVICE_FRAME_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        KELO_LOG_W(TAG_FRAME, "Failed to lock frame");
        return false;
    }
    /* Tells ble_service_deinit that the semaphore is taken and has to be given back. */
    frame->pending = true;
    return true;
}

static void ble_service_frame_unlock(BleServiceFrame* frame) {
    /* Wipes the used bytes but keeps the buffer and its capacity for the next frame. The semaphore
       is released last, because another sender may start on the frame at once. */
    if(frame->buf) memset(frame->buf, 0, frame->free_offset);
    frame->free_offset = 0;
    frame->pending = false;
    kelo_semaphore_release(frame->lock);
}

/* False when the frame would pass the channel's limit. */
static bool ble_service_frame_append(BleServiceFrame* frame, const void* data, size_t size) {
    /* Written as a subtraction so that a huge size cannot wrap a sum. free_offset stays within the
       limit because this test comes before each growth: with 10 bytes used, the largest piece
       accepted is the limit minus 10. */
    if(size > BLE_INTERCOM_FRAME_SIZE_MAX - frame->free_offset) return false;
    size_t needed = frame->free_offset + size;
    /* Grows to exactly the bytes needed and does not shrink: after a 40-byte frame, a 25-byte one
       fits the existing buffer without a realloc. */
    if(needed > frame->size) {
        frame->buf = realloc(frame->buf, needed);
        kelo_check(frame->buf);
        frame->size = needed;
    }
    memcpy(frame->buf + frame->free_offset, data, size);
    frame->free_offset = needed;
    return true;
}

/* ---- lifetime --------------------------------------------------------------------------- */

BleServiceObject* ble_service_alloc(const BleServiceConfig* config, KeloMessageQueue* message_queue,
                                    IntercomChannel* intercom_ch) {
    kelo_check(config && message_queue);
    BleServiceObject* service = malloc(sizeof(BleServiceObject));
    service->config = config;
    service->message_queue = message_queue;
    service->intercom_ch = intercom_ch;
    service->service_lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    service->error = kelo_string_alloc();
    service->output_frame.lock = kelo_semaphore_alloc(1, 1);
    service->chars = malloc(sizeof(BleCharacteristicObject*) * config->char_count);
    for(uint16_t i = 0; i < config->char_count; i++) {
        /* The parser uses the index in a host entry directly as a slot in chars, so a table row
           out of its place would send values to the wrong characteristic. It is caught here, at
           allocation. */
        kelo_check(config->char_configs[i].intercom_index == i, "Characteristic out of its slot");
        service->chars[i] = ble_characteristic_alloc(&config->char_configs[i], service);
    }
    return service;
}

/* Waits up to 5 seconds. On false the lock is not held, so the caller must leave the service's
   values alone and must not call ble_service_unlock. */
bool ble_service_lock(BleServiceObject* service) {
    kelo_check(service);
    if(kelo_mutex_acquire(service->service_lock, BLE_SERVICE_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        KELO_LOG_W(TAG_BASE, "%s - service lock failed", service->config->name);
        return false;
    }
    return true;
}

void ble_service_unlock(BleServiceObject* service) {
    kelo_check(service);
    if(kelo_mutex_release(service->service_lock) != KeloStatusOk) {
        KELO_LOG_W(TAG_BASE, "%s - service unlock failed", service->config->name);
    }
}

/* Recording an error also takes the service out of the ready state; a later Init that gets as far
   as registration makes it ready again. */
void ble_service_set_error(BleServiceObject* service, const char* format, ...) {
    kelo_check(service && format);
    va_list args;
    va_start(args, format);
    kelo_string_vprintf(service->error, format, args);
    va_end(args);
    service->ready = false;
}

/* The pointer leads into the service's own string, which later errors and a successful Init
   rewrite, and no lock is taken here. Copy the text if it has to last. */
const char* ble_service_get_error(BleServiceObject* service) {
    kelo_check(service);
    return kelo_string_get_cstr(service->error);
}

bool ble_service_is_ready(BleServiceObject* service) {
    kelo_check(service);
    return service->ready;
}

/* ---- queueing ------------------------------------------------------------------------- */

static void ble_service_enqueue(BleServiceObject* service, const BleIntercomFrameHeader* frame, size_t size) {
    /* The message type already contains one frame header, so the header is subtracted from the
       frame size: a frame with 5 data bytes needs sizeof(BleServiceObjectMessage) + 5. The copy
       then runs on past the frame field into that extra room. */
    BleServiceObjectMessage* message = malloc(sizeof(BleServiceObjectMessage) + size - sizeof(*frame));
    message->service = service;
    message->data_size = size;
    memcpy(&message->frame, frame, size);
    /* The queue holds the pointer, not the message. Once it is queued, ble_service_process owns
       and frees it; when the queue stays full for 100 ms the message is dropped and freed here. */
    if(kelo_message_queue_put(service->message_queue, &message, BLE_SERVICE_ENQUEUE_TIMEOUT_MS) != KeloStatusOk) {
        KELO_LOG_W(TAG_BASE, "%s - unable to enqueue for processing", service->config->name);
        free(message);
    }
}

void ble_service_process_mailbox(BleServiceObject* service, const BleIntercomFrameHeader* frame) {
    kelo_check(service && frame);
    /* Must come before the sum below: it bounds data_size so that header plus data neither wraps
       nor passes the channel's limit. */
    kelo_check(frame->data_size <= BLE_INTERCOM_FRAME_SIZE_MAX - sizeof(*frame));
    ble_service_enqueue(service, frame, sizeof(*frame) + frame->data_size);
}

/* Asks for the modified values to be sent by way of the queue, so the sending is done when the
   message is processed and not in the caller. That lets the phone's write path call this while it
   holds the service lock. */
void ble_service_enqueue_run(BleServiceObject* service) {
    kelo_check(service);
    /* A header without data. result has to be non-zero, because ble_service_process treats 0 as a
       reported failure and would set an error instead of running the command. */
    BleIntercomFrameHeader run = {
        .result = 1,
        .command = BleServiceCommandRun,
        .service_index = (uint16_t)service->config->index,
        .num = service->sequence_num,
        .source = BleIntercomFrameSourceService,
        .frame_type = BleIntercomFrameTypeRequest,
        .data_size = 0,
    };
    ble_service_enqueue(service, &run, sizeof(run));
}

/* ---- service data --------------------------------------------------------------------- */

/* Hands each entry to its characteristic, checking that every entry lies inside `data` and
 * names one of the service's characteristics before anything is taken from it. */
static bool ble_service_parse_intercom_service_data(BleServiceObject* service, const uint8_t* data, size_t size) {
    if(size < BLE_SERVICE_DATA_HEADER_SIZE) {
        KELO_LOG_W(TAG_917, "%s - service data of %u bytes has no entry count", service->config->name, (unsigned)size);
        return false;
    }
    uint32_t count;
    /* Copied out with memcpy, as are the entry headers below, because the data have no guaranteed
       alignment. */
    memcpy(&count, data, sizeof(count));
    size_t offset = BLE_SERVICE_DATA_HEADER_SIZE;
    for(uint32_t i = 0; i < count; i++) {
        BleCharacteristicDataHeader entry;
        /* offset stays at or below size after every step, so this subtraction cannot wrap. The
           count itself is not trusted: a count of 1000 with data for two entries ends here at the
           third. A count of 0 is accepted and changes nothing. */
        if(size - offset < sizeof(entry)) {
            KELO_LOG_W(TAG_917, "%s - entry %lu of %lu runs past the frame", service->config->name, (unsigned long)i,
                       (unsigned long)count);
            return false;
        }
        memcpy(&entry, data + offset, sizeof(entry));
        offset += sizeof(entry);
        if(entry.data_size > size - offset) {
            KELO_LOG_W(TAG_917, "%s - entry %lu: %u value bytes run past the frame", service->config->name,
                       (unsigned long)i, (unsigned)entry.data_size);
            return false;
        }
        /* Slots run from 0 to char_count - 1: with three characteristics, index 2 is accepted and
           3 is refused. */
        if(entry.index >= service->config->char_count) {
            KELO_LOG_W(TAG_917, "%s - entry %lu: no characteristic %u (the service has %u)", service->config->name,
                       (unsigned long)i, (unsigned)entry.index, (unsigned)service->config->char_count);
            return false;
        }
        /* Entries take effect one by one, so those ahead of a bad entry have already been applied
           when false is returned. Init answers that by resetting the characteristics. */
        if(!ble_characteristic_decode(service->chars[entry.index], &entry, data + offset)) return false;
        offset += entry.data_size;
    }
    return true;
}

/* One frame of `data_size` data bytes; advances the service's number when sent whole. */
static bool ble_service_prepare_send_intercom_frame(BleServiceObject* service, BleServiceCommandEnum command,
                                                    BleIntercomFrameType frame_type, const uint8_t* data,
                                                    size_t data_size) {
    BleServiceFrame* frame = &service->output_frame;
    if(!ble_service_frame_lock(frame)) {
        KELO_LOG_W(TAG_BASE, "Send intercom frame failed");
        return false;
    }
    /* The number is the current one. It advances only after the channel has taken the whole frame,
       so a frame that failed leaves its number to the next. */
    BleIntercomFrameHeader header = {
        .result = 1,
        .command = (uint8_t)command,
        .service_index = (uint16_t)service->config->index,
        .num = service->sequence_num,
        .source = BleIntercomFrameSourceService,
        .frame_type = (uint8_t)frame_type,
        .data_size = (uint32_t)data_size,
    };
    bool sent = false;
    /* The header goes first, then the data; the || stops at the first piece refused, and nothing
       is transmitted from a partly built frame. */
    if(!ble_service_frame_append(frame, &header, sizeof(header)) || !ble_service_frame_append(frame, data, data_size)) {
        KELO_LOG_W(TAG_BASE, "%s - %u data bytes do not fit a frame", service->config->name, (unsigned)data_size);
    } else if(service->intercom_ch &&
              intercom_tx(service->intercom_ch, frame->buf, frame->free_offset, BLE_INTERCOM_TX_TIMEOUT_MS) ==
                  frame->free_offset) {
        sent = true;
        service->sequence_num++;
    }
    /* A frame that is too long, a NULL channel and a short or timed-out transmission all end here,
       and each makes the service not ready. The error is set before the frame is released to the
       next sender. */
    if(!sent) ble_service_set_error(service, "Unable to send data via intercom");
    ble_service_frame_unlock(frame);
    return sent;
}

/* Packs the characteristics that have an entry to send (only the modified ones when
 * `modified_only`), in slot order. The count written is the number of entries written. */
static bool ble_service_send_data(BleServiceObject* service, BleServiceCommandEnum command,
                                  BleIntercomFrameType frame_type, bool modified_only) {
    uint32_t count = 0;
    size_t values = 0;
    /* The first pass only measures. Two values of 1 and 3 bytes give count 2 and values 4, so the
       pack takes the count header plus 2 * 9 + 4 = 22 bytes. */
    for(uint16_t i = 0; i < service->config->char_count; i++) {
        BleCharacteristicObject* ch = service->chars[i];
        bool include = modified_only ? ble_characteristic_is_modified(ch) : ble_characteristic_has_encoding(ch);
        if(!include) continue;
        count++;
        values += ble_characteristic_get_data_size(ch);
    }
    /* Having nothing to send is no error: no frame goes out, ready and the error text stay as they
       are, and the caller still gets false. */
    if(count == 0) return false;
    size_t size = BLE_SERVICE_DATA_HEADER_SIZE + BLE_CHARACTERISTIC_DATA_HEADER_SIZE * count + values;
    uint8_t* pack = malloc(size);
    memcpy(pack, &count, sizeof(count));
    size_t offset = BLE_SERVICE_DATA_HEADER_SIZE;
    /* The second pass must choose the same characteristics as the first, or the entries would not
       match the count and could overrun the pack. The service lock held by the caller keeps phone
       writes and other messages out between the two. */
    for(uint16_t i = 0; i < service->config->char_count; i++) {
        BleCharacteristicObject* ch = service->chars[i];
        bool include = modified_only ? ble_characteristic_is_modified(ch) : ble_characteristic_has_encoding(ch);
        if(include) offset += ble_characteristic_encode(ch, pack + offset);
    }
    bool sent = ble_service_prepare_send_intercom_frame(service, command, frame_type, pack, size);
    /* The frame has its own copy by now, so the pack can go whether or not the sending worked. */
    free(pack);
    return sent;
}

/* ---- handlers ------------------------------------------------------------------------- */

static void ble_service_char_update(size_t data_size, const uint8_t* data, void* context) {
    BleCharacteristicObject* ch = context;
    ble_worker_send(ble_characteristic_get_handle(ch), data_size, data, ble_characteristic_get_cccd_value(ch));
}

/* Runs when the host has acknowledged a value the phone wrote; the worker is told only then, not
   when the write was taken. */
static void ble_service_char_tx_done(void* context) {
    BleCharacteristicObject* ch = context;
    ble_worker_receive_confirm(ble_characteristic_get_handle(ch), ble_characteristic_get_cccd_value(ch));
}

/* A failed Init is never acknowledged: the values it set would hold their characteristics'
 * locks, and refuse the next Init, for ever. */
static void ble_service_reset_chars(BleServiceObject* service) {
    for(uint16_t i = 0; i < service->config->char_count; i++) ble_characteristic_reset(service->chars[i]);
}

static bool ble_service_command_handler_init(BleServiceObject* service, const uint8_t* data, size_t size) {
    const BleServiceConfig* config = service->config;
    /* The hook comes before the parsing so that a callback it installs already sees the values of
       this Init. */
    if(config->init && !config->init(service)) {
        KELO_LOG_W(TAG_917, "%s - init failed", config->name);
        return false;
    }
    if(size == 0) {
        ble_service_set_error(service, "Empty init data");
        return false;
    }
    bool registered = service->handle != 0;
    if(!registered) {
        /* the values of this Init become the attributes' initial values, not updates for a
         * phone: the links to the phone are made after the parsing */
        for(uint16_t i = 0; i < config->char_count; i++) {
            /* Such a link is present while the service is still unregistered when an earlier Init
               parsed its data but failed to register. A callback installed by the service's own
               init hook, such as the one for the device name, differs from this function and
               stays. */
            if(service->chars[i]->update_cb == ble_service_char_update) {
                ble_characteristic_register_update_callback(service->chars[i], NULL, NULL);
            }
        }
    }
    if(!ble_service_parse_intercom_service_data(service, data, size)) {
        ble_service_set_error(service, "Failed to parse service data");
        ble_service_reset_chars(service);
        return false;
    }
    for(uint16_t i = 0; i < config->char_count; i++) {
        /* The update callback is installed only where none is present, so a characteristic with a
           callback from the init hook keeps it. The tx-done callback replaces whatever was there. */
        ble_characteristic_register_update_callback(service->chars[i], ble_service_char_update, service->chars[i]);
        ble_characteristic_register_tx_done_callback(service->chars[i], ble_service_char_tx_done, service->chars[i]);
    }
    /* A service already in the processor's database (an Init after a Deinit) keeps its
     * handles, which can be set only once: its values went to the attributes as they were
     * parsed. */
    if(!registered && !ble_worker_register_service(service)) {
        ble_service_set_error(service, "Failed to register service");
        ble_service_reset_chars(service);
        return false;
    }
    /* Set before the reply is sent, because a failed send calls ble_service_set_error: ready is
       cleared again and the new error text is kept. */
    service->ready = true;
    kelo_string_reset(service->error);
    /* Sends every characteristic that has an entry, not just the modified ones. */
    return ble_service_send_data(service, BleServiceCommandInit, BleIntercomFrameTypeResponse, false);
}

static bool ble_service_command_handler_update(BleServiceObject* service, const uint8_t* data, size_t size) {
    if(!ble_service_parse_intercom_service_data(service, data, size)) {
        KELO_LOG_W(TAG_917, "%s - update decode error", service->config->name);
        return false;
    }
    /* The answer carries the values that are modified after the parsing; if there are none, no
       response frame is sent. */
    return ble_service_send_data(service, BleServiceCommandUpdate, BleIntercomFrameTypeResponse, true);
}

static void ble_service_command_handler_run(BleServiceObject* service) {
    /* Sent as a Request because the change starts on this side, with a value the phone wrote. The
       host sees the command Update; Run itself stays within the service. */
    ble_service_send_data(service, BleServiceCommandUpdate, BleIntercomFrameTypeRequest, true);
}

/* True means that a response to an Init or Update went out whole. A Run returns false even when
   its frame was sent. */
static bool ble_service_target_execute(BleServiceObject* service, const BleServiceObjectMessage* message) {
    /* The data lie directly behind the header, where ble_service_enqueue copied them. */
    const uint8_t* data = (const uint8_t*)(&message->frame + 1);
    size_t size = message->frame.data_size;
    switch(message->frame.command) {
    case BleServiceCommandInit:
        return ble_service_command_handler_init(service, data, size);
    case BleServiceCommandDeinit:
        return false;
    case BleServiceCommandRun:
        ble_service_command_handler_run(service);
        return false;
    case BleServiceCommandUpdate:
        return ble_service_command_handler_update(service, data, size);
    default:
        KELO_LOG_W(TAG_917, "%s - unknown command %u dropped (1 Init, 2 Deinit, 3 Run, 4 Update)",
                   service->config->name, (unsigned)message->frame.command);
        return false;
    }
}

/* Consumes the message on every path, also when the lock times out and the command is not run, so
   the caller must not use it again. The service is returned in the result for that reason. */
BleServiceObjectResult ble_service_process(BleServiceObjectMessage* message) {
    kelo_check(message && message->service);
    BleServiceObject* service = message->service;
    BleServiceObjectResult result = {false, service};
    if(ble_service_lock(service)) {
        /* A result of 0 is the host's report of a failure: its data are not parsed, and the
           service is marked not ready. */
        if(message->frame.result == 0) {
            ble_service_set_error(service, "Error, frame_type: %d, cmd: %d", message->frame.frame_type,
                                  message->frame.command);
        } else {
            result.result = ble_service_target_execute(service, message);
        }
        ble_service_unlock(service);
    }
    free(message);
    return result;
}

/* ---- the phone's side ----------------------------------------------------------------- */

BleServiceWriteResult ble_service_write_char_data_or_cccd_by_handle(BleServiceObject* service, uint16_t char_index,
                                                                    uint16_t handle, const uint8_t* data,
                                                                    size_t data_size) {
    kelo_check(service && (data || data_size == 0));
    /* The service's start handle belongs to its declaration, so its characteristics lie above it.
       Any higher handle that is not this characteristic's CCCD is taken as its value, so the
       caller has to pass the index that belongs to the handle. */
    if(char_index >= service->config->char_count || handle <= service->handle) return BleServiceWriteRefused;
    BleCharacteristicObject* ch = service->chars[char_index];
    bool cccd = ble_characteristic_is_cccd_handle(ch, handle);
    if(cccd && data_size != 2) {
        KELO_LOG_W(TAG_917, "%s - CCCD write of %u bytes refused: a CCCD is 2 bytes", service->config->name,
                   (unsigned)data_size);
        return BleServiceWriteRefused;
    }
    if(!ble_service_lock(service)) return BleServiceWriteRefused;
    BleServiceWriteResult result = BleServiceWriteRefused;
    if(cccd) {
        /* Both subscription bits are in the low byte, which comes first: 01 00 stores 1 for
           notify, 02 00 stores 2 for indicate. The second byte is dropped. */
        ble_characteristic_set_cccd_value(ch, data[0]);
        result = BleServiceWriteCccd;
    } else if(ble_characteristic_set_data(ch, data, data_size)) {
        /* The Run waits in the queue until the lock below is released, then finds the
           characteristic modified and sends it to the host. */
        ble_service_enqueue_run(service);
        result = BleServiceWriteValue;
    }
    ble_service_unlock(service);
    return result;
}

/* Leaves everything unchanged if the lock cannot be taken in time. The service's handle is kept,
   so a later Init finds the service registered and does not register it again. */
void ble_service_deinit(BleServiceObject* service) {
    kelo_check(service);
    if(!ble_service_lock(service)) return;
    BleServiceFrame* frame = &service->output_frame;
    /* nothing is sent after this: a half-built frame is given up */
    if(frame->pending) ble_service_frame_unlock(frame);
    ble_service_reset_chars(service);
    service->ready = false;
    ble_service_unlock(service);
}
