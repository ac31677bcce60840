/*
 * Wraps FreeRTOS software timers in an object that is its own kernel handle, so a KeloTimer
 * pointer can be cast straight to TimerHandle_t. Start, stop and free post commands to the timer
 * service task, which also runs the callbacks, so a new state shows once that task has handled the
 * command. Free depends on this order: it queues the delete, flushes the queue and then releases
 * the memory.
 */
#include "kelo/core/timer.h"

#include <stdlib.h>

#include <FreeRTOS.h>
#include <event_groups.h>
#include <timers.h>

#include "kelo/core/check.h"
#include "kelo/core/kernel.h"

struct KeloTimer {
    StaticTimer_t container; /* first: the object is the kernel handle */
    KeloTimerCallback cb_func;
    void* cb_context;
};

static void kelo_timer_callback(TimerHandle_t handle) {
    KeloTimer* timer = pvTimerGetTimerID(handle);
    timer->cb_func(timer->cb_context);
}

KeloTimer* kelo_timer_alloc(KeloTimerCallback callback, KeloTimerType type, void* context) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(callback);
    kelo_check(type == KeloTimerTypeOnce || type == KeloTimerTypePeriodic);
    KeloTimer* timer = malloc(sizeof(KeloTimer));
    timer->cb_func = callback;
    timer->cb_context = context;
    /* the period is set by every start */
    TimerHandle_t handle = xTimerCreateStatic(
        NULL, 1, type == KeloTimerTypePeriodic ? pdTRUE : pdFALSE, timer, kelo_timer_callback, &timer->container);
    /* Proves the cast the other functions rely on: it fails if container is ever moved from the
       start of the struct. */
    kelo_check(handle == (TimerHandle_t)timer);
    return timer;
}

void kelo_timer_free(KeloTimer* timer) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(timer);
    kelo_check(xTimerDelete((TimerHandle_t)timer, portMAX_DELAY) == pdPASS);
    /* once the service thread has processed the delete, the callback cannot run any more */
    kelo_timer_flush();
    free(timer);
}

KeloStatus kelo_timer_start(KeloTimer* timer, uint32_t ticks) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(timer);
    kelo_check(ticks != KeloWaitForever);
    /* Changing the period also starts a stopped timer, so one command both sets the period and
       starts or restarts the countdown. The block time of 0 makes a full queue an error return
       instead of a wait. */
    if(xTimerChangePeriod((TimerHandle_t)timer, ticks, 0) != pdPASS) return KeloStatusErrorResource;
    return KeloStatusOk;
}

KeloStatus kelo_timer_stop(KeloTimer* timer) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(timer);
    kelo_check(xTimerStop((TimerHandle_t)timer, portMAX_DELAY) == pdPASS);
    return KeloStatusOk;
}

bool kelo_timer_is_running(KeloTimer* timer) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    kelo_check(timer);
    return xTimerIsTimerActive((TimerHandle_t)timer) != pdFALSE;
}

static void kelo_timer_flush_callback(void* event_group, uint32_t unused) {
    (void)unused;
    xEventGroupSetBits((EventGroupHandle_t)event_group, 1);
}

void kelo_timer_flush(void) {
    kelo_check(!kelo_kernel_is_irq_or_masked());
    StaticEventGroup_t container;
    EventGroupHandle_t event_group = xEventGroupCreateStatic(&container);
    kelo_check(event_group);
    /* The call joins the same first-in, first-out queue as the timer commands, so it runs after
       those queued earlier. The event group lives on this stack, so the function must wait for the
       bit before returning. */
    kelo_check(xTimerPendFunctionCall(kelo_timer_flush_callback, event_group, 0, portMAX_DELAY) == pdPASS);
    xEventGroupWaitBits(event_group, 1, pdTRUE, pdTRUE, portMAX_DELAY);
    vEventGroupDelete(event_group);
}
