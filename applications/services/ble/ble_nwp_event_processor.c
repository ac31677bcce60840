/*
 * Carries events from whichever thread raises them to the thread that runs the event loop. A
 * producer's bytes are copied into a heap event, whose pointer goes through a bounded queue; the
 * loop then calls the dispatcher, which finds the handler by type, calls it and frees the event.
 * The `run` flag, set on subscribing and cleared on unsubscribing, decides whether an event is
 * accepted. A processor must be unsubscribed before it is freed, because freeing checks that `run`
 * is false.
 */
#include "ble_nwp_event_processor.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"

#define TAG "BleEvent"

static void ble_incoming_nwp_event_free(BleIncomingNwpEvent* event) {
    free(event->data);
    free(event);
}

/* The queue holds only pointers, so freeing it alone would leak the events. The zero timeout ends
   the loop as soon as the queue is empty. */
static void ble_incoming_nwp_event_processor_drain(BleIncomingNwpEventProcessor* processor) {
    BleIncomingNwpEvent* event = NULL;
    while(kelo_message_queue_get(processor->event_queue, &event, 0) == KeloStatusOk) {
        ble_incoming_nwp_event_free(event);
    }
}

/* Takes no lock, so a handler may itself queue an event, and a producer that holds the lock while
   waiting for room can still get it. `run` is read again before each event, so a handler that
   unsubscribes ends the loop. */
static void ble_incoming_nwp_event_processor_dispatch(void* object, void* context) {
    (void)object;
    BleIncomingNwpEventProcessor* processor = context;
    BleIncomingNwpEvent* event = NULL;
    while(processor->run && kelo_message_queue_get(processor->event_queue, &event, 0) == KeloStatusOk) {
        BleIncomingNwpEventHandler handler = NULL;
        /* The table has entries 0 to 17, so type 18 would read past its end. */
        if(event->type > BleIncomingNwpEventTypeUnknown && event->type < BleIncomingNwpEventTypeCount) {
            handler = processor->handlers[event->type];
        }
        if(!handler) {
            KELO_LOG_W(TAG, "Event %d has no handler, dropped", (int)event->type);
        } else if(!handler(event->data_size, event->data, processor->context)) {
            KELO_LOG_W(TAG, "Failed event: %d, sz: %d", (int)event->type, (int)event->data_size);
        }
        ble_incoming_nwp_event_free(event);
    }
}

BleIncomingNwpEventProcessor* ble_incoming_nwp_event_processor_alloc(void* context,
                                                                      const BleIncomingNwpEventHandler* handlers) {
    kelo_check(handlers);
    BleIncomingNwpEventProcessor* processor = malloc(sizeof(BleIncomingNwpEventProcessor));
    processor->lock = kelo_mutex_alloc(KeloMutexTypeNormal);
    processor->event_queue = kelo_message_queue_alloc(BLE_NWP_EVENT_QUEUE_SIZE, sizeof(BleIncomingNwpEvent*));
    processor->context = context;
    /* Only the pointer is kept: the table must outlive the processor. */
    processor->handlers = handlers;
    return processor;
}

void ble_incoming_nwp_event_processor_free(BleIncomingNwpEventProcessor* processor) {
    kelo_check(processor && !processor->run);
    ble_incoming_nwp_event_processor_drain(processor);
    kelo_message_queue_free(processor->event_queue);
    kelo_mutex_free(processor->lock);
    free(processor);
}

void ble_incoming_nwp_event_processor_subscribe(BleIncomingNwpEventProcessor* processor, KeloEventLoop* event_loop) {
    kelo_check(processor && event_loop);
    kelo_check(kelo_mutex_acquire(processor->lock, KeloWaitForever) == KeloStatusOk);
    processor->event_loop = event_loop;
    kelo_event_loop_subscribe_message_queue(event_loop, processor->event_queue, KeloEventLoopEventIn,
                                            ble_incoming_nwp_event_processor_dispatch, processor);
    processor->run = true;
    kelo_mutex_release(processor->lock);
}

void ble_incoming_nwp_event_processor_unsubscribe(BleIncomingNwpEventProcessor* processor,
                                                  KeloEventLoop* event_loop) {
    kelo_check(processor && event_loop);
    kelo_check(kelo_mutex_acquire(processor->lock, KeloWaitForever) == KeloStatusOk);
    /* Cleared before the drain and under the same lock, so no producer can slip in an event after
       the queue was emptied. */
    processor->run = false;
    ble_incoming_nwp_event_processor_drain(processor);
    kelo_event_loop_unsubscribe(event_loop, processor->event_queue);
    processor->event_loop = NULL;
    kelo_mutex_release(processor->lock);
}

void ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventProcessor* processor,
                                                  BleIncomingNwpEventType type, uint32_t data_size,
                                                  const void* data) {
    kelo_check(processor && (data || data_size == 0));
    kelo_check(kelo_mutex_acquire(processor->lock, KeloWaitForever) == KeloStatusOk);
    if(!processor->run) {
        kelo_mutex_release(processor->lock);
        KELO_LOG_W(TAG, "Processor stopped, discard event: %d", (int)type);
        return;
    }
    BleIncomingNwpEvent* event = malloc(sizeof(BleIncomingNwpEvent));
    event->type = type;
    event->data_size = data_size;
    if(data_size) {
        event->data = malloc(data_size);
        memcpy(event->data, data, data_size);
    }
    /* The queue copies the pointer, not the event; from here the dispatcher or the drain frees it. */
    bool queued = kelo_message_queue_put(processor->event_queue, &event, BLE_NWP_EVENT_PUT_TIMEOUT_MS) == KeloStatusOk;
    kelo_mutex_release(processor->lock);
    kelo_check(queued, "BLE event queue full");
}
