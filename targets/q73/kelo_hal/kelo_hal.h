/* Platform bring-up: the two stages the start-up calls, once each. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Before the scheduler: core debug and cycle counter, core clock, DMA controller, pins in a
 * defined state; logs "Init OK" (tag "KeloHalOs"). */
void kelo_hal_init_early(void);
/* In the "Init" thread: clock tree, random generator, serial control (log on the ULP UART),
 * interrupt layer, pin interrupts, PWM, cryptography glue. */
void kelo_hal_init(void);

#ifdef __cplusplus
}
#endif
