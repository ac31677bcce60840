/* Pipes over two stream buffers, with a semaphore per role that reports a freed side. */
#include "containers/pipe.h"

#include <stdlib.h>

#include "kelo/core/check.h"
#include "kelo/core/event_loop.h"
#include "kelo/core/mutex.h"
#include "kelo/core/semaphore.h"
#include "kelo/core/stream_buffer.h"
#include "kelo/core/thread.h"

/* Connects two sides, Alice and Bob, through two stream buffers, each side sending into the buffer
   the other receives from. Each side is freed on its own: the first free marks the pipe broken,
   the second releases what both shared. Blocking transfers wait in slices of the period below and
   look at the pipe state after a short one, so a vanished partner ends them. A side can also serve
   as standard input and output, or report events through a loop, which it must be attached to
   before callbacks are set and detached from before it is freed. */
#define PIPE_STATE_CHECK_PERIOD_MS 100

typedef struct {
    KeloSemaphore* instance_count;      /* taken once a side is freed: the pipe is broken */
    KeloSemaphore* bobs_instance_count; /* the same event, for a loop of Bob's side */
    KeloMutex* state_transition;        /* serialises the frees of the two sides */
    /* Starts at 2 and is changed only while state_transition is held, so exactly one of the two
       frees sees it reach 0. */
    int sides_alive;
} PipeShared;

/* One end of the pipe. Its sending buffer is the receiving buffer of the other side, so neither
   side owns a buffer alone. */
struct PipeSide {
    PipeRole role;
    PipeShared* shared;
    KeloStreamBuffer* sending;
    KeloStreamBuffer* receiving;
    /* Set between attach and detach, and NULL otherwise. */
    KeloEventLoop* event_loop;
    /* Read when an event is delivered, so a new context also applies to callbacks that are already
       set. */
    void* callback_context;
    PipeSideCallback on_data_arrived;
    PipeSideCallback on_space_freed;
    PipeSideCallback on_pipe_broken;
    /* Longest single wait on a buffer before a blocking transfer checks whether the pipe has
       broken. */
    KeloWait state_check_period;
};

/* The settings describe what a side receives, so the buffer from Alice to Bob takes those of Bob.
   With a capacity of 64 for Alice and 1024 for Bob, Alice can have up to 1024 bytes waiting for
   Bob, and Bob only 64 for her. */
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice_settings, PipeSideReceiveSettings bob_settings) {
    KeloStreamBuffer* alice_to_bob = kelo_stream_buffer_alloc(bob_settings.capacity, bob_settings.trigger_level);
    KeloStreamBuffer* bob_to_alice = kelo_stream_buffer_alloc(alice_settings.capacity, alice_settings.trigger_level);

    PipeShared* shared = malloc(sizeof(PipeShared));
    /* A count of 1 means open. The maximum is 1 as well, so the first free brings the count to 0. */
    shared->instance_count = kelo_semaphore_alloc(1, 1);
    shared->bobs_instance_count = kelo_semaphore_alloc(1, 1);
    shared->state_transition = kelo_mutex_alloc(KeloMutexTypeNormal);
    shared->sides_alive = 2;

    PipeSide* alice = malloc(sizeof(PipeSide));
    alice->role = PipeRoleAlice;
    alice->shared = shared;
    alice->sending = alice_to_bob;
    alice->receiving = bob_to_alice;
    alice->state_check_period = PIPE_STATE_CHECK_PERIOD_MS;

    PipeSide* bob = malloc(sizeof(PipeSide));
    bob->role = PipeRoleBob;
    bob->shared = shared;
    bob->sending = bob_to_alice;
    bob->receiving = alice_to_bob;
    bob->state_check_period = PIPE_STATE_CHECK_PERIOD_MS;

    PipeSideBundle bundle = {.alices_side = alice, .bobs_side = bob};
    return bundle;
}

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
    PipeSideReceiveSettings settings = {.capacity = capacity, .trigger_level = trigger_level};
    return pipe_alloc_ex(settings, settings);
}

/* The first call leaves the buffers and the shared part in place for the other side, which can
   still read what was sent before. The second call releases everything. The pointer passed in is
   invalid after either call. */
void pipe_free(PipeSide* pipe) {
    kelo_check(pipe);
    /* The subscriptions of a loop refer to this side and its buffers, so they have to be gone
       before the memory is. */
    kelo_check(!pipe->event_loop, "pipe side is still attached to an event loop");
    PipeShared* shared = pipe->shared;

    /* Without the lock, two sides freed at the same moment could mix up the count and the release
       of the shared part. */
    kelo_check(kelo_mutex_acquire(shared->state_transition, KeloWaitForever) == KeloStatusOk);
    /* The second side to go finds both already taken. */
    (void)kelo_semaphore_acquire(shared->instance_count, 0);
    (void)kelo_semaphore_acquire(shared->bobs_instance_count, 0);
    shared->sides_alive--;

    if(shared->sides_alive > 0) {
        kelo_check(kelo_mutex_release(shared->state_transition) == KeloStatusOk);
        free(pipe);
        return;
    }

    /* The two pointers of either side name both buffers, so it does not matter which side goes
       last. */
    kelo_stream_buffer_free(pipe->sending);
    kelo_stream_buffer_free(pipe->receiving);
    kelo_semaphore_free(shared->instance_count);
    kelo_semaphore_free(shared->bobs_instance_count);
    /* The mutex is released before it is freed, and the block holding its pointer goes after it. */
    kelo_check(kelo_mutex_release(shared->state_transition) == KeloStatusOk);
    kelo_mutex_free(shared->state_transition);
    free(shared);
    free(pipe);
}

PipeRole pipe_role(PipeSide* pipe) {
    kelo_check(pipe);
    return pipe->role;
}

/* Only reads the count. The semaphore is taken in pipe_free and not given back, so a broken pipe
   stays broken. Broken does not mean empty: received bytes may still be waiting. */
PipeState pipe_state(PipeSide* pipe) {
    kelo_check(pipe);
    return kelo_semaphore_get_count(pipe->shared->instance_count) == 1 ? PipeStateOpen : PipeStateBroken;
}

/* Returns less than length only when the pipe has broken. While the other side exists but does not
   read, a full buffer keeps the caller here without a time limit. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length) {
    kelo_check(pipe);
    const uint8_t* bytes = data;
    size_t sent = 0;
    while(sent < length) {
        size_t n = kelo_stream_buffer_send(pipe->sending, bytes + sent, length - sent, pipe->state_check_period);
        sent += n;
        /* A short write means the wait ran out; a gone reader will never make room. */
        if(sent < length && pipe_state(pipe) == PipeStateBroken) break;
    }
    return sent;
}

/* Makes one attempt without waiting and returns how much fitted, possibly 0. It does not look at
   the pipe state, so 0 does not tell a full buffer from a broken pipe. */
size_t pipe_try_send(PipeSide* pipe, const void* data, size_t length) {
    kelo_check(pipe);
    if(length == 0) return 0;
    return kelo_stream_buffer_send(pipe->sending, data, length, 0);
}

/* Waits for the full length, not just for the first bytes: a request for 10 with 4 present waits
   for 6 more. To take only what is there, ask pipe_bytes_available first. The state is looked at
   after a read attempt, so bytes left by a freed side can still be collected. */
size_t pipe_receive(PipeSide* pipe, void* data, size_t length) {
    kelo_check(pipe);
    uint8_t* bytes = data;
    size_t received = 0;
    while(received < length) {
        size_t n = kelo_stream_buffer_receive(
            pipe->receiving, bytes + received, length - received, pipe->state_check_period);
        received += n;
        /* A short read means the wait ran out; a gone writer will never send more. */
        if(received < length && pipe_state(pipe) == PipeStateBroken) break;
    }
    return received;
}

size_t pipe_bytes_available(PipeSide* pipe) {
    kelo_check(pipe);
    return kelo_stream_buffer_bytes_available(pipe->receiving);
}

/* Looks at the sending buffer, so the room grows as the other side reads. */
size_t pipe_spaces_available(PipeSide* pipe) {
    kelo_check(pipe);
    return kelo_stream_buffer_spaces_available(pipe->sending);
}

/* Blocks while the pipe is full. What a broken pipe did not take is dropped, since the callback
   has no result to report it with. */
static void pipe_stdout_callback(const char* data, size_t size, void* context) {
    pipe_send(context, data, size);
}

/* A result shorter than size means that the pipe broke, and 0 then serves as end of file. */
static size_t pipe_stdin_callback(char* buffer, size_t size, KeloWait timeout, void* context) {
    (void)timeout; /* a read waits for its bytes or for the pipe to break */
    return pipe_receive(context, buffer, size);
}

/* The callbacks keep the pipe as their context, so uninstall them before this side is freed. */
void pipe_install_as_stdio(PipeSide* pipe) {
    kelo_check(pipe);
    kelo_thread_set_stdout_callback(pipe_stdout_callback, pipe);
    kelo_thread_set_stdin_callback(pipe_stdin_callback, pipe);
}

void pipe_uninstall_stdio(void) {
    kelo_thread_set_stdout_callback(NULL, NULL);
    kelo_thread_set_stdin_callback(NULL, NULL);
}

/* Both semaphores are taken together in pipe_free. A buffer is watched for input by one side and
   for output by the other, but breaking is the same kind of event for both, so each side watches a
   semaphore of its own. */
static KeloSemaphore* pipe_own_instance_semaphore(PipeSide* pipe) {
    return pipe->role == PipeRoleAlice ? pipe->shared->instance_count : pipe->shared->bobs_instance_count;
}

/* Only records the loop. Subscriptions are made when the callbacks are set. */
void pipe_attach_to_event_loop(PipeSide* pipe, KeloEventLoop* event_loop) {
    kelo_check(pipe);
    kelo_check(event_loop);
    kelo_check(!pipe->event_loop, "pipe side is already attached to an event loop");
    pipe->event_loop = event_loop;
}

/* Lets a callback be set for the first time, or a side be detached with some callbacks never set,
   without unsubscribing an object the loop does not know. */
static void pipe_unsubscribe_if(PipeSide* pipe, void* object) {
    if(kelo_event_loop_is_subscribed(pipe->event_loop, object)) {
        kelo_event_loop_unsubscribe(pipe->event_loop, object);
    }
}

/* Unsubscribes while event_loop is still set, because the helper needs it, and clears it last. The
   callbacks are cleared too, so a later attach starts without them; the callback context is kept. */
void pipe_detach_from_event_loop(PipeSide* pipe) {
    kelo_check(pipe);
    kelo_check(pipe->event_loop, "pipe side is not attached to an event loop");
    pipe_unsubscribe_if(pipe, pipe->receiving);
    pipe_unsubscribe_if(pipe, pipe->sending);
    pipe_unsubscribe_if(pipe, pipe_own_instance_semaphore(pipe));
    pipe->on_data_arrived = NULL;
    pipe->on_space_freed = NULL;
    pipe->on_pipe_broken = NULL;
    pipe->event_loop = NULL;
}

void pipe_set_callback_context(PipeSide* pipe, void* context) {
    kelo_check(pipe);
    pipe->callback_context = context;
}

/* The loop passes the side as context, which leads to the user callback and its own context. */
static void pipe_data_arrived_handler(void* object, void* context) {
    (void)object;
    PipeSide* pipe = context;
    kelo_assert(pipe);
    if(pipe->on_data_arrived) pipe->on_data_arrived(pipe, pipe->callback_context);
}

static void pipe_space_freed_handler(void* object, void* context) {
    (void)object;
    PipeSide* pipe = context;
    kelo_assert(pipe);
    if(pipe->on_space_freed) pipe->on_space_freed(pipe, pipe->callback_context);
}

static void pipe_broken_handler(void* object, void* context) {
    (void)object;
    PipeSide* pipe = context;
    kelo_assert(pipe);
    if(pipe->on_pipe_broken) pipe->on_pipe_broken(pipe, pipe->callback_context);
}

/* Callers may add only modifier flags. The direction is fixed by each setter, so an event that
   already contains one is refused. */
static void pipe_check_subscription(PipeSide* pipe, KeloEventLoopEvent event) {
    kelo_check(pipe);
    kelo_check(pipe->event_loop, "pipe side is not attached to an event loop");
    kelo_check((event & KeloEventLoopEventMask) == 0, "only edge and once flags are allowed");
}

/* Replaces an earlier callback by dropping the old subscription first, so the buffer is not
   subscribed twice. A NULL callback just ends the notifications. */
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideCallback callback, KeloEventLoopEvent event) {
    pipe_check_subscription(pipe, event);
    pipe_unsubscribe_if(pipe, pipe->receiving);
    pipe->on_data_arrived = callback;
    if(callback) {
        kelo_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->receiving,
            (KeloEventLoopEvent)(KeloEventLoopEventIn | event), pipe_data_arrived_handler, pipe);
    }
}

/* Watches the sending buffer for output, the direction in which this side writes, so the callback
   reports room made by the reader. */
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideCallback callback, KeloEventLoopEvent event) {
    pipe_check_subscription(pipe, event);
    pipe_unsubscribe_if(pipe, pipe->sending);
    pipe->on_space_freed = callback;
    if(callback) {
        kelo_event_loop_subscribe_stream_buffer(pipe->event_loop, pipe->sending,
            (KeloEventLoopEvent)(KeloEventLoopEventOut | event), pipe_space_freed_handler, pipe);
    }
}

void pipe_set_broken_callback(PipeSide* pipe, PipeSideCallback callback, KeloEventLoopEvent event) {
    pipe_check_subscription(pipe, event);
    KeloSemaphore* semaphore = pipe_own_instance_semaphore(pipe);
    pipe_unsubscribe_if(pipe, semaphore);
    pipe->on_pipe_broken = callback;
    if(callback) {
        /* Output on a semaphore means there is room to give it back. At 1 of 1 there is none; once
           pipe_free has taken it, the count is 0 and the event becomes due. */
        kelo_event_loop_subscribe_semaphore(pipe->event_loop, semaphore,
            (KeloEventLoopEvent)(KeloEventLoopEventOut | event), pipe_broken_handler, pipe);
    }
}
