/* The service's instance, private to the service and its tests. */
#pragma once

#include "kelo/core/mutex.h"
#include "nvm.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Nvm {
    KeloMutex* lock; /* around every store operation (the store's lock hooks) */
};

extern Nvm nvm_instance;

/* For tests that boot more than once in a process: closes the store and frees the lock, so
 * the next start begins as after a reset (the record registry is the test's). */
void nvm_power_off(void);

#ifdef __cplusplus
}
#endif
