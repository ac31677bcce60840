/* What a subscribable object (message queue, stream buffer, semaphore) shares with the event
 * loop: the link it embeds, the events it reports and the contract a loop reads it through.
 * The loop itself lives in event_loop.h. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef enum {
    KeloEventLoopEventIn = 1,        /* something can be taken */
    KeloEventLoopEventOut = 2,       /* there is room */
    KeloEventLoopEventMask = 3,
    KeloEventLoopEventFlagEdge = 4,  /* edge-triggered */
    KeloEventLoopEventFlagOnce = 8,  /* one-shot */
    KeloEventLoopEventFlagMask = ~3,
    KeloEventLoopEventReserved = -1, /* all bits set */
} KeloEventLoopEvent;

typedef struct KeloEventLoopItem KeloEventLoopItem;

/* Embedded in every subscribable object; each slot is NULL while nobody subscribed. */
typedef struct {
    KeloEventLoopItem* item_in;  /* subscriber waiting for In */
    KeloEventLoopItem* item_out; /* subscriber waiting for Out */
} KeloEventLoopLink;

/* One constant record per object kind. */
typedef struct {
    /* The object's link. */
    KeloEventLoopLink* (*get_link)(void* object);
    /* Whether the object is ready now: In, something to take; Out, room. Other events crash. */
    bool (*get_level)(void* object, KeloEventLoopEvent event);
} KeloEventLoopContract;

/* Empties both slots. */
void kelo_event_loop_link_init(KeloEventLoopLink* link);
/* True while a loop is subscribed to either event. */
bool kelo_event_loop_link_is_subscribed(const KeloEventLoopLink* link);

/* Called by the objects after every change of their state, from any thread or interrupt:
 * In when something became available, Out when room became available. The event loop
 * queues the subscribed item and wakes its thread; without an event loop linked in, this
 * only checks the event. An event with neither In nor Out is a crash. */
void kelo_event_loop_link_notify(KeloEventLoopLink* link, KeloEventLoopEvent event);

KELO_EXTERN_C_END
