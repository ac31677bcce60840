/* What the host link offers its tests and benchmarks beyond its public face: building it in a
 * thread of their own, its loop, a channel's slot whether opened or not, and the frame dump. */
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

KELO_EXTERN_C_END
