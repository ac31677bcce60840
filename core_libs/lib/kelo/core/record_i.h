/* Record registry internals. */
#pragma once

#include "kelo/core/mutex.h"
#include "kelo/core/record.h"

KELO_EXTERN_C_BEGIN

/* Drops the registry with every entry, so that a test's boot starts from none and the heap
 * comes back to its figure. The firmware itself never tears the registry down. */
void kelo_record_deinit(void);

/* The registry's mutex, for tests that hold the registry to delay a caller. */
KeloMutex* kelo_record_get_mutex(void);

KELO_EXTERN_C_END
