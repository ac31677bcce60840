/* State holders: a fixed-size value guarded by a mutex, with subscribers called with the new
 * value whenever a writer releases it, and once with the current value when they subscribe.
 *
 *   IntercomStatus* status = kelo_state_acquire(state);   // read and write in place
 *   *status = IntercomStatusReady;
 *   kelo_state_release(state);                             // every subscriber sees it
 *
 * Subscribers run, oldest first, in the thread of the releaser (or subscriber) with the
 * state's normal mutex held: a callback must be short and must not acquire, get, subscribe to
 * or unsubscribe from the same state. Every use of the mutex waits at most 5000 ms; a longer
 * wait is a check failure, so a stuck holder or a re-entrant use crashes with a report
 * instead of hanging. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloState KeloState;
typedef struct KeloStateSub KeloStateSub;

/* `item` points to the value, valid only during the call. */
typedef void (*KeloStateCallback)(const void* item, void* context);

/* The value is `item_size` bytes (not 0), zero at creation. */
KeloState* kelo_state_alloc(size_t item_size);
/* Every subscriber must have been removed; the state must not be held. */
void kelo_state_free(KeloState* state);

/* Takes the mutex; returns the value for reading and writing in place. */
void* kelo_state_acquire(KeloState* state);
/* The state must be held: calls every subscriber with the value, then releases the mutex. */
void kelo_state_release(KeloState* state);
/* Copies the value. */
void kelo_state_get(KeloState* state, void* item_out);

/* Appends a subscriber and calls it once with the current value before returning. */
KeloStateSub* kelo_state_subscribe(KeloState* state, KeloStateCallback callback, void* context);
/* Removes and frees the subscriber. */
void kelo_state_unsubscribe(KeloStateSub* sub);

KELO_EXTERN_C_END
