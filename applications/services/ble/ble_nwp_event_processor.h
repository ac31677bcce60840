/* The worker's inbox for the network processor's BLE events. The processor's callbacks (and
 * the worker's own interface) copy each event here; the worker's loop handles them one by one
 * on its thread, so every change of the device's state happens there.
 *
 * Events are accepted only while the processor is subscribed to a running loop; any other
 * time they are dropped with a warning. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo/core/base.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/mutex.h"

KELO_EXTERN_C_BEGIN

#define BLE_NWP_EVENT_QUEUE_SIZE 20u
#define BLE_NWP_EVENT_PUT_TIMEOUT_MS 100u

typedef enum {
    BleIncomingNwpEventTypeUnknown = 0,
    BleIncomingNwpEventTypeExit = 1,
    BleIncomingNwpEventTypeForgetPaired = 2,
    BleIncomingNwpEventTypeConnected = 3,
    BleIncomingNwpEventTypeDisconnected = 4,
    BleIncomingNwpEventTypePhyUpdateComplete = 5,
    BleIncomingNwpEventTypeConnUpdate = 6,
    BleIncomingNwpEventTypeDataLengthChange = 7,
    BleIncomingNwpEventTypeReceiveRemoteFeatures = 8,
    BleIncomingNwpEventTypeReadRequest = 9,
    BleIncomingNwpEventTypeWrite = 10,
    BleIncomingNwpEventTypeDataTransmit = 11,
    BleIncomingNwpEventTypeMtu = 12,
    BleIncomingNwpEventTypeSmpResponse = 13,
    BleIncomingNwpEventTypeSmpEncryptStarted = 14,
    BleIncomingNwpEventTypeSmpLtkRequest = 15,
    BleIncomingNwpEventTypeSmpSecurityKeys = 16,
    BleIncomingNwpEventTypeSmpPairingFailed = 17,
    BleIncomingNwpEventTypeCount = 18,
} BleIncomingNwpEventType;

typedef struct {
    BleIncomingNwpEventType type;
    uint32_t data_size;
    uint8_t* data; /* private copy of the platform's event structure; NULL when the size is 0 */
} BleIncomingNwpEvent;

/* One event's handler: its data (valid only during the call) and the processor's context.
 * False is logged as a failed event. */
typedef bool (*BleIncomingNwpEventHandler)(uint32_t data_size, const void* data, void* context);

typedef struct {
    volatile bool run;
    KeloMutex* lock; /* guards `run` and the queueing */
    KeloEventLoop* event_loop;
    KeloMessageQueue* event_queue; /* BleIncomingNwpEvent* */
    void* context;
    const BleIncomingNwpEventHandler* handlers; /* BleIncomingNwpEventTypeCount entries */
} BleIncomingNwpEventProcessor;

/* `handlers` is indexed by the type; an empty entry (or type 0, 11, 18 and above) is not
 * acted on. */
BleIncomingNwpEventProcessor* ble_incoming_nwp_event_processor_alloc(void* context,
                                                                      const BleIncomingNwpEventHandler* handlers);
void ble_incoming_nwp_event_processor_free(BleIncomingNwpEventProcessor* processor);
/* (loop owner) Starts taking events. */
void ble_incoming_nwp_event_processor_subscribe(BleIncomingNwpEventProcessor* processor, KeloEventLoop* event_loop);
/* (loop owner) Stops taking events and drops the queued ones. */
void ble_incoming_nwp_event_processor_unsubscribe(BleIncomingNwpEventProcessor* processor, KeloEventLoop* event_loop);
/* Any thread: queues a copy of `data_size` bytes. A queue that stays full for 100 ms is a
 * check failure. */
void ble_incoming_nwp_event_processor_spawn_event(BleIncomingNwpEventProcessor* processor,
                                                  BleIncomingNwpEventType type, uint32_t data_size,
                                                  const void* data);

KELO_EXTERN_C_END
