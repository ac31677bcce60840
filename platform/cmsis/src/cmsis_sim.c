/* The Cortex-M4 core names on the simulator: each one reads or changes the simulated CPU's
 * state (sim_cpu.h). */
#include <signal.h>
#include <stdio.h>

#include <core_cm4.h>
#include <sim_cpu.h>

uint32_t __get_PRIMASK(void) {
    return sim_cpu_get_primask();
}

void __set_PRIMASK(uint32_t value) {
    sim_cpu_set_primask(value);
}

uint32_t __get_BASEPRI(void) {
    return sim_cpu_get_basepri();
}

void __set_BASEPRI(uint32_t value) {
    sim_cpu_set_basepri(value);
}

uint32_t __get_IPSR(void) {
    return sim_cpu_ipsr();
}

void __disable_irq(void) {
    sim_cpu_set_primask(1);
}

void __enable_irq(void) {
    sim_cpu_set_primask(0);
}

void __WFI(void) {
    if(sim_cpu_get_primask()) sim_cpu_halt();
    sim_cpu_poll_cost();
}

void __DSB(void) {
}

void cmsis_sim_breakpoint(uint32_t value) {
    (void)value;
    if(sim_cpu_debugger_attached()) {
        raise(SIGTRAP);
        return;
    }
    sim_cpu_halt();
}

void NVIC_SystemReset(void) {
    fprintf(stderr, "cmsis: the firmware requested a system reset\n");
    sim_cpu_halt();
}

static CoreDebug_Type cmsis_sim_core_debug_block;

CoreDebug_Type* cmsis_sim_core_debug(void) {
    uint32_t dhcsr = cmsis_sim_core_debug_block.DHCSR & ~CoreDebug_DHCSR_C_DEBUGEN_Msk;
    if(sim_cpu_debugger_attached()) dhcsr |= CoreDebug_DHCSR_C_DEBUGEN_Msk;
    cmsis_sim_core_debug_block.DHCSR = dhcsr;
    return &cmsis_sim_core_debug_block;
}

static DWT_Type cmsis_sim_dwt_block;
static uint32_t cmsis_sim_dwt_shown;  /* CYCCNT as the last access left it */
static uint32_t cmsis_sim_dwt_offset; /* CYCCNT minus the simulated cycle counter */

DWT_Type* cmsis_sim_dwt(void) {
    /* A value written since the last access is where the counter goes on from. */
    if(cmsis_sim_dwt_block.CYCCNT != cmsis_sim_dwt_shown) {
        cmsis_sim_dwt_offset += cmsis_sim_dwt_block.CYCCNT - cmsis_sim_dwt_shown;
    }
    cmsis_sim_dwt_shown = sim_cpu_cycle_counter() + cmsis_sim_dwt_offset;
    cmsis_sim_dwt_block.CYCCNT = cmsis_sim_dwt_shown;
    return &cmsis_sim_dwt_block;
}
