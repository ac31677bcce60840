/* Spinning timers on the processor's cycle counter, for waits of microseconds. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t start;  /* cycle count at the start */
    uint32_t length; /* cycles until expiry */
} PreciseTimer;

/* True when the awaited condition holds. */
typedef bool (*PreciseTimerCondition)(void* context);

/* `timeout_us` must be below 4294967295 / cycles per microsecond (check). */
PreciseTimer precise_timer_create(uint32_t timeout_us);
/* Elapsed cycles (with 32-bit wrap-around) are at least the length. */
bool precise_timer_is_expired(PreciseTimer timer);
/* Spins on `condition(context)` until it holds or the timer expires; true only if it held
 * before expiry. */
bool precise_timer_wait_for(PreciseTimer timer, PreciseTimerCondition condition, void* context);

#ifdef __cplusplus
}
#endif
