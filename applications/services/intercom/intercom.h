/* The host link: the co-processor's one connection to the host microcontroller, eleven
 * logical channels multiplexed over fixed 1024-byte frames on USART0 (intercom_frame.h).
 *
 *   Intercom* intercom = kelo_record_open(RECORD_INTERCOM);
 *   IntercomChannel* ch = intercom_channel_open(intercom, IntercomChannelIdCli, on_rx, ctx);
 *   //   ... blocks until the link has synchronised with the host
 *   if(intercom_tx(ch, reply, reply_size, 1000) != reply_size) { ... failed send ... }
 *   kelo_state_subscribe(intercom_get_state(intercom), on_status, ctx);
 *
 * Every error status of the link is final: the link stops and only a restart brings it back.
 * Misuse (NULL arguments, a channel id above 10, an empty send) is a check failure. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "intercom/intercom_frame.h"
#include "kelo/core/base.h"
#include "kelo/core/state.h"

KELO_EXTERN_C_BEGIN

#define RECORD_INTERCOM "intercom"

/* The published link status, one byte, held by intercom_get_state(). */
typedef enum __attribute__((packed)) {
    IntercomStatusOk = 0,           /* synchronised; frames flow */
    IntercomStatusUnknown = 1,      /* initial value, before synchronisation */
    IntercomStatusErrorSync = 2,    /* presence test or revision handshake failed */
    IntercomStatusErrorFraming = 3, /* a received frame failed its checks */
    IntercomStatusErrorTimeout = 4, /* a frame was not taken by the host within 1000 ms */
} IntercomStatus;

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;

/* Called in the receive thread "IntercomRxSrv" for every frame on the channel. `data` points
 * into the link's single receive buffer and is valid only during the call; nothing more is
 * received until the callback returns, so copy and return quickly. */
typedef void (*IntercomRxCallback)(const void* data, size_t size, void* context);

/* The service of the services table (thread "IntercomSrv"): builds the link, publishes the
 * record "intercom" and runs the link's event loop for ever. */
int32_t intercom_srv(void* context);

/* Opens `channel_id` (0 to 10) with an optional receive callback (NULL: frames arriving on
 * the channel are logged and dropped) and announces it to the host. Blocks until the
 * announcement has been handed to the transmitter, that is until the link is synchronised
 * (for ever if it never is). Each channel is opened once. */
IntercomChannel* intercom_channel_open(
    Intercom* instance,
    IntercomChannelId channel_id,
    IntercomRxCallback callback,
    void* context);

/* Sends `data_size` (> 0) bytes, split into frames of at most 1019 bytes, within `timeout`
 * ms (KeloWaitForever: without bound). Returns the bytes handed to the transmitter:
 * `data_size` on success, 0 when the host has not opened the channel in time, a smaller count
 * when the time ran out part-way. Returns once the last frame is queued, not sent. */
size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout);

/* The link status holder (one IntercomStatus). Subscribers get the current status at once,
 * then every status write, in the writing thread. */
KeloState* intercom_get_state(const Intercom* instance);

/* Log name of a channel, "Input" to "Debug" (channel id above 10: assertion). */
const char* intercom_channel_get_name(IntercomChannelId channel_id);

/* The revision both sides must hold: the build's git hash text. */
const char* intercom_get_version_string(void);

KELO_EXTERN_C_END
