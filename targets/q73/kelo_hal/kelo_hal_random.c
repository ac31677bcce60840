#include "kelo_hal/kelo_hal_random.h"

#include "kelo/core/check.h"
#include "kelo/core/critical.h"
#include "kelo/core/log.h"
#include "kelo_hal/kelo_hal_bus.h"
#include "kelo_hal/kelo_hal_soc.h"

/* Fills in progress. The generator runs while any fill does: a fill that ends must not switch
 * it off under another one (whose words would then read stale or zero). Changed only inside
 * a critical section, so fills from threads and interrupts may overlap. */
static uint32_t kelo_hal_random_users = 0;

void kelo_hal_random_init(void) {
    KELO_LOG_D("RNG", "Initializing RNG");
    kelo_hal_random_users = 0;
    kelo_hal_bus_enable(KeloHalBusHWRNG_PCLK);
}

static void kelo_hal_random_start(void) {
    KELO_CRITICAL_ENTER();
    if(kelo_hal_random_users++ == 0) kelo_hal_soc_set_bits(SOC_RNG_CTRL, SOC_RNG_CTRL_RUN);
    KELO_CRITICAL_EXIT();
}

static void kelo_hal_random_stop(void) {
    KELO_CRITICAL_ENTER();
    kelo_check(kelo_hal_random_users > 0);
    if(--kelo_hal_random_users == 0) kelo_hal_soc_clear_bits(SOC_RNG_CTRL, SOC_RNG_CTRL_RUN);
    KELO_CRITICAL_EXIT();
}

void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    kelo_check(buffer || length == 0);
    kelo_hal_random_start();
    size_t offset = 0;
    while(offset < length) {
        uint32_t word = kelo_hal_soc_read(SOC_RNG_VALUE);
        for(size_t i = 0; i < 4 && offset < length; i++, offset++) {
            buffer[offset] = (uint8_t)(word >> (8 * i));
        }
    }
    kelo_hal_random_stop();
}
