/*
 * Tasks and the scheduler: ready lists per priority, the delayed list sorted by wake tick,
 * blocking and waking, priority inheritance, the tick, critical sections and scheduler
 * suspension, notifications, the system-state snapshot, and the idle task.
 *
 * Kernel code runs on the host thread that holds the simulated CPU and is never interrupted
 * inside an operation: interrupts are taken only at preemption points, which sit at the entry
 * of calls and at the end of critical sections. The tick count is kept as 64 bits internally
 * (so timeouts need no overflow lists); the API sees its low 32 bits.
 */
#include <stdio.h>
#include <string.h>

#include "kernel_i.h"

namespace {

void task_list_init() {
    for (auto& l : g.ready) klist_init(&l);
    g.ready_mask = 0;
    klist_init(&g.delayed);
    klist_init(&g.suspended_list);
    klist_init(&g.all);
}

TaskHandle_t self_or(TaskHandle_t t) { return t ? t : g.current; }

// The state item sits in a ready list, the delayed list or the suspended list. The container is
// read before removal, because its position in g.ready gives the priority bit to clear when that
// list becomes empty. The mask must match the lists, or best_ready would pick an empty one.
void remove_from_state_list(TaskHandle_t t) {
    SimKList* l = t->state_item.container;
    klist_remove(&t->state_item);
    if (l >= &g.ready[0] && l < &g.ready[configMAX_PRIORITIES] && l->count == 0)
        g.ready_mask &= ~(1u << (l - &g.ready[0]));
}

// Bit p of the mask is set while ready list p has tasks, so the highest set bit is the most urgent
// priority: mask 0b101001 has 26 leading zeros and gives 31 - 26 = 5. The guard is needed because
// __builtin_clz is undefined for 0. The task is only looked at, and a running task stays in its
// ready list.
TaskHandle_t best_ready() {
    if (!g.ready_mask) return nullptr;
    int p = 31 - __builtin_clz(g.ready_mask);
    return klist_owner<StaticTask_t>(g.ready[p].head);
}

void account_switch() {
    uint64_t d = g.now - g.last_switch;
    if (g.current) g.current->run_time += (uint32_t)d;
    g.last_switch = g.now;
}

void idle_step();

/* Returns true when the idle task, run in place on this thread, handed the CPU back to this
 * thread's own task: the task goes on from where it blocked, at once. */
bool switch_to(TaskHandle_t next) {
    TaskHandle_t prev = g.current;
    if (next == prev) return false;
    account_switch();
    g.current = next;
    // The loop runs until g.current is no longer the idle task. If idle_step hands the CPU to a
    // task on another host thread, this thread waits inside that nested switch and leaves the loop
    // once its own task is current again.
    if (next == g.idle && prev != g.idle) {
        /* The idle task's loop keeps no state of its own, so the thread that hands the CPU to
         * it runs it in place; most often it is this very task that wakes next, and the CPU
         * then stays on this thread instead of passing to the idle thread and back. */
        sim_idle_in_place_begin();
        while (g.current == g.idle) idle_step();
        sim_idle_in_place_end();
        return false;
    }
    // Reached from an idle step running on the blocked task's own thread. There is nothing to
    // transfer: returning unwinds the idle loop back into the k_block or other call that gave up
    // the CPU.
    if (next->host == t_self) return true;
    sim_transfer(t_self, next->host);
    return false;
}

// Giving up the CPU needs a running task outside any interrupt, with the scheduler not suspended
// and interrupts not masked; otherwise the switch could not happen at once.
void assert_may_block() {
    configASSERT(g.ipsr == 0);
    configASSERT(g.started && g.current);
    configASSERT(g.suspended == 0);
    configASSERT(!sim_masked());
}

const char* state_name(TaskHandle_t t) {
    switch (t->state) {
    case kTaskReady: return t == g.current ? "Running" : "Ready";
    case kTaskBlocked: return "Blocked";
    case kTaskSuspended: return "Suspended";
    default: return "Deleted";
    }
}

bool valid_task(TaskHandle_t t) { return t && t->magic == kTaskMagic; }

}  // namespace

/* ------------------------------------------------------------------------------------------ */
/* Kernel internals                                                                            */

void k_reset() {
    g.started = false;
    g.suspended = 0;
    g.pended_ticks = 0;
    g.yield_pending = false;
    g.tick64 = g.config.start_tick;
    g.current = g.idle = g.timer_task = nullptr;
    task_list_init();
    g.critical_nesting = 0;
    g.task_count = 0;
    g.next_task_number = 1;
    g.last_switch = 0;
    k_timers_reset();
}

bool k_in_isr() { return g.ipsr != 0; }

// Pending interrupts and switches are taken here, before the operation reads any kernel state.
// Anything a caller read before this call may be out of date afterwards.
void k_enter() {
    configASSERT(sim_on_cpu());
    sim_point();
}

// Also used to rotate a task that is already ready: it goes to the tail, so tasks of equal
// priority run in turn. The removal must come first because one state item serves all the state
// lists.
void k_add_ready(TaskHandle_t t) {
    remove_from_state_list(t);
    t->state = kTaskReady;
    klist_push_back(&g.ready[t->priority], &t->state_item);
    g.ready_mask |= 1u << t->priority;
}

bool k_woken_outranks(TaskHandle_t t) { return g.current && t->priority > g.current->priority; }

// Ends both halves of a wait: the event item leaves its waiter list here, and k_add_ready takes
// the state item off the delayed list. The blocked code reads the reason after k_block returns. No
// switch is made here; the result tells the caller whether one is due, and inside an interrupt it
// is also recorded in yield_pending.
bool k_wake(TaskHandle_t t, uint8_t reason) {
    klist_remove(&t->event_item);
    t->wake_reason = reason;
    k_add_ready(t);
    bool higher = k_woken_outranks(t);
    if (higher && g.ipsr != 0) g.yield_pending = true;
    return higher;
}

void k_yield_if_higher() {
    if (!g.started || !g.current || g.ipsr != 0) return;
    TaskHandle_t best = best_ready();
    // A switch is due if one was put off earlier, if a more urgent task is ready, or if the
    // current task is itself no longer ready. An equal priority alone does not preempt.
    bool need = g.yield_pending || (best && best->priority > g.current->priority) ||
                g.current->state != kTaskReady;
    if (!need) return;
    // The request is kept, not lost: xTaskResumeAll looks at yield_pending when the suspension
    // ends.
    if (g.suspended) {
        g.yield_pending = true;
        return;
    }
    // With interrupts masked the switch is left pending and is taken at a later preemption point.
    if (sim_masked()) {
        g.pendsv = true;
        return;
    }
    g.yield_pending = false;
    switch_to(best_ready());
}

// Carries out a pended switch, unless the scheduler is suspended, in which case the request moves
// to yield_pending. The result is that of switch_to, so true means the CPU came back to this
// thread's own task.
bool k_take_pendsv() {
    if (g.suspended) {
        g.yield_pending = true;
        return false;
    }
    g.yield_pending = false;
    TaskHandle_t best = best_ready();
    return best && switch_to(best);
}

// Timeouts become absolute 64-bit ticks: at tick 1000, a wait of 50 gives 1050. A wait of 0 gives
// the present tick, which k_expired already counts as passed.
uint64_t k_deadline(TickType_t ticks) {
    if (ticks == portMAX_DELAY) return kForever;
    return g.tick64 + ticks;
}

bool k_expired(uint64_t deadline) { return deadline != kForever && g.tick64 >= deadline; }

/* Blocks the running task until woken, its deadline passes, or the delay is aborted. */
void k_block(SimKList* event_list, uint64_t deadline, uint64_t event_key) {
    assert_may_block();
    TaskHandle_t t = g.current;
    remove_from_state_list(t);
    t->state = kTaskBlocked;
    t->wake_reason = kWakeNone;
    // Plain delays, notifications and stream buffers pass no list; their wakers reach the task by
    // its handle.
    if (event_list) {
        t->event_item.key = event_key;
        klist_insert_sorted(event_list, &t->event_item);
    }
    // A task that waits for ever is put in no state list at all, so no tick can wake it.
    if (deadline != kForever) {
        t->state_item.key = deadline;
        klist_insert_sorted(&g.delayed, &t->state_item);
    }
    // The caller sets blocked_on before blocking. This must follow the insertion above, because
    // the holder's new priority is read from the head of the mutex's waiter list.
    if (t->blocked_on && t->blocked_on->holder) k_recompute_priority(t->blocked_on->holder);
    // Returns only when this task is given the CPU again; wake_reason then says why.
    switch_to(best_ready());
}

static void set_effective_priority(TaskHandle_t t, UBaseType_t p) {
    t->priority = p;
    if (t->state == kTaskReady) {
        remove_from_state_list(t);
        t->state = kTaskReady;
        // The running task goes to the front so that a priority change does not cost it its turn
        // among its new equals; other tasks queue at the back.
        if (t == g.current) klist_push_front(&g.ready[p], &t->state_item);
        else klist_push_back(&g.ready[p], &t->state_item);
        g.ready_mask |= 1u << p;
    }
    // A task waiting for a mutex must be sorted in again under its new key, since inheritance
    // takes the head of that list as the most urgent waiter.
    if (t->event_item.container && t->blocked_on) {
        SimKList* l = t->event_item.container;
        klist_remove(&t->event_item);
        t->event_item.key = k_priority_key(t);
        klist_insert_sorted(l, &t->event_item);
    }
}

/* Effective priority = base priority raised to the most urgent waiter of any mutex held,
 * passed on along a chain of holders that are themselves waiting for a mutex. */
void k_recompute_priority(TaskHandle_t t) {
    // The bound ends the walk if holders wait for each other in a circle.
    for (int depth = 0; t && depth < 64; depth++) {
        UBaseType_t p = t->base_priority;
        for (StaticQueue_t* m = t->mutexes_held; m; m = m->next_held) {
            // Waiters are sorted by urgency, so the head of each mutex is enough. A task with base
            // priority 2 whose two mutexes have top waiters of 5 and 3 runs at 5; once the first
            // waiter is gone it drops to 3.
            TaskHandle_t w = klist_owner<StaticTask_t>(m->receive_waiters.head);
            if (w && w->priority > p) p = w->priority;
        }
        // Holders further along depend only on this task's priority, so with no change here the
        // rest of the chain stands.
        if (p == t->priority) return;
        set_effective_priority(t, p);
        t = t->blocked_on ? t->blocked_on->holder : nullptr;
    }
}

// The count matters as well as the head: the idle task can be first in list 0 while other priority
// 0 tasks are waiting behind it.
bool k_only_idle_ready() {
    if (!g.started) return true;
    TaskHandle_t best = best_ready();
    return best == g.idle && g.ready[0].count == 1;
}

// The delayed list is sorted by wake tick, so its head is the earliest. When nothing has a
// deadline the output is left untouched.
bool k_next_wake(uint64_t* tick) {
    TaskHandle_t t = klist_owner<StaticTask_t>(g.delayed.head);
    if (!t) return false;
    *tick = t->state_item.key;
    return true;
}

// Only moves the count. Tasks whose wake tick is reached this way stay delayed until
// increment_tick next runs.
void k_step_ticks(uint64_t n) {
    if (g.started) g.tick64 += n;
}

// Deadlines are not examined: a task blocked with a timeout also counts, so the answer means "for
// ever" only when the delayed list is known to be empty. The idle and timer tasks are left out.
bool k_task_waits_for_ever() {
    for (SimKListItem* i = g.all.head; i; i = i->next) {
        TaskHandle_t t = klist_owner<StaticTask_t>(i);
        if (t != g.idle && t != g.timer_task && t->state == kTaskBlocked) return true;
    }
    return false;
}

void k_report_deadlock() {
    fprintf(stderr,
            "sim_cpu: deadlock at tick %lu: every task is blocked for ever and nothing is "
            "pending; check the waits of the tasks below\n",
            (unsigned long)(uint32_t)g.tick64);
    for (SimKListItem* i = g.all.head; i; i = i->next) {
        TaskHandle_t t = klist_owner<StaticTask_t>(i);
        StaticQueue_t* m = t->state == kTaskBlocked ? t->blocked_on : nullptr;
        if (m && m->holder)
            fprintf(stderr, "  %-31s %s on a mutex held by \"%s\"\n", t->name, state_name(t), m->holder->name);
        else
            fprintf(stderr, "  %-31s %s\n", t->name, state_name(t));
    }
    fflush(stderr);
}

namespace {

/* One pass of the idle task's loop, on whichever host thread holds the CPU for it. */
void idle_step() {
    sim_point();
    sim_reap_zombies();
    if (g.current != g.idle) return; /* a post or an interrupt switched away */
    // Moving the idle task to the tail lets best_ready return an equal, or something more urgent
    // if that is ready too.
    if (g.ready[0].count > 1) {
        /* Other idle-priority tasks take turns with us. */
        remove_from_state_list(g.idle);
        k_add_ready(g.idle);
        switch_to(best_ready());
        return;
    }
    if (best_ready() != g.idle) {
        switch_to(best_ready());
        return;
    }
    // Reached only when the idle task is the sole ready task, so simulated time can move on
    // without delaying anyone.
    sim_idle_advance();
}

}  // namespace

void k_idle_task(void*) {
    for (;;) idle_step();
}

/* ------------------------------------------------------------------------------------------ */
/* The tick                                                                                    */

static BaseType_t increment_tick() {
    // While the scheduler is suspended no list may change, so the tick is only counted and
    // xTaskResumeAll replays it later.
    if (g.suspended) {
        g.pended_ticks++;
        return pdFALSE;
    }
    g.tick64++;
    BaseType_t sw = pdFALSE;
    for (;;) {
        TaskHandle_t t = klist_owner<StaticTask_t>(g.delayed.head);
        // The list is sorted, so the first task that is not yet due ends the search. Every task
        // due at this tick is woken, not just the first.
        if (!t || t->state_item.key > g.tick64) break;
        // A task that timed out must leave the event's waiter list too, or a later event would
        // wake it a second time.
        klist_remove(&t->event_item);
        t->wake_reason = kWakeTimeout;
        // Also takes the task off the delayed list, which brings the next one to the head.
        k_add_ready(t);
        if (k_woken_outranks(t)) sw = pdTRUE;
    }
    TaskHandle_t cur = g.current;
    if (cur && cur->state == kTaskReady && g.ready[cur->priority].count > 1) {
        /* Time slice: the running task goes behind its equals. */
        remove_from_state_list(cur);
        k_add_ready(cur);
        sw = pdTRUE;
    }
    if (g.yield_pending) sw = pdTRUE;
    return sw;
}

extern "C" {

BaseType_t xTaskIncrementTick(void) { return increment_tick(); }

// The handler only requests the switch; it is carried out when the pended switch is taken, not
// inside the tick interrupt.
void xPortSysTickHandler(void) {
    if (!g.started) return;
    if (increment_tick()) g.pendsv = true;
}

/* ------------------------------------------------------------------------------------------ */
/* Port: masks, critical sections, yield                                                       */

void vPortEnterCritical(void) {
    configASSERT(g.ipsr == 0);
    // In BASEPRI 0 masks nothing and a lower nonzero value masks more, so the level is changed
    // only when the present mask is weaker than the kernel's.
    if (g.basepri == 0 || g.basepri > configMAX_SYSCALL_INTERRUPT_PRIORITY)
        g.basepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
    g.critical_nesting++;
}

void vPortExitCritical(void) {
    configASSERT(g.critical_nesting > 0);
    // Only the outermost exit unmasks, and it sets the mask to 0. That must come before the
    // preemption point, so that interrupts held back by the section can be taken there.
    if (--g.critical_nesting == 0) {
        g.basepri = 0;
        sim_point();
    }
}

void vPortDisableInterrupts(void) { g.primask = 1; }

// Does not nest: one enable undoes any number of disables.
void vPortEnableInterrupts(void) {
    g.primask = 0;
    sim_point();
}

// Returns the previous mask, which the caller hands back to vPortSetBASEPRI to end the section;
// that is what lets such sections nest.
uint32_t ulPortRaiseBASEPRI(void) {
    uint32_t old = g.basepri;
    if (old == 0 || old > configMAX_SYSCALL_INTERRUPT_PRIORITY) g.basepri = configMAX_SYSCALL_INTERRUPT_PRIORITY;
    return old;
}

void vPortSetBASEPRI(uint32_t basepri) { sim_cpu_set_basepri(basepri); }

void vPortYield(void) {
    if (g.ipsr != 0) {
        g.pendsv = true;
        return;
    }
    TaskHandle_t cur = g.current;
    // The task goes behind its equals so that best_ready prefers one of them; without this it
    // would pick the same task again. If the switch cannot happen now, the order is left alone and
    // only the request is recorded.
    if (g.started && cur && !g.suspended && !sim_masked() && cur->state == kTaskReady) {
        remove_from_state_list(cur);
        k_add_ready(cur);
    }
    g.pendsv = true;
    sim_point();
}

// A zero argument never cancels a switch that is already pending.
void vPortYieldFromISR(BaseType_t switch_required) {
    if (switch_required) g.pendsv = true;
}

BaseType_t xPortIsInsideInterrupt(void) { return g.ipsr != 0 ? pdTRUE : pdFALSE; }

uint32_t ulPortGetRunTimeCounterValue(void) { return (uint32_t)g.now; }

/* ------------------------------------------------------------------------------------------ */
/* Creation and deletion                                                                       */

TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name, uint32_t stack_depth, void* parameters,
                               UBaseType_t priority, StackType_t* stack_buffer, StaticTask_t* task_buffer) {
    configASSERT(code && stack_buffer && task_buffer);
    configASSERT(priority < configMAX_PRIORITIES);
    configASSERT(g.ipsr == 0);
    // Creation is allowed before the scheduler starts as well as from a running task, but not from
    // an interrupt.
    k_enter();
    TaskHandle_t t = task_buffer;
    // Clears all list links, so the new task starts in no list. The owner pointers must be set
    // before any insertion, because klist_owner uses them to get from an item to its task.
    memset(t, 0, sizeof *t);
    t->state_item.owner = t;
    t->event_item.owner = t;
    t->all_item.owner = t;
    t->priority = t->base_priority = priority;
    if (name) {
        // strncpy adds no terminator when the name fills the field, so the last byte is set
        // explicitly and longer names are cut.
        strncpy(t->name, name, configMAX_TASK_NAME_LEN - 1);
        t->name[configMAX_TASK_NAME_LEN - 1] = '\0';
    }
    t->stack_base = stack_buffer;
    t->stack_depth = stack_depth;
    // 0xff means the task is not blocked on any notification slot.
    t->notify_wait_index = 0xff;
    t->task_number = g.next_task_number++;
    t->magic = kTaskMagic;
    t->host = sim_host_create(t, code, parameters);
    klist_push_back(&g.all, &t->all_item);
    g.task_count++;
    k_add_ready(t);
    // Before the scheduler starts this does nothing. Afterwards a new task of higher priority runs
    // before the creator gets its handle back.
    k_yield_if_higher();
    return t;
}

void vTaskDelete(TaskHandle_t task) {
    k_enter();
    TaskHandle_t t = self_or(task);
    configASSERT(valid_task(t));
    remove_from_state_list(t);
    klist_remove(&t->event_item);
    klist_remove(&t->all_item);
    g.task_count--;
    StaticQueue_t* waited = t->blocked_on;
    t->blocked_on = nullptr;
    // The deleted task may have been the waiter that raised the holder. Its event item is already
    // off the list, so the recomputation no longer sees it and the holder can drop back.
    if (waited && waited->holder) k_recompute_priority(waited->holder);
    /* Mutexes it held stay taken but lose their holder (nobody can give them any more). */
    for (StaticQueue_t* m = t->mutexes_held; m;) {
        // The link is saved first because it is cleared in the mutex below.
        StaticQueue_t* next = m->next_held;
        m->holder = nullptr;
        m->next_held = nullptr;
        m = next;
    }
    t->mutexes_held = nullptr;
    // A stream buffer keeps a bare pointer to its blocked reader or writer, so both slots are
    // checked and cleared.
    if (t->wait_object) {
        StaticStreamBuffer_t* s = static_cast<StaticStreamBuffer_t*>(t->wait_object);
        if (s->waiting_reader == t) s->waiting_reader = nullptr;
        if (s->waiting_writer == t) s->waiting_writer = nullptr;
    }
    t->state = kTaskDeleted;
    t->magic = kTaskDeadMagic;
    SimTaskHost* host = t->host;
    t->host = nullptr;
    // Deleting the running task hands the CPU to the next task and must not come back, or the kill
    // below would act on the thread's own host. g.current is set by hand instead of through
    // switch_to, which would keep this thread for later use or run the idle task on it.
    if (t == g.current) {
        configASSERT(g.suspended == 0 && !sim_masked());
        account_switch();
        TaskHandle_t next = best_ready();
        g.current = next;
        sim_host_exit_self(next->host);
    }
    sim_host_kill(host);
}

/* ------------------------------------------------------------------------------------------ */
/* Delays, priorities, suspension                                                              */

void vTaskDelay(TickType_t ticks) {
    k_enter();
    // A zero delay is just a yield: the task stays ready and lets its equals run.
    if (ticks == 0) {
        vPortYield();
        return;
    }
    k_block(nullptr, k_deadline(ticks), 0);
}

BaseType_t xTaskDelayUntil(TickType_t* previous_wake_time, TickType_t increment) {
    configASSERT(previous_wake_time && increment > 0);
    k_enter();
    TickType_t now = (TickType_t)g.tick64;
    // May wrap past 32 bits, which the two cases below allow for. With a previous wake of
    // 0xFFFFFFF0, an increment of 0x20 and now at 0xFFFFFFF8, wake is 0x10; it is below the
    // previous wake, so the task delays for 0x18 ticks.
    TickType_t wake = *previous_wake_time + increment;
    bool delay;
    // Here the count itself has wrapped since the last wake, so the wake time lies ahead only if
    // it wrapped too and is still greater than now.
    if (now < *previous_wake_time) delay = wake < *previous_wake_time && wake > now;
    else delay = wake < *previous_wake_time || wake > now;
    *previous_wake_time = wake;
    // The wake time was advanced by exactly one increment even when the task is late, so the
    // period does not drift. The 32-bit difference stays right across a wrap.
    if (delay) k_block(nullptr, g.tick64 + (TickType_t)(wake - now), 0);
    else vPortYield();
    return delay ? pdTRUE : pdFALSE;
}

BaseType_t xTaskAbortDelay(TaskHandle_t task) {
    k_enter();
    configASSERT(valid_task(task));
    if (task->state != kTaskBlocked) return pdFAIL;
    // The flag lets a later xTaskCheckForTimeOut report the abort as a timeout; the kWakeAbort
    // reason ends the stream buffer and notification wait loops.
    task->delay_aborted = 1;
    k_wake(task, kWakeAbort);
    k_yield_if_higher();
    return pdPASS;
}

// Gives 0 when a null handle is passed and no task is current, as before the scheduler starts.
UBaseType_t uxTaskPriorityGet(TaskHandle_t task) {
    TaskHandle_t t = self_or(task);
    return t ? t->priority : 0;
}

UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t task) { return uxTaskPriorityGet(task); }

UBaseType_t uxTaskBasePriorityGet(TaskHandle_t task) {
    TaskHandle_t t = self_or(task);
    return t ? t->base_priority : 0;
}

void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority) {
    configASSERT(priority < configMAX_PRIORITIES);
    k_enter();
    TaskHandle_t t = self_or(task);
    configASSERT(valid_task(t));
    t->base_priority = priority;
    /* Inheritance may keep it higher; recompute from scratch. */
    UBaseType_t p = priority;
    // With a new base of 1 and a waiter of priority 4 on a held mutex, the task still runs at 4;
    // the base takes effect once that waiter is gone.
    for (StaticQueue_t* m = t->mutexes_held; m; m = m->next_held) {
        TaskHandle_t w = klist_owner<StaticTask_t>(m->receive_waiters.head);
        if (w && w->priority > p) p = w->priority;
    }
    if (p != t->priority) {
        set_effective_priority(t, p);
        // This task may itself be waiting for a mutex, and its changed priority can raise or lower
        // that holder.
        if (t->blocked_on && t->blocked_on->holder) k_recompute_priority(t->blocked_on->holder);
    }
    // Covers both directions: another task raised above the caller, or the caller lowered below a
    // ready task.
    k_yield_if_higher();
}

void vTaskSuspend(TaskHandle_t task) {
    k_enter();
    TaskHandle_t t = self_or(task);
    configASSERT(valid_task(t));
    if (t->state == kTaskSuspended) return;
    remove_from_state_list(t);
    // Suspension also ends any wait in progress, so the event can no longer reach the task through
    // a waiter list.
    klist_remove(&t->event_item);
    t->state = kTaskSuspended;
    // When resumed, the task returns from k_block with neither an event nor an abort recorded, so
    // the stream buffer and notification loops test their condition again against the original
    // deadline.
    t->wake_reason = kWakeNone;
    klist_push_back(&g.suspended_list, &t->state_item);
    if (t->blocked_on) {
        StaticQueue_t* m = t->blocked_on;
        // The suspended task has left the waiter list and no longer lends its priority to the
        // holder.
        if (m->holder) k_recompute_priority(m->holder);
    }
    // Before the start there is no current task to switch away from. Otherwise the call returns
    // only after a resume.
    if (t == g.current && g.started) {
        assert_may_block();
        switch_to(best_ready());
    }
}

void vTaskResume(TaskHandle_t task) {
    k_enter();
    configASSERT(valid_task(task));
    if (task->state != kTaskSuspended || task == g.current) return;
    k_add_ready(task);
    k_yield_if_higher();
}

// Never switches by itself: it records the request in yield_pending and tells the caller, who can
// pass the result to vPortYieldFromISR.
BaseType_t xTaskResumeFromISR(TaskHandle_t task) {
    configASSERT(valid_task(task));
    if (task->state != kTaskSuspended) return pdFALSE;
    k_add_ready(task);
    bool higher = k_woken_outranks(task);
    if (higher) g.yield_pending = true;
    return higher ? pdTRUE : pdFALSE;
}

eTaskState eTaskGetState(TaskHandle_t task) {
    if (!task) return eInvalid;
    // The magic is tested before the state, so a deleted task and memory that never held a task
    // are told apart. The running task is also in state kTaskReady, so it has to be recognised
    // before the switch.
    if (task->magic == kTaskDeadMagic) return eDeleted;
    if (task->magic != kTaskMagic) return eInvalid;
    if (task == g.current) return eRunning;
    switch (task->state) {
    case kTaskReady: return eReady;
    case kTaskBlocked: return eBlocked;
    case kTaskSuspended: return eSuspended;
    default: return eDeleted;
    }
}

/* ------------------------------------------------------------------------------------------ */
/* Scheduler                                                                                   */

static StaticTask_t weak_idle_tcb, weak_timer_tcb;
static StackType_t weak_idle_stack[configMINIMAL_STACK_SIZE], weak_timer_stack[configTIMER_TASK_STACK_DEPTH];

// Weak default: a definition in the application replaces it and supplies its own static memory.
// The timer task's version works the same way.
__attribute__((weak)) void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    *tcb = &weak_idle_tcb;
    *stack = weak_idle_stack;
    *words = configMINIMAL_STACK_SIZE;
}

__attribute__((weak)) void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* words) {
    *tcb = &weak_timer_tcb;
    *stack = weak_timer_stack;
    *words = configTIMER_TASK_STACK_DEPTH;
}

__attribute__((weak)) void vAssertCalled(const char* file, int line) {
    fprintf(stderr, "FreeRTOS Assert (%s:%d)\n", file ? file : "?", line);
    sim_cpu_halt();
}

void vTaskStartScheduler(void) {
    // Must be called once, from the main host thread, while no scheduler is running.
    configASSERT(sim_on_cpu() && g.owner == g.main && !g.started);
    StaticTask_t* tcb = nullptr;
    StackType_t* stack = nullptr;
    uint32_t words = 0;
    vApplicationGetIdleTaskMemory(&tcb, &stack, &words);
    g.idle = xTaskCreateStatic(k_idle_task, configIDLE_TASK_NAME, words, nullptr, tskIDLE_PRIORITY, stack, tcb);
    vApplicationGetTimerTaskMemory(&tcb, &stack, &words);
    g.timer_task = xTaskCreateStatic(k_timer_task, configTIMER_SERVICE_TASK_NAME, words, nullptr,
                                     configTIMER_TASK_PRIORITY, stack, tcb);
    // Set only after both tasks exist, so that creating them cannot cause a switch.
    g.started = true;
    // Masks left over from start-up code are dropped, or the first task would start with
    // interrupts blocked.
    g.primask = 0;
    g.basepri = 0;
    g.critical_nesting = 0;
    g.systick_on = true;
    g.next_systick = g.now + SIM_CYCLES_PER_TICK;
    g.last_switch = g.now;
    TaskHandle_t first = best_ready();
    g.current = first;
    // The main thread waits inside this call while tasks run.
    sim_transfer(g.main, first->host);
    /* Back here only after vTaskEndScheduler. */
}

void vTaskEndScheduler(void) {
    k_enter();
    configASSERT(g.started);
    account_switch();
    g.started = false;
    g.systick_on = false;
    SimTaskHost* self = g.current->host;
    // Cleared before the transfer, so that the main thread finds no current task. The calling
    // task's thread is left waiting in the transfer.
    g.current = nullptr;
    sim_transfer(self, g.main);
}

void vTaskSuspendAll(void) {
    // A switch that is already due is taken before the suspension starts; after that only the
    // count is raised, so calls nest.
    if (g.ipsr == 0 && sim_on_cpu()) sim_point();
    g.suspended++;
}

BaseType_t xTaskResumeAll(void) {
    configASSERT(g.suspended > 0);
    // Only the outermost resume does any work. Before the start there are no pended ticks or
    // switches to handle.
    if (--g.suspended > 0 || !g.started) return pdFALSE;
    // Each missed tick is replayed one at a time: with 3 pended at tick 100 the count steps
    // through 101, 102 and 103, and delayed tasks become ready in the order of their deadlines.
    // The suspension count is already 0, so increment_tick does its full work.
    while (g.pended_ticks > 0) {
        g.pended_ticks--;
        if (increment_tick()) g.yield_pending = true;
    }
    TaskHandle_t best = best_ready();
    bool need = g.yield_pending || (best && g.current && best->priority > g.current->priority);
    if (!need) {
        sim_point();
        return pdFALSE;
    }
    // The switch is still owed but cannot happen here, so it is pended and the caller is told that
    // no switch took place.
    if (sim_masked() || g.ipsr != 0) {
        g.pendsv = true;
        return pdFALSE;
    }
    g.yield_pending = false;
    // A pended yield between equals must really pass the CPU on, so the current task goes to the
    // tail before the choice is made.
    if (g.current->state == kTaskReady && best->priority == g.current->priority) {
        remove_from_state_list(g.current);
        k_add_ready(g.current);
    }
    switch_to(best_ready());
    sim_point();
    return pdTRUE;
}

BaseType_t xTaskGetSchedulerState(void) {
    if (!g.started) return taskSCHEDULER_NOT_STARTED;
    return g.suspended ? taskSCHEDULER_SUSPENDED : taskSCHEDULER_RUNNING;
}

/* ------------------------------------------------------------------------------------------ */
/* Information                                                                                 */

TickType_t xTaskGetTickCount(void) {
    /* A read of the tick is a poll: spinning on it lets time pass. */
    if (sim_thread_mode()) sim_cpu_poll_cost();
    return (TickType_t)g.tick64;
}

TickType_t xTaskGetTickCountFromISR(void) { return (TickType_t)g.tick64; }

UBaseType_t uxTaskGetNumberOfTasks(void) { return g.task_count; }

char* pcTaskGetName(TaskHandle_t task) {
    TaskHandle_t t = self_or(task);
    return t ? t->name : nullptr;
}

TaskHandle_t xTaskGetHandle(const char* name) {
    if (!name) return nullptr;
    for (SimKListItem* i = g.all.head; i; i = i->next) {
        TaskHandle_t t = klist_owner<StaticTask_t>(i);
        // Stored names are cut to configMAX_TASK_NAME_LEN - 1 characters, so only that many are
        // compared and a longer name still finds its task. With duplicate names the earliest
        // created wins.
        if (strncmp(t->name, name, configMAX_TASK_NAME_LEN - 1) == 0) return t;
    }
    return nullptr;
}

TaskHandle_t xTaskGetCurrentTaskHandle(void) { return g.started ? g.current : nullptr; }

TaskHandle_t xTaskGetIdleTaskHandle(void) { return g.idle; }

configSTACK_DEPTH_TYPE uxTaskGetStackHighWaterMark2(TaskHandle_t task) {
    TaskHandle_t t = self_or(task);
    if (!valid_task(t)) return 0;
    /* What the task's code used on its host stack, measured against the stack it declared. */
    uint32_t used = sim_host_used_stack(t->host);
    uint32_t declared = t->stack_depth * (uint32_t)sizeof(StackType_t);
    // The result is in stack words, not bytes. With 4-byte words, 256 declared and 400 bytes used,
    // it is (1024 - 400) / 4 = 156. Use beyond the declared size gives 0, not a wrapped number.
    return used < declared ? (declared - used) / sizeof(StackType_t) : 0;
}

UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task) { return uxTaskGetStackHighWaterMark2(task); }

static uint32_t run_time_of(TaskHandle_t t) {
    uint32_t r = t->run_time;
    // run_time is brought up to date only at a switch, so the running task's present stretch is
    // added on top.
    if (t == g.current && g.started) r += (uint32_t)(g.now - g.last_switch);
    return r;
}

void vTaskGetInfo(TaskHandle_t task, TaskStatus_t* status, BaseType_t get_high_water_mark, eTaskState state) {
    TaskHandle_t t = self_or(task);
    configASSERT(status && valid_task(t));
    status->xHandle = t;
    status->pcTaskName = t->name;
    status->xTaskNumber = t->task_number;
    // eInvalid asks for the state to be looked up; any other value is copied as the caller gave
    // it.
    status->eCurrentState = state == eInvalid ? eTaskGetState(t) : state;
    status->uxCurrentPriority = t->priority;
    status->uxBasePriority = t->base_priority;
    status->ulRunTimeCounter = run_time_of(t);
    status->pxStackBase = t->stack_base;
    status->usStackHighWaterMark = get_high_water_mark ? uxTaskGetStackHighWaterMark2(t) : 0;
}

UBaseType_t uxTaskGetSystemState(TaskStatus_t* status_array, UBaseType_t array_size, uint32_t* total_run_time) {
    // All or nothing: an array too small for every task gives 0 and nothing is written, not even
    // the total.
    if (array_size < g.task_count) return 0;
    UBaseType_t n = 0;
    for (SimKListItem* i = g.all.head; i && n < array_size; i = i->next, n++)
        vTaskGetInfo(klist_owner<StaticTask_t>(i), &status_array[n], pdTRUE, eInvalid);
    if (total_run_time) *total_run_time = (uint32_t)g.now;
    return n;
}

uint32_t ulTaskGetIdleRunTimeCounter(void) { return g.idle ? run_time_of(g.idle) : 0; }

uint32_t ulTaskGetRunTimeCounter(TaskHandle_t task) {
    TaskHandle_t t = self_or(task);
    return valid_task(t) ? run_time_of(t) : 0;
}

/* ------------------------------------------------------------------------------------------ */
/* Thread-local storage                                                                        */

void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void* value) {
    TaskHandle_t t = self_or(task);
    configASSERT(index >= 0 && index < configNUM_THREAD_LOCAL_STORAGE_POINTERS);
    if (t) t->tls[index] = value;
}

// A bad index gives null here, whereas the setter asserts on it.
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index) {
    TaskHandle_t t = self_or(task);
    if (!t || index < 0 || index >= configNUM_THREAD_LOCAL_STORAGE_POINTERS) return nullptr;
    return t->tls[index];
}

/* ------------------------------------------------------------------------------------------ */
/* Time-outs                                                                                   */

void vTaskSetTimeOutState(TimeOut_t* time_out) {
    configASSERT(time_out);
    // The overflow count holds the high half of the 64-bit tick, so xTaskCheckForTimeOut can
    // rebuild the exact start even across a 32-bit wrap.
    time_out->xOverflowCount = (BaseType_t)(g.tick64 >> 32);
    time_out->xTimeOnEntering = (TickType_t)g.tick64;
}

void vTaskInternalSetTimeOutState(TimeOut_t* time_out) { vTaskSetTimeOutState(time_out); }

BaseType_t xTaskCheckForTimeOut(TimeOut_t* time_out, TickType_t* ticks_to_wait) {
    configASSERT(time_out && ticks_to_wait);
    TaskHandle_t cur = g.current;
    // An aborted delay counts as a timeout even for an endless wait, which is why it is tested
    // first. The flag is used up, so it is reported once.
    if (cur && cur->delay_aborted) {
        cur->delay_aborted = 0;
        return pdTRUE;
    }
    if (*ticks_to_wait == portMAX_DELAY) return pdFALSE;
    // The cast to uint32_t stops a negative overflow count from spreading its sign into the upper
    // bits.
    uint64_t entered = ((uint64_t)(uint32_t)time_out->xOverflowCount << 32) | time_out->xTimeOnEntering;
    uint64_t elapsed = g.tick64 - entered;
    // The wait is shortened and restarted from now: entered at 100 with 30 to wait and checked at
    // 112, 18 remain and the new start is 112. Repeated calls therefore never count the same ticks
    // twice.
    if (elapsed < *ticks_to_wait) {
        *ticks_to_wait -= (TickType_t)elapsed;
        vTaskSetTimeOutState(time_out);
        return pdFALSE;
    }
    *ticks_to_wait = 0;
    return pdTRUE;
}

/* ------------------------------------------------------------------------------------------ */
/* Notifications                                                                               */

static BaseType_t notify(TaskHandle_t t, UBaseType_t index, uint32_t value, eNotifyAction action,
                         uint32_t* previous, bool* woke) {
    configASSERT(valid_task(t) && index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    *woke = false;
    // The old value is reported even if the notification is then refused.
    if (previous) *previous = t->notify_value[index];
    // Must be read before the line below overwrites it: it decides both the refusal and the wake.
    uint8_t old = t->notify_state[index];
    t->notify_state[index] = kNotifyReceived;
    switch (action) {
    case eSetBits: t->notify_value[index] |= value; break;
    case eIncrement: t->notify_value[index]++; break;
    case eSetValueWithOverwrite: t->notify_value[index] = value; break;
    case eSetValueWithoutOverwrite:
        // An unread notification keeps its value; the state was already kNotifyReceived, so
        // nothing has changed.
        if (old == kNotifyReceived) return pdFAIL;
        t->notify_value[index] = value;
        break;
    case eNoAction: break;
    default: configASSERT(!"bad notify action");
    }
    // The waiting mark alone is not enough: the task may have timed out without having run yet, or
    // be blocked on a different slot. Only a task blocked on this very slot is woken.
    if (old == kNotifyWaiting && t->state == kTaskBlocked && t->notify_wait_index == index) {
        *woke = k_wake(t, kWakeEvent);
    }
    return pdPASS;
}

BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value, eNotifyAction action,
                              uint32_t* previous_value) {
    k_enter();
    bool woke;
    BaseType_t r = notify(task, index, value, action, previous_value, &woke);
    if (woke) k_yield_if_higher();
    return r;
}

BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index, uint32_t value, eNotifyAction action,
                                     uint32_t* previous_value, BaseType_t* woken) {
    bool woke;
    BaseType_t r = notify(task, index, value, action, previous_value, &woke);
    if (woke) {
        if (woken) *woken = pdTRUE;
        // The switch is left to the kernel's next chance to yield, even if the caller passed no
        // flag.
        g.yield_pending = true;
    }
    return r;
}

void vTaskGenericNotifyGiveFromISR(TaskHandle_t task, UBaseType_t index, BaseType_t* woken) {
    (void)xTaskGenericNotifyFromISR(task, index, 0, eIncrement, nullptr, woken);
}

/* Blocks until slot `index` has been notified or the time runs out. */
static void notify_block(UBaseType_t index, TickType_t ticks) {
    TaskHandle_t t = g.current;
    uint64_t deadline = k_deadline(ticks);
    // The state is tested again after each wake, because a resume after a suspension also returns
    // from k_block without a notification. The fixed deadline keeps the total wait the same.
    while (t->notify_state[index] != kNotifyReceived && !k_expired(deadline)) {
        t->notify_wait_index = (uint8_t)index;
        k_block(nullptr, deadline, 0);
        t->notify_wait_index = 0xff;
        if (t->wake_reason == kWakeAbort) break;
    }
}

BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                                  uint32_t* value, TickType_t ticks) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    k_enter();
    TaskHandle_t t = g.current;
    configASSERT(t);
    // A notification that is already pending is taken at once, and clear_on_entry is then not
    // applied, so none of its bits are lost.
    if (t->notify_state[index] != kNotifyReceived) {
        t->notify_value[index] &= ~clear_on_entry;
        t->notify_state[index] = kNotifyWaiting;
        if (ticks > 0) notify_block(index, ticks);
    }
    // The value is copied before clear_on_exit is applied, so the caller sees the bits that are
    // about to be cleared. It is filled in after a timeout too.
    if (value) *value = t->notify_value[index];
    BaseType_t r = pdFALSE;
    if (t->notify_state[index] == kNotifyReceived) {
        t->notify_value[index] &= ~clear_on_exit;
        r = pdTRUE;
    }
    // Also needed after a timeout, so that a later notification does not find the slot still
    // marked as waiting.
    t->notify_state[index] = kNotifyNone;
    // An abort that ended this wait must not show up as a timeout in a later xTaskCheckForTimeOut.
    t->delay_aborted = 0;
    return r;
}

uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit, TickType_t ticks) {
    configASSERT(index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    k_enter();
    TaskHandle_t t = g.current;
    configASSERT(t);
    // The count decides here, not the state, so the slot works like a semaphore: gives made
    // earlier are taken without blocking.
    if (t->notify_value[index] == 0) {
        // Replaces a leftover kNotifyReceived, which would make notify_block return at once with
        // the count still 0.
        t->notify_state[index] = kNotifyWaiting;
        if (ticks > 0) notify_block(index, ticks);
    }
    uint32_t r = t->notify_value[index];
    // With a count of 3 the call returns 3 and leaves 2, or 0 if clear_on_exit is set. After a
    // timeout the count is 0 and must not be decremented.
    if (r != 0) t->notify_value[index] = clear_on_exit ? 0 : r - 1;
    t->notify_state[index] = kNotifyNone;
    t->delay_aborted = 0;
    return r;
}

// Withdraws a pending notification but leaves its value; a slot in any other state gives pdFAIL.
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index) {
    TaskHandle_t t = self_or(task);
    configASSERT(valid_task(t) && index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    if (t->notify_state[index] != kNotifyReceived) return pdFAIL;
    t->notify_state[index] = kNotifyNone;
    return pdPASS;
}

uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index, uint32_t bits) {
    TaskHandle_t t = self_or(task);
    configASSERT(valid_task(t) && index < configTASK_NOTIFICATION_ARRAY_ENTRIES);
    // The value from before the clearing is returned; the notification state does not change.
    uint32_t old = t->notify_value[index];
    t->notify_value[index] &= ~bits;
    return old;
}

}  // extern "C"
