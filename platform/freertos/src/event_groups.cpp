/*
 * Event groups. Waiters sit in arrival order; setting bits releases every waiter whose
 * condition now holds, in that order, and clears the bits they asked to clear only after all
 * of them were served. Operations from interrupts are pended to the timer-service task.
 */
#include <string.h>

#include "kernel_i.h"

namespace {

constexpr uint32_t kWaitAll = 1u;
constexpr uint32_t kClearOnExit = 2u;

void check(const StaticEventGroup_t* e) { configASSERT(e && e->magic == kGroupMagic); }

// With wanted 0x5 and bits 0x4, the any test holds but the all test fails, because 0x1 is missing.
bool satisfied(uint32_t bits, uint32_t wanted, bool all) {
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

void set_bits(StaticEventGroup_t* e, EventBits_t bits) {
    e->bits |= bits;
    uint32_t clear = 0;
    for (SimKListItem* i = e->waiters.head; i;) {
        // Read before k_wake, which takes the task off this list; klist_remove nulls the item's
        // next pointer.
        SimKListItem* next = i->next;
        TaskHandle_t t = klist_owner<StaticTask_t>(i);
        if (satisfied(e->bits, t->event_wait_bits, t->event_wait_options & kWaitAll)) {
            if (t->event_wait_options & kClearOnExit) clear |= t->event_wait_bits;
            // The waiter gets the bits as they stand before the deferred clear, so it can see
            // which ones released it.
            t->event_result = e->bits;
            k_wake(t, kWakeEvent);
        }
        i = next;
    }
    e->bits &= ~clear;
}

/* Waits for `wanted` (the caller has found the condition unmet). */
EventBits_t wait(StaticEventGroup_t* e, EventBits_t wanted, uint32_t options, TickType_t ticks) {
    TaskHandle_t self = g.current;
    configASSERT(self);
    self->event_wait_bits = wanted;
    self->event_wait_options = options;
    // Each waiter passes the same key, 0, so a list sorted by key keeps them in arrival order.
    k_block(&e->waiters, k_deadline(ticks), 0);
    // set_bits has already tested the condition and done the clearing. The group is not read
    // again, since vEventGroupDelete also wakes waiters this way.
    if (self->wake_reason == kWakeEvent) return self->event_result;
    /* Timed out: the condition may have become true meanwhile. */
    EventBits_t now = e->bits;
    if (satisfied(now, wanted, options & kWaitAll) && (options & kClearOnExit)) e->bits &= ~wanted;
    return now;
}

}  // namespace

extern "C" {

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* buffer) {
    configASSERT(buffer);
    memset(buffer, 0, sizeof *buffer);
    buffer->magic = kGroupMagic;
    return buffer;
}

void vEventGroupDelete(EventGroupHandle_t e) {
    check(e);
    k_enter();
    // Each k_wake takes the head off the list, which is what ends this loop. The released waiters
    // return 0 from wait().
    while (TaskHandle_t t = klist_owner<StaticTask_t>(e->waiters.head)) {
        t->event_result = 0;
        k_wake(t, kWakeEvent);
    }
    e->magic = 0;
    k_yield_if_higher();
}

EventBits_t xEventGroupSetBits(EventGroupHandle_t e, EventBits_t bits) {
    check(e);
    configASSERT((bits & ~eventGROUP_USABLE_MASK) == 0);
    configASSERT(g.ipsr == 0);
    k_enter();
    set_bits(e, bits);
    // Read before the yield, so a task that runs in between cannot change the result. Bits that
    // released waiters asked to clear are already gone: setting 0x1 for such a waiter can return
    // 0.
    EventBits_t r = e->bits;
    k_yield_if_higher();
    return r;
}

EventBits_t xEventGroupClearBits(EventGroupHandle_t e, EventBits_t bits) {
    check(e);
    configASSERT((bits & ~eventGROUP_USABLE_MASK) == 0);
    // k_enter is for thread level, so a handler skips it. No waiter is woken, since clearing bits
    // cannot make a condition true.
    if (g.ipsr == 0) k_enter();
    EventBits_t old = e->bits;
    e->bits &= ~bits;
    return old;
}

EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t e) {
    check(e);
    return e->bits;
}

EventBits_t xEventGroupWaitBits(EventGroupHandle_t e, EventBits_t bits, BaseType_t clear_on_exit,
                                BaseType_t wait_for_all, TickType_t ticks) {
    check(e);
    configASSERT(bits != 0 && (bits & ~eventGROUP_USABLE_MASK) == 0);
    configASSERT(g.ipsr == 0);
    k_enter();
    uint32_t options = (wait_for_all ? kWaitAll : 0) | (clear_on_exit ? kClearOnExit : 0);
    EventBits_t now = e->bits;
    if (satisfied(now, bits, wait_for_all)) {
        if (clear_on_exit) e->bits &= ~bits;
        return now;
    }
    // These bits do not meet the condition, so the caller must test the result to tell success
    // from failure.
    if (ticks == 0) return now;
    return wait(e, bits, options, ticks);
}

EventBits_t xEventGroupSync(EventGroupHandle_t e, EventBits_t set, EventBits_t wanted, TickType_t ticks) {
    check(e);
    configASSERT(wanted != 0 && ((set | wanted) & ~eventGROUP_USABLE_MASK) == 0);
    configASSERT(g.ipsr == 0);
    k_enter();
    EventBits_t original = e->bits;
    set_bits(e, set);
    // Tested on original | set rather than e->bits, because set_bits may have released the other
    // parties and cleared the shared bits. With wanted 0x7, 0x3 already set and 0x4 added now,
    // e->bits can be 0 here while this test still sees 0x7.
    if (((original | set) & wanted) == wanted) {
        EventBits_t r = original | set;
        e->bits &= ~wanted;
        k_yield_if_higher();
        return r;
    }
    if (ticks == 0) {
        EventBits_t r = e->bits;
        k_yield_if_higher();
        return r;
    }
    return wait(e, wanted, kWaitAll | kClearOnExit, ticks);
}

void vEventGroupSetBitsCallback(void* group, uint32_t bits) { (void)xEventGroupSetBits((EventGroupHandle_t)group, bits); }

void vEventGroupClearBitsCallback(void* group, uint32_t bits) { (void)xEventGroupClearBits((EventGroupHandle_t)group, bits); }

// The result tells only whether the request was queued; the bits change later, when the
// timer-service task runs the callback.
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t e, EventBits_t bits, BaseType_t* woken) {
    check(e);
    configASSERT((bits & ~eventGROUP_USABLE_MASK) == 0);
    return xTimerPendFunctionCallFromISR(vEventGroupSetBitsCallback, e, bits, woken);
}

BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t e, EventBits_t bits) {
    check(e);
    configASSERT((bits & ~eventGROUP_USABLE_MASK) == 0);
    return xTimerPendFunctionCallFromISR(vEventGroupClearBitsCallback, e, bits, nullptr);
}

}  // extern "C"
