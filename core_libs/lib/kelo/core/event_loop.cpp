/* The event loop. The loop thread sleeps on its notification slot 2; objects, other threads
 * and interrupts raise bits there. Everything but the waiting list and the custom word
 * belongs to the owning thread; those two are touched inside critical sections. */
#include "kelo/core/event_loop.h"

#include <new>

#include <FreeRTOS.h>
#include <task.h>

#include "cpu_i.h"
#include "kelo/core/check.h"
#include "kelo/core/containers.h"
#include "kelo/core/critical.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/thread.h"
#include "thread_i.h"

#define TAG "KeloEventLoop"

/* Notification slot of the loop thread (0: stream buffers, 1: thread flags). */
#define KELO_EVENT_LOOP_NOTIFY_INDEX 2

// One bit for each kind of work, adding up to 31. Bits raised several times before the loop wakes
// merge into one, so a bit only says that there is something to look at; the lists and the custom
// word hold the work itself.
typedef enum {
    KeloEventLoopFlagEvent = 1,
    KeloEventLoopFlagStop = 2,
    KeloEventLoopFlagTimer = 4,
    KeloEventLoopFlagPending = 8,
    KeloEventLoopFlagCustom = 16,
    KeloEventLoopFlagAll = 31,
} KeloEventLoopFlag;

// What becomes of an item after its pass: left alone until the next notification, queued again
// because its object is still ready, or freed because its subscription has ended.
typedef enum {
    KeloEventLoopProcessStatusComplete = 0,
    KeloEventLoopProcessStatusIncomplete = 1,
    KeloEventLoopProcessStatusFreeLater = 2,
} KeloEventLoopProcessStatus;

// None has to stay 0, since timers are allocated zeroed and start without a request.
typedef enum {
    KeloEventLoopTimerRequestNone = 0,
    KeloEventLoopTimerRequestStart = 1,
    KeloEventLoopTimerRequestStop = 2,
    KeloEventLoopTimerRequestFree = 3,
} KeloEventLoopTimerRequest;

// One subscription. While it is active, the loop's tree and one slot of the object's link both
// point to it; it is on the waiting list only between a notification and its pass.
struct KeloEventLoopItem {
    KeloEventLoop* owner; /* NULL: unsubscribed during its callback, freed after it */
    // Holds the direction together with the edge and once flags, so it is masked before being used
    // as a direction.
    KeloEventLoopEvent event;
    void* object;
    const KeloEventLoopContract* contract;
    KeloEventLoopEventCallback callback;
    void* callback_context;
    KeloListLink<KeloEventLoopItem> waiting_link;
};

// Needs two links because a running timer stays in the sorted list while a new request for it
// waits in the queue.
struct KeloEventLoopTimer {
    KeloEventLoop* owner;
    KeloEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;      /* the period in force */
    uint32_t start_time;    /* tick at which the current period began */
    uint32_t next_interval; /* given to the last start request */
    KeloListLink<KeloEventLoopTimer> list_link;
    KeloListLink<KeloEventLoopTimer> queue_link;
    KeloEventLoopTimerRequest request;
    // Follows the requests that have been applied, not those merely asked for.
    bool active;
    bool periodic;
};

typedef struct KeloEventLoopPendingQueueItem {
    KeloEventLoopPendingCallback callback;
    void* context;
    KeloListLink<KeloEventLoopPendingQueueItem> link;
} KeloEventLoopPendingQueueItem;

typedef struct {
    uint32_t interval;
    uint32_t prev_time;
    KeloEventLoopTickCallback callback;
    void* callback_context;
} KeloEventLoopTick;

typedef struct {
    // Written by other threads and interrupts, unlike the callback and context beside it.
    volatile uint32_t events;
    KeloEventLoopCustomCallback callback;
    void* context;
} KeloEventLoopCustom;

struct KeloEventLoop {
    KeloThreadId thread_id;
    KeloEventLoopState state;
    // Set only around an item's callback, so that an unsubscribe from within it knows not to free
    // the item.
    KeloEventLoopItem* current_item;
    // Keyed by the object's address, so an object can have one subscription in a loop, for one
    // direction.
    KeloOrderedMap<uintptr_t, KeloEventLoopItem*> tree;
    KeloList<KeloEventLoopItem, &KeloEventLoopItem::waiting_link> waiting_list;
    // Sorted by time left, which lets the loop look at the front alone to find its next deadline.
    KeloList<KeloEventLoopTimer, &KeloEventLoopTimer::list_link> timer_list;
    KeloList<KeloEventLoopTimer, &KeloEventLoopTimer::queue_link> timer_queue;
    KeloList<KeloEventLoopPendingQueueItem, &KeloEventLoopPendingQueueItem::link> pending_queue;
    KeloEventLoopTick tick;
    KeloEventLoopCustom custom;
};

/* ---- waking the loop thread ---------------------------------------------------------------- */

/* Sets `bits` in the loop thread's slot: from an interrupt (or with interrupts masked) with
 * the interrupt variant, asking for a context switch at exit when it woke a more urgent
 * thread; from a thread directly. Callers raise after leaving their critical sections. */
static void kelo_event_loop_raise(KeloThreadId thread_id, uint32_t bits) {
    if(kelo_kernel_is_irq_or_masked()) {
        BaseType_t woken = pdFALSE;
        xTaskGenericNotifyFromISR((TaskHandle_t)thread_id, KELO_EVENT_LOOP_NOTIFY_INDEX, bits, eSetBits, NULL,
                                  &woken);
        // A thread that merely has interrupts masked also comes through this branch, but there is
        // no interrupt exit at which to switch, so only a real interrupt asks for one.
        if(kelo_cpu_in_isr()) portYIELD_FROM_ISR(woken);
    } else {
        xTaskGenericNotify((TaskHandle_t)thread_id, KELO_EVENT_LOOP_NOTIFY_INDEX, bits, eSetBits, NULL);
    }
}

/* Queues the item (once) and returns the thread to wake, or NULL. Inside a critical section. */
static KeloThreadId kelo_event_loop_item_enqueue(KeloEventLoopItem* item) {
    KeloEventLoop* loop = item->owner;
    if(loop == NULL) return NULL;
    // Two notifications before the loop gets round to the item lead to one pass, and a node
    // already in the list is not pushed a second time.
    if(!decltype(loop->waiting_list)::is_linked(item)) loop->waiting_list.push_back(item);
    return loop->thread_id;
}

// For the loop's own use, when it already holds the item: the first pass after subscribing, and
// queuing again an item whose object is still ready.
static void kelo_event_loop_item_notify(KeloEventLoopItem* item) {
    KELO_CRITICAL_ENTER();
    KeloThreadId thread_id = kelo_event_loop_item_enqueue(item);
    KELO_CRITICAL_EXIT();
    if(thread_id) kelo_event_loop_raise(thread_id, KeloEventLoopFlagEvent);
}

void kelo_event_loop_link_notify(KeloEventLoopLink* link, KeloEventLoopEvent event) {
    kelo_check(link);
    uint32_t direction = (uint32_t)event & KeloEventLoopEventMask;
    kelo_check(direction == KeloEventLoopEventIn || direction == KeloEventLoopEventOut);
    KELO_CRITICAL_ENTER();
    KeloEventLoopItem* item = direction == KeloEventLoopEventIn ? link->item_in : link->item_out;
    // The thread id is copied out inside the section because an unsubscribe may free the item as
    // soon as the section ends. Without a subscriber nothing is raised.
    KeloThreadId thread_id = item ? kelo_event_loop_item_enqueue(item) : NULL;
    KELO_CRITICAL_EXIT();
    /* after the section: a wake-up that races with an unsubscribe is only a spurious pass */
    if(thread_id) kelo_event_loop_raise(thread_id, KeloEventLoopFlagEvent);
}

// The tree, the timers and the pending calls have no lock; they rely on this check keeping other
// threads and interrupts away.
static void kelo_event_loop_check_owner(KeloEventLoop* loop) {
    kelo_check(loop);
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(kelo_thread_get_current_id() == loop->thread_id, "event loop used outside its thread");
}

/* ---- allocation ---------------------------------------------------------------------------- */

static bool kelo_event_loop_signal_callback(uint32_t signal, void* arg, void* context) {
    (void)arg;
    if(signal != KeloSignalExit) return false;
    // A stop only raises a bit, so the exit signal does not have to be handled in the loop's own
    // thread.
    kelo_event_loop_stop((KeloEventLoop*)context);
    return true;
}

KeloEventLoop* kelo_event_loop_alloc(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    KeloThread* thread = kelo_thread_get_current();
    kelo_check(thread, "event loop outside a KeloThread");

    void* memory = calloc(1, sizeof(KeloEventLoop));
    // Constructed in place on zeroed memory so that the containers are set up properly;
    // kelo_event_loop_free runs the destructor by hand before releasing the memory.
    KeloEventLoop* loop = new(memory) KeloEventLoop();
    loop->thread_id = kelo_thread_get_current_id();
    loop->state = KeloEventLoopStateStopped;

    // An earlier loop of this thread may have left bits in the slot, and an old stop bit would end
    // the first run at once. The pending state and the value are separate and both have to be
    // cleared.
    xTaskGenericNotifyStateClear(NULL, KELO_EVENT_LOOP_NOTIFY_INDEX);
    ulTaskGenericNotifyValueClear(NULL, KELO_EVENT_LOOP_NOTIFY_INDEX, 0xFFFFFFFFu);

    // A callback that the thread already has is kept, in which case the exit signal does not stop
    // this loop by itself.
    if(kelo_thread_get_signal_callback(thread) == NULL) {
        kelo_thread_set_signal_callback(thread, kelo_event_loop_signal_callback, loop);
    }
    return loop;
}

static void kelo_event_loop_process_timer_requests(KeloEventLoop* loop);

void kelo_event_loop_free(KeloEventLoop* loop) {
    kelo_event_loop_check_owner(loop);
    kelo_check(loop->state == KeloEventLoopStateStopped, "event loop freed while running");

    KeloThread* thread = kelo_thread_get_current();
    // The context is compared as well as the function, so a callback belonging to another loop on
    // this thread stays in place.
    if(thread && thread->signal_callback == kelo_event_loop_signal_callback && thread->signal_context == loop) {
        kelo_thread_set_signal_callback(thread, NULL, NULL);
    }

    // Stops and frees requested after the last run are still queued. Without applying them first,
    // a timer already asked to stop would count as active in the next check, and one asked to be
    // freed would leak.
    kelo_event_loop_process_timer_requests(loop);
    kelo_check(loop->timer_list.empty(), "event loop freed with active timers");
    kelo_check(loop->waiting_list.empty(), "event loop freed with waiting items");
    /* an item left behind would stay referenced by its object's link */
    kelo_check(loop->tree.empty(), "event loop freed with subscribed objects");

    while(KeloEventLoopPendingQueueItem* pending = loop->pending_queue.pop_front()) free(pending);

    uint32_t bits = 0;
    // A wait of 0 ticks only collects what is already there and does not block.
    if(xTaskGenericNotifyWait(KELO_EVENT_LOOP_NOTIFY_INDEX, 0, 0xFFFFFFFFu, &bits, 0) != pdTRUE) bits = 0;
    /* Two bits only announce work that is done by now: the timer requests were applied above
     * (freeing a timer after the last run raises the bit, as every service's clean-up does),
     * and the waiting list was found empty. What stays reported is really left undone:
     * pending calls dropped, custom events never delivered, a stop never acted on. */
    bits &= ~(uint32_t)(KeloEventLoopFlagTimer | KeloEventLoopFlagEvent);
    if(bits != 0) KELO_LOG_D(TAG, "Some events were not processed: 0x%lx", (unsigned long)bits);

    loop->~KeloEventLoop();
    free(loop);
}

void kelo_event_loop_stop(KeloEventLoop* loop) {
    kelo_check(loop);
    // The state is left to the run loop, which changes it on reading the bit. A stop sent between
    // runs stays in the slot and ends the next run at its first wait.
    kelo_event_loop_raise(loop->thread_id, KeloEventLoopFlagStop);
}

/* ---- subscriptions ------------------------------------------------------------------------- */

static void kelo_event_loop_subscribe(KeloEventLoop* loop, void* object, const KeloEventLoopContract* contract,
                                      KeloEventLoopEvent event, KeloEventLoopEventCallback callback,
                                      void* context) {
    kelo_event_loop_check_owner(loop);
    kelo_check(object);
    kelo_check(callback);
    kelo_check(contract && contract->get_link && contract->get_level);
    uint32_t direction = (uint32_t)event & KeloEventLoopEventMask;
    kelo_check(direction == KeloEventLoopEventIn || direction == KeloEventLoopEventOut);
    kelo_check(!loop->tree.contains((uintptr_t)object), "object already subscribed");

    KeloEventLoopItem* item = (KeloEventLoopItem*)calloc(1, sizeof(KeloEventLoopItem));
    item->owner = loop;
    item->contract = contract;
    item->object = object;
    item->event = event;
    item->callback = callback;
    item->callback_context = context;
    kelo_check(loop->tree.insert((uintptr_t)object, item));

    // An interrupt may follow the link as soon as the slot is filled, so the item is complete by
    // now and the slot is tested and taken in one step. The result is checked after the section,
    // which keeps a failing check from reporting with the section still held.
    KELO_CRITICAL_ENTER();
    KeloEventLoopLink* link = contract->get_link(object);
    KeloEventLoopItem** slot = direction == KeloEventLoopEventIn ? &link->item_in : &link->item_out;
    bool slot_free = *slot == NULL;
    if(slot_free) *slot = item;
    KELO_CRITICAL_EXIT();
    kelo_check(slot_free, "event loop link slot already taken");

    /* data that arrived before subscribing is not missed */
    if(!(event & KeloEventLoopEventFlagEdge) && contract->get_level(object, (KeloEventLoopEvent)direction)) {
        // Queued rather than called here, so the callback runs from the run loop and not inside
        // the subscribe call. Edge subscriptions do not get this first pass.
        kelo_event_loop_item_notify(item);
    }
}

void kelo_event_loop_subscribe_message_queue(KeloEventLoop* loop, KeloMessageQueue* queue, KeloEventLoopEvent event,
                                             KeloEventLoopEventCallback callback, void* context) {
    // The object goes on as an untyped pointer, so the contract has to match its type; this
    // wrapper and the two below are where that pairing is made.
    kelo_event_loop_subscribe(loop, queue, &kelo_message_queue_event_loop_contract, event, callback, context);
}

void kelo_event_loop_subscribe_stream_buffer(KeloEventLoop* loop, KeloStreamBuffer* stream, KeloEventLoopEvent event,
                                             KeloEventLoopEventCallback callback, void* context) {
    kelo_event_loop_subscribe(loop, stream, &kelo_stream_buffer_event_loop_contract, event, callback, context);
}

void kelo_event_loop_subscribe_semaphore(KeloEventLoop* loop, KeloSemaphore* semaphore, KeloEventLoopEvent event,
                                         KeloEventLoopEventCallback callback, void* context) {
    kelo_event_loop_subscribe(loop, semaphore, &kelo_semaphore_event_loop_contract, event, callback, context);
}

/* Clears the object's link slot and takes the item out of the waiting list. */
static void kelo_event_loop_item_detach(KeloEventLoop* loop, KeloEventLoopItem* item) {
    uint32_t direction = (uint32_t)item->event & KeloEventLoopEventMask;
    // Slot and waiting list change in one section. Otherwise a notification in between could put
    // the item back on the list just before it is freed.
    KELO_CRITICAL_ENTER();
    KeloEventLoopLink* link = item->contract->get_link(item->object);
    KeloEventLoopItem** slot = direction == KeloEventLoopEventIn ? &link->item_in : &link->item_out;
    bool slot_ok = *slot == item;
    *slot = NULL;
    if(decltype(loop->waiting_list)::is_linked(item)) loop->waiting_list.remove(item);
    KELO_CRITICAL_EXIT();
    kelo_check(slot_ok, "event loop link does not point to the item");
}

void kelo_event_loop_unsubscribe(KeloEventLoop* loop, void* object) {
    kelo_event_loop_check_owner(loop);
    kelo_check(object);
    KeloEventLoopItem** found = loop->tree.find((uintptr_t)object);
    kelo_check(found, "object not subscribed");
    KeloEventLoopItem* item = *found;
    kelo_check(item->owner == loop);
    loop->tree.erase((uintptr_t)object);
    kelo_event_loop_item_detach(loop, item);
    // A callback may unsubscribe its own object, but kelo_event_loop_process_item still reads the
    // item afterwards. Clearing the owner tells it that the subscription is over and leaves the
    // freeing to it.
    if(item == loop->current_item) {
        item->owner = NULL; /* freed once its callback returns */
    } else {
        free(item);
    }
}

bool kelo_event_loop_is_subscribed(KeloEventLoop* loop, void* object) {
    kelo_event_loop_check_owner(loop);
    return loop->tree.contains((uintptr_t)object);
}

static void kelo_event_loop_process_item(KeloEventLoop* loop) {
    KELO_CRITICAL_ENTER();
    // One item for each pass, so timers, pending calls and custom events get their turn between
    // busy objects.
    KeloEventLoopItem* item = loop->waiting_list.pop_front();
    KELO_CRITICAL_EXIT();
    // The bit can outlive the item, for example when an unsubscribe took it off the list after the
    // wake-up.
    if(item == NULL) return;

    const KeloEventLoopEvent direction = (KeloEventLoopEvent)((uint32_t)item->event & KeloEventLoopEventMask);
    const bool edge = (item->event & KeloEventLoopEventFlagEdge) != 0;
    /* A level-triggered item whose object is no longer ready (someone else took what there
     * was) is passed over without a call. */
    const bool ready = edge || item->contract->get_level(item->object, direction);
    if(ready && (item->event & KeloEventLoopEventFlagOnce)) {
        /* no further notification can queue it; released after its callback. Only a call
         * ends a one-shot subscription, so a passed-over item stays subscribed. */
        loop->tree.erase((uintptr_t)item->object);
        // Done before the call, this also leaves the tree and the slot free, so the callback may
        // subscribe the same object again or free it.
        kelo_event_loop_item_detach(loop, item);
        item->owner = NULL;
    }

    KeloEventLoopProcessStatus status = KeloEventLoopProcessStatusComplete;
    loop->current_item = item;
    if(ready) {
        item->callback(item->object, item->callback_context);
        /* an item whose subscription ended in the callback may have had its object freed
         * there: its level is not asked again */
        if(!edge && item->owner != NULL && item->contract->get_level(item->object, direction)) {
            // If a queue holds three messages and the callback takes one at a time, the level is
            // still true after the first and second call, so the item is queued twice more and all
            // three are delivered.
            status = KeloEventLoopProcessStatusIncomplete;
        }
    }
    loop->current_item = NULL;

    // Covers both one-shot items and those unsubscribed by their callback.
    if(item->owner == NULL) status = KeloEventLoopProcessStatusFreeLater;
    if(status == KeloEventLoopProcessStatusIncomplete) {
        kelo_event_loop_item_notify(item); /* behind every other ready item */
    } else if(status == KeloEventLoopProcessStatusFreeLater) {
        free(item);
    }

    bool more;
    {
        // The block is needed because the macro declares a variable of a fixed name, which this
        // function already has in its outer scope.
        KELO_CRITICAL_ENTER();
        more = !loop->waiting_list.empty();
        KELO_CRITICAL_EXIT();
    }
    // The wait cleared the event bit for however many items were queued. With two items and one
    // wake-up, the second would be stranded without raising the bit again.
    if(more) kelo_event_loop_raise(loop->thread_id, KeloEventLoopFlagEvent);
}

/* ---- pending calls and custom events ------------------------------------------------------- */

void kelo_event_loop_pend_callback(KeloEventLoop* loop, KeloEventLoopPendingCallback callback, void* context) {
    kelo_event_loop_check_owner(loop);
    kelo_check(callback);
    KeloEventLoopPendingQueueItem* pending =
        (KeloEventLoopPendingQueueItem*)calloc(1, sizeof(KeloEventLoopPendingQueueItem));
    pending->callback = callback;
    pending->context = context;
    loop->pending_queue.push_back(pending);
    kelo_event_loop_raise(loop->thread_id, KeloEventLoopFlagPending);
}

static void kelo_event_loop_process_pending(KeloEventLoop* loop) {
    // The entry stays at the front while its callback runs. Calls pended from within it are added
    // behind and run in this same loop, in order.
    while(KeloEventLoopPendingQueueItem* pending = loop->pending_queue.front()) {
        pending->callback(pending->context);
        loop->pending_queue.remove(pending);
        free(pending);
    }
}

void kelo_event_loop_set_custom_event(KeloEventLoop* loop, uint32_t events) {
    kelo_check(loop);
    KELO_CRITICAL_ENTER();
    // Combining the bits takes a read and a write, and an interrupt between them could lose its
    // own. If 1 is waiting and 4 is set, the callback later gets 5 in a single call.
    loop->custom.events = loop->custom.events | events;
    KELO_CRITICAL_EXIT();
    kelo_event_loop_raise(loop->thread_id, KeloEventLoopFlagCustom);
}

void kelo_event_loop_set_custom_event_callback(KeloEventLoop* loop, KeloEventLoopCustomCallback callback,
                                               void* context) {
    kelo_event_loop_check_owner(loop);
    kelo_check(callback);
    loop->custom.callback = callback;
    loop->custom.context = context;
    // Events set before there was a callback stayed in the word, but their wake-up may already be
    // used up, so they are announced again.
    if(loop->custom.events != 0) kelo_event_loop_raise(loop->thread_id, KeloEventLoopFlagCustom);
}

static void kelo_event_loop_process_custom(KeloEventLoop* loop) {
    // Returns without clearing the word, so the events wait for a callback to be set.
    if(loop->custom.callback == NULL) return;
    KELO_CRITICAL_ENTER();
    // Reading and clearing in one section: an event set between the two would otherwise be wiped
    // without being delivered.
    uint32_t events = loop->custom.events;
    loop->custom.events = 0;
    KELO_CRITICAL_EXIT();
    loop->custom.callback(events, loop->custom.context);
}

/* ---- tick ---------------------------------------------------------------------------------- */

void kelo_event_loop_tick_set(KeloEventLoop* loop, uint32_t interval, KeloEventLoopTickCallback callback,
                              void* context) {
    kelo_event_loop_check_owner(loop);
    // An interval of 0 is accepted only together with a NULL callback, which switches the tick
    // off.
    kelo_check(callback == NULL || interval > 0);
    loop->tick.interval = interval;
    loop->tick.callback = callback;
    loop->tick.callback_context = context;
    loop->tick.prev_time = kelo_get_tick();
}

static uint32_t kelo_event_loop_tick_wait(KeloEventLoop* loop, uint32_t now) {
    if(loop->tick.callback == NULL) return KeloWaitForever;
    // Unsigned subtraction gives the right distance even when the tick counter wraps: from
    // 0xFFFFFFFE to 3 is 5 ticks. The timers count in the same way.
    uint32_t elapsed = now - loop->tick.prev_time;
    return elapsed >= loop->tick.interval ? 0 : loop->tick.interval - elapsed;
}

static void kelo_event_loop_process_tick(KeloEventLoop* loop) {
    if(loop->tick.callback == NULL) return;
    if(kelo_get_tick() - loop->tick.prev_time < loop->tick.interval) return;
    // Moves on by one interval instead of jumping to now, so late ticks are made up. With interval
    // 10, a previous time of 100 and the clock at 135, calls follow in three passes, moving it to
    // 110, 120 and 130.
    loop->tick.prev_time += loop->tick.interval;
    loop->tick.callback(loop->tick.callback_context);
}

/* ---- timers -------------------------------------------------------------------------------- */

static void kelo_event_loop_timer_check(KeloEventLoopTimer* timer) {
    kelo_check(timer);
    kelo_event_loop_check_owner(timer->owner);
}

KeloEventLoopTimer* kelo_event_loop_timer_alloc(KeloEventLoop* loop, KeloEventLoopTimerCallback callback,
                                                KeloEventLoopTimerType type, void* context) {
    kelo_event_loop_check_owner(loop);
    kelo_check(callback);
    kelo_check(type == KeloEventLoopTimerTypeOnce || type == KeloEventLoopTimerTypePeriodic);
    KeloEventLoopTimer* timer = (KeloEventLoopTimer*)calloc(1, sizeof(KeloEventLoopTimer));
    timer->owner = loop;
    timer->callback = callback;
    timer->context = context;
    timer->periodic = type == KeloEventLoopTimerTypePeriodic;
    return timer;
}

/* The last request before the loop applies them wins; nothing may follow a free. */
static void kelo_event_loop_timer_request(KeloEventLoopTimer* timer, KeloEventLoopTimerRequest request) {
    // Requests are only noted here and applied by the loop. A start followed by a stop before that
    // leaves just the stop, and the timer is queued once however many requests are made.
    kelo_check(timer->request != KeloEventLoopTimerRequestFree, "event loop timer used after free");
    KeloEventLoop* loop = timer->owner;
    timer->request = request;
    if(!decltype(loop->timer_queue)::is_linked(timer)) loop->timer_queue.push_back(timer);
    kelo_event_loop_raise(loop->thread_id, KeloEventLoopFlagTimer);
}

void kelo_event_loop_timer_start(KeloEventLoopTimer* timer, uint32_t interval) {
    kelo_event_loop_timer_check(timer);
    kelo_check(timer->request != KeloEventLoopTimerRequestFree, "event loop timer used after free");
    // Kept apart from the interval in force, which the sorted list still depends on until the
    // request is applied.
    timer->next_interval = interval;
    kelo_event_loop_timer_request(timer, KeloEventLoopTimerRequestStart);
}

void kelo_event_loop_timer_stop(KeloEventLoopTimer* timer) {
    kelo_event_loop_timer_check(timer);
    kelo_event_loop_timer_request(timer, KeloEventLoopTimerRequestStop);
}

// The memory is released only when the loop applies the request, so a timer may be freed from its
// own callback; the caller must not use it after this.
void kelo_event_loop_timer_free(KeloEventLoopTimer* timer) {
    kelo_event_loop_timer_check(timer);
    kelo_event_loop_timer_request(timer, KeloEventLoopTimerRequestFree);
}

bool kelo_event_loop_timer_is_running(KeloEventLoopTimer* timer) {
    kelo_check(timer);
    // Still false right after a start, until the loop has applied the request.
    return timer->active;
}

static uint32_t kelo_event_loop_timer_remaining(const KeloEventLoopTimer* timer, uint32_t now) {
    uint32_t elapsed = now - timer->start_time;
    return elapsed >= timer->interval ? 0 : timer->interval - elapsed;
}

/* From the end towards the start, past every timer with more time left; timers due at the
 * same tick thus keep the order in which they were inserted. */
static void kelo_event_loop_timer_insert_sorted(KeloEventLoop* loop, KeloEventLoopTimer* timer, uint32_t now) {
    uint32_t remaining = kelo_event_loop_timer_remaining(timer, now);
    KeloEventLoopTimer* position = loop->timer_list.back();
    // With timers of 5, 10 and 20 ticks left, a new one with 10 passes only the 20 and lands
    // behind the older 10. Position ends as NULL when no timer in the list should come before it.
    while(position && kelo_event_loop_timer_remaining(position, now) > remaining) {
        position = decltype(loop->timer_list)::prev(position);
    }
    loop->timer_list.insert_after(position, timer);
}

static void kelo_event_loop_process_timer_requests(KeloEventLoop* loop) {
    while(KeloEventLoopTimer* timer = loop->timer_queue.pop_front()) {
        KeloEventLoopTimerRequest request = timer->request;
        timer->request = KeloEventLoopTimerRequestNone;
        // Taken out whatever the request is: a restarted timer has to be sorted in again, and a
        // stopped or freed one must not stay reachable.
        if(decltype(loop->timer_list)::is_linked(timer)) loop->timer_list.remove(timer);
        switch(request) {
        case KeloEventLoopTimerRequestStart: {
            // The period counts from when the request is applied, not from the call that made it.
            uint32_t now = kelo_get_tick();
            timer->active = true;
            timer->interval = timer->next_interval;
            timer->start_time = now;
            kelo_event_loop_timer_insert_sorted(loop, timer, now);
            break;
        }
        case KeloEventLoopTimerRequestStop:
            timer->active = false;
            break;
        case KeloEventLoopTimerRequestFree:
            free(timer);
            break;
        default:
            kelo_crash("event loop timer queued without a request");
        }
    }
}

static uint32_t kelo_event_loop_timer_wait(KeloEventLoop* loop, uint32_t now) {
    KeloEventLoopTimer* first = loop->timer_list.front();
    return first ? kelo_event_loop_timer_remaining(first, now) : KeloWaitForever;
}

/* Fires the first timer if it is due; at most one per pass. */
static bool kelo_event_loop_fire_timer(KeloEventLoop* loop) {
    KeloEventLoopTimer* timer = loop->timer_list.front();
    if(timer == NULL) return false;
    // Pending and custom callbacks run after this pass applied the timer requests, so a stop or
    // free they asked for is still queued. The timer must not fire after that.
    if(timer->request == KeloEventLoopTimerRequestStop || timer->request == KeloEventLoopTimerRequestFree) return false;
    uint32_t now = kelo_get_tick();
    uint32_t elapsed = now - timer->start_time;
    if(elapsed < timer->interval) return false;

    loop->timer_list.remove(timer);
    // A periodic timer goes back into the list before its callback. With interval 10, start 100
    // and the clock at 135, the start moves to 130, so one call stands for three periods and the
    // next is due at 140. Interval 0 starts again from now and is due on every pass.
    if(timer->periodic) {
        /* missed periods are skipped, not repeated */
        timer->start_time = timer->interval ? timer->start_time + elapsed / timer->interval * timer->interval : now;
        kelo_event_loop_timer_insert_sorted(loop, timer, now);
    } else {
        timer->active = false;
    }
    // Comes last, with the lists already consistent: the callback may start, stop or free this
    // timer, as that only queues a request.
    timer->callback(timer->context);
    return true;
}

/* ---- the run loop -------------------------------------------------------------------------- */

void kelo_event_loop_run(KeloEventLoop* loop) {
    kelo_event_loop_check_owner(loop);
    kelo_check(loop->state == KeloEventLoopStateStopped);
    // Time spent outside the run does not count towards the first tick.
    loop->tick.prev_time = kelo_get_tick();
    loop->state = KeloEventLoopStateRunning;

    /* A stop discards the other bits of its wake-up; work left from a previous run is
     * announced again so that it is not stranded. */
    uint32_t leftover = 0;
    // Only the waiting list and the custom word need the section, as other threads and interrupts
    // can change them; the two queues tested after it belong to this thread.
    KELO_CRITICAL_ENTER();
    if(!loop->waiting_list.empty()) leftover |= KeloEventLoopFlagEvent;
    if(loop->custom.events != 0) leftover |= KeloEventLoopFlagCustom;
    KELO_CRITICAL_EXIT();
    if(!loop->timer_queue.empty()) leftover |= KeloEventLoopFlagTimer;
    if(!loop->pending_queue.empty()) leftover |= KeloEventLoopFlagPending;
    if(leftover) kelo_event_loop_raise(loop->thread_id, leftover);

    for(;;) {
        uint32_t now = kelo_get_tick();
        // The sleep lasts until the nearer deadline: with 30 ticks to the first timer and 12 to
        // the tick, it is 12. An overdue one gives 0, so the wait merely collects bits.
        uint32_t wait = kelo_event_loop_timer_wait(loop, now);
        uint32_t tick_wait = kelo_event_loop_tick_wait(loop, now);
        if(tick_wait < wait) wait = tick_wait;

        uint32_t bits = 0;
        // Nothing is cleared on entry, so bits raised while the loop was busy end the wait at
        // once. All 31 are cleared on exit, and a timeout goes on with no bits to the timers and
        // the tick.
        if(xTaskGenericNotifyWait(KELO_EVENT_LOOP_NOTIFY_INDEX, 0, KeloEventLoopFlagAll, &bits, wait) != pdTRUE) {
            bits = 0;
        }
        // Looked at before any other bit, so no further callback runs after a stop is seen. The
        // work itself stays in its lists for the next run to find.
        if(bits & KeloEventLoopFlagStop) {
            loop->state = KeloEventLoopStateStopped;
            return;
        }
        if(bits & KeloEventLoopFlagEvent) kelo_event_loop_process_item(loop);
        if(bits & KeloEventLoopFlagTimer) kelo_event_loop_process_timer_requests(loop);
        if(bits & KeloEventLoopFlagPending) kelo_event_loop_process_pending(loop);
        if(bits & KeloEventLoopFlagCustom) kelo_event_loop_process_custom(loop);
        // The tick is considered only when no timer fired, so a pass makes at most one of these
        // calls and new bits are read before the next.
        if(!kelo_event_loop_fire_timer(loop)) kelo_event_loop_process_tick(loop);
    }
}
