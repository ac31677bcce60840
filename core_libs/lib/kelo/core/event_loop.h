/* Event loop: the single-threaded dispatcher a service runs in its own thread.
 *
 *   KeloEventLoop* loop = kelo_event_loop_alloc();          // belongs to the calling thread
 *   kelo_event_loop_subscribe_message_queue(loop, queue, KeloEventLoopEventIn, on_message, ctx);
 *   KeloEventLoopTimer* timer = kelo_event_loop_timer_alloc(loop, on_timer, KeloEventLoopTimerTypePeriodic, ctx);
 *   kelo_event_loop_timer_start(timer, 100);
 *   kelo_event_loop_run(loop);                               // until kelo_event_loop_stop
 *   kelo_event_loop_timer_free(timer);
 *   kelo_event_loop_unsubscribe(loop, queue);
 *   kelo_event_loop_free(loop);
 *
 * Other threads and interrupts only touch the subscribed objects (which notify the loop
 * through their link, event_loop_link.h), post custom events or stop the loop. Everything
 * marked (owner) must be called from the loop's thread; anything else is a check failure.
 * Callbacks run one at a time in the loop's thread and should return quickly.
 *
 * Level-triggered subscriptions (the default) are served again and again, taking turns with
 * the other ready objects, while their object stays ready: a callback should take at least
 * one message or byte per call. Edge-triggered ones (KeloEventLoopEventFlagEdge) get one call
 * per notification burst; KeloEventLoopEventFlagOnce removes the subscription after its first
 * call. */
#pragma once

#include "kelo/core/base.h"
#include "kelo/core/event_loop_link.h"
#include "kelo/core/message_queue.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/stream_buffer.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloEventLoop KeloEventLoop;
typedef struct KeloEventLoopTimer KeloEventLoopTimer;

/* Thread signals; the loop's own signal handler stops the loop on KeloSignalExit. */
typedef enum {
    KeloSignalExit = 0,
    KeloSignalAboutToExit = 1,
    KeloSignalCustom = 100,
} KeloSignal;

typedef enum {
    KeloEventLoopStateStopped = 0,
    KeloEventLoopStateRunning = 1,
} KeloEventLoopState;

typedef enum {
    KeloEventLoopTimerTypeOnce = 0,
    KeloEventLoopTimerTypePeriodic = 1,
} KeloEventLoopTimerType;

/* A subscribed object became ready; `object` is the subscribed object. */
typedef void (*KeloEventLoopEventCallback)(void* object, void* context);
/* A pending call. */
typedef void (*KeloEventLoopPendingCallback)(void* context);
/* Custom events: the word of every bit set since the last call. */
typedef void (*KeloEventLoopCustomCallback)(uint32_t events, void* context);
typedef void (*KeloEventLoopTimerCallback)(void* context);
typedef void (*KeloEventLoopTickCallback)(void* context);

/* From a KeloThread; the loop belongs to it. Installs a signal handler that stops the loop on
 * KeloSignalExit, unless the thread has one already. */
KeloEventLoop* kelo_event_loop_alloc(void);
/* (owner) The loop must be stopped, every timer freed and every object unsubscribed. Pending
 * calls are dropped. */
void kelo_event_loop_free(KeloEventLoop* loop);
/* (owner) Runs until stopped; may be run again afterwards. */
void kelo_event_loop_run(KeloEventLoop* loop);
/* From any thread or interrupt: the loop returns at its next wake-up. */
void kelo_event_loop_stop(KeloEventLoop* loop);

/* (owner) `event`: exactly one of In and Out, optionally with the Edge and Once flags. */
void kelo_event_loop_subscribe_message_queue(KeloEventLoop* loop, KeloMessageQueue* queue, KeloEventLoopEvent event,
                                             KeloEventLoopEventCallback callback, void* context);
void kelo_event_loop_subscribe_stream_buffer(KeloEventLoop* loop, KeloStreamBuffer* stream, KeloEventLoopEvent event,
                                             KeloEventLoopEventCallback callback, void* context);
void kelo_event_loop_subscribe_semaphore(KeloEventLoop* loop, KeloSemaphore* semaphore, KeloEventLoopEvent event,
                                         KeloEventLoopEventCallback callback, void* context);
/* (owner) The object must be subscribed in this loop; allowed inside its own callback. */
void kelo_event_loop_unsubscribe(KeloEventLoop* loop, void* object);
/* (owner) */
bool kelo_event_loop_is_subscribed(KeloEventLoop* loop, void* object);

/* (owner) Runs `callback(context)` in the loop after the current callback, in FIFO order. */
void kelo_event_loop_pend_callback(KeloEventLoop* loop, KeloEventLoopPendingCallback callback, void* context);

/* From any thread or interrupt: ORs `events` into the pending word for the custom callback. */
void kelo_event_loop_set_custom_event(KeloEventLoop* loop, uint32_t events);
/* (owner) Events already pending are delivered at the next pass. */
void kelo_event_loop_set_custom_event_callback(KeloEventLoop* loop, KeloEventLoopCustomCallback callback,
                                               void* context);

/* (owner) A periodic tick: `callback` runs every `interval` ticks (counted from the start of
 * kelo_event_loop_run) in passes where no timer fired. A NULL callback removes it. */
void kelo_event_loop_tick_set(KeloEventLoop* loop, uint32_t interval, KeloEventLoopTickCallback callback,
                              void* context);

/* Loop timers. Start, stop and free are requests that the loop applies at its next pass, the
 * last request before that winning; nothing may follow a free. (owner) unless noted. */
KeloEventLoopTimer* kelo_event_loop_timer_alloc(KeloEventLoop* loop, KeloEventLoopTimerCallback callback,
                                                KeloEventLoopTimerType type, void* context);
/* (Re)starts with `interval` ticks counted from when the loop applies the request. */
void kelo_event_loop_timer_start(KeloEventLoopTimer* timer, uint32_t interval);
void kelo_event_loop_timer_stop(KeloEventLoopTimer* timer);
/* The timer must not be used after this call. */
void kelo_event_loop_timer_free(KeloEventLoopTimer* timer);
/* Whether the timer is active, as of the last applied request or firing. */
bool kelo_event_loop_timer_is_running(KeloEventLoopTimer* timer);

KELO_EXTERN_C_END
