/* The host link's insides: the instance, the channel table and the operations the link's
 * own units (intercom.c, intercom_channel.c, intercom_meta.c, intercom_sync.c) share. */
#pragma once

#include "intercom/intercom.h"
#include "kelo/core/event_flag.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/thread.h"
#include "kelo_hal/kelo_hal_serial.h"
#include "testing/intercom_testing.h"

KELO_EXTERN_C_BEGIN

#define INTERCOM_BAUD_RATE 11250000u
/* A frame whose transmission has not completed after this long means the host stopped
 * taking bytes. */
#define INTERCOM_TX_TIMEOUT_MS 1000u
#define INTERCOM_HEARTBEAT_PERIOD_MS 5000u
/* Presence test and handshake together, from the start of synchronisation. */
#define INTERCOM_SYNC_TIMEOUT_MS 2000u
#define INTERCOM_SYNC_SAMPLE_PERIOD_MS 1u
#define INTERCOM_SYNC_CONFIDENCE 10u

#define INTERCOM_RX_STACK_SIZE 2048u
#define INTERCOM_HEARTBEAT_STACK_SIZE 768u

/* Bit of a channel's event flag: the host has opened the channel. Never cleared. */
#define IntercomChannelFlagReady 1u

/* Custom events of the link's event loop, handled in this order within one pass. */
#define IntercomCustomEventStatusChanged 1u
#define IntercomCustomEventFrameSent 2u
#define IntercomCustomEventDataAvailable 4u

/* Flags of the receive thread. */
#define IntercomRxThreadFlagFrameReceived 1u
#define IntercomRxThreadFlagErrorOccurred 2u

struct IntercomChannel {
    Intercom* owner;
    KeloEventFlag* flags; /* IntercomChannelFlagReady */
    IntercomRxCallback rx_callback; /* NULL: frames are logged and dropped */
    void* rx_callback_context;
    IntercomChannelId id;
};

struct Intercom {
    KeloEventLoop* event_loop; /* of "IntercomSrv": transmission, timer, status changes */
    KeloSemaphore* tx_semaphore; /* max 1: held from building tx_frame until its DMA is done */
    KeloEventLoopTimer* tx_timer; /* one-shot: the transmission of tx_frame takes too long */
    KeloHalSerialHandle* serial; /* USART0 */
    KeloState* state; /* one IntercomStatus */
    IntercomChannel channels[INTERCOM_CHANNEL_COUNT];
    IntercomFrame tx_frame; /* the one frame being sent */
    IntercomFrame rx_frame; /* the one frame being received, read in place by callbacks */
    KeloThread* rx_thread;
    KeloThread* heartbeat_thread;
};

size_t intercom_tx_internal(
    Intercom* instance,
    uint8_t channel_id,
    const void* data,
    size_t data_size,
    uint32_t timeout_ticks);
void intercom_set_status(Intercom* instance, IntercomStatus status);
void intercom_start_rx_thread(Intercom* instance);
KELO_NORETURN void intercom_unrecoverable_error(void);

/* Channels */
void intercom_channel_init(IntercomChannel* channel, Intercom* owner, IntercomChannelId id);
void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback, void* context);
void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t size);
/* True when the host has opened the channel within `timeout` ticks. */
bool intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout);
void intercom_channel_mark_as_ready(IntercomChannel* channel);

/* Synchronisation (polled port, no DMA) */
bool intercom_sync_serial(KeloHalSerialHandle* serial);
bool intercom_sync_wait_for_other_side(KeloHalSerialHandle* serial, uint32_t start_time);
bool intercom_sync_do_handshake(KeloHalSerialHandle* serial, uint32_t start_time);
bool intercom_sync_send_char(KeloHalSerialHandle* serial, char ch, uint32_t start_time);
bool intercom_sync_wait_for_char(KeloHalSerialHandle* serial, char ch, uint32_t start_time);
uint32_t intercom_sync_get_timeout_left(uint32_t start_time);

/* Meta channel */
void intercom_meta_activate_channel(Intercom* instance, IntercomChannelId channel_id);
void intercom_meta_send_heartbeat(Intercom* instance);
void intercom_meta_send_frame(Intercom* instance, const IntercomMetaFrame* frame);
/* For a valid frame on a channel above 10. False when the frame breaks the protocol (it was
 * logged): the caller treats it like a corrupt frame. */
bool intercom_meta_process_frame(Intercom* instance, const IntercomFrame* frame);
void intercom_start_heartbeat_thread(Intercom* instance);

KELO_EXTERN_C_END
