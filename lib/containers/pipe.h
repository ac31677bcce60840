/* Pipes: a bidirectional byte channel between two parties, each holding one side.
 *
 * Bytes written on one side are read on the other, in order. The pipe is open from
 * allocation until the first side is freed and broken afterwards; it is gone once both
 * sides are freed. A side can be attached to an event loop (callbacks for data arrived,
 * space freed and pipe broken) and installed as a thread's standard input and output.
 *
 * Each side belongs to one party; the two directions are single-reader single-writer. */
#pragma once

#include "kelo/core/base.h"
#include "kelo/core/event_loop_link.h"

KELO_EXTERN_C_BEGIN

typedef enum {
    PipeRoleAlice = 0,
    PipeRoleBob = 1,
} PipeRole;

typedef enum {
    PipeStateOpen = 0,
    PipeStateBroken = 1,
} PipeState;

/* How the buffer that carries data towards a side is made. */
typedef struct {
    size_t capacity;      /* bytes the side can hold unread */
    size_t trigger_level; /* bytes that must be waiting before a blocked reader wakes */
} PipeSideReceiveSettings;

typedef struct PipeSide PipeSide;

typedef struct {
    PipeSide* alices_side;
    PipeSide* bobs_side;
} PipeSideBundle;

/* Event-loop callback of a side; runs in the thread of the loop the side is attached to. */
typedef void (*PipeSideCallback)(PipeSide* pipe, void* context);

/* The event loop type, declared by the event loop module. */
typedef struct KeloEventLoop KeloEventLoop;

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice_settings, PipeSideReceiveSettings bob_settings);
/* Frees one side; the other side sees the pipe broken from now on. The side must not be
 * attached to an event loop. */
void pipe_free(PipeSide* pipe);

PipeRole pipe_role(PipeSide* pipe);
PipeState pipe_state(PipeSide* pipe);

/* Returns once every byte is written, or with the count so far once the pipe is broken. */
size_t pipe_send(PipeSide* pipe, const void* data, size_t length);
/* Returns once `length` bytes are read, or with fewer once a wait produced nothing and the
 * pipe is broken. */
size_t pipe_receive(PipeSide* pipe, void* data, size_t length);
/* Takes what fits now and never waits (for writers that must not block, such as a log
 * handler). Returns the bytes taken. */
size_t pipe_try_send(PipeSide* pipe, const void* data, size_t length);
/* Bytes waiting to be read on this side. */
size_t pipe_bytes_available(PipeSide* pipe);
/* Room left in the buffer this side writes. */
size_t pipe_spaces_available(PipeSide* pipe);

/* The calling thread's standard output writes to the side and its standard input reads from
 * it (a read returns only when all requested bytes came or the pipe broke). */
void pipe_install_as_stdio(PipeSide* pipe);
/* Clears the calling thread's standard input and output routes. */
void pipe_uninstall_stdio(void);

void pipe_attach_to_event_loop(PipeSide* pipe, KeloEventLoop* event_loop);
void pipe_detach_from_event_loop(PipeSide* pipe);
void pipe_set_callback_context(PipeSide* pipe, void* context);
/* The side must be attached. `event` carries only flag bits (edge, once). A null callback
 * just removes the previous subscription. */
void pipe_set_data_arrived_callback(PipeSide* pipe, PipeSideCallback callback, KeloEventLoopEvent event);
void pipe_set_space_freed_callback(PipeSide* pipe, PipeSideCallback callback, KeloEventLoopEvent event);
void pipe_set_broken_callback(PipeSide* pipe, PipeSideCallback callback, KeloEventLoopEvent event);

KELO_EXTERN_C_END
