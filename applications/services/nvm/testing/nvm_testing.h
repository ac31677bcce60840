/* What the NVM service offers its tests beyond its public face. */
#pragma once

#include "nvm.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The one instance, which the record "nvm" names. */
extern Nvm nvm_instance;

/* For tests that boot more than once in a process: closes the store and frees the lock, so
 * the next start begins as after a reset (the record registry is the test's). */
void nvm_power_off(void);

#ifdef __cplusplus
}
#endif
