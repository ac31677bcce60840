/*
 * Wraps a FreeRTOS static queue so that threads and interrupts can pass fixed-size messages by
 * copy and an event loop can watch it. One allocation holds the kernel's queue, the link, the
 * sizes and the message storage, and its address doubles as the kernel handle. Put, get and reset
 * change the queue first and then notify the link. The contract at the end lets an event loop find
 * that link and ask whether the queue is readable or writable.
 */
#include "kelo/core/message_queue.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <queue.h>

#include "kelo/core/check.h"
#include "kelo/core/critical.h"
#include "kelo/core/kernel.h"

struct KeloMessageQueue {
    StaticQueue_t container; /* first: the object is the kernel handle */
    KeloEventLoopLink event_loop_link;
    uint8_t* buffer; /* msg_count * msg_size bytes, right after the object */
    uint32_t msg_count;
    uint32_t msg_size;
};

KeloMessageQueue* kelo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(msg_count > 0 && msg_size > 0);
    /* Keeps the object plus its storage within 32 bits, so the product below cannot wrap and yield
       a short buffer. The division is possible because zero sizes were refused just before. */
    kelo_check(msg_count <= (0xFFFFFFFFu - sizeof(KeloMessageQueue)) / msg_size);
    KeloMessageQueue* queue = malloc(sizeof(KeloMessageQueue) + msg_count * msg_size);
    kelo_event_loop_link_init(&queue->event_loop_link);
    queue->buffer = (uint8_t*)(queue + 1);
    queue->msg_count = msg_count;
    queue->msg_size = msg_size;
    QueueHandle_t handle = xQueueCreateStatic(msg_count, msg_size, queue->buffer, &queue->container);
    /* The casts from object to handle elsewhere hold only while container is the first field. */
    kelo_check(handle == (QueueHandle_t)queue);
    return queue;
}

void kelo_message_queue_free(KeloMessageQueue* queue) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(queue);
    /* The link lies inside the memory freed below, so a queue that is still subscribed must not
       go. */
    kelo_check(!kelo_event_loop_link_is_subscribed(&queue->event_loop_link));
    vQueueDelete((QueueHandle_t)queue);
    free(queue);
}

KeloStatus kelo_message_queue_put(KeloMessageQueue* queue, const void* message, KeloWait timeout) {
    kelo_check(queue);
    if(message == NULL) return KeloStatusErrorParameter;
    QueueHandle_t handle = (QueueHandle_t)queue;
    if(kelo_kernel_is_irq_or_masked()) {
        /* An interrupt cannot block, so a nonzero timeout is refused before anything is queued. */
        if(timeout != 0) return KeloStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xQueueSendToBackFromISR(handle, message, &woken) != pdTRUE) return KeloStatusErrorResource;
        portYIELD_FROM_ISR(woken);
    } else if(xQueueSendToBack(handle, message, timeout) != pdPASS) {
        /* With a nonzero timeout the wait ran out; with 0 the queue was full at the time of the
           call. */
        return timeout != 0 ? KeloStatusErrorTimeout : KeloStatusErrorResource;
    }
    /* Reached only after a successful send, so the message is already in the queue when the event
       is raised. */
    kelo_event_loop_link_notify(&queue->event_loop_link, KeloEventLoopEventIn);
    return KeloStatusOk;
}

KeloStatus kelo_message_queue_get(KeloMessageQueue* queue, void* message, KeloWait timeout) {
    kelo_check(queue);
    if(message == NULL) return KeloStatusErrorParameter;
    QueueHandle_t handle = (QueueHandle_t)queue;
    if(kelo_kernel_is_irq_or_masked()) {
        if(timeout != 0) return KeloStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xQueueReceiveFromISR(handle, message, &woken) != pdTRUE) return KeloStatusErrorResource;
        portYIELD_FROM_ISR(woken);
    } else if(xQueueReceive(handle, message, timeout) != pdPASS) {
        return timeout != 0 ? KeloStatusErrorTimeout : KeloStatusErrorResource;
    }
    /* A taken message leaves a free slot, which is what the Out event reports. */
    kelo_event_loop_link_notify(&queue->event_loop_link, KeloEventLoopEventOut);
    return KeloStatusOk;
}

uint32_t kelo_message_queue_get_capacity(KeloMessageQueue* queue) {
    kelo_check(queue);
    return queue->msg_count;
}

uint32_t kelo_message_queue_get_message_size(KeloMessageQueue* queue) {
    kelo_check(queue);
    return queue->msg_size;
}

uint32_t kelo_message_queue_get_count(KeloMessageQueue* queue) {
    kelo_check(queue);
    QueueHandle_t handle = (QueueHandle_t)queue;
    if(kelo_kernel_is_irq_or_masked()) return (uint32_t)uxQueueMessagesWaitingFromISR(handle);
    return (uint32_t)uxQueueMessagesWaiting(handle);
}

uint32_t kelo_message_queue_get_space(KeloMessageQueue* queue) {
    kelo_check(queue);
    QueueHandle_t handle = (QueueHandle_t)queue;
    if(kelo_kernel_is_irq_or_masked()) {
        KELO_CRITICAL_ENTER();
        /* The kernel's free-space call has no interrupt variant, so the space is capacity less
           waiting messages: 2 slots with 2 messages give 0. The count cannot exceed the capacity,
           so this does not wrap. */
        uint32_t space = queue->msg_count - (uint32_t)uxQueueMessagesWaitingFromISR(handle);
        KELO_CRITICAL_EXIT();
        return space;
    }
    return (uint32_t)uxQueueSpacesAvailable(handle);
}

KeloStatus kelo_message_queue_reset(KeloMessageQueue* queue) {
    kelo_check(queue);
    if(kelo_kernel_is_irq_or_masked()) return KeloStatusErrorISR;
    (void)xQueueReset((QueueHandle_t)queue);
    /* Emptying the queue makes room, so it counts as Out just like a get. */
    kelo_event_loop_link_notify(&queue->event_loop_link, KeloEventLoopEventOut);
    return KeloStatusOk;
}

static KeloEventLoopLink* kelo_message_queue_get_link(void* object) {
    kelo_check(object);
    return &((KeloMessageQueue*)object)->event_loop_link;
}

/* The level comes from the present count or space, not from past notifications. An event that is
   neither In nor Out after masking is a crash. */
static bool kelo_message_queue_get_level(void* object, KeloEventLoopEvent event) {
    KeloMessageQueue* queue = object;
    switch(event & KeloEventLoopEventMask) {
    case KeloEventLoopEventIn:
        return kelo_message_queue_get_count(queue) > 0;
    case KeloEventLoopEventOut:
        return kelo_message_queue_get_space(queue) > 0;
    default:
        kelo_crash();
    }
}

const KeloEventLoopContract kelo_message_queue_event_loop_contract = {
    .get_link = kelo_message_queue_get_link,
    .get_level = kelo_message_queue_get_level,
};
