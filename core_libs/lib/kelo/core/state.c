/*
 * Keeps one value of a fixed size behind a mutex and passes it to a list of subscribers. A writer
 * acquires the state, edits the value in place and releases it; the release calls the subscribers
 * before it gives up the mutex. The same mutex guards the list, so subscribing, unsubscribing and
 * copying the value wait for one another and for any writer.
 */
#include "kelo/core/state.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/mutex.h"

/* Longest wait for a state's mutex: beyond it the holder is stuck or the use re-entrant. */
#define KELO_STATE_MUTEX_TIMEOUT_MS 5000u

struct KeloStateSub {
    KeloState* state;
    KeloStateCallback callback;
    void* context;
    KeloStateSub* prev;
    KeloStateSub* next;
};

struct KeloState {
    KeloMutex* mutex;
    KeloStateSub* sub_head; /* oldest first; new subscribers go to the tail */
    KeloStateSub* sub_tail;
    size_t item_size;
    uint8_t item[]; /* item_size bytes */
};

static void kelo_state_lock(KeloState* state) {
    kelo_check(kelo_mutex_acquire(state->mutex, KELO_STATE_MUTEX_TIMEOUT_MS) == KeloStatusOk);
}

static void kelo_state_unlock(KeloState* state) {
    kelo_check(kelo_mutex_release(state->mutex) == KeloStatusOk);
}

KeloState* kelo_state_alloc(size_t item_size) {
    kelo_check(item_size != 0);
    KeloState* state = malloc(sizeof(KeloState) + item_size);
    state->mutex = kelo_mutex_alloc(KeloMutexTypeNormal);
    state->sub_head = NULL;
    state->sub_tail = NULL;
    state->item_size = item_size;
    memset(state->item, 0, item_size);
    return state;
}

void kelo_state_free(KeloState* state) {
    kelo_check(state);
    kelo_check(state->sub_head == NULL);
    /* Checked without taking the mutex, so the caller must make sure that no other thread still
       uses the state. */
    kelo_check(kelo_mutex_get_owner(state->mutex) == NULL);
    kelo_mutex_free(state->mutex);
    free(state);
}

void* kelo_state_acquire(KeloState* state) {
    kelo_check(state);
    kelo_state_lock(state);
    return state->item;
}

void kelo_state_release(KeloState* state) {
    kelo_check(state);
    /* Comes before the loop, so that releasing a state nobody holds crashes before a callback
       runs. */
    kelo_check(kelo_mutex_get_owner(state->mutex) != NULL);
    for(KeloStateSub* sub = state->sub_head; sub != NULL; sub = sub->next) sub->callback(state->item, sub->context);
    kelo_state_unlock(state);
}

void kelo_state_get(KeloState* state, void* item_out) {
    kelo_check(state);
    kelo_check(item_out);
    kelo_state_lock(state);
    /* Copied under the mutex, so the result cannot mix parts of two writes; item_out must have
       room for item_size bytes. */
    memcpy(item_out, state->item, state->item_size);
    kelo_state_unlock(state);
}

KeloStateSub* kelo_state_subscribe(KeloState* state, KeloStateCallback callback, void* context) {
    kelo_check(state);
    kelo_check(callback);
    KeloStateSub* sub = malloc(sizeof(KeloStateSub));
    sub->state = state;
    sub->callback = callback;
    sub->context = context;
    sub->next = NULL;
    kelo_state_lock(state);
    sub->prev = state->sub_tail;
    if(state->sub_tail != NULL) {
        state->sub_tail->next = sub;
    } else {
        state->sub_head = sub;
    }
    state->sub_tail = sub;
    /* Called under the same lock that added the subscriber, so no release can fall between the
       two: the current value comes first and later ones follow in order. */
    callback(state->item, context);
    kelo_state_unlock(state);
    return sub;
}

void kelo_state_unsubscribe(KeloStateSub* sub) {
    kelo_check(sub);
    KeloState* state = sub->state;
    /* A release holds the mutex through its callbacks, so once this is obtained none is running,
       and after the return the context is no longer used. */
    kelo_state_lock(state);
    /* Each missing neighbour means an end of the list, so the head or tail moves instead; removing
       the sole subscriber sets both to NULL. */
    if(sub->prev != NULL) {
        sub->prev->next = sub->next;
    } else {
        state->sub_head = sub->next;
    }
    if(sub->next != NULL) {
        sub->next->prev = sub->prev;
    } else {
        state->sub_tail = sub->prev;
    }
    kelo_state_unlock(state);
    free(sub);
}
