/*
 * The simulated CPU and the model of time, threads and interrupts
 * ===============================================================
 *
 * Threads. The firmware runs on one simulated Cortex-M4 at 180 MHz. Every kernel task (and
 * the reset handler that runs before the scheduler) is a host thread, but exactly one of them
 * holds the CPU at any moment; every other one waits on its own POSIX semaphore. Handing the
 * CPU over is "post the next thread's semaphore, wait on mine". No signals, no stack
 * switching: gdb, valgrind and the sanitizers see ordinary threads. From sim_cpu_boot to
 * sim_cpu_shutdown these threads and the driver's thread are bound to one host core (the one
 * the boot started on, so parallel boots spread over the cores): only one of them runs at a
 * time, and a hand-over on one core costs a tenth of a wake-up on another. Threads that the
 * driver creates during a boot inherit that binding. The idle task's loop keeps no state of
 * its own, so a task that blocks while only the idle task is ready runs that loop in place on
 * its own thread: for the kernel the idle task runs (its run time counts as idle), and a task
 * that sleeps and wakes alone never leaves its thread. The host threads run on
 * stacks we allocate (256 KiB, 1 MiB under AddressSanitizer), painted at creation; the stack
 * high-water mark is the stack the task was created with less the deepest use its code made of
 * the host stack (never below 0; host code is not Cortex-M code, so it is a guide, not a
 * guarantee). A deleted task's thread is woken with a kill flag and leaves through a longjmp
 * to its entry; shutdown ends every thread this way and joins it.
 *
 * Scheduling. The ready task of highest priority runs (32 priorities). A kernel call that
 * readies a higher-priority task switches before it returns; equal priorities take turns at
 * each tick; waiters on an object are woken by priority, then first come first served.
 *
 * Time. Simulated time is a 64-bit cycle count (180 cycles per microsecond). Firmware code
 * takes no simulated time except where it reads the cycle counter or polls a peripheral model
 * (each costs a quantum of 180 cycles in virtual time; in real time it reads the wall clock),
 * so spin loops end and a due tick can preempt the spinner; entering and leaving an interrupt
 * handler costs 12 cycles. SysTick raises an
 * interrupt every 180000 cycles (1 ms) once the scheduler has started; its vector defaults to
 * the kernel's xPortSysTickHandler. In virtual time (the
 * default) time advances only when every task is blocked: the idle task jumps straight to the
 * next deadline (a task's timeout, a board event, or the end of the driver's run), stepping
 * the tick count silently over the ticks in between, as a tickless idle does on the target,
 * so a 5-second heartbeat costs microseconds. A run can start with the tick near 2^32 to test
 * wrap-around. In real time simulated time follows the wall clock and an idle CPU sleeps on a
 * condition variable until its next deadline or a post from another host thread.
 *
 * Interrupts. Board models raise interrupt lines with sim_irq_set_pending. A pending, enabled
 * line whose priority is not masked (PRIMASK, BASEPRI) is taken at the next preemption point of
 * the thread that holds the CPU: any kernel call, a cycle-counter read, a peripheral poll, the
 * end of a critical section, or at once when the CPU is idle. The handler runs on that host
 * thread in interrupt context (IPSR = 16 + line), one handler at a time; ...FromISR calls never
 * block, and a switch requested with portYIELD_FROM_ISR (PendSV) happens when the handler
 * returns. Masked interrupts stay pending and are taken when unmasked.
 *
 * Board events and posts. Models schedule callbacks at a simulated time (sim_event_at); they
 * run on the CPU between task instructions and may raise interrupts, never call the kernel.
 * Host threads that are not on the CPU hand work over with sim_post; virtual time does not
 * advance past a pending post, nor while a hold (sim_hold) is taken.
 *
 * Driving. A test or the simulator boots the firmware with sim_cpu_boot, lets it run with
 * sim_cpu_run_for, and ends it with sim_cpu_shutdown, as often as it likes in one process.
 * A run covers everything due up to and including its end (the tick, timeouts and events of
 * that very cycle), then pauses. A run in virtual time where every task is blocked for ever
 * (a task waits without a timeout, no timeout, event or post is pending and no hold is taken)
 * prints each task's name and state to stderr and returns SimRunDeadlock instead of hanging; a
 * system where nothing waits (tasks suspended or gone) is merely idle. A simulator ends with
 * sim_cpu_exit_status: 0, SIM_EXIT_CRASH (70) after a crash halt, SIM_EXIT_DEADLOCK (71).
 *
 * Determinism. In virtual time nothing depends on the host's timing: the same scenario gives
 * the same schedule and the same output, byte for byte. Input from other host threads keeps
 * that property when it is posted under a hold (the peer's reaction then takes no simulated
 * time); a post without a hold lands at whatever simulated time the CPU has reached.
 */
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "kernel_i.h"

SimState g;
SimPosts posts;
thread_local SimTaskHost* t_self = nullptr;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kHostStack = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kHostStack = 1024 * 1024;
#else
constexpr size_t kHostStack = 256 * 1024;
#endif
#else
constexpr size_t kHostStack = 256 * 1024;
#endif
constexpr uint32_t kPaint = 0xa5a5a5a5u;
/* The stack that the idle loop run in place on a task's thread uses below the task's frame is
 * kept meanwhile and put back afterwards (sim_idle_in_place_begin/end). The window starts
 * small and doubles whenever the loop reached below it (the guard words at its bottom
 * changed), up to a limit; a margin is left for the frames of the calls that keep and
 * restore it. */
constexpr size_t kIdleWindowMax = kHostStack / 32;
constexpr size_t kIdleGuard = 64;
constexpr size_t kIdleMargin = 256;
size_t idle_window = kIdleWindowMax / 4;

void host_wait(SimTaskHost* self) {
    while (sem_wait(&self->sem) != 0) {
    }
    if (self->killed) longjmp(self->exit_jmp, 1);
    t_self = self;
}

void* host_main(void* arg) {
    SimTaskHost* self = static_cast<SimTaskHost*>(arg);
    t_self = self;
    self->entry_sp = (uintptr_t)__builtin_frame_address(0);
    if (setjmp(self->exit_jmp) == 0) {
        host_wait(self);
        if (self->entry) {
            self->entry(self->entry_context);
            /* The reset handler returned: the scheduler ended or never started. */
            g.ended = true;
            g.result = SimRunSchedulerEnded;
            g.run_active = false;
            g.paused = self;
            sem_post(&g.driver_sem);
            for (;;) host_wait(self);
        } else {
            self->code(self->parameters);
            /* A task function must never return. */
            configASSERT(!"a task function returned");
        }
    }
    return nullptr;
}

SimTaskHost* host_new() {
    SimTaskHost* h = new SimTaskHost();
    sem_init(&h->sem, 0, 0);
    h->stack_size = kHostStack;
    h->stack_mem = mmap(nullptr, h->stack_size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (h->stack_mem == MAP_FAILED) {
        fprintf(stderr, "sim_cpu: cannot map a %zu-byte host stack for a task; free memory or "
                        "create fewer tasks\n", h->stack_size);
        _exit(SIM_EXIT_CRASH);
    }
    uint32_t* w = static_cast<uint32_t*>(h->stack_mem);
    for (size_t i = 0; i < h->stack_size / 4; i++) w[i] = kPaint;
    h->idle_saved = static_cast<uint8_t*>(malloc(kIdleWindowMax + kIdleGuard));
    return h;
}

/* The host core of a boot: every thread that may hold the CPU runs there. Only one of them
 * runs at a time, so one core is enough, and a hand-over is then a switch on that core
 * instead of a wake-up on another one, which costs ten times as much. */
struct HostCore {
    bool chosen = false;
    cpu_set_t one;            /* the chosen core alone */
    bool driver_pinned = false;
    pthread_t driver;         /* the thread that booted, and its affinity before the boot */
    cpu_set_t driver_before;
};
HostCore host_core;

/* Chooses the core the booting thread runs on now (one it is allowed, and one the host's
 * scheduler found free a moment ago) and keeps that thread, the driver, there too: it hands
 * the CPU over at each run. */
void choose_host_core() {
    host_core.chosen = false;
    host_core.driver_pinned = false;
    int core = sched_getcpu();
    if (core < 0) return;
    CPU_ZERO(&host_core.one);
    CPU_SET(core, &host_core.one);
    host_core.chosen = true;
    host_core.driver = pthread_self();
    if (pthread_getaffinity_np(host_core.driver, sizeof(cpu_set_t), &host_core.driver_before) == 0 &&
        pthread_setaffinity_np(host_core.driver, sizeof(cpu_set_t), &host_core.one) == 0)
        host_core.driver_pinned = true;
}

/* At the end of a boot the driver may run anywhere it could before. */
void release_host_core() {
    if (host_core.driver_pinned && pthread_equal(host_core.driver, pthread_self()))
        pthread_setaffinity_np(host_core.driver, sizeof(cpu_set_t), &host_core.driver_before);
    host_core.driver_pinned = false;
    host_core.chosen = false;
}

void host_start(SimTaskHost* h) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, h->stack_mem, h->stack_size);
    if (host_core.chosen) pthread_attr_setaffinity_np(&attr, sizeof(cpu_set_t), &host_core.one);
    int rc = pthread_create(&h->thread, &attr, host_main, h);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fprintf(stderr, "sim_cpu: cannot create a host thread for a task (error %d); raise the "
                        "process's thread limit\n", rc);
        _exit(SIM_EXIT_CRASH);
    }
    h->has_thread = true;
    g.hosts.push_back(h);
}

void host_destroy(SimTaskHost* h) {
    if (h->has_thread) pthread_join(h->thread, nullptr);
    sem_destroy(&h->sem);
    free(h->idle_saved);
    munmap(h->stack_mem, h->stack_size);
    delete h;
}

void forget_host(SimTaskHost* h) {
    for (size_t i = 0; i < g.hosts.size(); i++) {
        if (g.hosts[i] == h) {
            g.hosts.erase(g.hosts.begin() + (long)i);
            return;
        }
    }
}

uint64_t wall_cycles() {
    auto d = std::chrono::steady_clock::now() - g.wall_base;
    uint64_t ns = (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return g.wall_base_cycles + ns * SIM_CYCLES_PER_US / 1000u;
}

void sync_wall() {
    if (g.config.time_mode != SimTimeReal) return;
    uint64_t w = wall_cycles();
    if (w > g.now) g.now = w;
}

void set_pending(uint32_t slot) {
    if (!g.pending[slot]) {
        g.pending[slot] = true;
        g.pending_count++;
    }
}

/* The most urgent line that may be taken now, or -1. */
int pick_irq() {
    if (g.pending_count == 0 || g.primask) return -1;
    int best = -1;
    unsigned best_prio = 256;
    /* SysTick first: as an exception it wins ties against external lines. */
    if (g.pending[kSysTickSlot] && g.enabled[kSysTickSlot]) {
        unsigned p = g.priority[kSysTickSlot];
        if (!(g.basepri && p >= g.basepri)) {
            best = (int)kSysTickSlot;
            best_prio = p;
        }
    }
    for (uint32_t i = 0; i < SIM_IRQ_COUNT; i++) {
        if (!g.pending[i] || !g.enabled[i]) continue;
        unsigned p = g.priority[i];
        if (g.basepri && p >= g.basepri) continue;
        if (p < best_prio) {
            best = (int)i;
            best_prio = p;
        }
    }
    return best;
}

void run_handler(uint32_t slot) {
    g.pending[slot] = false;
    g.pending_count--;
    SimIrqHandler h = g.handler[slot];
    uint32_t saved_ipsr = g.ipsr;
    g.ipsr = (slot == kSysTickSlot) ? 15u : 16u + slot;
    uint64_t start = g.now;
    g.now += kIrqEntryCycles; /* exception entry and return */
    if (h) h();
    g.isr_cycles += g.now - start;
    g.ipsr = saved_ipsr;
}

void deliver_irqs() {
    for (;;) {
        int slot = pick_irq();
        if (slot < 0) return;
        run_handler((uint32_t)slot);
    }
}

void run_posts() {
    if (!posts.any.load(std::memory_order_acquire)) return;
    std::deque<SimEvent> work;
    {
        std::lock_guard<std::mutex> lock(posts.lock);
        work.swap(posts.queue);
        posts.any.store(false, std::memory_order_release);
    }
    for (const SimEvent& e : work) {
        g.in_event = true;
        e.callback(e.context);
        g.in_event = false;
    }
}

void run_due_events() {
    while (!g.events.empty()) {
        auto it = g.events.begin();
        if (it->first.first > g.now) return;
        SimEvent e = it->second;
        g.event_ids.erase(it->first.second);
        g.events.erase(it);
        g.in_event = true;
        e.callback(e.context);
        g.in_event = false;
    }
}

void due_systicks() {
    while (g.systick_on && g.now >= g.next_systick) {
        g.next_systick += SIM_CYCLES_PER_TICK;
        set_pending(kSysTickSlot);
        if (g.ipsr != 0) return; /* taken when the handler returns */
        deliver_irqs();
    }
}

bool switch_allowed() { return g.ipsr == 0 && !g.primask && !g.basepri && g.started && g.current; }

void pause_here(SimRunResult result) {
    SimTaskHost* self = t_self;
    g.result = result;
    g.run_active = false;
    g.paused = self;
    g.owner = nullptr;
    sem_post(&g.driver_sem);
    host_wait(self);
}

/* The body of every preemption point. */
void service() {
    for (;;) {
        sync_wall();
        /* The driver's run ends once time has passed its target: whatever is due at the
         * target itself still runs first. */
        if (g.run_active && g.now > g.target) {
            pause_here(SimRunTimeReached);
            continue;
        }
        run_posts();
        run_due_events();
        due_systicks();
        deliver_irqs();
        if (g.pendsv && switch_allowed()) {
            g.pendsv = false;
            if (k_take_pendsv()) return; /* the rest of this loop was the idle task's */
            continue;
        }
        return;
    }
}

uint64_t next_event_time() { return g.events.empty() ? kForever : g.events.begin()->first.first; }

bool posts_pending() { return posts.any.load(std::memory_order_acquire); }

}  // namespace

/* ------------------------------------------------------------------------------------------ */
/* Internal services for the kernel                                                            */

bool sim_on_cpu() { return t_self != nullptr && g.owner == t_self; }
bool sim_thread_mode() { return sim_on_cpu() && g.ipsr == 0 && !g.in_event; }
bool sim_masked() { return g.primask || g.basepri; }

void sim_point() {
    if (!sim_thread_mode()) return;
    if (g.pending_count == 0 && !g.pendsv && g.now < g.next_systick && g.now <= g.target &&
        g.now < next_event_time() && !posts_pending() && g.config.time_mode == SimTimeVirtual)
        return;
    service();
}

SimTaskHost* sim_host_create(TaskHandle_t tcb, TaskFunction_t code, void* parameters) {
    SimTaskHost* h = host_new();
    h->tcb = tcb;
    h->code = code;
    h->parameters = parameters;
    host_start(h);
    return h;
}

void sim_host_kill(SimTaskHost* h) {
    h->killed = true;
    sem_post(&h->sem);
    forget_host(h);
    host_destroy(h);
}

void sim_transfer(SimTaskHost* from, SimTaskHost* to) {
    if (from == to) return;
    g.switches++;
    g.owner = to;
    sem_post(&to->sem);
    host_wait(from);
}

void sim_host_exit_self(SimTaskHost* next) {
    SimTaskHost* self = t_self;
    forget_host(self);
    g.zombies.push_back(self);
    g.switches++;
    g.owner = next;
    t_self = nullptr;
    sem_post(&next->sem);
    longjmp(self->exit_jmp, 1);
}

void sim_reap_zombies() {
    while (!g.zombies.empty()) {
        SimTaskHost* z = g.zombies.back();
        g.zombies.pop_back();
        host_destroy(z);
    }
}

/* The stack grows down from entry_sp; the paint left untouched from the bottom up marks the
 * deepest point the task's code ever reached. */
__attribute__((no_sanitize_address)) uint32_t sim_host_used_stack(SimTaskHost* h) {
    if (!h) return 0;
    const uint32_t* w = static_cast<const uint32_t*>(h->stack_mem);
    size_t n = h->stack_size / 4, i = 0;
    while (i < n && w[i] == kPaint) i++;
    uintptr_t deepest = (uintptr_t)(w + i);
    return h->entry_sp > deepest ? (uint32_t)(h->entry_sp - deepest) : 0;
}

/* Copies words without the sanitizer's checks: the window lies below the stack pointer, in
 * frames that have returned. */
__attribute__((no_sanitize_address, noinline, optimize("no-tree-loop-distribute-patterns"))) static void
copy_stack_words(uint32_t* to, const uint32_t* from, size_t words) {
    for (size_t i = 0; i < words; i++) to[i] = from[i];
}

__attribute__((no_sanitize_address, noinline)) static bool same_stack_words(const uint32_t* a, const uint32_t* b,
                                                                           size_t words) {
    for (size_t i = 0; i < words; i++) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

__attribute__((no_sanitize_address, noinline)) void sim_idle_in_place_begin() {
    SimTaskHost* h = t_self;
    uintptr_t bottom = (uintptr_t)h->stack_mem;
    uintptr_t top = ((uintptr_t)__builtin_frame_address(0) - kIdleMargin) & ~(uintptr_t)3;
    size_t size = idle_window + kIdleGuard;
    uintptr_t from = top > bottom + size ? top - size : bottom;
    h->idle_saved_at = from;
    h->idle_saved_size = top > from ? top - from : 0;
    copy_stack_words(reinterpret_cast<uint32_t*>(h->idle_saved), reinterpret_cast<const uint32_t*>(from),
                     h->idle_saved_size / 4);
}

__attribute__((no_sanitize_address, noinline)) void sim_idle_in_place_end() {
    SimTaskHost* h = t_self;
    uint32_t* at = reinterpret_cast<uint32_t*>(h->idle_saved_at);
    const uint32_t* saved = reinterpret_cast<const uint32_t*>(h->idle_saved);
    if (h->idle_saved_size >= kIdleGuard && !same_stack_words(at, saved, kIdleGuard / 4) &&
        idle_window < kIdleWindowMax)
        idle_window *= 2;
    copy_stack_words(at, saved, h->idle_saved_size / 4);
}

/* Steps the tick count silently over the ticks due up to `until` (inclusive when `inclusive`):
 * the caller knows that none of them wakes a task. */
static void step_ticks_to(uint64_t until, bool inclusive) {
    if (!g.systick_on || g.next_systick > until || (!inclusive && g.next_systick == until)) return;
    uint64_t last = inclusive ? until : until - 1;
    uint64_t n = (last - g.next_systick) / SIM_CYCLES_PER_TICK + 1;
    k_step_ticks(n);
    g.next_systick += n * SIM_CYCLES_PER_TICK;
}

/* The idle task's wait: runs whatever is due, else moves time to the next deadline, or to the
 * end of the driver's run when nothing is due before it. */
void sim_idle_advance() {
    service();
    if (!k_only_idle_ready()) return;
    if (posts_pending()) return;
    uint64_t t = kForever;
    uint64_t wake_tick;
    if (g.systick_on && k_next_wake(&wake_tick)) {
        uint64_t ticks = wake_tick > g.tick64 ? wake_tick - g.tick64 : 1;
        t = g.next_systick + (ticks - 1) * SIM_CYCLES_PER_TICK;
    }
    uint64_t e = next_event_time();
    if (e < t) t = e;
    /* Nothing will ever happen again by itself; a deadlock when some task still waits. */
    bool nothing_due = t == kForever;
    bool to_target = false;
    if (g.run_active && g.target < t) {
        t = g.target;
        to_target = true;
    }

    if (g.config.time_mode == SimTimeVirtual) {
        {
            std::unique_lock<std::mutex> lock(posts.lock);
            if (posts.holds > 0) {
                posts.wake.wait(lock, [] { return posts.holds == 0 || posts.any.load(); });
                return;
            }
        }
        if (nothing_due && k_task_waits_for_ever()) {
            k_report_deadlock();
            pause_here(SimRunDeadlock);
            return;
        }
    } else {
        std::unique_lock<std::mutex> lock(posts.lock);
        if (t == kForever) {
            posts.wake.wait(lock, [] { return posts.any.load(); });
            return;
        }
        uint64_t w = wall_cycles();
        if (w < t) {
            auto until = g.wall_base +
                std::chrono::nanoseconds((t - g.wall_base_cycles) * 1000u / SIM_CYCLES_PER_US);
            posts.wake.wait_until(lock, until, [] { return posts.any.load(); });
            if (posts.any.load()) return;
        }
    }
    if (to_target) {
        /* Nothing wakes before the end of the run: the ticks up to it pass silently. */
        step_ticks_to(t, true);
        if (g.now < t) g.now = t;
        pause_here(SimRunTimeReached);
        return;
    }
    if (t == kForever || t <= g.now) return;
    /* Ticks strictly before t wake nobody: step them without interrupts. */
    step_ticks_to(t, false);
    g.now = t;
}

/* ------------------------------------------------------------------------------------------ */
/* Public interface                                                                            */

extern "C" {

void sim_cpu_configure(const SimCpuConfig* config) {
    if (g.booted) sim_cpu_shutdown();
    g.config = config ? *config : SimCpuConfig{SimTimeVirtual, 0, false};
    g.now = 0;
    g.next_systick = SIM_CYCLES_PER_TICK;
    g.systick_on = false;
    g.primask = g.basepri = g.ipsr = 0;
    g.pendsv = false;
    for (uint32_t i = 0; i <= SIM_IRQ_COUNT; i++) {
        g.handler[i] = nullptr;
        g.pending[i] = false;
        g.enabled[i] = false;
        g.priority[i] = configKERNEL_INTERRUPT_PRIORITY;
    }
    g.handler[kSysTickSlot] = xPortSysTickHandler;
    g.enabled[kSysTickSlot] = true;
    g.pending_count = 0;
    g.isr_cycles = 0;
    g.in_event = false;
    g.events.clear();
    g.event_ids.clear();
    g.next_event_id = 1;
    g.switches = 0;
    g.owner = g.paused = g.main = nullptr;
    g.run_active = false;
    g.target = 0;
    g.ended = g.halted = false;
    if (!g.driver_sem_ready) {
        sem_init(&g.driver_sem, 0, 0);
        g.driver_sem_ready = true;
    }
    {
        std::lock_guard<std::mutex> lock(posts.lock);
        posts.queue.clear();
        posts.any.store(false);
        posts.holds = 0;
    }
    k_reset();
    g.reset_done = true;
}

void sim_cpu_boot(SimEntry entry, void* context) {
    if (!g.reset_done || g.booted) sim_cpu_configure(g.reset_done ? &g.config : nullptr);
    g.reset_done = false;
    g.booted = true;
    choose_host_core();
    SimTaskHost* h = host_new();
    h->entry = entry;
    h->entry_context = context;
    host_start(h);
    g.main = h;
    g.paused = h;
}

SimRunResult sim_cpu_run_for(uint64_t cycles) {
    if (g.halted) return SimRunHalted;
    if (!g.booted || !g.paused) return SimRunSchedulerEnded;
    if (g.ended) return SimRunSchedulerEnded;
    g.target = cycles > kForever - g.now ? kForever : g.now + cycles;
    g.run_active = true;
    g.wall_base = std::chrono::steady_clock::now();
    g.wall_base_cycles = g.now;
    SimTaskHost* h = g.paused;
    g.paused = nullptr;
    g.owner = h;
    sem_post(&h->sem);
    while (sem_wait(&g.driver_sem) != 0) {
    }
    return g.result;
}

SimRunResult sim_cpu_run_for_ms(uint32_t ms) { return sim_cpu_run_for((uint64_t)ms * SIM_CYCLES_PER_TICK); }

void sim_cpu_shutdown(void) {
    if (!g.booted) return;
    /* Every host thread waits on its semaphore now: wake each with the kill flag. */
    std::vector<SimTaskHost*> all = g.hosts;
    g.hosts.clear();
    for (SimTaskHost* h : all) {
        h->killed = true;
        sem_post(&h->sem);
    }
    for (SimTaskHost* h : all) host_destroy(h);
    sim_reap_zombies();
    release_host_core();
    g.booted = false;
    g.main = g.paused = g.owner = nullptr;
    sim_cpu_configure(&g.config);
    g.reset_done = false;
}

uint64_t sim_cpu_now(void) { return g.now; }

uint32_t sim_cpu_cycle_counter(void) {
    sim_cpu_poll_cost();
    return (uint32_t)g.now;
}

void sim_cpu_poll_cost(void) {
    if (!sim_on_cpu()) return;
    /* In real time a poll reads the wall clock; a quantum would let spinning run ahead of it. */
    if (g.config.time_mode == SimTimeReal) sync_wall();
    else g.now += kQuantumCycles;
    if (g.ipsr != 0 || g.in_event) {
        if (g.systick_on && g.now >= g.next_systick) {
            g.next_systick += SIM_CYCLES_PER_TICK;
            set_pending(kSysTickSlot);
        }
        return;
    }
    sim_point();
}

uint32_t sim_event_at(uint64_t when, SimEventCallback callback, void* context) {
    uint32_t id = g.next_event_id++;
    g.events[{when, id}] = SimEvent{callback, context};
    g.event_ids[id] = when;
    return id;
}

void sim_event_cancel(uint32_t id) {
    auto it = g.event_ids.find(id);
    if (it == g.event_ids.end()) return;
    g.events.erase({it->second, id});
    g.event_ids.erase(it);
}

void sim_post(SimEventCallback callback, void* context) {
    std::lock_guard<std::mutex> lock(posts.lock);
    posts.queue.push_back(SimEvent{callback, context});
    posts.any.store(true, std::memory_order_release);
    posts.wake.notify_all();
}

void sim_hold(void) {
    std::lock_guard<std::mutex> lock(posts.lock);
    posts.holds++;
}

void sim_release(void) {
    std::lock_guard<std::mutex> lock(posts.lock);
    if (posts.holds > 0) posts.holds--;
    posts.wake.notify_all();
}

static uint32_t irq_slot(uint32_t irq) {
    if (irq == SIM_IRQ_SYSTICK) return kSysTickSlot;
    configASSERT(irq < SIM_IRQ_COUNT);
    return irq;
}

void sim_irq_set_handler(uint32_t irq, SimIrqHandler handler) { g.handler[irq_slot(irq)] = handler; }

static void set_pending_posted(void* irq) { sim_irq_set_pending((uint32_t)(uintptr_t)irq); }

void sim_irq_set_pending(uint32_t irq) {
    uint32_t slot = irq_slot(irq);
    if (!sim_on_cpu()) {
        /* Raised from a host thread (a socket reader, the driver): handed over like any other
         * post, so it is taken on the CPU at its next preemption point. */
        sim_post(set_pending_posted, (void*)(uintptr_t)irq);
        return;
    }
    set_pending(slot);
    if (sim_thread_mode()) sim_point();
}

void sim_irq_enable(uint32_t irq) {
    g.enabled[irq_slot(irq)] = true;
    if (sim_thread_mode()) sim_point();
}

void sim_irq_disable(uint32_t irq) { g.enabled[irq_slot(irq)] = false; }

void sim_irq_set_priority(uint32_t irq, uint8_t priority) { g.priority[irq_slot(irq)] = priority; }

uint32_t sim_cpu_ipsr(void) { return g.ipsr; }
bool sim_cpu_in_isr(void) { return g.ipsr != 0; }
uint32_t sim_cpu_get_primask(void) { return g.primask; }

void sim_cpu_set_primask(uint32_t primask) {
    g.primask = primask & 1u;
    if (!g.primask) sim_point();
}

uint32_t sim_cpu_get_basepri(void) { return g.basepri; }

void sim_cpu_set_basepri(uint32_t basepri) {
    uint32_t old = g.basepri;
    g.basepri = basepri & 0xffu;
    if (g.basepri == 0 || (old != 0 && g.basepri > old)) sim_point();
}

bool sim_cpu_debugger_attached(void) {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    bool attached = false;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            attached = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(f);
    return attached;
}

void sim_cpu_halt(void) {
    fflush(stdout);
    fflush(stderr);
    if (!g.config.halt_waits_for_debugger || !sim_on_cpu()) _exit(SIM_EXIT_CRASH);
    /* Stop here for good: the driver learns of the halt, a debugger may attach. */
    g.halted = true;
    g.primask = 1;
    SimTaskHost* self = t_self;
    g.result = SimRunHalted;
    g.run_active = false;
    g.paused = nullptr;
    g.owner = nullptr;
    sem_post(&g.driver_sem);
    for (;;) host_wait(self);
}

uint64_t sim_cpu_isr_cycles(void) { return g.isr_cycles; }

uint64_t sim_cpu_context_switches(void) { return g.switches; }

int sim_cpu_exit_status(SimRunResult result) {
    switch (result) {
    case SimRunHalted: return SIM_EXIT_CRASH;
    case SimRunDeadlock: return SIM_EXIT_DEADLOCK;
    default: return 0;
    }
}

}  // extern "C"
