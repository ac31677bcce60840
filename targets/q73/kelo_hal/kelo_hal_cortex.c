/*
 * Gives access to the core's cycle counter and system reset, and hands the tick to the kernel. The
 * early init has to run before cycle counts mean anything.
 */
#include "kelo_hal/kelo_hal_cortex.h"

#include <FreeRTOS.h>
#include <task.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal_soc.h"


void kelo_hal_cortex_init_early(void) {
    /* The trace enable comes first, as the DWT registers below depend on it. */
    kelo_hal_soc_set_bits(SOC_DEMCR, SOC_DEMCR_TRCENA | SOC_DEMCR_MON_EN);
    kelo_hal_soc_write(SOC_DWT_CYCCNT, 0);
    kelo_hal_soc_set_bits(SOC_DWT_CTRL, SOC_DWT_CTRL_CYCCNTENA);
}

uint32_t kelo_hal_cpu_get_cycle_count(void) {
    return kelo_hal_soc_read(SOC_DWT_CYCCNT);
}

uint32_t kelo_hal_cpu_get_cycles_per_us(void) {
    /* The division drops fractions of a megahertz, and below 1 MHz it gives 0. */
    return SystemCoreClock / 1000000u;
}

static __attribute__((noreturn)) void kelo_hal_cortex_reset(void) {
    uint32_t aircr = kelo_hal_soc_read(SOC_AIRCR);
    /* The core ignores a write to this register without the key; the priority grouping is read
       first and written back unchanged. */
    kelo_hal_soc_write(SOC_AIRCR, SOC_AIRCR_VECTKEY | (aircr & SOC_AIRCR_PRIGROUP_MASK) |
                                      SOC_AIRCR_SYSRESETREQ);
    /* The reset takes effect at once; nothing runs after it. */
    for(;;) {
    }
}

void kelo_hal_cortex_system_reset(void) {
    kelo_hal_cortex_reset();
}

void kelo_hal_power_reset(void) {
    kelo_hal_cortex_reset();
}

void kelo_hal_debug_enable(void) {
}

void kelo_hal_os_init(void) {
    KELO_LOG_I("KeloHalOs", "Init OK");
}

void kelo_hal_os_tick(void) {
    /* Before the scheduler starts, the kernel's task lists are not ready for a tick. */
    if(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        xPortSysTickHandler();
    }
}
