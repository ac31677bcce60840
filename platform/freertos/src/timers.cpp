/*
 * Software timers and pended function calls. Every command goes through one FIFO served by the
 * timer-service task: starts, stops, period changes and deletes, pended calls, and the
 * event-group operations deferred from interrupts, so they take effect in the order issued.
 * Active timers sit in one list sorted by expiry tick; equal expiries keep their start order.
 */
#include <string.h>

#include "kernel_i.h"

namespace {

// Both the API calls and process test the magic, since a handle may go bad while its command waits
// in the queue.
void check(const StaticTimer_t* t) { configASSERT(t && t->magic == kTimerMagic); }

// Also runs for timers that are not linked, because a stop or delete may arrive for an idle one.
void deactivate(TimerHandle_t t) {
    klist_remove(&t->item);
    t->active = 0;
}

void activate(TimerHandle_t t, uint64_t expiry) {
    // Unlinking comes before the key changes, so restarting a running timer moves its single entry
    // and keeps the list sorted.
    klist_remove(&t->item);
    t->active = 1;
    t->expiry = expiry;
    t->item.key = expiry;
    klist_insert_sorted(&g.active_timers, &t->item);
}

/* Fires a timer whose expiry has passed; an auto-reload timer is re-armed first, with one
 * callback for every period it missed. */
void fire(TimerHandle_t t) {
    klist_remove(&t->item);
    if (t->auto_reload) {
        // With expiry 100, period 10 and the tick at 125, the loop calls back for 110 and 120,
        // re-arms at 130, and the last line makes the third call. The tick is read again on each
        // pass, so time spent in callbacks counts too.
        uint64_t next = t->expiry + t->period;
        while (next <= g.tick64) {
            t->callback(t);
            next += t->period;
        }
        activate(t, next);
    } else {
        // Cleared before the callback, so a one-shot timer already reads as inactive inside it.
        t->active = 0;
    }
    t->callback(t);
}

void start_from(TimerHandle_t t, uint64_t base) {
    activate(t, base + t->period);
    // A command may wait in the queue longer than the period. Issued at 100 with period 5 and
    // handled at 108, the timer expired at 105 and fires at once.
    if (t->expiry <= g.tick64) fire(t);
}

void process(const TimerCommand& c) {
    if (c.command == tmrCOMMAND_EXECUTE_CALLBACK || c.command == tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR) {
        c.function(c.parameter1, c.parameter2);
        return;
    }
    TimerHandle_t t = c.timer;
    if (!t || t->magic != kTimerMagic) return;
    switch (c.command) {
    case tmrCOMMAND_START:
    case tmrCOMMAND_START_DONT_TRACE:
    case tmrCOMMAND_RESET:
    case tmrCOMMAND_START_FROM_ISR:
    case tmrCOMMAND_RESET_FROM_ISR: {
        /* The period counts from the tick at which the command was issued. */
        uint64_t issued = g.tick64 - (uint32_t)((TickType_t)g.tick64 - c.value);
        // The unsigned difference is the command's age and survives a tick wrap: with 32-bit
        // ticks, value 0xFFFFFFFE and a low tick of 3 give 5. The value must not lie ahead of the
        // current tick, or the age becomes huge.
        start_from(t, issued);
        break;
    }
    case tmrCOMMAND_STOP:
    case tmrCOMMAND_STOP_FROM_ISR: deactivate(t); break;
    case tmrCOMMAND_CHANGE_PERIOD:
    case tmrCOMMAND_CHANGE_PERIOD_FROM_ISR:
        configASSERT(c.value > 0);
        t->period = c.value;
        // Here the value carries the new period, not an issue tick, so counting begins when the
        // command is handled. This also starts an idle timer.
        start_from(t, g.tick64);
        break;
    case tmrCOMMAND_DELETE: deactivate(t); break;
    default: break;
    }
}

BaseType_t post(const TimerCommand& c, BaseType_t* woken, TickType_t ticks, bool from_isr) {
    if (from_isr) return xQueueGenericSendFromISR(g.timer_queue, &c, woken, queueSEND_TO_BACK);
    // Blocking is impossible before the scheduler runs or while it is suspended, so a full queue
    // then fails immediately. Success means only that the command was queued.
    if (!g.started || g.suspended) ticks = 0;
    return xQueueGenericSend(g.timer_queue, &c, ticks, queueSEND_TO_BACK);
}

}  // namespace

void k_timers_reset() {
    g.timer_queue = xQueueGenericCreateStatic(configTIMER_QUEUE_LENGTH, sizeof(TimerCommand),
                                              reinterpret_cast<uint8_t*>(g.timer_storage),
                                              &g.timer_queue_block, queueQUEUE_TYPE_BASE);
    klist_init(&g.active_timers);
}

void k_timer_task(void*) {
    for (;;) {
        TimerHandle_t first = klist_owner<StaticTimer_t>(g.active_timers.head);
        if (first && first->expiry <= g.tick64) {
            fire(first);
        } else {
            // The head expires first, so the wait ends at its expiry or at an earlier command:
            // expiry 150 at tick 120 waits 30 ticks.
            TickType_t wait = first ? (TickType_t)(first->expiry - g.tick64) : portMAX_DELAY;
            TimerCommand c;
            if (xQueueReceive(g.timer_queue, &c, wait) == pdPASS) process(c);
        }
        // Draining between firings lets a stop queued by one callback take effect before the next
        // overdue timer fires.
        TimerCommand c;
        while (xQueueReceive(g.timer_queue, &c, 0) == pdPASS) process(c);
    }
}

extern "C" {

TimerHandle_t xTimerCreateStatic(const char* name, TickType_t period, BaseType_t auto_reload, void* id,
                                 TimerCallbackFunction_t callback, StaticTimer_t* buffer) {
    configASSERT(buffer && callback && period > 0);
    memset(buffer, 0, sizeof *buffer);
    // The list links items, not timers; the owner pointer leads the service task back to the
    // timer.
    buffer->item.owner = buffer;
    buffer->name = name;
    buffer->period = period;
    buffer->auto_reload = auto_reload ? 1 : 0;
    buffer->id = id;
    buffer->callback = callback;
    buffer->magic = kTimerMagic;
    return buffer;
}

BaseType_t xTimerGenericCommand(TimerHandle_t timer, BaseType_t command, TickType_t value, BaseType_t* woken,
                                TickType_t ticks) {
    check(timer);
    TimerCommand c{command, timer, value, nullptr, nullptr, 0};
    // The command number alone selects the interrupt path, where the tick timeout is ignored.
    return post(c, woken, ticks, command >= tmrFIRST_FROM_ISR_COMMAND);
}

BaseType_t xTimerIsTimerActive(TimerHandle_t timer) {
    check(timer);
    // Reflects handled commands only; a start still in the queue does not show yet.
    return timer->active ? pdTRUE : pdFALSE;
}

void* pvTimerGetTimerID(TimerHandle_t timer) {
    check(timer);
    return timer->id;
}

void vTimerSetTimerID(TimerHandle_t timer, void* id) {
    check(timer);
    timer->id = id;
}

const char* pcTimerGetName(TimerHandle_t timer) {
    check(timer);
    return timer->name;
}

TickType_t xTimerGetPeriod(TimerHandle_t timer) {
    check(timer);
    return timer->period;
}

TickType_t xTimerGetExpiryTime(TimerHandle_t timer) {
    check(timer);
    // Stopping leaves the expiry untouched, so an idle timer reports its last one, or 0 if never
    // started.
    return (TickType_t)timer->expiry;
}

void vTimerSetReloadMode(TimerHandle_t timer, BaseType_t auto_reload) {
    check(timer);
    // Written directly rather than queued, so it applies the next time the timer fires.
    timer->auto_reload = auto_reload ? 1 : 0;
}

BaseType_t xTimerGetReloadMode(TimerHandle_t timer) {
    check(timer);
    return timer->auto_reload ? pdTRUE : pdFALSE;
}

UBaseType_t uxTimerGetReloadMode(TimerHandle_t timer) { return (UBaseType_t)xTimerGetReloadMode(timer); }

TaskHandle_t xTimerGetTimerDaemonTaskHandle(void) { return g.timer_task; }

BaseType_t xTimerPendFunctionCall(PendedFunction_t function, void* parameter1, uint32_t parameter2,
                                  TickType_t ticks) {
    configASSERT(function);
    // The timer is null because process runs pended calls before it checks the handle. Whatever
    // parameter1 points to must stay valid until then.
    TimerCommand c{tmrCOMMAND_EXECUTE_CALLBACK, nullptr, 0, function, parameter1, parameter2};
    return post(c, nullptr, ticks, false);
}

BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t function, void* parameter1, uint32_t parameter2,
                                         BaseType_t* woken) {
    configASSERT(function);
    TimerCommand c{tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR, nullptr, 0, function, parameter1, parameter2};
    return post(c, woken, 0, true);
}

}  // extern "C"
