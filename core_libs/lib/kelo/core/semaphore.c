/*
 * Wraps a FreeRTOS semaphore in an object that an event loop can also watch. The kernel's static
 * control block is the first member, so one pointer serves as both the object and the kernel
 * handle. Acquire and release choose the interrupt or the thread variant of the kernel call, and
 * after a success they notify the event loop link. Taking a count announces Out, as space has
 * appeared, and giving one announces In. The contract at the end lets a loop reach the link and
 * ask whether either condition holds now.
 */
#include "kelo/core/semaphore.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <semphr.h>
#include <task.h>

#include "cpu_i.h"
#include "kelo/core/check.h"

struct KeloSemaphore {
    StaticSemaphore_t container; /* first: the object is the kernel handle */
    KeloEventLoopLink event_loop_link;
    /* Kept here because get_space subtracts the current count from it. */
    uint32_t max_count;
};

KeloSemaphore* kelo_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
    kelo_check(!kelo_cpu_in_isr());
    kelo_check(max_count >= 1);
    kelo_check(initial_count <= max_count);
    KeloSemaphore* semaphore = malloc(sizeof(KeloSemaphore));
    kelo_event_loop_link_init(&semaphore->event_loop_link);
    semaphore->max_count = max_count;
    SemaphoreHandle_t handle;
    if(max_count == 1) {
        handle = xSemaphoreCreateBinaryStatic(&semaphore->container);
        kelo_check(handle == (SemaphoreHandle_t)semaphore);
        /* The kernel creates a binary semaphore empty, so an initial count of 1 has to be given
           afterwards. */
        if(initial_count != 0) kelo_check(xSemaphoreGive(handle) == pdPASS);
    } else {
        handle = xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container);
        kelo_check(handle == (SemaphoreHandle_t)semaphore);
    }
    return semaphore;
}

void kelo_semaphore_free(KeloSemaphore* semaphore) {
    kelo_check(semaphore);
    kelo_check(!kelo_cpu_in_isr());
    /* The link is stored inside this object, so it must be unsubscribed before the memory is
       released. */
    kelo_check(!kelo_event_loop_link_is_subscribed(&semaphore->event_loop_link));
    vSemaphoreDelete((SemaphoreHandle_t)semaphore);
    free(semaphore);
}

KeloStatus kelo_semaphore_acquire(KeloSemaphore* semaphore, KeloWait timeout) {
    kelo_check(semaphore);
    SemaphoreHandle_t handle = (SemaphoreHandle_t)semaphore;
    if(kelo_cpu_in_isr()) {
        /* An interrupt cannot block, so a non-zero timeout is refused before the semaphore is
           touched. */
        if(timeout != 0) return KeloStatusErrorParameter;
        BaseType_t woken = pdFALSE;
        if(xSemaphoreTakeFromISR(handle, &woken) != pdPASS) return KeloStatusErrorResource;
        portYIELD_FROM_ISR(woken);
    } else if(xSemaphoreTake(handle, timeout) != pdPASS) {
        /* With timeout 0 nothing was waited for, so the failure means no count was available;
           otherwise the wait ran out. */
        return timeout != 0 ? KeloStatusErrorTimeout : KeloStatusErrorResource;
    }
    kelo_event_loop_link_notify(&semaphore->event_loop_link, KeloEventLoopEventOut);
    return KeloStatusOk;
}

KeloStatus kelo_semaphore_release(KeloSemaphore* semaphore) {
    kelo_check(semaphore);
    SemaphoreHandle_t handle = (SemaphoreHandle_t)semaphore;
    if(kelo_cpu_in_isr()) {
        BaseType_t woken = pdFALSE;
        if(xSemaphoreGiveFromISR(handle, &woken) != pdPASS) return KeloStatusErrorResource;
        portYIELD_FROM_ISR(woken);
    } else if(xSemaphoreGive(handle) != pdPASS) {
        /* The kernel refuses a give at the maximum, so the count stays as it was and no event is
           sent. */
        return KeloStatusErrorResource;
    }
    kelo_event_loop_link_notify(&semaphore->event_loop_link, KeloEventLoopEventIn);
    return KeloStatusOk;
}

uint32_t kelo_semaphore_get_count(KeloSemaphore* semaphore) {
    kelo_check(semaphore);
    SemaphoreHandle_t handle = (SemaphoreHandle_t)semaphore;
    if(kelo_cpu_in_isr()) return (uint32_t)uxSemaphoreGetCountFromISR(handle);
    return (uint32_t)uxSemaphoreGetCount(handle);
}

uint32_t kelo_semaphore_get_space(KeloSemaphore* semaphore) {
    kelo_check(semaphore);
    SemaphoreHandle_t handle = (SemaphoreHandle_t)semaphore;
    uint32_t count;
    if(kelo_cpu_in_isr()) {
        UBaseType_t mask = taskENTER_CRITICAL_FROM_ISR();
        count = (uint32_t)uxSemaphoreGetCountFromISR(handle);
        taskEXIT_CRITICAL_FROM_ISR(mask);
    } else {
        count = (uint32_t)uxSemaphoreGetCount(handle);
    }
    /* The count cannot exceed max_count, so the unsigned subtraction does not wrap: a maximum of 3
       with a count of 1 leaves 2. */
    return semaphore->max_count - count;
}

static KeloEventLoopLink* kelo_semaphore_get_link(void* object) {
    kelo_check(object);
    return &((KeloSemaphore*)object)->event_loop_link;
}

static bool kelo_semaphore_get_level(void* object, KeloEventLoopEvent event) {
    KeloSemaphore* semaphore = object;
    /* Only the bits that name the event select the case; other bits in the value are ignored. */
    switch(event & KeloEventLoopEventMask) {
    case KeloEventLoopEventIn:
        return kelo_semaphore_get_count(semaphore) > 0;
    case KeloEventLoopEventOut:
        return kelo_semaphore_get_space(semaphore) > 0;
    default:
        kelo_crash();
    }
}

const KeloEventLoopContract kelo_semaphore_event_loop_contract = {
    .get_link = kelo_semaphore_get_link,
    .get_level = kelo_semaphore_get_level,
};
