/* The interrupt table: a few peripheral interrupts routed to registered handlers, with the
 * processor cycles spent in them (and in the system tick) accounted. Fault handlers end the
 * firmware with a crash report. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KeloHalInterruptIdTimer0 = 0,
    KeloHalInterruptIdTimer1 = 1,
    KeloHalInterruptIdTimer2 = 2,
    KeloHalInterruptIdTimer3 = 3,
    KeloHalInterruptIdQEI = 4,
    KeloHalInterruptIdMax = 5,
} KeloHalInterruptId;

/* Interrupt controller line of each id. */
extern const uint8_t kelo_hal_interrupt_irqn[KeloHalInterruptIdMax];

/* The controller priority written is 10 - priority (a larger number is less urgent). */
typedef enum {
    KeloHalInterruptPriorityLowest = -3,
    KeloHalInterruptPriorityLower = -2,
    KeloHalInterruptPriorityLow = -1,
    KeloHalInterruptPriorityNormal = 0,
    KeloHalInterruptPriorityHigh = 1,
    KeloHalInterruptPriorityHigher = 2,
    KeloHalInterruptPriorityHighest = 3,
    KeloHalInterruptPriorityKamiSama = 6,
} KeloHalInterruptPriority;

/* Called in interrupt context with the context given at registration. */
typedef void (*KeloHalInterruptISR)(void* context);

/* Exception priorities, fault exceptions on; logs "Init OK" (tag "KeloHalInterrupt"). */
void kelo_hal_interrupt_init(void);

/* With an ISR: the id must be free (check); stores it, clears a pending request, sets the
 * priority and enables the line. With NULL: disables the line and frees the id. */
void kelo_hal_interrupt_set_isr_ex(KeloHalInterruptId id, KeloHalInterruptPriority priority,
                                   KeloHalInterruptISR isr, void* context);
void kelo_hal_interrupt_set_isr(KeloHalInterruptId id, KeloHalInterruptISR isr, void* context);

/* Processor cycles spent in the handled interrupts and the system tick. */
uint32_t kelo_hal_interrupt_get_time_in_isr_total(void);

/* Name of the handler of an exception number (16 + line for interrupts), for the crash
 * report's context; NULL when the number has no name. */
const char* kelo_hal_interrupt_get_name(uint32_t exception_number);

/* Adds `cycles` to the interrupt time; for handlers outside this unit (the system tick). */
void kelo_hal_interrupt_account(uint32_t cycles);

#ifdef __cplusplus
}
#endif
