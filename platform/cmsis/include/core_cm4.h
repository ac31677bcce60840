/*
 * The Cortex-M4 core as firmware names it (CMSIS): the special registers (PRIMASK, BASEPRI,
 * IPSR), the interrupt, breakpoint and sleep instructions, the debug control block's halting
 * status (CoreDebug->DHCSR), the data watchpoint unit's cycle counter (DWT->CYCCNT) and the
 * system reset request.
 *
 * Two backends, chosen by the compiler's target:
 * - Compiled for an Arm core (the cross-build), the names are the instructions and the
 *   architectural register addresses themselves.
 * - On the simulator (any other target) they are functions backed by the simulated CPU
 *   (src/cmsis_sim.c, over sim_cpu.h): the masks and the exception number are the simulated
 *   CPU's, DHCSR's C_DEBUGEN bit is set while a debugger traces the process, and CYCCNT is the
 *   simulated cycle counter (each read charges the cost of a register read).
 *
 * Only what this firmware uses is here.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Debug control block (ARMv7-M, at 0xE000EDF0). */
typedef struct {
    volatile uint32_t DHCSR; /* halting control and status */
    volatile uint32_t DCRSR; /* core register selector */
    volatile uint32_t DCRDR; /* core register data */
    volatile uint32_t DEMCR; /* exception and monitor control */
} CoreDebug_Type;

#define CoreDebug_DHCSR_C_DEBUGEN_Pos 0u
#define CoreDebug_DHCSR_C_DEBUGEN_Msk (1ul << CoreDebug_DHCSR_C_DEBUGEN_Pos)
#define CoreDebug_DEMCR_TRCENA_Pos 24u
#define CoreDebug_DEMCR_TRCENA_Msk (1ul << CoreDebug_DEMCR_TRCENA_Pos)

/* Data watchpoint and trace unit (at 0xE0001000): its control register and cycle counter. */
typedef struct {
    volatile uint32_t CTRL;
    volatile uint32_t CYCCNT;
} DWT_Type;

#define DWT_CTRL_CYCCNTENA_Pos 0u
#define DWT_CTRL_CYCCNTENA_Msk (1ul << DWT_CTRL_CYCCNTENA_Pos)

#if defined(__arm__)

#define CoreDebug ((CoreDebug_Type*)0xE000EDF0ul)
#define DWT ((DWT_Type*)0xE0001000ul)

/* Application interrupt and reset control register of the system control block. */
#define CMSIS_SCB_AIRCR (*(volatile uint32_t*)0xE000ED0Cul)
#define CMSIS_SCB_AIRCR_VECTKEY (0x05FAul << 16)
#define CMSIS_SCB_AIRCR_PRIGROUP_Msk (7ul << 8)
#define CMSIS_SCB_AIRCR_SYSRESETREQ_Msk (1ul << 2)

/* Reading and writing a special register with MRS and MSR. */
#define CMSIS_SPECIAL_REGISTER_GET(name, reg)                                   \
    static inline __attribute__((always_inline)) uint32_t name(void) {         \
        uint32_t value;                                                         \
        __asm volatile("mrs %0, " #reg : "=r"(value)::"memory");                \
        return value;                                                           \
    }
#define CMSIS_SPECIAL_REGISTER_SET(name, reg)                                   \
    static inline __attribute__((always_inline)) void name(uint32_t value) {   \
        __asm volatile("msr " #reg ", %0" ::"r"(value) : "memory");             \
    }

CMSIS_SPECIAL_REGISTER_GET(__get_PRIMASK, primask)
CMSIS_SPECIAL_REGISTER_SET(__set_PRIMASK, primask)
CMSIS_SPECIAL_REGISTER_GET(__get_BASEPRI, basepri)
CMSIS_SPECIAL_REGISTER_SET(__set_BASEPRI, basepri)
CMSIS_SPECIAL_REGISTER_GET(__get_IPSR, ipsr)

static inline __attribute__((always_inline)) void __disable_irq(void) {
    __asm volatile("cpsid i" ::: "memory");
}

static inline __attribute__((always_inline)) void __enable_irq(void) {
    __asm volatile("cpsie i" ::: "memory");
}

static inline __attribute__((always_inline)) void __WFI(void) {
    __asm volatile("wfi");
}

static inline __attribute__((always_inline)) void __DSB(void) {
    __asm volatile("dsb 0xF" ::: "memory");
}

#define __BKPT(value) __asm volatile("bkpt " #value)

/* Requests a system reset, keeping the priority grouping; the reset takes effect at once. */
static inline __attribute__((noreturn)) void NVIC_SystemReset(void) {
    __DSB();
    CMSIS_SCB_AIRCR = CMSIS_SCB_AIRCR_VECTKEY | (CMSIS_SCB_AIRCR & CMSIS_SCB_AIRCR_PRIGROUP_Msk) |
                      CMSIS_SCB_AIRCR_SYSRESETREQ_Msk;
    __DSB();
    for(;;) {
    }
}

#else /* the simulator */

uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t value);
uint32_t __get_BASEPRI(void);
void __set_BASEPRI(uint32_t value);
/* 0 in thread mode, else the exception number (16 + the interrupt line). */
uint32_t __get_IPSR(void);
void __disable_irq(void);
void __enable_irq(void);
/* With PRIMASK clear: a sleep until the next interrupt, modelled as one register read's time
 * (pending interrupts are taken). With PRIMASK set the core could only wake to its own loop:
 * on the simulator, where the kernel's idle is not firmware code, only the final halt of a
 * crash sleeps so, and the simulated CPU stops there for good (sim_cpu_halt). */
void __WFI(void);
void __DSB(void);
/* With a debugger attached the process gets SIGTRAP, so the debugger stops at the breakpoint.
 * Without one a breakpoint would fault; the simulated CPU stops for good, as at a lock-up. */
void cmsis_sim_breakpoint(uint32_t value);
#define __BKPT(value) cmsis_sim_breakpoint(value)
/* Ends the boot (the driver, test or simulator, sees the CPU halt), with a line on stderr. */
__attribute__((noreturn)) void NVIC_SystemReset(void);

/* The register blocks, brought up to date on every access: DHCSR's C_DEBUGEN from the
 * process's tracer, CYCCNT from the simulated cycle counter (a value written to it is where it
 * counts on from; the counter runs from power-on). */
CoreDebug_Type* cmsis_sim_core_debug(void);
DWT_Type* cmsis_sim_dwt(void);
#define CoreDebug (cmsis_sim_core_debug())
#define DWT (cmsis_sim_dwt())

#endif

#ifdef __cplusplus
}
#endif
