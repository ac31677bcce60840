/* The part of the hardware layer's contract the core layer calls, for tests of units that run
 * on the simulated CPU without the board: the cycle counter is the core's (DWT), 180 cycles per
 * microsecond, interrupts have no names, the interrupt time is the simulated CPU's own account
 * of handler cycles, and the log's early output goes to the test process's standard error.
 * The heap region and the crash hook are the board's own units in every build. Link either
 * this or the board's kelo_hal, never both. */
#include <unistd.h>

#include <core_cm4.h>
#include <sim_cpu.h>

#include "kelo_hal/kelo_hal_cortex.h"
#include "kelo_hal/kelo_hal_interrupt.h"
#include "kelo_hal/kelo_hal_log.h"

uint32_t kelo_hal_cpu_get_cycle_count(void) {
    return DWT->CYCCNT;
}

uint32_t kelo_hal_cpu_get_cycles_per_us(void) {
    return SIM_CYCLES_PER_US;
}

void kelo_hal_debug_enable(void) {
}

const char* kelo_hal_interrupt_get_name(uint32_t exception_number) {
    (void)exception_number;
    return NULL;
}

uint32_t kelo_hal_interrupt_get_time_in_isr_total(void) {
    return (uint32_t)sim_cpu_isr_cycles();
}

void kelo_hal_log_raw_tx(const uint8_t* data, size_t size) {
    while(size > 0) {
        ssize_t written = write(STDERR_FILENO, data, size);
        if(written <= 0) return;
        data += written;
        size -= (size_t)written;
    }
}
