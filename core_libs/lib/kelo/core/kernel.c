#include "kelo/core/kernel.h"

#include <FreeRTOS.h>
#include <task.h>

#include "cpu_i.h"
#include "kelo_hal/kelo_hal_cortex.h"
#include "kelo/core/check.h"

#define KELO_KERNEL_TICK_FREQUENCY 1000u

bool kelo_kernel_is_irq_or_masked(void) {
    if(kelo_cpu_in_isr()) return true;
    /* before the scheduler runs, masked interrupts are the normal state of start-up */
    return xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED && kelo_cpu_is_masked();
}

bool kelo_kernel_is_running(void) {
    return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING;
}

int32_t kelo_kernel_lock(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    switch(xTaskGetSchedulerState()) {
    case taskSCHEDULER_SUSPENDED:
        return 1;
    case taskSCHEDULER_RUNNING:
        vTaskSuspendAll();
        return 0;
    default:
        return -1;
    }
}

/* 1 is the state "suspended by an outer holder": the scheduler is suspended only if it is
 * not already, so the outer holder's resume really resumes it. */
int32_t kelo_kernel_restore_lock(int32_t lock) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    BaseType_t state = xTaskGetSchedulerState();
    if(state == taskSCHEDULER_NOT_STARTED) return -1;
    switch(lock) {
    case 1:
        if(state == taskSCHEDULER_RUNNING) vTaskSuspendAll();
        return 1;
    case 0:
        if(state == taskSCHEDULER_SUSPENDED) (void)xTaskResumeAll();
        return xTaskGetSchedulerState() == taskSCHEDULER_RUNNING ? 0 : -1;
    default:
        return -1;
    }
}

uint32_t kelo_kernel_get_tick_frequency(void) {
    return KELO_KERNEL_TICK_FREQUENCY;
}

uint32_t kelo_get_tick(void) {
    return kelo_cpu_in_isr() ? xTaskGetTickCountFromISR() : xTaskGetTickCount();
}

uint32_t kelo_ms_to_ticks(uint32_t ms) {
    return ms;
}

void kelo_delay_tick(uint32_t ticks) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(xTaskGetCurrentTaskHandle() != xTaskGetIdleTaskHandle());
    if(ticks == 0) {
        taskYIELD();
    } else {
        vTaskDelay(ticks);
    }
}

void kelo_delay_ms(uint32_t ms) {
    if(!kelo_kernel_is_irq_or_masked() && kelo_kernel_is_running()) {
        /* one tick more, so the full time passes whatever the phase of the current tick */
        if(ms >= 1 && ms <= 0xFFFFFFFDu) ms++;
        kelo_delay_tick(ms);
        return;
    }
    while(ms-- > 0) {
        kelo_delay_us(1000);
    }
}

void kelo_delay_us(uint32_t us) {
    uint32_t cycles_per_us = kelo_hal_cpu_get_cycles_per_us();
    kelo_check(cycles_per_us != 0);
    kelo_check(us < 0xFFFFFFFFu / cycles_per_us);
    uint32_t wait = us * cycles_per_us;
    uint32_t start = kelo_hal_cpu_get_cycle_count();
    while(kelo_hal_cpu_get_cycle_count() - start < wait) {
    }
}
