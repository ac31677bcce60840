/* What the host link offers its tests and benchmarks beyond its public face: building it in a
 * thread of their own, its loop, a channel's slot whether opened or not, the frame dump, and
 * the receive thread's handling of one frame. */
#pragma once

#include "intercom/intercom.h"
#include "intercom/intercom_frame.h"
#include "kelo/core/event_loop.h"

KELO_EXTERN_C_BEGIN

#define INTERCOM_SRV_STACK_SIZE 2048u

/* Builds the link as the service does (without publishing the record); the caller's thread
 * owns the event loop and runs it. */
Intercom* intercom_alloc(void);
KeloEventLoop* intercom_get_event_loop(Intercom* instance);
/* The channel's slot, without waiting for the host to open it. */
IntercomChannel* intercom_get_channel(Intercom* instance, IntercomChannelId channel_id);
/* Logs the frame's header, data in hexadecimal and check value. */
void intercom_dump_frame(const IntercomFrame* frame);
/* One frame as it arrived from the host, in the receive thread: checked, then handed to its
 * channel's callback or to the meta channel. False when it is corrupt or breaks the protocol;
 * it was then logged and dumped, and the caller ends the link. */
bool intercom_rx_handle_frame(Intercom* instance, const IntercomFrame* frame);

KELO_EXTERN_C_END
