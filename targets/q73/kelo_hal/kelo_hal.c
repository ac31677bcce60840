/*
 * Runs the units' start-up steps in a fixed order, in an early stage and a later one. It keeps no
 * state and returns no status, so a step that fails has to stop the system itself.
 */
#include "kelo_hal/kelo_hal.h"

#include "kelo_hal/kelo_hal_bus.h"
#include "kelo_hal/kelo_hal_clock.h"
#include "kelo_hal/kelo_hal_cortex.h"
#include "kelo_hal/kelo_hal_dma.h"
#include "kelo_hal/kelo_hal_interrupt.h"
#include "kelo_hal/kelo_hal_log.h"
#include "kelo_hal/kelo_hal_memory.h"
#include "kelo_hal/kelo_hal_pwm.h"
#include "kelo_hal/kelo_hal_random.h"
#include "kelo_hal/kelo_hal_resources.h"
#include "kelo_hal/kelo_hal_serial_control.h"
#include "kelo_hal/kelo_hal_soc.h"
#include "kelo_hal_vectors_i.h"

/* The units' static state as a reset leaves it (a boot in the same process starts clean). */
static void kelo_hal_power_on(void) {
    kelo_hal_interrupt_power_on();
    kelo_hal_gpio_power_on();
    kelo_hal_serial_power_on();
    kelo_hal_serial_control_power_on();
    kelo_hal_log_power_on();
    kelo_hal_qei_power_on();
    kelo_hal_pwm_power_on();
}

/* The static state is reset before the early steps run, so a step placed ahead of it would lose
   what it had stored there. The log line of the last step marks the end of the stage. */
void kelo_hal_init_early(void) {
    kelo_hal_soc_init();
    kelo_hal_power_on();
    kelo_hal_cortex_init_early();
    kelo_hal_clock_init_early();
    kelo_hal_bus_init_early();
    kelo_hal_dma_init_early();
    kelo_hal_resources_init_early();
    kelo_hal_os_init();
}

void kelo_hal_init(void) {
    kelo_hal_memory_init();
    kelo_hal_clock_init();
    kelo_hal_random_init();
    kelo_hal_serial_control_init();
    kelo_hal_interrupt_init();
    kelo_hal_resources_init();
    kelo_hal_pwm_init();
    sl_mbedtls_init();
}
