/*
 * Wraps a FreeRTOS stream buffer so that bytes can pass between a writer and a reader while an
 * event loop watches it. The object, which starts with the kernel's control block, and the byte
 * storage share a single allocation. Send and receive pick the interrupt or the thread variant of
 * the kernel call and return how many bytes moved, which may be fewer than asked. Bytes that
 * arrive are announced as In; bytes removed by a receive or a reset are announced as Out.
 */
#include "kelo/core/stream_buffer.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <stream_buffer.h>

#include "cpu_i.h"
#include "kelo/core/check.h"

struct KeloStreamBuffer {
    StaticStreamBuffer_t container; /* first: the object is the kernel handle */
    KeloEventLoopLink event_loop_link;
    uint8_t* buffer; /* size + 1 bytes, right after the object */
    size_t trigger_level;
};

KeloStreamBuffer* kelo_stream_buffer_alloc(size_t size, size_t trigger_level) {
    kelo_check(size != 0);
    /* Keeps the sum in the allocation below from wrapping around a 32-bit size_t, which would give
       a block far too small. */
    kelo_check(size < 0xFFFFFFFFu - sizeof(KeloStreamBuffer) - 1);
    KeloStreamBuffer* stream = malloc(sizeof(KeloStreamBuffer) + size + 1);
    kelo_event_loop_link_init(&stream->event_loop_link);
    /* Points just past the struct, into the same block, so the single free releases both. */
    stream->buffer = (uint8_t*)(stream + 1);
    stream->trigger_level = trigger_level;
    /* the kernel's ring keeps one byte free: size + 1 bytes of storage hold exactly size */
    StreamBufferHandle_t handle =
        xStreamBufferCreateStatic(size, trigger_level, stream->buffer, &stream->container);
    kelo_check(handle == (StreamBufferHandle_t)stream);
    return stream;
}

void kelo_stream_buffer_free(KeloStreamBuffer* stream) {
    kelo_check(stream);
    /* The link is part of this object, so an event loop must let go of it before the memory is
       released. */
    kelo_check(!kelo_event_loop_link_is_subscribed(&stream->event_loop_link));
    vStreamBufferDelete((StreamBufferHandle_t)stream);
    free(stream);
}

size_t kelo_stream_buffer_send(KeloStreamBuffer* stream, const void* data, size_t length, KeloWait timeout) {
    kelo_check(stream);
    StreamBufferHandle_t handle = (StreamBufferHandle_t)stream;
    size_t written;
    if(kelo_cpu_in_isr()) {
        BaseType_t woken = pdFALSE;
        /* The timeout is not used on this path: what fits is written and the call returns. */
        written = xStreamBufferSendFromISR(handle, data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        written = xStreamBufferSend(handle, data, length, timeout);
    }
    /* The loop is told only once enough bytes are waiting. With a trigger level of 4, a first send
       of 2 bytes stays silent and a second one notifies, unless the reader has taken some in
       between. */
    if(written > 0 && xStreamBufferBytesAvailable(handle) >= stream->trigger_level) {
        kelo_event_loop_link_notify(&stream->event_loop_link, KeloEventLoopEventIn);
    }
    return written;
}

size_t kelo_stream_buffer_receive(KeloStreamBuffer* stream, void* data, size_t length, KeloWait timeout) {
    kelo_check(stream);
    StreamBufferHandle_t handle = (StreamBufferHandle_t)stream;
    size_t read;
    if(kelo_cpu_in_isr()) {
        BaseType_t woken = pdFALSE;
        read = xStreamBufferReceiveFromISR(handle, data, length, &woken);
        portYIELD_FROM_ISR(woken);
    } else {
        read = xStreamBufferReceive(handle, data, length, timeout);
    }
    /* A receive that got nothing freed no space, so there is nothing to announce. */
    if(read > 0) {
        kelo_event_loop_link_notify(&stream->event_loop_link, KeloEventLoopEventOut);
    }
    return read;
}

size_t kelo_stream_buffer_bytes_available(KeloStreamBuffer* stream) {
    kelo_check(stream);
    return xStreamBufferBytesAvailable((StreamBufferHandle_t)stream);
}

size_t kelo_stream_buffer_spaces_available(KeloStreamBuffer* stream) {
    kelo_check(stream);
    return xStreamBufferSpacesAvailable((StreamBufferHandle_t)stream);
}

KeloStatus kelo_stream_buffer_reset(KeloStreamBuffer* stream) {
    kelo_check(stream);
    /* The kernel refuses to reset while a task is blocked on the buffer; the bytes then stay and
       no event is sent. */
    if(xStreamBufferReset((StreamBufferHandle_t)stream) != pdPASS) return KeloStatusError;
    kelo_event_loop_link_notify(&stream->event_loop_link, KeloEventLoopEventOut);
    return KeloStatusOk;
}

static KeloEventLoopLink* kelo_stream_buffer_get_link(void* object) {
    kelo_check(object);
    return &((KeloStreamBuffer*)object)->event_loop_link;
}

static bool kelo_stream_buffer_get_level(void* object, KeloEventLoopEvent event) {
    KeloStreamBuffer* stream = object;
    /* Only the bits that name the event are compared; a value that is neither In nor Out is a
       programming error and crashes. */
    switch(event & KeloEventLoopEventMask) {
    case KeloEventLoopEventIn:
        return kelo_stream_buffer_bytes_available(stream) > 0;
    case KeloEventLoopEventOut:
        return kelo_stream_buffer_spaces_available(stream) > 0;
    default:
        kelo_crash();
    }
}

const KeloEventLoopContract kelo_stream_buffer_event_loop_contract = {
    .get_link = kelo_stream_buffer_get_link,
    .get_level = kelo_stream_buffer_get_level,
};
