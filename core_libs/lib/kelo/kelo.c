#include "kelo/kelo.h"

#include <FreeRTOS.h>
#include <task.h>

#include "kelo/core/check.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/record.h"
#include "kelo/core/thread.h"

/* Before the scheduler a masked state does not count, so this is "not in an interrupt". */
static void kelo_check_pre_scheduler(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(xTaskGetSchedulerState() == taskSCHEDULER_NOT_STARTED);
}

void kelo_init(void) {
    kelo_check_pre_scheduler();
    kelo_thread_init();
    kelo_log_init();
    kelo_record_init();
}

void kelo_run(void) {
    kelo_check_pre_scheduler();
    vTaskStartScheduler();
}

void kelo_background(void) {
    kelo_thread_scrub();
}
