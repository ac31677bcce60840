/*
 * Queues of fixed-size items copied by value; also the base of semaphores and mutexes.
 * Waiters are woken by priority, then first come first served.
 */
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A handle is the address of the caller's StaticQueue_t, the same struct under another name, so
   that block and its storage must outlive every use of the handle. */
typedef struct QueueDefinition* QueueHandle_t;

#define queueSEND_TO_BACK ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE ((BaseType_t)2)

#define queueQUEUE_TYPE_BASE ((uint8_t)0U)
#define queueQUEUE_TYPE_MUTEX ((uint8_t)1U)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2U)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((uint8_t)3U)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX ((uint8_t)4U)

/* storage: length * item_size bytes (may be NULL when item_size is 0). */
QueueHandle_t xQueueGenericCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                                        StaticQueue_t* queue_buffer, uint8_t type);
/* The storage is passed without a cast, so it has to be a byte array: 4 items of 12 bytes need 48
   bytes. */
#define xQueueCreateStatic(len, size, storage, buf) \
    xQueueGenericCreateStatic((len), (size), (storage), (buf), queueQUEUE_TYPE_BASE)
void vQueueDelete(QueueHandle_t queue);

/* The wait for space lasts at most the given ticks. errQUEUE_FULL equals pdFALSE, so testing the
   result against pdPASS covers the time-out. */
BaseType_t xQueueGenericSend(QueueHandle_t queue, const void* item, TickType_t ticks, BaseType_t position);
/* A handler cannot block, hence no tick count. Set the woken flag to pdFALSE first, since it is
   only ever raised, then hand it to portYIELD_FROM_ISR at the handler's exit. */
BaseType_t xQueueGenericSendFromISR(QueueHandle_t queue, const void* item, BaseType_t* woken,
                                    BaseType_t position);
#define xQueueSend(q, i, t) xQueueGenericSend((q), (i), (t), queueSEND_TO_BACK)
#define xQueueSendToBack(q, i, t) xQueueGenericSend((q), (i), (t), queueSEND_TO_BACK)
#define xQueueSendToFront(q, i, t) xQueueGenericSend((q), (i), (t), queueSEND_TO_FRONT)
/* Meant for queues of length 1: a full queue has its item replaced, so there is no space to wait
   for and the ticks are 0. */
#define xQueueOverwrite(q, i) xQueueGenericSend((q), (i), 0, queueOVERWRITE)
#define xQueueSendFromISR(q, i, w) xQueueGenericSendFromISR((q), (i), (w), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(q, i, w) xQueueGenericSendFromISR((q), (i), (w), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(q, i, w) xQueueGenericSendFromISR((q), (i), (w), queueSEND_TO_FRONT)
#define xQueueOverwriteFromISR(q, i, w) xQueueGenericSendFromISR((q), (i), (w), queueOVERWRITE)

BaseType_t xQueueReceive(QueueHandle_t queue, void* buffer, TickType_t ticks);
BaseType_t xQueuePeek(QueueHandle_t queue, void* buffer, TickType_t ticks);
BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void* buffer, BaseType_t* woken);
/* Peeking removes nothing and frees no space, so no sender can become ready and there is no woken
   flag. */
BaseType_t xQueuePeekFromISR(QueueHandle_t queue, void* buffer);

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t queue);
/* Length minus the items waiting: 8 slots holding 3 items give 5. Another task or an interrupt can
   change this before the caller acts on it. */
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t queue);
BaseType_t xQueueIsQueueEmptyFromISR(QueueHandle_t queue);
BaseType_t xQueueIsQueueFullFromISR(QueueHandle_t queue);
BaseType_t xQueueGenericReset(QueueHandle_t queue, BaseType_t new_queue);
#define xQueueReset(q) xQueueGenericReset((q), pdFALSE)
uint8_t ucQueueGetQueueType(QueueHandle_t queue);

/* Semaphore and mutex primitives (use the semphr.h names). */
QueueHandle_t xQueueCreateMutexStatic(uint8_t type, StaticQueue_t* buffer);
/* The initial count must not exceed the maximum. */
QueueHandle_t xQueueCreateCountingSemaphoreStatic(UBaseType_t max_count, UBaseType_t initial_count,
                                                  StaticQueue_t* buffer);
BaseType_t xQueueSemaphoreTake(QueueHandle_t queue, TickType_t ticks);
/* Not for mutexes: their ownership and priority inheritance belong to a task, which a handler is
   not. */
BaseType_t xQueueGiveFromISR(QueueHandle_t queue, BaseType_t* woken);
/* Takes by the holder nest, so three successful takes need three gives before another task can
   have the mutex. */
BaseType_t xQueueTakeMutexRecursive(QueueHandle_t mutex, TickType_t ticks);
BaseType_t xQueueGiveMutexRecursive(QueueHandle_t mutex);
struct tskTaskControlBlock* xQueueGetMutexHolder(QueueHandle_t semaphore);
struct tskTaskControlBlock* xQueueGetMutexHolderFromISR(QueueHandle_t semaphore);

#ifdef __cplusplus
}
#endif
