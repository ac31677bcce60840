/* The log UART's raw output: what the system log emits while it has no handler. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Before the serial control takes the log over (early start-up, or a crash report then) the
 * bytes go straight to the log UART (the ULP UART at 230,400 baud) by polling its transmitter,
 * from any context. Afterwards the log reaches its port through its handler, and bytes given
 * here are dropped: logging is switched off, or the port is lent to an owner whose stream they
 * would break. */
void kelo_hal_log_raw_tx(const uint8_t* data, size_t size);

/* For the serial control, when it starts: from now on the log is routed by it. */
void kelo_hal_log_raw_handover(void);
/* Power-on state: raw output on, the port not yet set up. */
void kelo_hal_log_power_on(void);

#ifdef __cplusplus
}
#endif
