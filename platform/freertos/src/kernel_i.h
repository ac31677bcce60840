/*
 * Private state shared by the simulated CPU (sim_cpu.cpp) and the kernel (tasks.cpp and the
 * object sources). Everything here is touched only by the host thread that holds the
 * simulated CPU, except the post queue and the hold count (guarded by post_lock).
 */
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <setjmp.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "FreeRTOS.h"
#include "event_groups.h"
#include "queue.h"
#include "semphr.h"
#include "sim_cpu.h"
#include "stream_buffer.h"
#include "task.h"
#include "timers.h"

/* A host thread that can hold the simulated CPU: the reset handler ("main") or a task. */
struct SimTaskHost {
    sem_t sem;
    pthread_t thread;
    bool has_thread = false;
    bool killed = false;
    jmp_buf exit_jmp;
    void* stack_mem = nullptr;
    size_t stack_size = 0;
    uintptr_t entry_sp = 0; /* stack address where the task's code starts (below TLS and start-up frames) */
    /* The stack below the point where this thread runs the idle loop in place, kept meanwhile
     * (sim_idle_in_place_begin/end). */
    uint8_t* idle_saved = nullptr;
    uintptr_t idle_saved_at = 0;
    size_t idle_saved_size = 0;
    TaskHandle_t tcb = nullptr;
    TaskFunction_t code = nullptr;
    void* parameters = nullptr;
    SimEntry entry = nullptr;
    void* entry_context = nullptr;
};

struct SimEvent {
    SimEventCallback callback;
    void* context;
};

/* Internal task states. */
enum : uint8_t { kTaskReady = 1, kTaskBlocked, kTaskSuspended, kTaskDeleted };
/* Why a block ended. */
enum : uint8_t { kWakeNone = 0, kWakeEvent, kWakeTimeout, kWakeAbort };
/* Notification slot states. */
enum : uint8_t { kNotifyNone = 0, kNotifyWaiting, kNotifyReceived };

constexpr uint32_t kTaskMagic = 0x7a5c0b1cu;
constexpr uint32_t kTaskDeadMagic = 0xdeadbeefu;
constexpr uint32_t kQueueMagic = 0x9e0e0e01u;
constexpr uint32_t kGroupMagic = 0xe6e6e601u;
constexpr uint32_t kStreamMagic = 0x5b5b5b01u;
constexpr uint32_t kTimerMagic = 0x71717101u;
constexpr uint64_t kForever = ~0ull;
constexpr uint32_t kQuantumCycles = 180;   /* cost of a cycle-counter read or a poll */
constexpr uint32_t kIrqEntryCycles = 12;   /* exception entry and return */
constexpr uint32_t kSysTickSlot = SIM_IRQ_COUNT; /* index of SysTick in the irq arrays */

struct TimerCommand {
    BaseType_t command;
    TimerHandle_t timer;
    TickType_t value;
    PendedFunction_t function;
    void* parameter1;
    uint32_t parameter2;
};

struct SimState {
    /* ---- simulated CPU ---- */
    SimCpuConfig config{};
    bool reset_done = false;
    uint64_t now = 0;
    uint64_t next_systick = 0;
    bool systick_on = false;
    uint32_t primask = 0;
    uint32_t basepri = 0;
    uint32_t ipsr = 0;
    bool pendsv = false;
    SimIrqHandler handler[SIM_IRQ_COUNT + 1]{};
    bool pending[SIM_IRQ_COUNT + 1]{};
    bool enabled[SIM_IRQ_COUNT + 1]{};
    uint8_t priority[SIM_IRQ_COUNT + 1]{};
    uint32_t pending_count = 0;
    uint64_t isr_cycles = 0;
    bool in_event = false;
    std::map<std::pair<uint64_t, uint32_t>, SimEvent> events;
    std::map<uint32_t, uint64_t> event_ids;
    uint32_t next_event_id = 1;
    uint64_t switches = 0;

    /* threads and the driver */
    SimTaskHost* owner = nullptr;  /* holds the CPU */
    SimTaskHost* paused = nullptr; /* where the CPU stopped for the driver */
    SimTaskHost* main = nullptr;
    std::vector<SimTaskHost*> hosts; /* every live host thread of this boot */
    std::vector<SimTaskHost*> zombies;
    sem_t driver_sem;
    bool driver_sem_ready = false;
    bool run_active = false;
    uint64_t target = 0;
    SimRunResult result = SimRunTimeReached;
    bool ended = false;
    bool halted = false;
    bool booted = false;
    std::chrono::steady_clock::time_point wall_base;
    uint64_t wall_base_cycles = 0;

    /* ---- kernel ---- */
    bool started = false;
    uint32_t suspended = 0;
    uint32_t pended_ticks = 0;
    bool yield_pending = false;
    uint64_t tick64 = 0;
    TaskHandle_t current = nullptr;
    TaskHandle_t idle = nullptr;
    TaskHandle_t timer_task = nullptr;
    SimKList ready[configMAX_PRIORITIES]{};
    uint32_t ready_mask = 0;
    SimKList delayed{};
    SimKList suspended_list{};
    SimKList all{};
    uint32_t critical_nesting = 0;
    UBaseType_t task_count = 0;
    UBaseType_t next_task_number = 1;
    uint64_t last_switch = 0;

    /* timer service */
    StaticQueue_t timer_queue_block{};
    QueueHandle_t timer_queue = nullptr;
    TimerCommand timer_storage[configTIMER_QUEUE_LENGTH]{};
    SimKList active_timers{};
};

extern SimState g;

/* Posts and holds come from any host thread. */
struct SimPosts {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<SimEvent> queue;
    std::atomic<bool> any{false};
    int holds = 0;
};
extern SimPosts posts;

extern thread_local SimTaskHost* t_self;

/* ---- lists ---- */
inline void klist_init(SimKList* l) { l->head = l->tail = nullptr; l->count = 0; }
inline void klist_remove(SimKListItem* i) {
    SimKList* l = i->container;
    if (!l) return;
    if (i->prev) i->prev->next = i->next; else l->head = i->next;
    if (i->next) i->next->prev = i->prev; else l->tail = i->prev;
    i->next = i->prev = nullptr;
    i->container = nullptr;
    l->count--;
}
inline void klist_push_back(SimKList* l, SimKListItem* i) {
    i->container = l;
    i->next = nullptr;
    i->prev = l->tail;
    if (l->tail) l->tail->next = i; else l->head = i;
    l->tail = i;
    l->count++;
}
inline void klist_push_front(SimKList* l, SimKListItem* i) {
    i->container = l;
    i->prev = nullptr;
    i->next = l->head;
    if (l->head) l->head->prev = i; else l->tail = i;
    l->head = i;
    l->count++;
}
/* Sorted by key, after every item with an equal key (first come first served). */
inline void klist_insert_sorted(SimKList* l, SimKListItem* i) {
    SimKListItem* after = l->tail;
    while (after && after->key > i->key) after = after->prev;
    if (!after) { klist_push_front(l, i); return; }
    i->container = l;
    i->prev = after;
    i->next = after->next;
    if (after->next) after->next->prev = i; else l->tail = i;
    after->next = i;
    l->count++;
}
template <typename T> inline T* klist_owner(SimKListItem* i) { return i ? static_cast<T*>(i->owner) : nullptr; }

/* ---- simulated CPU services used by the kernel ---- */
void sim_point();                 /* a preemption point in thread mode on the CPU */
bool sim_on_cpu();                /* the calling host thread holds the CPU */
bool sim_thread_mode();           /* on the CPU, not in a handler and not in a board event */
bool sim_masked();                /* PRIMASK or BASEPRI raised */
SimTaskHost* sim_host_create(TaskHandle_t tcb, TaskFunction_t code, void* parameters);
void sim_host_kill(SimTaskHost* host);      /* ends and joins another host thread */
void sim_transfer(SimTaskHost* from, SimTaskHost* to);
[[noreturn]] void sim_host_exit_self(SimTaskHost* next);
void sim_reap_zombies();
uint32_t sim_host_used_stack(SimTaskHost* host); /* deepest use by the task's code, bytes */
/* Around the idle loop run in place on a task's thread: the stack below the caller is kept and
 * put back afterwards, so the task's high-water mark shows its own use, not the idle loop's.
 * Both are called from the same function (the window starts a margin below its frame). */
void sim_idle_in_place_begin();
void sim_idle_in_place_end();
void sim_idle_advance();          /* the idle task's wait for the next deadline */

/* ---- kernel services used by the simulated CPU ---- */
void k_reset();
bool k_take_pendsv();              /* PendSV: switch to the best ready task; true when the
                                      idle task, run in place, gave the CPU back to this
                                      thread's own task (it goes on from where it blocked) */
bool k_only_idle_ready();
bool k_next_wake(uint64_t* tick);  /* earliest finite timeout among blocked tasks */
void k_step_ticks(uint64_t n);     /* silent ticks while idle (none of them wakes a task) */
bool k_task_waits_for_ever();     /* a task other than the kernel's own is blocked */
void k_report_deadlock();
void k_idle_task(void*);
void k_timer_task(void*);
void k_timers_reset();

/* ---- kernel internals shared between the object sources ---- */
void k_enter();                    /* entry of a thread-level kernel call */
void k_add_ready(TaskHandle_t t);
bool k_wake(TaskHandle_t t, uint8_t reason); /* true when t outranks the running task */
void k_yield_if_higher();
void k_block(SimKList* event_list, uint64_t deadline, uint64_t event_key);
uint64_t k_deadline(TickType_t ticks);
bool k_expired(uint64_t deadline);
void k_recompute_priority(TaskHandle_t t);
bool k_woken_outranks(TaskHandle_t t);
inline uint64_t k_priority_key(TaskHandle_t t) { return (uint64_t)(configMAX_PRIORITIES - 1 - t->priority); }
bool k_in_isr();
