/* Stream buffers: a byte stream for one writer and one reader. Subscribable by an event loop. */
#pragma once

#include "kelo/core/base.h"
#include "kelo/core/event_loop_link.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloStreamBuffer KeloStreamBuffer;

/* Exactly `size` bytes fit; a blocked reader wakes once `trigger_level` bytes are present. */
KeloStreamBuffer* kelo_stream_buffer_alloc(size_t size, size_t trigger_level);
void kelo_stream_buffer_free(KeloStreamBuffer* stream);
/* Bytes written (0..length); never waits in an interrupt. */
size_t kelo_stream_buffer_send(KeloStreamBuffer* stream, const void* data, size_t length, KeloWait timeout);
/* Bytes read (0..length); never waits in an interrupt. */
size_t kelo_stream_buffer_receive(KeloStreamBuffer* stream, void* data, size_t length, KeloWait timeout);
size_t kelo_stream_buffer_bytes_available(KeloStreamBuffer* stream);
size_t kelo_stream_buffer_spaces_available(KeloStreamBuffer* stream);
/* KeloStatusError (and nothing changes) while a thread is blocked on it. */
KeloStatus kelo_stream_buffer_reset(KeloStreamBuffer* stream);

extern const KeloEventLoopContract kelo_stream_buffer_event_loop_contract;

KELO_EXTERN_C_END
