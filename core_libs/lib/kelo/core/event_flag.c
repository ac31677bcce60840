#include "kelo/core/event_flag.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <event_groups.h>

#include "cpu_i.h"
#include "kelo/core/check.h"
#include "kelo/core/critical.h"
#include "kelo/core/event_loop_link.h"

#define KELO_EVENT_FLAG_INVALID_BITS 0xFF000000u /* the kernel keeps the top byte */

struct KeloEventFlag {
    StaticEventGroup_t container; /* first: the object is the kernel handle */
    KeloEventLoopLink event_loop_link;
};

KeloEventFlag* kelo_event_flag_alloc(void) {
    kelo_check(!kelo_cpu_in_isr());
    KeloEventFlag* flag = malloc(sizeof(KeloEventFlag));
    kelo_event_loop_link_init(&flag->event_loop_link);
    EventGroupHandle_t handle = xEventGroupCreateStatic(&flag->container);
    kelo_check(handle == (EventGroupHandle_t)flag);
    return flag;
}

void kelo_event_flag_free(KeloEventFlag* flag) {
    kelo_check(!kelo_cpu_in_isr());
    kelo_check(flag);
    kelo_check(!kelo_event_loop_link_is_subscribed(&flag->event_loop_link));
    vEventGroupDelete((EventGroupHandle_t)flag);
    free(flag);
}

/* Set and clear run inside a critical section, so the change is one step for every other
 * thread and interrupt; a waiter woken by it runs once the section is left. */
uint32_t kelo_event_flag_set(KeloEventFlag* flag, uint32_t flags) {
    kelo_check(flag);
    kelo_check((flags & KELO_EVENT_FLAG_INVALID_BITS) == 0);
    EventGroupHandle_t handle = (EventGroupHandle_t)flag;
    uint32_t result;
    KELO_CRITICAL_ENTER();
    if(kelo_cpu_in_isr()) {
        /* the kernel defers the change to its timer-service thread */
        BaseType_t woken = pdFALSE;
        if(xEventGroupSetBitsFromISR(handle, flags, &woken) == pdPASS) {
            result = flags;
            portYIELD_FROM_ISR(woken);
        } else {
            result = KeloFlagErrorResource;
        }
    } else {
        result = (uint32_t)xEventGroupSetBits(handle, flags);
    }
    KELO_CRITICAL_EXIT();
    return result;
}

uint32_t kelo_event_flag_clear(KeloEventFlag* flag, uint32_t flags) {
    kelo_check(flag);
    kelo_check((flags & KELO_EVENT_FLAG_INVALID_BITS) == 0);
    EventGroupHandle_t handle = (EventGroupHandle_t)flag;
    uint32_t result;
    KELO_CRITICAL_ENTER();
    if(kelo_cpu_in_isr()) {
        result = (uint32_t)xEventGroupGetBitsFromISR(handle);
        if(xEventGroupClearBitsFromISR(handle, flags) == pdPASS) {
            /* the deferred clear must run before the interrupted thread goes on */
            portYIELD_FROM_ISR(pdTRUE);
        } else {
            result = KeloFlagErrorResource;
        }
    } else {
        result = (uint32_t)xEventGroupClearBits(handle, flags);
    }
    KELO_CRITICAL_EXIT();
    return result;
}

uint32_t kelo_event_flag_wait(KeloEventFlag* flag, uint32_t flags, uint32_t options, KeloWait timeout) {
    kelo_check(!kelo_cpu_in_isr());
    kelo_check(flag);
    kelo_check((flags & KELO_EVENT_FLAG_INVALID_BITS) == 0);
    bool wait_all = (options & KeloFlagWaitAll) != 0;
    bool clear = (options & KeloFlagNoClear) == 0;
    uint32_t word = (uint32_t)xEventGroupWaitBits(
        (EventGroupHandle_t)flag, flags, clear ? pdTRUE : pdFALSE, wait_all ? pdTRUE : pdFALSE, timeout);
    bool met = wait_all ? (word & flags) == flags : (word & flags) != 0;
    if(!met) return timeout != 0 ? KeloFlagErrorTimeout : KeloFlagErrorResource;
    return word;
}
