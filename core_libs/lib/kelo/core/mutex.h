/* Mutexes, normal and recursive (with priority inheritance, as the kernel's mutexes). */
#pragma once

#include "kelo/core/base.h"
#include "kelo/core/thread.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloMutex KeloMutex;

typedef enum {
    KeloMutexTypeNormal = 0,
    KeloMutexTypeRecursive = 1, /* the owner may take it again and releases it as often */
} KeloMutexType;

KeloMutex* kelo_mutex_alloc(KeloMutexType type);
void kelo_mutex_free(KeloMutex* mutex);
/* KeloStatusOk; KeloStatusErrorTimeout (timeout not 0) or KeloStatusErrorResource (0);
 * KeloStatusErrorISR from an interrupt. */
KeloStatus kelo_mutex_acquire(KeloMutex* mutex, KeloWait timeout);
/* KeloStatusErrorResource when the caller does not hold it. */
KeloStatus kelo_mutex_release(KeloMutex* mutex);
/* The holder, or NULL; usable from interrupts. */
KeloThreadId kelo_mutex_get_owner(KeloMutex* mutex);

KELO_EXTERN_C_END
