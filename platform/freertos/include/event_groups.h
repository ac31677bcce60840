/*
 * Event groups: 24 usable bits. Setting and clearing from an interrupt are deferred to the
 * timer-service task ("TimersSrv"), which performs them in order with timer commands and
 * pended calls.
 */
#pragma once

#include "FreeRTOS.h"
#include "timers.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct EventGroupDef_t* EventGroupHandle_t;
typedef TickType_t EventBits_t;

#define eventGROUP_USABLE_BITS 24
#define eventGROUP_USABLE_MASK ((EventBits_t)0x00ffffffUL)

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* buffer);
/* Waiting tasks are released with the bits 0. */
void vEventGroupDelete(EventGroupHandle_t group);

/* Returns the bits at the time the call returns (bits that woken waiters cleared are gone). */
EventBits_t xEventGroupSetBits(EventGroupHandle_t group, EventBits_t bits);
/* Returns the bits before clearing. */
EventBits_t xEventGroupClearBits(EventGroupHandle_t group, EventBits_t bits);
/* Returns the bits at the moment the wait ended (before any clearing on exit); on time-out the
 * current bits, so the caller tests the condition on the result. */
EventBits_t xEventGroupWaitBits(EventGroupHandle_t group, EventBits_t bits, BaseType_t clear_on_exit,
                                BaseType_t wait_for_all, TickType_t ticks);
EventBits_t xEventGroupSync(EventGroupHandle_t group, EventBits_t set, EventBits_t wait, TickType_t ticks);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t group);
#define xEventGroupGetBits(g) xEventGroupClearBits((g), 0)

/* Deferred through the timer-service queue: pdPASS when queued, pdFAIL when it was full. */
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t group, EventBits_t bits, BaseType_t* woken);
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t group, EventBits_t bits);

/* The functions the timer task runs for the deferred operations (pended-call signature). */
void vEventGroupSetBitsCallback(void* group, uint32_t bits);
void vEventGroupClearBitsCallback(void* group, uint32_t bits);

#ifdef __cplusplus
}
#endif
