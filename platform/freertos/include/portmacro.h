/*
 * Port layer of the simulated Cortex-M4: the kernel's basic types and the interrupt-mask
 * macros, which act on the simulated CPU's PRIMASK and BASEPRI (see sim_cpu.h).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t StackType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t TickType_t;

#define portMAX_DELAY ((TickType_t)0xffffffffUL)
#define portTICK_TYPE_IS_ATOMIC 1
#define portSTACK_GROWTH (-1)
#define portBYTE_ALIGNMENT 8
#define portTICK_PERIOD_MS ((TickType_t)1000 / configTICK_RATE_HZ)
#define portNVIC_INT_CTRL_REG_PENDSV 1
/* Tasks run on host threads' stacks, so the stack high-water mark measures host code (x86,
 * the host's C library), not the device's use of the stack the task declared: the firmware
 * shows it as not measured. A port that runs tasks on their own stacks leaves this out. */
#define portSTACK_HIGH_WATER_MARK_MEASURED 0

/* Thread-mode critical section: nested, raises BASEPRI to the system-call level. */
void vPortEnterCritical(void);
void vPortExitCritical(void);
#define portENTER_CRITICAL() vPortEnterCritical()
#define portEXIT_CRITICAL() vPortExitCritical()

/* PRIMASK: masks every configurable interrupt. */
void vPortDisableInterrupts(void);
void vPortEnableInterrupts(void);
#define portDISABLE_INTERRUPTS() vPortDisableInterrupts()
#define portENABLE_INTERRUPTS() vPortEnableInterrupts()

/* Interrupt-context critical section: raises BASEPRI, returns the previous level. */
uint32_t ulPortRaiseBASEPRI(void);
void vPortSetBASEPRI(uint32_t basepri);
#define portSET_INTERRUPT_MASK_FROM_ISR() ulPortRaiseBASEPRI()
#define portCLEAR_INTERRUPT_MASK_FROM_ISR(x) vPortSetBASEPRI(x)

/* Requests a context switch (PendSV). From an interrupt it is taken when the outermost
 * handler returns; from a task at once unless interrupts are masked or the scheduler is
 * suspended, in which case it is taken when that ends. */
void vPortYield(void);
void vPortYieldFromISR(BaseType_t switch_required);
#define portYIELD() vPortYield()
#define portYIELD_FROM_ISR(x) vPortYieldFromISR((BaseType_t)(x))
#define portEND_SWITCHING_ISR(x) vPortYieldFromISR((BaseType_t)(x))

/* True in a handler (IPSR not 0). */
BaseType_t xPortIsInsideInterrupt(void);

/* The kernel's tick entry; SysTick's vector defaults to it (SIM_IRQ_SYSTICK in sim_cpu.h). */
void xPortSysTickHandler(void);

/* Run-time statistics base: the simulated cycle counter, 32 bits, wrapping. */
uint32_t ulPortGetRunTimeCounterValue(void);

#define portNOP() \
    do {          \
    } while (0)
#define portMEMORY_BARRIER() __asm volatile("" ::: "memory")

#define portTASK_FUNCTION_PROTO(fn, params) void fn(void* params)
#define portTASK_FUNCTION(fn, params) void fn(void* params)

#ifdef __cplusplus
}
#endif
