/* What the supervisor offers its tests beyond its public face: the instance, so a test can
 * run the loop in a thread of its own and stop it, and the health checks. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kelo/core/event_loop.h"
#include "supervisor/supervisor.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SUPERVISOR_POLL_PERIOD_MS 1000u
#define SUPERVISOR_COOLDOWN_MS 10000u
/* A count above this ends the firmware. */
#define SUPERVISOR_ERROR_THRESHOLD 10u

typedef struct {
    KeloEventLoop* event_loop;
    KeloEventLoopTimer* poll_timer;     /* periodic, every poll period */
    KeloEventLoopTimer* cooldown_timer; /* one-shot, restarted by every failing poll */
    uint32_t error_count;
} Supervisor;

typedef struct {
    const char* name;
    bool (*handler)(void); /* true when healthy */
} SupervisorPolledHealthCheck;

extern const SupervisorPolledHealthCheck supervisor_polled_health_checks[];
extern const size_t supervisor_polled_health_checks_count;

/* In the thread that runs the loop: the loop, both timers, the wait for the record "wifi", the
 * poll timer started. */
Supervisor* supervisor_alloc(void);
void supervisor_free(Supervisor* instance);

/* The TLS signing path: passes without a device key, fails when the key cannot be read or
 * cannot sign. */
bool supervisor_is_tls_crypto_healthy(void);

#ifdef __cplusplus
}
#endif
