/* Semaphores: single-count (max_count 1) or counting. Subscribable by an event loop. */
#pragma once

#include "kelo/core/base.h"
#include "kelo/core/event_loop_link.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloSemaphore KeloSemaphore;

/* max_count >= 1 and >= initial_count. */
KeloSemaphore* kelo_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void kelo_semaphore_free(KeloSemaphore* semaphore);
/* From an interrupt only timeout 0 (else KeloStatusErrorParameter). */
KeloStatus kelo_semaphore_acquire(KeloSemaphore* semaphore, KeloWait timeout);
/* Usable from interrupts; KeloStatusErrorResource beyond max_count. */
KeloStatus kelo_semaphore_release(KeloSemaphore* semaphore);
uint32_t kelo_semaphore_get_count(KeloSemaphore* semaphore);
uint32_t kelo_semaphore_get_space(KeloSemaphore* semaphore);

extern const KeloEventLoopContract kelo_semaphore_event_loop_contract;

KELO_EXTERN_C_END
