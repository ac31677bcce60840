/* The quadrature decoder: rotary-encoder movement as signed position deltas. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    HalQeiStateIDLE = 0,
    HalQeiStateStart = 1,
    HalQeiStateRotation = 2,
    HalQeiStateStop = 3,
} KeloHalQeiState;

/* Called in interrupt context with a non-zero movement since the last report. */
typedef void (*KeloHalQeiDeltaPosCallback)(int16_t delta, void* context);

typedef struct {
    KeloHalQeiState state;
    uint16_t pos; /* last reported position */
    KeloHalQeiDeltaPosCallback delta_pos_callback;
    void* context;
} KeloHalQei;

/* Pins, clock, decoder settings and its interrupt (normal priority). */
void kelo_hal_qei_init(void);
/* A NULL callback crashes with "KeloHalQei callback pointer NULL". */
void kelo_hal_qei_set_delta_pos_callback(KeloHalQeiDeltaPosCallback callback, void* context);
/* Reports the movement to `pos` (none in state IDLE, where the stored position becomes 0). */
void kelo_hal_qei_process(uint16_t pos);
KeloHalQeiState kelo_hal_qei_get_state(void);

#ifdef __cplusplus
}
#endif
