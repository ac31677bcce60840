/* The processor clock tree and the kernel tick. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the core clock (SystemCoreClockUpdate). */
void kelo_hal_clock_init_early(void);
/* Core at 180 MHz from the SoC PLL, SysTick at 1 kHz, interface PLL at 160 MHz for the flash
 * controller; logs "Init OK" (tag "KeloHalClock"). A failing clock call is a check failure. */
void kelo_hal_clock_init(void);

#ifdef __cplusplus
}
#endif
