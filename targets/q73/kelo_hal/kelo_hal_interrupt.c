/*
 * Routes five peripheral interrupts to registered handlers, adds up the cycles spent in them, and
 * turns processor faults into a crash with a readable cause. kelo_hal_interrupt_power_on empties
 * the handler table and must come before any registration. kelo_hal_interrupt_set_isr_ex then
 * fills a slot and enables its line. When the line fires, its vector function passes a fixed id to
 * kelo_hal_interrupt_call, which runs the handler and adds its cycles to the total. The system
 * tick feeds the same total without using the table, and each fault handler ends in kelo_crash.
 */
#include "kelo_hal/kelo_hal_interrupt.h"

#include <stddef.h>

#include "kelo/core/check.h"
#include "kelo/core/critical.h"
#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal_cortex.h"
#include "kelo_hal/kelo_hal_soc.h"
#include "kelo_hal_vectors_i.h"

#define TAG "KeloHalInterrupt"

const uint8_t kelo_hal_interrupt_irqn[KeloHalInterruptIdMax] = {2, 3, 4, 5, SOC_QEI_IRQ};

typedef struct {
    KeloHalInterruptISR isr;
    void* context;
} KeloHalInterruptIsrPair;

/* Shared by threads and interrupt handlers. The total is volatile because it changes in interrupt
   context while other code reads it. */
static struct {
    KeloHalInterruptIsrPair isr[KeloHalInterruptIdMax];
    volatile uint32_t counter_time_in_isr_total;
} kelo_hal_interrupt;

/* Only memory is cleared; no interrupt line is disabled. Run it while the lines are off, or the
   next interrupt finds an empty slot and stops at the check in kelo_hal_interrupt_call. */
void kelo_hal_interrupt_power_on(void) {
    for(size_t i = 0; i < KeloHalInterruptIdMax; i++) {
        kelo_hal_interrupt.isr[i] = (KeloHalInterruptIsrPair){NULL, NULL};
    }
    kelo_hal_interrupt.counter_time_in_isr_total = 0;
}

void kelo_hal_interrupt_init(void) {
    /* On Cortex-M a smaller number is more urgent, so supervisor calls are placed ahead of PendSV. */
    kelo_hal_soc_write(SOC_SHPR_SVCALL, 0);
    kelo_hal_soc_write(SOC_SHPR_PENDSV, 15);
    /* Without these enable bits the processor escalates memory, bus and usage faults to HardFault,
       and the detailed handlers below would never run. */
    kelo_hal_soc_set_bits(SOC_SHCSR, SOC_SHCSR_FAULTS_ENABLE);
    KELO_LOG_I(TAG, "Init OK");
}

/* Accepts the named levels alone; a number cast to the type that matches none of them is refused.
   This also bounds the subtraction that forms the hardware priority. */
static bool kelo_hal_interrupt_priority_valid(KeloHalInterruptPriority priority) {
    switch(priority) {
    case KeloHalInterruptPriorityLowest:
    case KeloHalInterruptPriorityLower:
    case KeloHalInterruptPriorityLow:
    case KeloHalInterruptPriorityNormal:
    case KeloHalInterruptPriorityHigh:
    case KeloHalInterruptPriorityHigher:
    case KeloHalInterruptPriorityHighest:
    case KeloHalInterruptPriorityKamiSama:
        return true;
    }
    return false;
}

/* A non-NULL `isr` registers and enables; NULL disables and frees the slot. The priority is
   checked in both cases, though removal does not use it. To replace a handler, remove the old one
   first. */
void kelo_hal_interrupt_set_isr_ex(KeloHalInterruptId id, KeloHalInterruptPriority priority,
                                   KeloHalInterruptISR isr, void* context) {
    kelo_check((uint32_t)id < KeloHalInterruptIdMax);
    kelo_check(kelo_hal_interrupt_priority_valid(priority));
    uint32_t irq = kelo_hal_interrupt_irqn[id];
    if(isr) {
        kelo_check(kelo_hal_interrupt.isr[id].isr == NULL, "Interrupt already has a handler");
        /* The slot is filled before the line is enabled, because an interrupt arriving with the
           slot still empty would crash in the dispatcher. */
        KELO_CRITICAL_ENTER();
        kelo_hal_interrupt.isr[id] = (KeloHalInterruptIsrPair){isr, context};
        KELO_CRITICAL_EXIT();
        /* Drops an event latched before registration, which would otherwise call the new handler
           as soon as the line is enabled. */
        kelo_hal_soc_irq_clear_pending(irq);
        /* The enum grows with urgency while the hardware number shrinks, hence the reversal: a
           level of value 2 would become 8, and one of value 4 would become 6. */
        kelo_hal_soc_irq_set_priority(irq, (uint32_t)(10 - (int32_t)priority));
        kelo_hal_soc_irq_enable(irq);
    } else {
        /* The reverse order of registration: the line goes quiet first, then the slot is emptied,
           so no interrupt can meet an empty slot. Removing a handler that was never set passes
           through harmlessly. */
        kelo_hal_soc_irq_disable(irq);
        kelo_hal_soc_irq_clear_pending(irq);
        KELO_CRITICAL_ENTER();
        kelo_hal_interrupt.isr[id] = (KeloHalInterruptIsrPair){NULL, NULL};
        KELO_CRITICAL_EXIT();
    }
}

void kelo_hal_interrupt_set_isr(KeloHalInterruptId id, KeloHalInterruptISR isr, void* context) {
    kelo_hal_interrupt_set_isr_ex(id, KeloHalInterruptPriorityNormal, isr, context);
}

/* Counts processor cycles, not a unit of time, and wraps at 32 bits. Compare two readings by
   unsigned subtraction. */
uint32_t kelo_hal_interrupt_get_time_in_isr_total(void) {
    return kelo_hal_interrupt.counter_time_in_isr_total;
}

void kelo_hal_interrupt_account(uint32_t cycles) {
    kelo_hal_interrupt.counter_time_in_isr_total += cycles;
}

/* Dispatch of one of the table's ids: an interrupt nobody registered for is a broken
 * invariant (the line is enabled only with a handler). */
static void kelo_hal_interrupt_call(KeloHalInterruptId id) {
    uint32_t start = kelo_hal_cpu_get_cycle_count();
    /* Works on a copy, so a handler may unregister itself while it runs without disturbing this
       call. */
    KeloHalInterruptIsrPair pair = kelo_hal_interrupt.isr[id];
    kelo_check(pair.isr, "Interrupt without a handler");
    pair.isr(pair.context);
    /* Unsigned subtraction stays right when the cycle counter wraps once in between: from
       0xFFFFFFF0 to 0x10 gives 0x20 cycles. */
    kelo_hal_interrupt_account(kelo_hal_cpu_get_cycle_count() - start);
}

/* A vector entry receives no argument, so each line needs its own function to supply the id. */
void kelo_hal_interrupt_timer0_handler(void) {
    kelo_hal_interrupt_call(KeloHalInterruptIdTimer0);
}
void kelo_hal_interrupt_timer1_handler(void) {
    kelo_hal_interrupt_call(KeloHalInterruptIdTimer1);
}
void kelo_hal_interrupt_timer2_handler(void) {
    kelo_hal_interrupt_call(KeloHalInterruptIdTimer2);
}
void kelo_hal_interrupt_timer3_handler(void) {
    kelo_hal_interrupt_call(KeloHalInterruptIdTimer3);
}
void kelo_hal_interrupt_qei_handler(void) {
    kelo_hal_interrupt_call(KeloHalInterruptIdQEI);
}

void SysTick_Handler(void) {
    uint32_t start = kelo_hal_cpu_get_cycle_count();
    kelo_hal_os_tick();
    kelo_hal_interrupt_account(kelo_hal_cpu_get_cycle_count() - start);
}

/* Takes the exception number as the processor counts it: below 16 are system exceptions, from 16
   up are interrupt lines, looked up in the vector table. Returns NULL when there is no name, so
   callers must check for it. */
const char* kelo_hal_interrupt_get_name(uint32_t exception_number) {
    switch(exception_number) {
    case 2:
        return "NMI";
    case 3:
        return "HardFault";
    case 4:
        return "MemManage";
    case 5:
        return "BusFault";
    case 6:
        return "UsageFault";
    case 11:
        return "SVCall";
    case 14:
        return "PendSV";
    case 15:
        return "SysTick";
    default:
        break;
    }
    /* Keeps the subtraction below from wrapping: 7 - 16 would become a huge line number. */
    if(exception_number < 16) {
        return NULL;
    }
    uint32_t irq = exception_number - 16;
    for(uint32_t i = 0; i < kelo_hal_soc_vector_count; i++) {
        if(kelo_hal_soc_vectors[i].irq == irq) {
            return kelo_hal_soc_vectors[i].name;
        }
    }
    return NULL;
}

/* ---- Faults --------------------------------------------------------------------------- */

#define CFSR_MMARVALID (1u << 7)
/* The masks share one status register: bits 0 to 7 concern memory management, 8 to 15 the bus, 16
   and up usage faults. Each handler tests only its own range. */
#define CFSR_MSTKERR (1u << 4)
#define CFSR_BFARVALID (1u << 15)
#define CFSR_LSPERR (1u << 13)
#define CFSR_STKERR (1u << 12)
#define CFSR_UNSTKERR (1u << 11)
#define CFSR_IMPRECISERR (1u << 10)
#define CFSR_PRECISERR (1u << 9)
#define CFSR_IBUSERR (1u << 8)
#define CFSR_DIVBYZERO (1u << 25)
#define CFSR_UNALIGNED (1u << 24)
#define CFSR_NOCP (1u << 19)
#define CFSR_INVPC (1u << 18)
#define CFSR_INVSTATE (1u << 17)
#define CFSR_UNDEFINSTR (1u << 16)

void HardFault_Handler(void) {
    kelo_crash("HardFault");
}

void NMI_Handler(void) {
    kelo_crash("NMIHandler");
}

/* The fault address means something only while its valid flag is set, so that is tested first. Any
   address below 0x100000 counts as a NULL dereference, because a member access through NULL lands
   a little above zero: 0x14 is reported so, 0x20000000 as an MPU fault. The sequence relies on
   kelo_crash not returning. */
void MemManage_Handler(void) {
    uint32_t cfsr = kelo_hal_soc_read(SOC_CFSR);
    if(cfsr & CFSR_MMARVALID) {
        if(kelo_hal_soc_read(SOC_MMFAR) < 0x100000u) {
            kelo_crash("NULL pointer dereference");
        }
        kelo_crash("MPU fault, possibly stack overflow");
    }
    if(cfsr & CFSR_MSTKERR) {
        kelo_crash("MemManage fault, possibly stack overflow");
    }
    kelo_crash("MemManage");
}

void BusFault_Handler(void) {
    uint32_t cfsr = kelo_hal_soc_read(SOC_CFSR);
    kelo_log_puts("\r\n\033[0;31mBus fault:\r\n");
    /* Several causes can be set at once, so each is tested on its own and gets its own line. */
    if(cfsr & CFSR_LSPERR) kelo_log_puts(" - lazy stacking for exception entry\r\n");
    if(cfsr & CFSR_STKERR) kelo_log_puts(" - stacking for exception entry\r\n");
    if(cfsr & CFSR_UNSTKERR) kelo_log_puts(" - unstacking for exception return\r\n");
    if(cfsr & CFSR_IMPRECISERR) kelo_log_puts(" - imprecise data access\r\n");
    if(cfsr & CFSR_PRECISERR) kelo_log_puts(" - precise data access\r\n");
    if(cfsr & CFSR_IBUSERR) kelo_log_puts(" - instruction\r\n");
    if(cfsr & CFSR_BFARVALID) {
        uint32_t address = kelo_hal_soc_read(SOC_BFAR);
        kelo_log_puts(" -- at 0x");
        kelo_log_puthex32(address);
        kelo_log_puts("\r\n");
        /* Only address 0 itself earns this hint here, unlike the wider range in MemManage_Handler;
           a fault at 0x14 shows just the address. */
        if(address == 0) {
            kelo_log_puts(" -- NULL pointer dereference");
        }
    }
    kelo_log_puts("\033[0m\r\n");
    kelo_crash("BusFault");
}

void UsageFault_Handler(void) {
    uint32_t cfsr = kelo_hal_soc_read(SOC_CFSR);
    kelo_log_puts("\r\n\033[0;31mUsage fault\r\n");
    if(cfsr & CFSR_DIVBYZERO) kelo_log_puts(" - division by zero\r\n");
    if(cfsr & CFSR_UNALIGNED) kelo_log_puts(" - unaligned access\r\n");
    if(cfsr & CFSR_NOCP) kelo_log_puts(" - no coprocessor\r\n");
    if(cfsr & CFSR_INVPC) kelo_log_puts(" - invalid PC\r\n");
    if(cfsr & CFSR_INVSTATE) kelo_log_puts(" - invalid state\r\n");
    if(cfsr & CFSR_UNDEFINSTR) kelo_log_puts(" - undefined instruction\r\n");
    /* Printed whatever the cause bits say, as a hint and not as a finding. */
    kelo_log_puts("possible stack overflow\r\n");
    kelo_log_puts("\033[0m");
    kelo_crash("UsageFault");
}
