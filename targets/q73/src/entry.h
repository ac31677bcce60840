/* The firmware's entry and its initial thread.
 *
 * On the device `main` is called by the reset handler. On the simulator the host process has
 * a main of its own, so the firmware archive's `main` is renamed q73_firmware_main at build
 * time (like the allocation symbols, see cmake/q73.cmake); q73_firmware_boot is the same entry
 * in the shape sim_cpu_boot expects. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Body of the "Init" thread: the late hardware bring-up, the start-up of services and hooks,
 * then the thread reaper for ever. Ignores its context. */
int32_t init_task(void* context);

/* The firmware's main as seen from host code; never returns. */
__attribute__((noreturn)) int q73_firmware_main(void);
/* sim_cpu_boot(q73_firmware_boot, NULL) boots the firmware. */
void q73_firmware_boot(void* context);

#ifdef __cplusplus
}
#endif
