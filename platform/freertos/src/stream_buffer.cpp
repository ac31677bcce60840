/*
 * Stream buffers: a ring of capacity + 1 bytes, one writer and one reader. The reader blocks
 * only while the buffer is empty and is woken once the bytes reach the trigger level; the
 * writer with a timeout waits for room for its whole message and is woken by every read.
 */
#include <string.h>

#include "kernel_i.h"

namespace {

// Checked on entry to each public call taking a handle; vStreamBufferDelete clears the magic, so a
// deleted buffer fails here.
void check(const StaticStreamBuffer_t* s) { configASSERT(s && s->magic == kStreamMagic); }

// Adding length before subtracting keeps the unsigned sum from going below zero once head has
// wrapped. With length 5, head 1 and tail 4 this gives (1 + 5 - 4) % 5 = 2 bytes, leaving 2 free.
size_t bytes_in(const StaticStreamBuffer_t* s) { return (s->head + s->length - s->tail) % s->length; }
size_t space_in(const StaticStreamBuffer_t* s) { return s->length - 1 - bytes_in(s); }

// The caller must have limited n to space_in. The copy is split where the ring ends: with length
// 5, head 4 and n 3, one byte goes to index 4, two go to 0 and 1, and head becomes 2.
size_t write_bytes(StaticStreamBuffer_t* s, const uint8_t* data, size_t n) {
    size_t first = s->length - s->head;
    if (first > n) first = n;
    memcpy(s->storage + s->head, data, first);
    memcpy(s->storage, data + first, n - first);
    s->head = (s->head + n) % s->length;
    return n;
}

size_t read_bytes(StaticStreamBuffer_t* s, uint8_t* data, size_t n) {
    size_t first = s->length - s->tail;
    if (first > n) first = n;
    memcpy(data, s->storage + s->tail, first);
    memcpy(data + first, s->storage, n - first);
    s->tail = (s->tail + n) % s->length;
    return n;
}

/* After a write: wake the reader once the trigger level is reached. */
bool send_completed(StaticStreamBuffer_t* s) {
    // Below the trigger level the reader stays registered and blocked, so a later write or its own
    // deadline wakes it.
    TaskHandle_t r = s->waiting_reader;
    if (!r || bytes_in(s) < s->trigger) return false;
    s->waiting_reader = nullptr;
    r->wait_object = nullptr;
    // A registered reader may already be ready because its deadline passed and it has not run yet;
    // waking it again would overwrite its wake reason.
    return r->state == kTaskBlocked ? k_wake(r, kWakeEvent) : false;
}

bool receive_completed(StaticStreamBuffer_t* s) {
    TaskHandle_t w = s->waiting_writer;
    if (!w) return false;
    s->waiting_writer = nullptr;
    w->wait_object = nullptr;
    return w->state == kTaskBlocked ? k_wake(w, kWakeEvent) : false;
}

void block_on(StaticStreamBuffer_t* s, TaskHandle_t* slot, uint64_t deadline) {
    TaskHandle_t self = g.current;
    configASSERT(self);
    configASSERT(*slot == nullptr || *slot == self); /* one writer and one reader at a time */
    *slot = self;
    // Lets vTaskDelete find this buffer and clear the slot, which would otherwise keep pointing at
    // a deleted task.
    self->wait_object = s;
    // No event list is needed: the slot itself is how the other side finds this task.
    k_block(nullptr, deadline, 0);
    // An event wake has already emptied the slot; after a timeout or an abort it is still set and
    // must be cleared here.
    if (*slot == self) *slot = nullptr;
    self->wait_object = nullptr;
}

}  // namespace

extern "C" {

StreamBufferHandle_t xStreamBufferCreateStatic(size_t size, size_t trigger_level, uint8_t* storage,
                                               StaticStreamBuffer_t* buffer) {
    configASSERT(buffer && storage && size > 0);
    configASSERT(trigger_level <= size);
    memset(buffer, 0, sizeof *buffer);
    buffer->storage = storage;
    // One byte always stays unused so that head == tail means empty and never full. The ring uses
    // indices 0 to size, so storage must hold size + 1 bytes.
    buffer->length = size + 1;
    buffer->trigger = trigger_level ? trigger_level : 1;
    buffer->magic = kStreamMagic;
    return buffer;
}

void vStreamBufferDelete(StreamBufferHandle_t s) {
    check(s);
    s->magic = 0;
}

size_t xStreamBufferSend(StreamBufferHandle_t s, const void* data, size_t length, TickType_t ticks) {
    check(s);
    configASSERT(data || length == 0);
    configASSERT(g.ipsr == 0);
    k_enter();
    uint64_t deadline = k_deadline(ticks);
    /* A message longer than the whole buffer waits only until the buffer is empty. */
    size_t required = length < s->length - 1 ? length : s->length - 1;
    // The deadline is absolute, so being woken by reads that free too little room does not
    // lengthen the wait.
    while (space_in(s) < required && ticks != 0 && !k_expired(deadline)) {
        block_on(s, &s->waiting_writer, deadline);
        if (g.current->wake_reason == kWakeAbort) break;
    }
    // After a timeout or an abort, whatever fits is still written. With capacity 10, a 25-byte
    // message waits for an empty buffer, stores 10 bytes and returns 10.
    size_t n = space_in(s);
    if (n > length) n = length;
    if (n == 0) return 0;
    write_bytes(s, static_cast<const uint8_t*>(data), n);
    if (send_completed(s)) k_yield_if_higher();
    return n;
}

size_t xStreamBufferSendFromISR(StreamBufferHandle_t s, const void* data, size_t length, BaseType_t* woken) {
    check(s);
    configASSERT(data || length == 0);
    size_t n = space_in(s);
    if (n > length) n = length;
    if (n == 0) return 0;
    write_bytes(s, static_cast<const uint8_t*>(data), n);
    // send_completed comes first in the test so that the reader is woken even when woken is null.
    // The flag is only ever set, so the caller must clear it beforehand.
    if (send_completed(s) && woken) *woken = pdTRUE;
    return n;
}

size_t xStreamBufferReceive(StreamBufferHandle_t s, void* data, size_t length, TickType_t ticks) {
    check(s);
    configASSERT(data || length == 0);
    configASSERT(g.ipsr == 0);
    k_enter();
    uint64_t deadline = k_deadline(ticks);
    // A single byte is enough to skip the wait; the trigger level matters only to a reader that
    // has already blocked.
    while (bytes_in(s) == 0 && ticks != 0 && !k_expired(deadline)) {
        block_on(s, &s->waiting_reader, deadline);
        if (g.current->wake_reason == kWakeAbort) break;
    }
    // After a timeout this also returns bytes that arrived but stayed below the trigger level.
    size_t n = bytes_in(s);
    if (n > length) n = length;
    if (n == 0) return 0;
    read_bytes(s, static_cast<uint8_t*>(data), n);
    if (receive_completed(s)) k_yield_if_higher();
    return n;
}

size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t s, void* data, size_t length, BaseType_t* woken) {
    check(s);
    configASSERT(data || length == 0);
    size_t n = bytes_in(s);
    if (n > length) n = length;
    if (n == 0) return 0;
    read_bytes(s, static_cast<uint8_t*>(data), n);
    if (receive_completed(s) && woken) *woken = pdTRUE;
    return n;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t s) {
    check(s);
    return bytes_in(s);
}

size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t s) {
    check(s);
    return space_in(s);
}

BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t s) { return xStreamBufferBytesAvailable(s) == 0 ? pdTRUE : pdFALSE; }

BaseType_t xStreamBufferIsFull(StreamBufferHandle_t s) { return xStreamBufferSpacesAvailable(s) == 0 ? pdTRUE : pdFALSE; }

BaseType_t xStreamBufferReset(StreamBufferHandle_t s) {
    check(s);
    // Moving the indices under a registered task would change the condition it is waiting on, so
    // the reset is refused.
    if (s->waiting_reader || s->waiting_writer) return pdFAIL;
    s->head = s->tail = 0;
    return pdPASS;
}

// A reader that is already blocked is not woken by a lower level; the new value is first compared
// at the next write.
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t s, size_t trigger_level) {
    check(s);
    if (trigger_level == 0) trigger_level = 1;
    if (trigger_level > s->length - 1) return pdFALSE;
    s->trigger = trigger_level;
    return pdTRUE;
}

}  // extern "C"
