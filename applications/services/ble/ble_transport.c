/* The transport's two sides. Indications are sent and awaited on the caller's thread;
 * notifications cross to the worker's loop through the transmitter's queue; a phone's write
 * holds `receive_sem` from its arrival until it is answered. */
#include "ble_transport.h"

#include <stdlib.h>
#include <string.h>

#include "ble_debug_canary_i.h"
#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/thread.h"
#include "rsi_ble_apis.h"

/* Moves characteristic values to and from the phone, with semaphores holding back whichever side
   is ahead. An outgoing chunk is dispatched through a table of function pointers to one of two
   transmitters: indications block the sender until the confirmation callback releases them, while
   notifications are copied to the heap, queued and sent by the event loop once enabled. An
   incoming write takes the receiver's semaphore, goes to the service and keeps the semaphore until
   the matching acknowledgement arrives. Transmitter reset drops what belongs to the old
   connection, and both notifications and receiver answers wait for their enable call. */
#define TAG_INDICATE "BleTransmitterIndicate"
#define TAG_SET "BleTransmitterSet"
#define TAG_RECEIVER "BleReceiver"

/* ---- transmitter contexts ---------------------------------------------------------------- */

typedef struct {
    /* Volatile because the sending thread sets it and the confirmation callback clears it. */
    volatile uint16_t tx_pending_handle; /* confirmation awaited for this handle; 0: none */
    KeloSemaphore* indication_sem;
    BleDebugCanary indicate_error_canary;
} BleTransmitterIndicateContext;

/* The address is stored with each item because the send happens later, after the caller's buffer
   may be gone. */
typedef struct {
    uint16_t handle;
    uint16_t data_size;
    uint8_t remote_dev_address[6];
} BleDataHeader;

/* Header and payload share one allocation, so a single free releases both. */
typedef struct {
    BleDataHeader header;
    uint8_t data[];
} BleDataItem;

typedef struct {
    /* Holds pointers only: whoever takes an item out must free it. */
    KeloMessageQueue* tx_queue; /* BleDataItem* */
    KeloSemaphore* more_data_sem;
    /* Set when waiting for buffers timed out. While it is set, queued items are discarded instead
       of sent. */
    volatile bool send_buffer_error;
    volatile bool enabled;
    KeloEventLoop* event_loop; /* while subscribed */
} BleTransmitterSetContext;

/* Subscribe and unsubscribe may be NULL and are tested before the call, as is done. The other
   functions are called without a test, so each transmitter must supply them. */
typedef struct {
    void* (*alloc)(void);
    void (*free)(void* context);
    bool (*send)(void* context, const uint8_t* address, uint16_t handle, uint16_t size, const uint8_t* data);
    void (*done)(void* context);
    void (*reset)(void* context);
    void (*subscribe)(void* context, KeloEventLoop* event_loop);
    void (*unsubscribe)(void* context, KeloEventLoop* event_loop);
} BleTransmitterContract;

struct BleTransmitter {
    void* contexts[BleTransmitterTypeCount];
};

/* ---- indications ----------------------------------------------------------------------- */

static void* ble_transmitter_indicate_alloc(void) {
    BleTransmitterIndicateContext* context = malloc(sizeof(BleTransmitterIndicateContext));
    /* Starts empty with room for one signal, so a sender blocks until a confirmation arrives. */
    context->indication_sem = kelo_semaphore_alloc(1, 0);
    ble_debug_canary_init(&context->indicate_error_canary, BleCanaryTypeHitOnce);
    return context;
}

static void ble_transmitter_indicate_free(void* object) {
    BleTransmitterIndicateContext* context = object;
    ble_debug_canary_deinit(&context->indicate_error_canary);
    kelo_semaphore_free(context->indication_sem);
    free(context);
}

/* Runs entirely on the caller's thread. Its waits add up to about 1.3 s at most: three retries of
   100 ms, then 1000 ms for the confirmation. */
static bool ble_transmitter_indicate_send(void* object, const uint8_t* address, uint16_t handle, uint16_t size,
                                          const uint8_t* data) {
    BleTransmitterIndicateContext* context = object;
    /* a confirmation that came late for an earlier chunk must not count for this one */
    while(kelo_semaphore_acquire(context->indication_sem, 0) == KeloStatusOk) {
    }
    /* Set before the send, because the confirmation may arrive before the call below has returned,
       and done ignores it while no handle is pending. */
    context->tx_pending_handle = handle;
    uint8_t addr[6];
    memcpy(addr, address, sizeof(addr));
    int32_t status = 0;
    for(uint32_t attempt = 0; attempt < BLE_INDICATE_ATTEMPTS; attempt++) {
        status = rsi_ble_indicate_value(addr, handle, size, (uint8_t*)data);
        /* Only a procedure still in progress is worth retrying; success and any other error leave
           the loop at once. */
        if(status != RSI_ERROR_BLE_ATT_CMD_IN_PROGRESS) break;
        kelo_delay_ms(BLE_INDICATE_RETRY_DELAY_MS);
        ble_debug_canary_test_log(&context->indicate_error_canary, TAG_INDICATE, "Indicate retry: %04X", handle);
    }
    if(status != 0) {
        KELO_LOG_W(TAG_INDICATE, "Indication failed: %08lX", (unsigned long)status);
        /* With the handle cleared, a late confirmation is ignored. */
        context->tx_pending_handle = 0;
        return false;
    }
    /* A confirmation landing between this timeout and the clearing below leaves a signal behind,
       which the drain at the start of the next send removes. */
    if(kelo_semaphore_acquire(context->indication_sem, BLE_INDICATE_CONFIRM_TIMEOUT_MS) != KeloStatusOk) {
        KELO_LOG_W(TAG_INDICATE, "Indicate timeout expired");
        context->tx_pending_handle = 0;
        return false;
    }
    return true;
}

static void ble_transmitter_indicate_done(void* object) {
    BleTransmitterIndicateContext* context = object;
    /* Without this test, a stray confirmation would leave a signal that no sender is waiting for. */
    if(context->tx_pending_handle == 0) return;
    context->tx_pending_handle = 0;
    kelo_semaphore_release(context->indication_sem);
}

static void ble_transmitter_indicate_reset(void* object) {
    BleTransmitterIndicateContext* context = object;
    /* Going through done wakes a sender still blocked on the old connection instead of letting it
       sit out its timeout, and does nothing when none is waiting. */
    ble_transmitter_indicate_done(context);
    ble_debug_canary_reset(&context->indicate_error_canary);
}

/* ---- notifications ----------------------------------------------------------------------- */

static void* ble_transmitter_set_alloc(void) {
    BleTransmitterSetContext* context = malloc(sizeof(BleTransmitterSetContext));
    context->tx_queue = kelo_message_queue_alloc(BLE_TRANSMITTER_QUEUE_SIZE, sizeof(BleDataItem*));
    context->more_data_sem = kelo_semaphore_alloc(1, 0);
    return context;
}

/* The zero timeout makes this stop at the first empty read rather than block. Each item is freed
   here because the queue held its only pointer. */
static void ble_transmitter_set_drain(BleTransmitterSetContext* context) {
    BleDataItem* item = NULL;
    while(kelo_message_queue_get(context->tx_queue, &item, 0) == KeloStatusOk) free(item);
}

static void ble_transmitter_set_free(void* object) {
    BleTransmitterSetContext* context = object;
    /* Must come before the queue is freed, or the pointers still in it would be lost and their
       items leaked. */
    ble_transmitter_set_drain(context);
    kelo_message_queue_free(context->tx_queue);
    kelo_semaphore_free(context->more_data_sem);
    free(context);
}

/* ble_transmitter_set_chunk: on the caller's thread, only queues. */
static bool ble_transmitter_set_send(void* object, const uint8_t* address, uint16_t handle, uint16_t size,
                                     const uint8_t* data) {
    BleTransmitterSetContext* context = object;
    /* The header takes 10 bytes, so a 20-byte value needs 30. An empty value still gets one spare
       byte. */
    BleDataItem* item = malloc(sizeof(BleDataItem) + (size ? size : 1u));
    item->header.handle = handle;
    item->header.data_size = size;
    memcpy(item->header.remote_dev_address, address, sizeof(item->header.remote_dev_address));
    if(size) memcpy(item->data, data, size);
    /* The queue receives the pointer, not the item. Once the put succeeds the item belongs to the
       worker loop; if the queue stays full for 300 ms it is still ours and is freed here. */
    if(kelo_message_queue_put(context->tx_queue, &item, BLE_TRANSMITTER_PUT_TIMEOUT_MS) != KeloStatusOk) {
        KELO_LOG_W(TAG_SET, "[%04X] - failed to put in queue", handle);
        free(item);
        return false;
    }
    return true;
}

/* Tries one item until it is accepted, fails for another reason or runs out of time. The item is
   not freed here in any case; the caller does that. */
static void ble_transmitter_set_send_item(BleTransmitterSetContext* context, BleDataItem* item) {
    for(;;) {
        int32_t status = rsi_ble_notify_value(item->header.remote_dev_address, item->header.handle,
                                              item->header.data_size, item->data);
        if(status == 0) return;
        /* Only full buffers lead to a retry. Any other error gives up this item, and the following
           ones are still attempted. */
        if(status != RSI_ERROR_BLE_DEV_BUF_FULL) {
            KELO_LOG_W(TAG_SET, "Notify error: %08lX", (unsigned long)status);
            return;
        }
        /* This blocks the worker's loop for up to 500 ms. A signal left from earlier only costs
           one extra attempt, since the loop sends again and comes back here if the buffers are
           still full. */
        if(kelo_semaphore_acquire(context->more_data_sem, BLE_TRANSMITTER_MORE_DATA_TIMEOUT_MS) != KeloStatusOk) {
            KELO_LOG_W(TAG_SET, "Notify timeout");
            /* Makes the queue pass discard the items behind this one. Otherwise a full queue of 20
               could hold the loop for 20 times 500 ms, or 10 s. */
            context->send_buffer_error = true;
            return;
        }
    }
}

/* Worker loop: the queue has items. */
static void ble_transmitter_set_on_queue(void* object, void* ctx) {
    (void)object;
    BleTransmitterSetContext* context = ctx;
    /* held back until the connection is tuned; enabling wakes the queue again */
    if(!context->enabled) return;
    BleDataItem* item = NULL;
    /* The flag is read again for each item, so a reset during the pass stops it before the next
       one is taken. */
    while(context->enabled && kelo_message_queue_get(context->tx_queue, &item, 0) == KeloStatusOk) {
        if(!context->send_buffer_error) ble_transmitter_set_send_item(context, item);
        /* Freed whether it was sent, failed or was skipped, because taking it from the queue
           passed ownership here. */
        free(item);
    }
}

/* Adapts the queue handler to the one-argument form of a pended callback; the handler ignores its
   first argument, so NULL will do. */
static void ble_transmitter_set_flush(void* context) {
    ble_transmitter_set_on_queue(NULL, context);
}

static void ble_transmitter_set_done(void* object) {
    BleTransmitterSetContext* context = object;
    /* Wakes a send waiting for buffers. The semaphore holds one signal at most, so several reports
       in a row do not pile up. */
    kelo_semaphore_release(context->more_data_sem);
    if(context->send_buffer_error) {
        /* Ends the discarding that a timeout started, so later items are sent again. */
        context->send_buffer_error = false;
        KELO_LOG_I(TAG_SET, "Restore more data");
    }
}

static void ble_transmitter_set_reset(void* object) {
    BleTransmitterSetContext* context = object;
    ble_transmitter_set_drain(context);
    /* Items queued for the next connection now wait until notifications are enabled again. */
    context->enabled = false;
    context->send_buffer_error = false;
    /* a free-buffers signal of the old connection says nothing about the next one */
    while(kelo_semaphore_acquire(context->more_data_sem, 0) == KeloStatusOk) {
    }
}

/* Subscribed edge-triggered: while disabled the queue keeps its items without spinning the
 * loop; enabling pends a pass over it. */
static void ble_transmitter_set_subscribe(void* object, KeloEventLoop* event_loop) {
    BleTransmitterSetContext* context = object;
    /* Kept so that enabling can pend a pass on the same loop. */
    context->event_loop = event_loop;
    kelo_event_loop_subscribe_message_queue(event_loop, context->tx_queue,
                                            KeloEventLoopEventIn | KeloEventLoopEventFlagEdge,
                                            ble_transmitter_set_on_queue, context);
}

static void ble_transmitter_set_unsubscribe(void* object, KeloEventLoop* event_loop) {
    BleTransmitterSetContext* context = object;
    kelo_event_loop_unsubscribe(event_loop, context->tx_queue);
    /* Enabling tests this pointer, so after unsubscribing it no longer pends work on that loop. */
    context->event_loop = NULL;
}

/* Indexed by the transmitter type, so the enum and the rows must stay in step. Indications have no
   queue to serve and leave the subscription functions NULL. */
static const BleTransmitterContract ble_transmitters[BleTransmitterTypeCount] = {
    [BleTransmitterTypeIndication] =
        {
            .alloc = ble_transmitter_indicate_alloc,
            .free = ble_transmitter_indicate_free,
            .send = ble_transmitter_indicate_send,
            .done = ble_transmitter_indicate_done,
            .reset = ble_transmitter_indicate_reset,
        },
    [BleTransmitterTypeSet] =
        {
            .alloc = ble_transmitter_set_alloc,
            .free = ble_transmitter_set_free,
            .send = ble_transmitter_set_send,
            .done = ble_transmitter_set_done,
            .reset = ble_transmitter_set_reset,
            .subscribe = ble_transmitter_set_subscribe,
            .unsubscribe = ble_transmitter_set_unsubscribe,
        },
};

BleTransmitter* ble_transmitter_alloc(void) {
    BleTransmitter* transmitter = malloc(sizeof(BleTransmitter));
    for(size_t type = 0; type < BleTransmitterTypeCount; type++) {
        transmitter->contexts[type] = ble_transmitters[type].alloc();
    }
    return transmitter;
}

void ble_transmitter_free(BleTransmitter* transmitter) {
    kelo_check(transmitter);
    /* A subscribed loop holds pointers to the notification queue and its context, both freed here,
       so unsubscribe first. */
    for(size_t type = 0; type < BleTransmitterTypeCount; type++) ble_transmitters[type].free(transmitter->contexts[type]);
    free(transmitter);
}

void ble_transmitter_subscribe(BleTransmitter* transmitter, KeloEventLoop* event_loop, void* context) {
    kelo_check(transmitter && event_loop);
    (void)context;
    for(size_t type = 0; type < BleTransmitterTypeCount; type++) {
        if(ble_transmitters[type].subscribe) ble_transmitters[type].subscribe(transmitter->contexts[type], event_loop);
    }
}

void ble_transmitter_unsubscribe(BleTransmitter* transmitter, KeloEventLoop* event_loop) {
    kelo_check(transmitter && event_loop);
    for(size_t type = 0; type < BleTransmitterTypeCount; type++) {
        if(ble_transmitters[type].unsubscribe) {
            ble_transmitters[type].unsubscribe(transmitter->contexts[type], event_loop);
        }
    }
}

bool ble_transmitter_send_chunk(BleTransmitter* transmitter, const uint8_t* dev_addr, uint16_t handle,
                                uint16_t data_size, const uint8_t* data, uint8_t cccd_value) {
    /* A NULL data pointer is accepted only with a size of zero. */
    kelo_check(transmitter && dev_addr && (data || data_size == 0));
    /* Only the indicate bit is tested: a value of 3 has both bits and goes out as an indication, 1
       as a notification. A value of 0 also selects a notification, so whether the phone subscribed
       at all is for the caller to decide. */
    BleTransmitterType type = (cccd_value & BLE_CCCD_INDICATE) ? BleTransmitterTypeIndication : BleTransmitterTypeSet;
    return ble_transmitters[type].send(transmitter->contexts[type], dev_addr, handle, data_size, data);
}

void ble_transmitter_done(BleTransmitter* transmitter, BleTransmitterType type) {
    kelo_check(transmitter && type < BleTransmitterTypeCount);
    if(!ble_transmitters[type].done) {
        KELO_LOG_W(BLE_TRANSPORT_TAG, "Type: %d done not implemented", (int)type);
        return;
    }
    ble_transmitters[type].done(transmitter->contexts[type]);
}

void ble_transmitter_indication_done(BleTransmitter* transmitter) {
    ble_transmitter_done(transmitter, BleTransmitterTypeIndication);
}

void ble_transmitter_need_more_data(BleTransmitter* transmitter) {
    ble_transmitter_done(transmitter, BleTransmitterTypeSet);
}

void ble_transmitter_reset(BleTransmitter* transmitter) {
    kelo_check(transmitter);
    for(size_t type = 0; type < BleTransmitterTypeCount; type++) ble_transmitters[type].reset(transmitter->contexts[type]);
}

void ble_transmitter_enable_notifications(BleTransmitter* transmitter) {
    kelo_check(transmitter);
    BleTransmitterSetContext* context = transmitter->contexts[BleTransmitterTypeSet];
    KELO_LOG_I(TAG_SET, "Notifications enabled");
    /* Set before the count is read. In the other order, an item queued in between would have its
       event ignored as disabled and also be missed by the count. */
    context->enabled = true;
    /* Items queued while disabled have already used up their edge event, so nothing would send
       them until another arrived; the pended pass does. Without a subscribed loop there is nowhere
       to run it. */
    if(context->event_loop && kelo_message_queue_get_count(context->tx_queue)) {
        kelo_event_loop_pend_callback(context->event_loop, ble_transmitter_set_flush,
                                      context);
    }
}

uint32_t ble_transmitter_queued(BleTransmitter* transmitter) {
    kelo_check(transmitter);
    BleTransmitterSetContext* context = transmitter->contexts[BleTransmitterTypeSet];
    return kelo_message_queue_get_count(context->tx_queue);
}

/* ---- receiver ---------------------------------------------------------------------------- */

struct BleReceiverContext {
    KeloSemaphore* receive_sem; /* taken by a write until it is answered */
    /* Zero means that no value write is waiting for the host. */
    uint16_t rx_pending_handle;
    uint8_t rx_pending_cccd;
    bool rx_pending_confirmed; /* the host acknowledged while the receiver was not enabled */
    uint8_t peer_addr[6];
    bool enabled;
};

BleReceiverContext* ble_receiver_alloc(const uint8_t* peer_addr) {
    kelo_check(peer_addr);
    BleReceiverContext* receiver = malloc(sizeof(BleReceiverContext));
    /* Starts available, unlike the transmitter semaphores, so the first write gets in without
       waiting. */
    receiver->receive_sem = kelo_semaphore_alloc(1, 1);
    memcpy(receiver->peer_addr, peer_addr, sizeof(receiver->peer_addr));
    return receiver;
}

void ble_receiver_free(BleReceiverContext* receiver) {
    kelo_check(receiver);
    kelo_semaphore_free(receiver->receive_sem);
    free(receiver);
}

static void ble_receiver_write_response(BleReceiverContext* receiver) {
    int32_t status = rsi_ble_gatt_write_response(receiver->peer_addr, 0);
    if(status != 0) KELO_LOG_W(TAG_RECEIVER, "Write request confirm fail %08lX", (unsigned long)status);
}

/* Answers the write the host acknowledged and lets the next one in. A Write Request is
 * answered with a Write Response whatever the characteristic's subscription: a phone waits
 * for nothing else (an indication's confirmation would leave it waiting). */
static void ble_receiver_answer(BleReceiverContext* receiver) {
    ble_receiver_write_response(receiver);
    receiver->rx_pending_handle = 0;
    receiver->rx_pending_cccd = 0;
    receiver->rx_pending_confirmed = false;
    /* Released last: a write let in earlier could store its own handle and then have it wiped by
       the clearing above. */
    kelo_semaphore_release(receiver->receive_sem);
}

/* Sends the error and nothing more. The semaphore and the pending write are untouched, so a caller
   holding the semaphore must release it itself. */
void ble_receiver_refuse_write(BleReceiverContext* receiver, uint16_t handle, uint8_t error) {
    kelo_check(receiver);
    int32_t status = rsi_ble_att_error_response(receiver->peer_addr, handle, RSI_BLE_ATT_OPCODE_WRITE_REQ, error);
    if(status != 0) KELO_LOG_W(TAG_RECEIVER, "Write error response fail %08lX", (unsigned long)status);
}

/* Waits up to 10 s for the previous write to be answered. The semaphore is then given back before
   returning for a CCCD or refused write, but stays taken for a value write. */
bool ble_receiver_process_write_request(BleReceiverContext* receiver, BleServiceObject* service, uint16_t char_index,
                                        uint16_t handle, uint16_t data_size, const uint8_t* data) {
    kelo_check(receiver && service && (data || data_size == 0));
    if(kelo_semaphore_acquire(receiver->receive_sem, BLE_RECEIVE_TIMEOUT_MS) != KeloStatusOk) {
        KELO_LOG_W(TAG_RECEIVER, "receive_sem timeout!");
        return false;
    }
    BleServiceWriteResult result =
        ble_service_write_char_data_or_cccd_by_handle(service, char_index, handle, data, data_size);
    switch(result) {
    /* Subscription changes need no acknowledgement from the host, so the write is answered and
       finished here, even before the receiver is enabled. */
    case BleServiceWriteCccd:
        ble_receiver_write_response(receiver);
        receiver->rx_pending_handle = 0;
        receiver->rx_pending_cccd = 0;
        kelo_semaphore_release(receiver->receive_sem);
        return true;
    case BleServiceWriteValue:
        /* Returns with the semaphore still held. Recording the handle is what lets the later
           confirmation find this write, answer it and release the semaphore. */
        receiver->rx_pending_handle = handle;
        receiver->rx_pending_confirmed = false;
        return true;
    /* An oversized value gets the length error, any other refusal the general one. An unexpected
       result is treated the same way, so the semaphore is not left taken. */
    case BleServiceWriteRefused:
    default:
        /* nobody will acknowledge it: the phone gets its error now and may write again */
        ble_receiver_refuse_write(receiver, handle,
                                  data_size > BLE_CHARACTERISTIC_DATA_MAX ? RSI_BLE_ATT_ERR_INVALID_ATTRIBUTE_VALUE_LENGTH
                                                                          : RSI_BLE_ATT_ERR_UNLIKELY);
        kelo_semaphore_release(receiver->receive_sem);
        return false;
    }
}

void ble_receiver_transfer_confirm(BleReceiverContext* receiver, uint16_t handle, uint8_t cccd_value) {
    kelo_check(receiver);
    /* Zero is tested separately because a confirmation for handle 0 would otherwise match the idle
       state. A confirmation for another handle leaves the pending write waiting: with 0x000B
       pending, 0x000D is logged and skipped. */
    if(receiver->rx_pending_handle == 0 || handle != receiver->rx_pending_handle) {
        KELO_LOG_W(TAG_RECEIVER, "[%04X] - confirm without a pending write, skip", handle);
        return;
    }
    /* The acknowledgement is only remembered here. The phone gets its answer from the enable call,
       and the semaphore stays taken until then. */
    if(!receiver->enabled) {
        receiver->rx_pending_cccd = cccd_value;
        receiver->rx_pending_confirmed = true;
        return;
    }
    ble_receiver_answer(receiver);
}

void ble_receiver_enable(BleReceiverContext* receiver) {
    kelo_check(receiver);
    receiver->enabled = true;
    KELO_LOG_I(TAG_RECEIVER, "Enabled");
    /* Both conditions are needed: a write the host has not yet acknowledged stays pending, and its
       confirmation will find the receiver enabled and answer directly. */
    if(receiver->rx_pending_handle && receiver->rx_pending_confirmed) {
        ble_receiver_answer(receiver);
    }
}

uint16_t ble_receiver_pending_handle(const BleReceiverContext* receiver) {
    kelo_check(receiver);
    return receiver->rx_pending_handle;
}
