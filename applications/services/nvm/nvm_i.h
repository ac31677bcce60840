/* The service's instance, private to the service. */
#pragma once

#include "kelo/core/mutex.h"
#include "nvm.h"
#include "testing/nvm_testing.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Nvm {
    KeloMutex* lock; /* around every store operation (the store's lock hooks) */
};


#ifdef __cplusplus
}
#endif
