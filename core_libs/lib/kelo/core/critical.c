/*
 * Chooses between the kernel's interrupt variant, its thread variant and a plain interrupt mask,
 * and returns the choice with any saved mask, so that exit takes the matching way out even if
 * conditions changed in between.
 */
#include "kelo/core/critical.h"

#include <FreeRTOS.h>
#include <task.h>

#include "cpu_i.h"
#include "kelo/core/kernel.h"

__KeloCriticalInfo __kelo_critical_enter(void) {
    __KeloCriticalInfo info = {0};
    /* Asked first, because FreeRTOS forbids the thread variant inside an interrupt. */
    if(kelo_kernel_is_irq_or_masked()) {
        info.from_isr = true;
        info.isrm = taskENTER_CRITICAL_FROM_ISR();
    } else if(xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
        info.kernel_running = true;
        taskENTER_CRITICAL();
    } else {
        /* before the scheduler: sections nest, so the previous mask is restored on exit */
        info.isrm = kelo_cpu_mask_all();
    }
    return info;
}

void __kelo_critical_exit(__KeloCriticalInfo info) {
    if(info.from_isr) {
        taskEXIT_CRITICAL_FROM_ISR(info.isrm);
    } else if(info.kernel_running) {
        taskEXIT_CRITICAL();
    } else {
        kelo_cpu_restore_primask(info.isrm);
    }
}
