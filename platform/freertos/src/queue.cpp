/*
 * Queues, semaphores and mutexes. A semaphore is a queue of zero-size items whose count is
 * the semaphore's value; a mutex is a binary semaphore that records its holder and lends the
 * holder the priority of its most urgent waiter. Takers wait on receive_waiters, givers and
 * senders on send_waiters, both ordered by priority, then by arrival.
 */
#include <string.h>

#include "kernel_i.h"

namespace {

bool is_mutex(const StaticQueue_t* q) {
    return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

void check(const StaticQueue_t* q) { configASSERT(q && q->magic == kQueueMagic); }

/* Wakes the first waiter of a list; true when it outranks the running task. */
bool wake_first(SimKList* l) {
    // An empty list gives a null owner and so false. A woken task is not handed the item: it runs
    // its own loop again and may find that another task was quicker.
    TaskHandle_t t = klist_owner<StaticTask_t>(l->head);
    return t ? k_wake(t, kWakeEvent) : false;
}

// The caller must have checked for room, unless the position is queueOVERWRITE. That position is
// asserted to go with length 1, so dropping the old item empties the whole queue.
void copy_in(StaticQueue_t* q, const void* item, BaseType_t position) {
    if (position == queueOVERWRITE && q->count == q->length) {
        q->count = 0;
        q->read_index = q->write_index = 0;
    }
    // Semaphores and mutexes have no storage; their count is all that changes.
    if (q->item_size == 0) {
        q->count++;
        return;
    }
    if (position == queueSEND_TO_FRONT) {
        // Steps back one slot with wrap-around. Adding length - 1 keeps the unsigned value from
        // going below zero: with length 4 and read_index 0 the new index is 3.
        q->read_index = (q->read_index + q->length - 1) % q->length;
        if (item) memcpy(q->storage + q->read_index * q->item_size, item, q->item_size);
    } else {
        if (item) memcpy(q->storage + q->write_index * q->item_size, item, q->item_size);
        q->write_index = (q->write_index + 1) % q->length;
    }
    q->count++;
}

// A peek leaves read_index and count alone, so the next reader gets the same item.
void copy_out(StaticQueue_t* q, void* buffer, bool remove) {
    if (q->item_size != 0 && buffer) memcpy(buffer, q->storage + q->read_index * q->item_size, q->item_size);
    if (remove) {
        if (q->item_size != 0) q->read_index = (q->read_index + 1) % q->length;
        q->count--;
    }
}

// Puts the mutex at the front of the holder's list, linked through next_held. Before the scheduler
// runs there is no current task, so the holder stays null and no list is touched.
void mutex_taken(StaticQueue_t* q, TaskHandle_t by) {
    q->holder = by;
    if (by) {
        q->next_held = by->mutexes_held;
        by->mutexes_held = q;
    }
}

/* The holder gives the mutex back: it leaves the holder's list and the holder drops what it
 * inherited through it. */
void mutex_given(StaticQueue_t* q) {
    TaskHandle_t h = q->holder;
    q->holder = nullptr;
    if (!h) return;
    // Walking the links themselves lets the head and a middle entry be unlinked the same way, so
    // mutexes may be given back in any order.
    for (StaticQueue_t** p = &h->mutexes_held; *p; p = &(*p)->next_held) {
        if (*p == q) {
            *p = q->next_held;
            break;
        }
    }
    q->next_held = nullptr;
    // Has to follow the unlinking, so that the new priority is worked out from the mutexes still
    // held.
    k_recompute_priority(h);
}

/* Thread-level take of one item (or semaphore count). */
BaseType_t receive(StaticQueue_t* q, void* buffer, TickType_t ticks, bool peek) {
    k_enter();
    // Fixed once, before the loop: a task that wakes and finds the item gone waits only for the
    // rest of its time, not for the full ticks again.
    uint64_t deadline = k_deadline(ticks);
    TaskHandle_t self = g.current;
    for (;;) {
        if (q->count > 0) {
            copy_out(q, buffer, !peek);
            if (!peek) {
                if (is_mutex(q)) mutex_taken(q, self);
                wake_first(&q->send_waiters);
            } else {
                // The item is still there after a peek, so the next waiting reader can be served
                // by it too.
                wake_first(&q->receive_waiters);
            }
            k_yield_if_higher();
            return pdPASS;
        }
        // Checked after the count, so an item that is present when the time runs out is still
        // taken.
        if (ticks == 0 || k_expired(deadline)) return errQUEUE_EMPTY;
        configASSERT(self); /* no waiting before the scheduler runs */
        if (is_mutex(q)) self->blocked_on = q;
        // A smaller key comes first, and a higher priority gives a smaller key: with 32
        // priorities, priority 5 has key 26 and priority 0 has key 31.
        k_block(&q->receive_waiters, deadline, k_priority_key(self));
        if (is_mutex(q)) {
            self->blocked_on = nullptr;
            /* A waiter that gave up no longer lends its priority. */
            if (q->holder) k_recompute_priority(q->holder);
        }
        // An aborted wait ends here without another look at the count, and uses up the abort flag.
        if (self->wake_reason == kWakeAbort) {
            self->delay_aborted = 0;
            return errQUEUE_EMPTY;
        }
    }
}

}  // namespace

extern "C" {

QueueHandle_t xQueueGenericCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                                        StaticQueue_t* queue_buffer, uint8_t type) {
    // A length of 0 would make the index arithmetic divide by zero.
    configASSERT(queue_buffer && length > 0);
    configASSERT(item_size == 0 || storage);
    configASSERT(g.ipsr == 0);
    // Zeroing gives an empty queue with no waiters and no holder. The caller's buffer becomes the
    // queue itself and must stay in place as long as the handle is used.
    memset(queue_buffer, 0, sizeof *queue_buffer);
    queue_buffer->storage = storage;
    queue_buffer->length = length;
    queue_buffer->item_size = item_size;
    queue_buffer->type = type;
    queue_buffer->magic = kQueueMagic;
    return queue_buffer;
}

QueueHandle_t xQueueCreateMutexStatic(uint8_t type, StaticQueue_t* buffer) {
    QueueHandle_t q = xQueueGenericCreateStatic(1, 0, nullptr, buffer, type);
    // A new mutex is free, and free is count 1; taking it brings the count to 0.
    q->count = 1;
    return q;
}

QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t max_count, UBaseType_t initial_count,
                                                  StaticQueue_t* buffer) {
    configASSERT(max_count > 0 && initial_count <= max_count);
    // The maximum count serves as the queue length, so a give at the maximum meets the same full
    // check as a send.
    QueueHandle_t q = xQueueGenericCreateStatic(max_count, 0, nullptr, buffer, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
    q->count = initial_count;
    return q;
}

void vQueueDelete(QueueHandle_t queue) {
    check(queue);
    // Takes the mutex off its holder's list, which would otherwise keep pointing into the deleted
    // buffer.
    if (is_mutex(queue) && queue->holder) mutex_given(queue);
    queue->magic = 0;
}

BaseType_t xQueueGenericSend(QueueHandle_t q, const void* item, TickType_t ticks, BaseType_t position) {
    check(q);
    configASSERT(item || q->item_size == 0);
    configASSERT(position != queueOVERWRITE || q->length == 1);
    configASSERT(g.ipsr == 0);
    k_enter();
    uint64_t deadline = k_deadline(ticks);
    TaskHandle_t self = g.current;
    if (is_mutex(q)) {
        /* Giving a mutex: only its holder may, and it never waits. */
        if (q->count != 0 || q->holder != self) return pdFAIL;
        mutex_given(q);
        // The mutex is made free before the waiter is woken; the waiter then takes it and becomes
        // holder in receive().
        q->count = 1;
        wake_first(&q->receive_waiters);
        k_yield_if_higher();
        return pdPASS;
    }
    for (;;) {
        // An overwrite passes even when the queue is full, so it never reaches the waiting code
        // below.
        if (q->count < q->length || position == queueOVERWRITE) {
            copy_in(q, item, position);
            wake_first(&q->receive_waiters);
            k_yield_if_higher();
            return pdPASS;
        }
        if (ticks == 0 || k_expired(deadline)) return errQUEUE_FULL;
        configASSERT(self); /* no waiting before the scheduler runs */
        k_block(&q->send_waiters, deadline, k_priority_key(self));
        if (self->wake_reason == kWakeAbort) {
            self->delay_aborted = 0;
            return errQUEUE_FULL;
        }
    }
}

BaseType_t xQueueGenericSendFromISR(QueueHandle_t q, const void* item, BaseType_t* woken, BaseType_t position) {
    check(q);
    configASSERT(item || q->item_size == 0);
    configASSERT(position != queueOVERWRITE || q->length == 1);
    // A mutex belongs to a task, and a handler is not one.
    configASSERT(!is_mutex(q));
    if (q->count >= q->length && position != queueOVERWRITE) return errQUEUE_FULL;
    copy_in(q, item, position);
    // The flag is only ever raised, so one variable can collect the result of several calls; the
    // caller must set it to pdFALSE first.
    if (wake_first(&q->receive_waiters) && woken) *woken = pdTRUE;
    return pdPASS;
}

// The null item passes the assertion only for an item size of 0, which keeps this call to
// semaphores.
BaseType_t xQueueGiveFromISR(QueueHandle_t q, BaseType_t* woken) { return xQueueGenericSendFromISR(q, nullptr, woken, queueSEND_TO_BACK); }

BaseType_t xQueueReceive(QueueHandle_t q, void* buffer, TickType_t ticks) {
    check(q);
    configASSERT(buffer || q->item_size == 0);
    configASSERT(g.ipsr == 0);
    return receive(q, buffer, ticks, false);
}

BaseType_t xQueuePeek(QueueHandle_t q, void* buffer, TickType_t ticks) {
    check(q);
    configASSERT(buffer || q->item_size == 0);
    configASSERT(g.ipsr == 0);
    return receive(q, buffer, ticks, true);
}

BaseType_t xQueueSemaphoreTake(QueueHandle_t q, TickType_t ticks) {
    check(q);
    configASSERT(q->item_size == 0);
    configASSERT(g.ipsr == 0);
    return receive(q, nullptr, ticks, false);
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t q, void* buffer, BaseType_t* woken) {
    check(q);
    configASSERT(buffer || q->item_size == 0);
    configASSERT(!is_mutex(q));
    if (q->count == 0) return errQUEUE_EMPTY;
    copy_out(q, buffer, true);
    // Taking an item made room, so it is a waiting sender that can go on now.
    if (wake_first(&q->send_waiters) && woken) *woken = pdTRUE;
    return pdPASS;
}

BaseType_t xQueuePeekFromISR(QueueHandle_t q, void* buffer) {
    check(q);
    if (q->count == 0) return errQUEUE_EMPTY;
    copy_out(q, buffer, false);
    return pdPASS;
}

BaseType_t xQueueTakeMutexRecursive(QueueHandle_t m, TickType_t ticks) {
    check(m);
    configASSERT(m->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    configASSERT(g.ipsr == 0);
    /* taken is count 0; before the scheduler the holder is "no task", like the current task */
    if (m->count == 0 && m->holder == g.current) {
        k_enter();
        // The holder only counts up and never waits. Three takes leave recursion at 3, so three
        // gives are needed to free the mutex.
        m->recursion++;
        return pdPASS;
    }
    BaseType_t r = receive(m, nullptr, ticks, false);
    if (r == pdPASS) m->recursion = 1;
    return r;
}

BaseType_t xQueueGiveMutexRecursive(QueueHandle_t m) {
    check(m);
    configASSERT(m->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
    // Tested before the decrement, so a give by another task leaves the recursion count as it was.
    if (m->count != 0 || m->holder != g.current) return pdFAIL;
    if (--m->recursion > 0) {
        k_enter();
        return pdPASS;
    }
    // Only the outermost give gets here, with recursion at 0; it frees the mutex and wakes its
    // first waiter.
    return xQueueGenericSend(m, nullptr, 0, queueSEND_TO_BACK);
}

TaskHandle_t xQueueGetMutexHolder(QueueHandle_t q) {
    check(q);
    // Null can mean that this is no mutex, that it is free, or that it was taken before the
    // scheduler ran.
    return is_mutex(q) ? q->holder : nullptr;
}

TaskHandle_t xQueueGetMutexHolderFromISR(QueueHandle_t q) { return xQueueGetMutexHolder(q); }

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t q) {
    check(q);
    return q->count;
}

UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t q) { return uxQueueMessagesWaiting(q); }

UBaseType_t uxQueueSpacesAvailable(QueueHandle_t q) {
    check(q);
    return q->length - q->count;
}

BaseType_t xQueueIsQueueEmptyFromISR(QueueHandle_t q) {
    check(q);
    return q->count == 0 ? pdTRUE : pdFALSE;
}

BaseType_t xQueueIsQueueFullFromISR(QueueHandle_t q) {
    check(q);
    return q->count == q->length ? pdTRUE : pdFALSE;
}

BaseType_t xQueueGenericReset(QueueHandle_t q, BaseType_t new_queue) {
    check(q);
    k_enter();
    q->count = 0;
    q->read_index = q->write_index = 0;
    if (new_queue) {
        klist_init(&q->send_waiters);
        klist_init(&q->receive_waiters);
    } else if (wake_first(&q->send_waiters)) {
        k_yield_if_higher();
    }
    return pdPASS;
}

uint8_t ucQueueGetQueueType(QueueHandle_t q) {
    check(q);
    return q->type;
}

}  // extern "C"
