/* The BLE transport: characteristic values between the co-processor and the connected phone,
 * with flow control at both ends.
 *
 * Outbound (transmitter, one for the worker's life): a chunk goes out as an indication when
 * the phone enabled indications (sent and confirmed on the caller's thread, which blocks for
 * up to about 1.4 s), otherwise as a notification, queued (20 items) and sent from the
 * worker's loop once the connection is tuned, waiting for the processor's free buffers.
 *
 * Inbound (receiver, one per connection): a phone's value write is answered to the phone only
 * once the host has acknowledged the value (and the connection is tuned), so the phone never
 * runs ahead of the host; a CCCD write is answered at once. One write is in flight at a time.
 *
 * The done calls (indication confirmed, more buffers) come from the processor's callback
 * context and only release semaphores. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ble/ble_service.h"
#include "kelo/core/event_loop.h"
#include "rsi_ble_apis.h"

KELO_EXTERN_C_BEGIN

#define BLE_TRANSPORT_TAG "BleTransport"
#define BLE_TRANSMITTER_QUEUE_SIZE 20u
#define BLE_TRANSMITTER_PUT_TIMEOUT_MS 300u
#define BLE_TRANSMITTER_MORE_DATA_TIMEOUT_MS 500u
#define BLE_INDICATE_ATTEMPTS 4u
#define BLE_INDICATE_RETRY_DELAY_MS 100u
#define BLE_INDICATE_CONFIRM_TIMEOUT_MS 1000u
#define BLE_RECEIVE_TIMEOUT_MS 10000u


typedef enum {
    BleTransmitterTypeIndication = 0,
    BleTransmitterTypeSet = 1,
    BleTransmitterTypeCount = 2,
} BleTransmitterType;

typedef struct BleTransmitter BleTransmitter;
typedef struct BleReceiverContext BleReceiverContext;

BleTransmitter* ble_transmitter_alloc(void);
void ble_transmitter_free(BleTransmitter* transmitter);
/* Worker thread start and end: the notification queue is served by `event_loop`. */
void ble_transmitter_subscribe(BleTransmitter* transmitter, KeloEventLoop* event_loop, void* context);
void ble_transmitter_unsubscribe(BleTransmitter* transmitter, KeloEventLoop* event_loop);
/* One chunk to the phone at `dev_addr` (6 bytes): an indication when bit 1 of `cccd_value`
 * is set, else a notification. Whether the chunk was accepted. */
bool ble_transmitter_send_chunk(BleTransmitter* transmitter, const uint8_t* dev_addr, uint16_t handle,
                                uint16_t data_size, const uint8_t* data, uint8_t cccd_value);
/* Processor callback context: the phone confirmed the indication. */
void ble_transmitter_indication_done(BleTransmitter* transmitter);
/* Processor callback context: its buffers are free again. */
void ble_transmitter_need_more_data(BleTransmitter* transmitter);
void ble_transmitter_done(BleTransmitter* transmitter, BleTransmitterType type);
/* At disconnection: pending confirmations released, queued notifications dropped. */
void ble_transmitter_reset(BleTransmitter* transmitter);
/* End of the connection's tuning: queued notifications may flow. */
void ble_transmitter_enable_notifications(BleTransmitter* transmitter);
/* Queued notifications (for tests and diagnostics). */
uint32_t ble_transmitter_queued(BleTransmitter* transmitter);

BleReceiverContext* ble_receiver_alloc(const uint8_t* peer_addr);
void ble_receiver_free(BleReceiverContext* receiver);
/* End of the connection's tuning: a write that the host already acknowledged is answered. */
void ble_receiver_enable(BleReceiverContext* receiver);
/* Worker thread: a phone's write request at `handle` of the service's characteristic
 * `char_index`. Answered at once for a CCCD or a refused write, else once the host has
 * acknowledged it. Whether the write was taken. */
bool ble_receiver_process_write_request(BleReceiverContext* receiver, BleServiceObject* service, uint16_t char_index,
                                        uint16_t handle, uint16_t data_size, const uint8_t* data);
/* The phone's write request refused with the ATT error `error` (RSI_BLE_ATT_ERR_; no
 * characteristic sees it). */
void ble_receiver_refuse_write(BleReceiverContext* receiver, uint16_t handle, uint8_t error);
/* The host acknowledged the value written at `handle`. */
void ble_receiver_transfer_confirm(BleReceiverContext* receiver, uint16_t handle, uint8_t cccd_value);
/* The handle whose write awaits the host, 0 when none. */
uint16_t ble_receiver_pending_handle(const BleReceiverContext* receiver);

KELO_EXTERN_C_END
