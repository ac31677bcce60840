/* What the core layer offers its tests beyond its public face: tearing the record registry
 * down between boots, holding the registry, and the string's storage. The firmware itself
 * never calls these. */
#pragma once

#include "kelo/core/mutex.h"
#include "kelo/core/string.h"

KELO_EXTERN_C_BEGIN

/* Drops the registry with every entry, so that a test's boot starts from none and the heap
 * comes back to its figure. */
void kelo_record_deinit(void);

/* The registry's mutex, for tests that hold the registry to delay a caller. */
KeloMutex* kelo_record_get_mutex(void);

/* Bytes usable including the terminator (8 while inline), for tests of the growth rule. */
size_t kelo_string_capacity(const KeloString* string);
bool kelo_string_is_inline(const KeloString* string);

KELO_EXTERN_C_END
