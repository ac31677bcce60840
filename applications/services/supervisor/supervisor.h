/* The supervisor: polls the health checks of the functions the host relies on once a second
 * and ends the firmware with a crash report ("Error threshold exceeded") when failures keep
 * coming. Failures are forgiven 10 s after the last failing poll. The only check signs random
 * data with the stored TLS device key.
 *
 * The service "Supervisor" of the service table; it publishes nothing. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The service's thread body: builds the instance, waits for the network processor (record
 * "wifi") and runs the loop. Returns 0 only when the loop is stopped. */
int32_t supervisor_srv(void* arg);

#ifdef __cplusplus
}
#endif
