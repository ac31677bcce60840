/* Message queues of fixed-size messages copied by value. Subscribable by an event loop. */
#pragma once

#include "kelo/core/base.h"
#include "kelo/core/event_loop_link.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloMessageQueue KeloMessageQueue;

KeloMessageQueue* kelo_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void kelo_message_queue_free(KeloMessageQueue* queue);
/* Copies `message` to the back. In an interrupt (or masked) only timeout 0. */
KeloStatus kelo_message_queue_put(KeloMessageQueue* queue, const void* message, KeloWait timeout);
/* Takes the front message into `message`. */
KeloStatus kelo_message_queue_get(KeloMessageQueue* queue, void* message, KeloWait timeout);
uint32_t kelo_message_queue_get_capacity(KeloMessageQueue* queue);
uint32_t kelo_message_queue_get_message_size(KeloMessageQueue* queue);
uint32_t kelo_message_queue_get_count(KeloMessageQueue* queue);
uint32_t kelo_message_queue_get_space(KeloMessageQueue* queue);
/* Empties the queue; KeloStatusErrorISR from an interrupt. */
KeloStatus kelo_message_queue_reset(KeloMessageQueue* queue);

extern const KeloEventLoopContract kelo_message_queue_event_loop_contract;

KELO_EXTERN_C_END
