/*
 * The simulated CPU: the one seam between our kernel and everything that is not firmware
 * (the board's peripheral models, the simulator executable and the tests).
 *
 * Model (the full description lives at the top of sim_cpu.cpp and in the README):
 * - One simulated Cortex-M4 at 180 MHz. Each kernel task is a host thread, but exactly one
 *   runs at a time; the others wait on their own semaphore. For the length of a boot these
 *   threads and the driver's run on one host core, the one the boot started on. A task that
 *   blocks while only the idle task is ready runs the idle task's loop on its own thread.
 * - Simulated time is a 64-bit cycle count (180 cycles per microsecond, 180000 per 1 ms tick).
 *   In virtual time it advances only when every task is blocked (straight to the next
 *   deadline or board event) and by a small quantum at each cycle-counter read or peripheral
 *   poll, so spin loops end. In real time it follows the wall clock.
 * - Board events are callbacks scheduled at a simulated time. They run on the simulated CPU
 *   between task instructions, with the board's model state, not as firmware code: they may
 *   raise interrupts and change model state, never call kernel functions.
 * - Interrupts are raised by board events (or by board-side code through sim_post) and run
 *   on the simulated CPU in interrupt context at the next preemption point (a kernel call,
 *   a cycle-counter read, a peripheral poll, or at once when the CPU is idle), unless masked.
 * - Host threads that are not tasks (a socket reader, a test driving a model) never touch
 *   kernel or model state directly: they hand work to the CPU with sim_post.
 *
 * Choosing virtual or real time: set SimCpuConfig.time_mode before the boot:
 *     SimCpuConfig config = {SimTimeReal, 0, false};   // or SimTimeVirtual (the default)
 *     sim_cpu_configure(&config);
 *     sim_cpu_boot(entry, context);
 *     SimRunResult r = sim_cpu_run_for(UINT64_MAX);    // a simulator: run until it ends
 *     exit(sim_cpu_exit_status(r));
 * Virtual time is for tests: time moves only when every task is blocked, jumping to the next
 * deadline, so runs are fast and repeatable, and a run where every task waits for ever ends in
 * SimRunDeadlock. Real time is for people: the tick follows the wall clock, an idle CPU sleeps
 * until its next deadline or a post, and there is no deadlock detection (a post may come).
 *
 * Injecting events from a host thread (a socket reader of a peripheral model, a peer):
 * - sim_post(callback, context): `callback` runs on the simulated CPU as a board event as
 *   soon as possible; there it may change the model's state, raise interrupts
 *   (sim_irq_set_pending) and schedule later events (sim_event_at). It wakes an idle CPU.
 * - sim_irq_set_pending may also be called from a host thread: it is posted the same way.
 * - sim_event_at and sim_event_cancel are for code on the CPU (board events, handlers, tasks)
 *   or for the driver while the CPU is paused; from other threads post a callback that calls
 *   them.
 * - sim_hold / sim_release: in virtual time, while a hold is taken time does not advance. A
 *   model that hands the firmware's output to a peer thread takes the hold at that moment (on
 *   the CPU, before the firmware can wait for the answer); the peer posts its answer and then
 *   releases. The peer's reaction costs no simulated time and the run stays repeatable. A
 *   pending post also stops time from advancing. Holds are counted and may be taken and
 *   released from any thread.
 *
 * All functions are C so that C firmware and C++ models can use them.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_CPU_HZ 180000000u
#define SIM_CYCLES_PER_US 180u
#define SIM_CYCLES_PER_TICK 180000u
#define SIM_IRQ_COUNT 128u /* external interrupt lines (NVIC IRQ numbers 0..127) */
/* SysTick as an interrupt number (CMSIS SysTick_IRQn = -1, exception 15, IPSR 15). Its vector
 * defaults to the kernel's xPortSysTickHandler; a HAL may install its own handler with
 * sim_irq_set_handler(SIM_IRQ_SYSTICK, ...) that passes the tick on to xPortSysTickHandler.
 * SysTick runs from vTaskStartScheduler on, at the lowest priority (255), so BASEPRI 20 masks
 * it. An idle CPU in virtual time skips the ticks that would wake nobody (the tick count is
 * stepped over them), so a replaced handler does not see those. */
#define SIM_IRQ_SYSTICK ((uint32_t)-1)
/* Simulated cost of a cycle-counter read or a peripheral poll. */
#define SIM_QUANTUM_CYCLES 180u

/* Exit status of the process when the firmware crashed and the CPU halted. */
#define SIM_EXIT_CRASH 70
/* Exit status when every task is blocked for ever and nothing is pending (a deadlock). */
#define SIM_EXIT_DEADLOCK 71

typedef enum {
    SimTimeVirtual = 0, /* time advances only when the CPU is idle (tests, --virtual) */
    SimTimeReal = 1,    /* time follows the wall clock; an idle CPU sleeps */
} SimTimeMode;

typedef struct {
    SimTimeMode time_mode;
    uint32_t start_tick;     /* initial tick count, e.g. near 2^32 to test wrap-around */
    bool halt_waits_for_debugger; /* on halt, wait for a debugger instead of exiting */
} SimCpuConfig;

/* Resets the simulated CPU and the kernel to power-on state. Called before any kernel call of
 * a boot (the first task creation or vTaskStartScheduler). A default configuration is used
 * when none was set. */
void sim_cpu_configure(const SimCpuConfig* config);

/* Driving a boot from a host thread (a test, the simulator's main):
 * sim_cpu_boot(entry, context) runs `entry` on the simulated CPU as the reset handler (it
 * creates tasks and calls vTaskStartScheduler, like the firmware's main) and returns at once
 * with the CPU paused at time 0. sim_cpu_run_for(cycles) lets the CPU run until simulated time
 * has advanced by `cycles` (or it halts or deadlocks), then pauses it at a preemption point
 * and returns; while paused, the caller may read and change board-model state directly.
 * Whatever is due at the end of the run itself (a tick, a timeout, a board event) runs before
 * the pause; a CPU that is idle then pauses at exactly the end, a busy one at its first
 * preemption point after it. UINT64_MAX runs until the boot ends (halt, deadlock, or the
 * reset handler returns).
 * sim_cpu_shutdown() ends every task and host thread of the boot and resets the kernel, so a
 * new boot can follow in the same process. */
typedef enum {
    SimRunTimeReached = 0, /* the requested time has passed; the CPU is paused */
    SimRunHalted = 1,      /* the firmware crashed (only when the halt does not exit) */
    SimRunDeadlock = 2,    /* every task blocked for ever with nothing pending (virtual time;
                              the tasks and their states were printed to stderr; a simulator
                              exits with SIM_EXIT_DEADLOCK) */
    SimRunSchedulerEnded = 3, /* the reset handler returned (vTaskStartScheduler returned) */
} SimRunResult;
typedef void (*SimEntry)(void* context);
void sim_cpu_boot(SimEntry entry, void* context);
SimRunResult sim_cpu_run_for(uint64_t cycles);
SimRunResult sim_cpu_run_for_ms(uint32_t ms); /* cycles = ms * SIM_CYCLES_PER_TICK */
void sim_cpu_shutdown(void);

/* Simulated time. */
uint64_t sim_cpu_now(void);             /* cycles since power-on (no quantum charged) */
uint32_t sim_cpu_cycle_counter(void);   /* DWT cycle counter read: charges a quantum */
void sim_cpu_poll_cost(void);           /* a peripheral poll: charges a quantum */

/* Board events. `when` is an absolute simulated time in cycles; events at the same time run
 * in the order they were scheduled. Returns an id for sim_event_cancel. */
typedef void (*SimEventCallback)(void* context);
uint32_t sim_event_at(uint64_t when, SimEventCallback callback, void* context);
void sim_event_cancel(uint32_t id);

/* From any host thread: run `callback` on the simulated CPU as a board event as soon as
 * possible (wakes an idle CPU in real time). In virtual time, time does not advance past a
 * post that is pending. */
void sim_post(SimEventCallback callback, void* context);

/* While an external hold is taken, virtual time does not advance (a host-side peer that is
 * computing its reaction takes no simulated time). Counted. */
void sim_hold(void);
void sim_release(void);

/* Interrupts (the NVIC). Handlers run in interrupt context on the simulated CPU, one at a time
 * (no nesting), most urgent first (lowest priority value, then lowest number). Lines start
 * disabled, at priority 255, without a handler; a pending line is taken when it is enabled
 * and neither PRIMASK nor BASEPRI (priority >= BASEPRI) masks it. */
typedef void (*SimIrqHandler)(void);
void sim_irq_set_handler(uint32_t irq, SimIrqHandler handler);
void sim_irq_set_pending(uint32_t irq); /* from board events or firmware; delivered when enabled and unmasked */
void sim_irq_enable(uint32_t irq);
void sim_irq_disable(uint32_t irq);
void sim_irq_set_priority(uint32_t irq, uint8_t priority);

/* Simulated CPU registers. */
uint32_t sim_cpu_ipsr(void);            /* 0 in thread mode, else 16 + irq */
bool sim_cpu_in_isr(void);
uint32_t sim_cpu_get_primask(void);
void sim_cpu_set_primask(uint32_t primask);
uint32_t sim_cpu_get_basepri(void);
void sim_cpu_set_basepri(uint32_t basepri);
bool sim_cpu_debugger_attached(void);

/* Stops the simulated CPU for good (the crash path's final halt): exits the process with
 * SIM_EXIT_CRASH, or waits for a debugger when configured so. Never returns. */
__attribute__((noreturn)) void sim_cpu_halt(void);

/* Cycles spent in interrupt handlers since power-on (for the thread list's "ISR" share),
 * including a fixed entry cost of 12 cycles per interrupt. */
uint64_t sim_cpu_isr_cycles(void);

/* Number of times the CPU passed from one host thread to another (for benchmarks). */
uint64_t sim_cpu_context_switches(void);

/* The process exit status a simulator ends with after a run: 0 when the run reached its time or
 * the reset handler returned, SIM_EXIT_CRASH after a halt, SIM_EXIT_DEADLOCK after a deadlock. */
int sim_cpu_exit_status(SimRunResult result);

#ifdef __cplusplus
}
#endif
