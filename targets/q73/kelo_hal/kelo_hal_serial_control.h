/* The serial control: hands each port to one owner at a time through its service thread
 * "SerialControlDriver", and routes the system log to the configured port whenever no owner
 * holds it. Callers block until their request has been handled. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "kelo_hal/kelo_hal_serial.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum __attribute__((packed)) {
    KeloHalSerialControlMessageTypeStop = 0,
    KeloHalSerialControlMessageTypeAcquire = 1,
    KeloHalSerialControlMessageTypeRelease = 2,
    KeloHalSerialControlMessageTypeIsBusy = 3,
    KeloHalSerialControlMessageTypeLogging = 4,
} KeloHalSerialControlMessageType;

/* Once, by platform bring-up (a second call is a check failure). Logging starts on the ULP
 * UART at 230,400 baud. */
void kelo_hal_serial_control_init(void);
/* The port's handle, or NULL when the port is in use. */
KeloHalSerialHandle* kelo_hal_serial_control_acquire(KeloHalSerialId id);
/* The handle must be in use (check). Deinitialises the port. */
void kelo_hal_serial_control_release(KeloHalSerialHandle* handle);
bool kelo_hal_serial_control_is_busy(KeloHalSerialId id);
/* id <= KeloHalSerialIdMax (no log port), 9,600 <= baud <= 4,000,000 (checks). Ignored before
 * the control exists. */
void kelo_hal_serial_control_set_logging_config(KeloHalSerialId id, uint32_t baud);

#ifdef __cplusplus
}
#endif
