/* One characteristic's value, changed by the host or by a phone, with the numbering that
 * keeps both ends in step: every change is acknowledged by the other side before the next
 * one is taken, and every acknowledgement moves the number on by one. */
#include <stdlib.h>
#include <string.h>

#include "ble_service.h"
#include "kelo/core/check.h"
#include "kelo/core/log.h"

/* Tag of the log lines here; each message also starts with the characteristic's configured name. */
#define TAG "BleChar"

/* Config and parent are kept as pointers and not copied, so both must outlive the characteristic. */
BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicConfig* config, BleServiceObject* parent) {
    kelo_check(config && parent);
    BleCharacteristicObject* instance = malloc(sizeof(BleCharacteristicObject));
    /* Counts one free slot. It is taken when a change is stored and given back when that change is
       acknowledged, so it is held across several calls and not just inside one. */
    instance->lock = kelo_semaphore_alloc(1, 1);
    instance->state = BleCharacteristicStateInit;
    instance->config = config;
    instance->service = parent;
    /* A configured size gives the buffer at once, and the value counts as that long from the
       start. With size 0 there is no buffer until the first non-empty value arrives. */
    if(config->initial_data_size) {
        instance->data = malloc(config->initial_data_size);
        instance->max_data_size = instance->data_size = config->initial_data_size;
    }
    return instance;
}

/* Frees the lock, the buffer and the object. Config and parent service are borrowed and stay
   untouched. */
void ble_characteristic_free(BleCharacteristicObject* instance) {
    kelo_check(instance);
    kelo_semaphore_free(instance->lock);
    free(instance->data);
    free(instance);
}

static const char* name_of(const BleCharacteristicObject* instance) {
    return instance->config->name;
}

/* Steps common to both sides; on success `lock` stays taken. */
static bool ble_characteristic_store(BleCharacteristicObject* instance, const uint8_t* data, size_t data_size) {
    /* Fails while an earlier change, from either side, is still unacknowledged after the timeout. */
    if(kelo_semaphore_acquire(instance->lock, BLE_CHARACTERISTIC_LOCK_TIMEOUT_MS) != KeloStatusOk) {
        KELO_LOG_W(TAG, "%s - Lock failed!", name_of(instance));
        return false;
    }
    /* The limit also keeps the size within the uint8_t fields: an unsized characteristic takes 255
       bytes, but 256 would be cut to 0, so it gets no buffer and is refused by the next check. */
    if(!instance->data && data_size > 0 && data_size <= BLE_CHARACTERISTIC_DATA_MAX) {
        /* the first value fixes the size for good */
        instance->data = malloc(data_size);
        instance->max_data_size = (uint8_t)data_size;
    }
    /* Refuses a value above the fixed size, or a non-empty one with no buffer to hold it. An empty
       value passes. The lock goes back here, since nothing was changed that would need an
       acknowledgement. */
    if(data_size > instance->max_data_size || (data_size > 0 && !instance->data)) {
        KELO_LOG_W(TAG, "%s - Unable to set data, wrong size!", name_of(instance));
        kelo_semaphore_release(instance->lock);
        return false;
    }
    if(data_size) memcpy(instance->data, data, data_size);
    /* A shorter value shrinks the current size but not the maximum: after 10 bytes and then 3, the
       size is 3 and 10 bytes still fit. */
    instance->data_size = (uint8_t)data_size;
    return true;
}

/* The phone's side of a change. The lock stays taken after a true result until the host's Response
   reaches ble_characteristic_decode, or until a reset. */
bool ble_characteristic_set_data(BleCharacteristicObject* instance, const uint8_t* data, size_t data_size) {
    kelo_check(instance && (data || data_size == 0));
    if(!ble_characteristic_store(instance, data, data_size)) {
        KELO_LOG_W(TAG, "%s - local set data failed!", name_of(instance));
        return false;
    }
    /* From this state the next encode sends the value to the host as a Request. */
    instance->state = BleCharacteristicStateModifiedLocal;
    return true;
}

bool ble_characteristic_set_data_from_remote(BleCharacteristicObject* instance, const uint8_t* data,
                                             size_t data_size) {
    kelo_check(instance && (data || data_size == 0));
    if(!ble_characteristic_store(instance, data, data_size)) {
        KELO_LOG_W(TAG, "%s - remote set data failed!", name_of(instance));
        return false;
    }
    /* From this state the next encode sends the bare acknowledgement and releases the lock. */
    instance->state = BleCharacteristicStateModifiedRemote;
    /* Called with the lock still held and before the acknowledgement is encoded. A callback that
       sets this same characteristic would wait for the whole timeout and then fail. */
    if(instance->update_cb) instance->update_cb(instance->data_size, instance->data, instance->update_ctx);
    return true;
}

/* Init counts too: an untouched characteristic still has one empty entry to send. Idle and
   WaitResponse have none. */
bool ble_characteristic_has_encoding(const BleCharacteristicObject* instance) {
    kelo_check(instance);
    return instance->state == BleCharacteristicStateInit || instance->state == BleCharacteristicStateModifiedLocal ||
           instance->state == BleCharacteristicStateModifiedRemote;
}

/* Writes the entry due in the current state and moves the state on, so a second call in a row
   writes nothing. The output needs room for the entry header plus the current value; the return
   value is the number of bytes written, 0 for none. */
size_t ble_characteristic_encode(BleCharacteristicObject* instance, uint8_t* output) {
    kelo_check(instance && output);
    /* Prepared as an acknowledgement without data, carrying the number as it stands before any
       step; the local case below turns it into a Request. */
    BleCharacteristicDataHeader entry = {
        .index = instance->config->intercom_index,
        .data_size = 0,
        .frame_type = BleIntercomFrameTypeResponse,
        .seq_num = instance->sequence_num,
    };
    switch(instance->state) {
    case BleCharacteristicStateModifiedLocal:
        entry.frame_type = BleIntercomFrameTypeRequest;
        entry.data_size = instance->data_size;
        memcpy(output, &entry, sizeof(entry));
        if(entry.data_size) memcpy(output + sizeof(entry), instance->data, entry.data_size);
        /* The number and the lock stay as they are until the host answers: the Response ends this
           change and moves the number on. */
        instance->state = BleCharacteristicStateWaitResponse;
        return sizeof(entry) + entry.data_size;
    case BleCharacteristicStateModifiedRemote:
    case BleCharacteristicStateInit: {
        /* Init was never changed, so it holds no lock */
        bool held = instance->state == BleCharacteristicStateModifiedRemote;
        memcpy(output, &entry, sizeof(entry));
        /* State and number are settled before the lock is released, because a waiting writer may
           go on at once and set a state of its own. If the host sent number 0, the entry above
           carries 0 and the next one expected is 1. */
        instance->state = BleCharacteristicStateIdle;
        instance->sequence_num++;
        if(held) kelo_semaphore_release(instance->lock);
        return sizeof(entry);
    }
    case BleCharacteristicStateIdle:
    case BleCharacteristicStateWaitResponse:
    default:
        return 0;
    }
}

bool ble_characteristic_decode(BleCharacteristicObject* instance, const BleCharacteristicDataHeader* entry,
                               const uint8_t* data) {
    /* Takes one entry from the host. True means the entry fitted the state, not that its value was
       stored; an entry that does not fit changes nothing. */
    kelo_check(instance && entry && (data || entry->data_size == 0));
    /* A Request is taken only when no change is pending, a Response only when one is waiting for
       it. An unknown type fits neither. */
    bool request_fits = entry->frame_type == BleIntercomFrameTypeRequest &&
                        (instance->state == BleCharacteristicStateInit || instance->state == BleCharacteristicStateIdle);
    bool response_fits =
        entry->frame_type == BleIntercomFrameTypeResponse && instance->state == BleCharacteristicStateWaitResponse;
    if(!request_fits && !response_fits) {
        KELO_LOG_W(TAG, "%s - DECODE_ERROR!", name_of(instance));
        return false;
    }
    if(response_fits) {
        /* The state alone decides that this is the awaited answer; the number and data of the
           Response are not read. */
        instance->state = BleCharacteristicStateIdle;
        instance->sequence_num++;
        /* Runs before the lock is released, so a callback that tries to store the next value right
           away would run into the lock timeout. */
        if(instance->tx_done_cb) instance->tx_done_cb(instance->tx_done_ctx);
        kelo_semaphore_release(instance->lock);
        return true;
    }
    /* A number out of step is reported but the value is still applied, and the own count goes on:
       if the host sends 5 where 3 was due, the acknowledgement carries 3. */
    if(entry->seq_num != instance->sequence_num) {
        KELO_LOG_W(TAG, "%s - sequence mismatch %ld != %ld", name_of(instance), (long)entry->seq_num,
                   (long)instance->sequence_num);
    }
    /* a refused value still counts as a taken entry */
    ble_characteristic_set_data_from_remote(instance, data, entry->data_size);
    return true;
}

/* Tells whether a change still has to be encoded. A value already sent and waiting for its answer
   no longer counts. */
bool ble_characteristic_is_modified(const BleCharacteristicObject* instance) {
    kelo_check(instance);
    return instance->state == BleCharacteristicStateModifiedLocal ||
           instance->state == BleCharacteristicStateModifiedRemote;
}

/* Returns the internal buffer, not a copy, and takes no lock. It can be NULL while an unsized
   characteristic has no value. */
const uint8_t* ble_characteristic_get_data(const BleCharacteristicObject* instance) {
    kelo_check(instance);
    return instance->data;
}

uint8_t ble_characteristic_get_data_size(const BleCharacteristicObject* instance) {
    kelo_check(instance);
    return instance->data_size;
}

const BleCharacteristicConfig* ble_characteristic_get_config(const BleCharacteristicObject* instance) {
    kelo_check(instance);
    return instance->config;
}

void ble_characteristic_set_handle(BleCharacteristicObject* instance, uint16_t handle) {
    kelo_check(instance);
    /* 0 means no handle. A set handle must be cleared with 0 before another is given, so a double
       registration stops at the check instead of replacing it silently. */
    kelo_check(instance->handle == 0 || handle == 0, "Characteristic handle set twice");
    instance->handle = handle;
}

uint16_t ble_characteristic_get_handle(const BleCharacteristicObject* instance) {
    kelo_check(instance);
    return instance->handle;
}

void ble_characteristic_set_cccd_handle(BleCharacteristicObject* instance, uint16_t handle) {
    kelo_check(instance);
    kelo_check(instance->cccd_handle == 0 || handle == 0, "CCCD handle set twice");
    instance->cccd_handle = handle;
}

bool ble_characteristic_is_cccd_handle(const BleCharacteristicObject* instance, uint16_t handle) {
    kelo_check(instance);
    /* An unset CCCD handle is 0, so the first test keeps a query for handle 0 from matching a
       characteristic without one. */
    return instance->cccd_handle != 0 && instance->cccd_handle == handle;
}

void ble_characteristic_set_cccd_value(BleCharacteristicObject* instance, uint8_t value) {
    kelo_check(instance);
    instance->cccd_value = value;
}

uint8_t ble_characteristic_get_cccd_value(const BleCharacteristicObject* instance) {
    kelo_check(instance);
    return instance->cccd_value;
}

void ble_characteristic_register_update_callback(BleCharacteristicObject* instance,
                                                 BleCharacteristicUpdateCallback callback, void* context) {
    kelo_check(instance);
    /* The first callback registered keeps its place: a second one is ignored without notice until
       NULL clears the slot. */
    if(!callback) {
        instance->update_cb = NULL;
        instance->update_ctx = NULL;
    } else if(!instance->update_cb) {
        instance->update_cb = callback;
        instance->update_ctx = context;
    }
}

void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* instance,
                                                  BleCharacteristicTxDoneCallback callback, void* context) {
    kelo_check(instance);
    /* Unlike the update callback, a new one replaces the old one here. The context is dropped
       together with the callback. */
    instance->tx_done_cb = callback;
    instance->tx_done_ctx = callback ? context : NULL;
}

/* Gives up a pending change and restarts the numbering. The value itself is kept, and the tx-done
   callback is not called. */
void ble_characteristic_reset(BleCharacteristicObject* instance) {
    kelo_check(instance);
    switch(instance->state) {
    case BleCharacteristicStateModifiedLocal:
    case BleCharacteristicStateModifiedRemote:
    case BleCharacteristicStateWaitResponse:
        /* the change will never be acknowledged: without this the next Init would find the
         * value locked, or its entries refused in a state that only an answer ends */
        kelo_semaphore_release(instance->lock);
        instance->state = BleCharacteristicStateIdle;
        break;
    /* Neither state holds the lock, so there is nothing to release. Init stays Init and can still
       send its first empty entry. */
    case BleCharacteristicStateInit:
    case BleCharacteristicStateIdle:
    default:
        break;
    }
    instance->sequence_num = 0;
}
