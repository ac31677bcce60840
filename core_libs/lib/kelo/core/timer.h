/* Software timers, run one at a time by the kernel's timer-service thread (priority 30).
 * Callbacks must be short. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloTimer KeloTimer;

typedef void (*KeloTimerCallback)(void* context);

typedef enum {
    KeloTimerTypeOnce = 0,
    KeloTimerTypePeriodic = 1,
} KeloTimerType;

/* Created stopped. */
KeloTimer* kelo_timer_alloc(KeloTimerCallback callback, KeloTimerType type, void* context);
/* After it returns the callback neither runs nor will run. */
void kelo_timer_free(KeloTimer* timer);
/* (Re)starts with period `ticks` from now; KeloStatusErrorResource if the command queue is full. */
KeloStatus kelo_timer_start(KeloTimer* timer, uint32_t ticks);
KeloStatus kelo_timer_stop(KeloTimer* timer);
bool kelo_timer_is_running(KeloTimer* timer);
/* Waits until the timer-service thread has processed every command queued before. */
void kelo_timer_flush(void);

KELO_EXTERN_C_END
