/*
 * Wraps FreeRTOS static mutexes, normal and recursive, in one object whose address is also the
 * kernel handle. The type stored at allocation selects the matching kernel calls in acquire and
 * release. Both refuse to run in an interrupt, while the owner can be asked for from anywhere.
 */
#include "kelo/core/mutex.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>

#include "cpu_i.h"
#include "kelo/core/check.h"
#include "kelo/core/event_loop_link.h"

struct KeloMutex {
    StaticSemaphore_t container; /* first: the object is the kernel handle */
    KeloEventLoopLink event_loop_link;
    /* Must match the kernel call that created the mutex, because recursive and normal mutexes are
       taken and given by different functions. */
    KeloMutexType type;
};

KeloMutex* kelo_mutex_alloc(KeloMutexType type) {
    kelo_check(!kelo_cpu_in_isr());
    KeloMutex* mutex = malloc(sizeof(KeloMutex));
    kelo_event_loop_link_init(&mutex->event_loop_link);
    SemaphoreHandle_t handle = NULL;
    if(type == KeloMutexTypeNormal) {
        handle = xSemaphoreCreateMutexStatic(&mutex->container);
    } else if(type == KeloMutexTypeRecursive) {
        handle = xSemaphoreCreateRecursiveMutexStatic(&mutex->container);
    } else {
        kelo_crash();
    }
    kelo_check(handle == (SemaphoreHandle_t)mutex);
    mutex->type = type;
    return mutex;
}

void kelo_mutex_free(KeloMutex* mutex) {
    kelo_check(!kelo_cpu_in_isr());
    kelo_check(mutex);
    /* The link is part of the memory freed below, so it must not be in use by an event loop. */
    kelo_check(!kelo_event_loop_link_is_subscribed(&mutex->event_loop_link));
    vSemaphoreDelete((SemaphoreHandle_t)mutex);
    free(mutex);
}

KeloStatus kelo_mutex_acquire(KeloMutex* mutex, KeloWait timeout) {
    kelo_check(mutex);
    if(kelo_cpu_in_isr()) return KeloStatusErrorISR;
    SemaphoreHandle_t handle = (SemaphoreHandle_t)mutex;
    BaseType_t taken = mutex->type == KeloMutexTypeRecursive ? xSemaphoreTakeRecursive(handle, timeout)
                                                              : xSemaphoreTake(handle, timeout);
    if(taken == pdPASS) return KeloStatusOk;
    return timeout != 0 ? KeloStatusErrorTimeout : KeloStatusErrorResource;
}

/* The holder test covers both types, and a free mutex has no holder, so releasing it once too
   often also ends in the resource error. */
KeloStatus kelo_mutex_release(KeloMutex* mutex) {
    kelo_check(mutex);
    if(kelo_cpu_in_isr()) return KeloStatusErrorISR;
    SemaphoreHandle_t handle = (SemaphoreHandle_t)mutex;
    /* only the holder may give a mutex back */
    if(xSemaphoreGetMutexHolder(handle) != xTaskGetCurrentTaskHandle()) return KeloStatusErrorResource;
    /* A recursive give only lowers the count until the last one: after two takes, the first give
       leaves the caller as owner. */
    BaseType_t given = mutex->type == KeloMutexTypeRecursive ? xSemaphoreGiveRecursive(handle)
                                                              : xSemaphoreGive(handle);
    return given == pdPASS ? KeloStatusOk : KeloStatusErrorResource;
}

/* The answer is a snapshot: unless the caller is the owner, it may be outdated on return. */
KeloThreadId kelo_mutex_get_owner(KeloMutex* mutex) {
    kelo_check(mutex);
    SemaphoreHandle_t handle = (SemaphoreHandle_t)mutex;
    if(kelo_cpu_in_isr()) return (KeloThreadId)xSemaphoreGetMutexHolderFromISR(handle);
    return (KeloThreadId)xSemaphoreGetMutexHolder(handle);
}
