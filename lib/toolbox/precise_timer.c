/*
 * Turns a timeout into a cycle count once, at creation, so that polling needs just a subtraction
 * and a comparison.
 */
#include "toolbox/precise_timer.h"

#include "kelo/core/check.h"
#include "toolbox_i.h"

PreciseTimer precise_timer_create(uint32_t timeout_us) {
    uint32_t cycles_per_us = kelo_hal_cpu_get_cycles_per_us();
    /* Keeps the multiplication below within 32 bits. */
    kelo_check(timeout_us < UINT32_MAX / cycles_per_us);
    PreciseTimer timer = {
        .start = kelo_hal_cpu_get_cycle_count(),
        .length = timeout_us * cycles_per_us,
    };
    return timer;
}

bool precise_timer_is_expired(PreciseTimer timer) {
    /* Unsigned subtraction gives the elapsed cycles across a wrap of the counter. */
    return kelo_hal_cpu_get_cycle_count() - timer.start >= timer.length;
}

bool precise_timer_wait_for(PreciseTimer timer, PreciseTimerCondition condition, void* context) {
    kelo_check(condition);
    for(;;) {
        /* Sampled before the clock: if expiry falls between the two, the result is false. */
        bool met = condition(context);
        bool expired = precise_timer_is_expired(timer);
        if(met) return !expired;
        if(expired) return false;
    }
}
