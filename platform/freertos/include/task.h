/*
 * Tasks: static creation and deletion, priorities, delays, suspension, the scheduler,
 * thread-local storage pointers, indexed notifications and the system-state snapshot.
 */
#pragma once

#include "FreeRTOS.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The struct stays incomplete here, so callers can only hold and pass back the handle. It points
   at the StaticTask_t supplied at creation, so that buffer must stay valid for as long as the task
   exists. */
typedef struct tskTaskControlBlock* TaskHandle_t;
typedef void (*TaskFunction_t)(void* parameters);

typedef enum {
    eRunning = 0, /* the task querying its own state */
    eReady,
    eBlocked, /* waiting for time or an object (also without a timeout) */
    eSuspended,
    eDeleted,
    eInvalid,
} eTaskState;

/* How the sender's value changes the slot: ignored, ORed in, ignored in favour of adding one,
   stored, or stored only when no notification is pending. In that last case a pending one makes
   the call return pdFAIL and keeps the old value. */
typedef enum {
    eNoAction = 0,
    eSetBits,
    eIncrement,
    eSetValueWithOverwrite,
    eSetValueWithoutOverwrite,
} eNotifyAction;

/* A start time for xTaskCheckForTimeOut. The overflow count tells a wrapped tick counter from a
   long wait: entering at 0xFFFFFFF0 and checking at 0x10 is 32 ticks, found by unsigned
   subtraction. */
typedef struct xTIME_OUT {
    BaseType_t xOverflowCount;
    TickType_t xTimeOnEntering;
} TimeOut_t;

typedef struct xTASK_STATUS {
    TaskHandle_t xHandle;
    const char* pcTaskName;
    UBaseType_t xTaskNumber;
    eTaskState eCurrentState;
    /* Differs from the base priority while the task holds a mutex that a more urgent task wants: a
       holder of base 3 with a waiter of priority 8 shows 8 here and 3 below. */
    UBaseType_t uxCurrentPriority;
    UBaseType_t uxBasePriority;
    configRUN_TIME_COUNTER_TYPE ulRunTimeCounter;
    StackType_t* pxStackBase; /* lowest address of the stack given at creation */
    configSTACK_DEPTH_TYPE usStackHighWaterMark; /* words */
} TaskStatus_t;

#define tskIDLE_PRIORITY ((UBaseType_t)0U)
#define tskNO_AFFINITY ((BaseType_t)-1)
#define tskDEFAULT_INDEX_TO_NOTIFY 0

/* Suspended is 0, while not started and running are both non-zero, so compare the state with these
   names instead of testing it for truth. */
#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

#define taskYIELD() portYIELD()
#define taskENTER_CRITICAL() portENTER_CRITICAL()
#define taskEXIT_CRITICAL() portEXIT_CRITICAL()
/* Returns the previous interrupt mask. Hand that same value to taskEXIT_CRITICAL_FROM_ISR, or the
   mask in force before the section is not restored. */
#define taskENTER_CRITICAL_FROM_ISR() portSET_INTERRUPT_MASK_FROM_ISR()
#define taskEXIT_CRITICAL_FROM_ISR(x) portCLEAR_INTERRUPT_MASK_FROM_ISR(x)
#define taskDISABLE_INTERRUPTS() portDISABLE_INTERRUPTS()
#define taskENABLE_INTERRUPTS() portENABLE_INTERRUPTS()

/* ---- Creation and deletion ---- */
/* The name is copied (at most configMAX_TASK_NAME_LEN - 1 characters). The stack buffer is
 * recorded as the task's stack (pxStackBase); the task itself runs on a host thread. */
TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name, uint32_t stack_depth,
                               void* parameters, UBaseType_t priority, StackType_t* stack_buffer,
                               StaticTask_t* task_buffer);
/* NULL deletes the calling task. */
void vTaskDelete(TaskHandle_t task);

/* ---- Control ---- */
void vTaskDelay(TickType_t ticks);
/* Wakes at the previous wake time plus the increment, so the period does not drift with the work
   done. With 100 stored, an increment of 10 and 3 ticks of work, it wakes at 110 and stores 110.
   Set the variable to the current tick before the first call. pdFALSE means the wake time had
   already passed and there was no delay. */
BaseType_t xTaskDelayUntil(TickType_t* previous_wake_time, TickType_t increment);
#define vTaskDelayUntil(prev, inc) ((void)xTaskDelayUntil((prev), (inc)))
BaseType_t xTaskAbortDelay(TaskHandle_t task);
UBaseType_t uxTaskPriorityGet(TaskHandle_t task);
UBaseType_t uxTaskPriorityGetFromISR(TaskHandle_t task);
UBaseType_t uxTaskBasePriorityGet(TaskHandle_t task);
void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority);
/* Suspensions do not nest: one vTaskResume undoes several calls. NULL suspends the caller, which
   then needs another task or an interrupt to resume it. */
void vTaskSuspend(TaskHandle_t task);
void vTaskResume(TaskHandle_t task);
BaseType_t xTaskResumeFromISR(TaskHandle_t task);
eTaskState eTaskGetState(TaskHandle_t task);

/* ---- Scheduler ---- */
void vTaskStartScheduler(void);
void vTaskEndScheduler(void);
void vTaskSuspendAll(void); /* nests; allowed before the scheduler starts */
/* Each vTaskSuspendAll needs one matching call, and only the last one lets tasks switch again.
   pdTRUE means a switch already took place here, so the caller need not yield. */
BaseType_t xTaskResumeAll(void);
BaseType_t xTaskGetSchedulerState(void);

/* ---- Information ---- */
TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
UBaseType_t uxTaskGetNumberOfTasks(void);
char* pcTaskGetName(TaskHandle_t task); /* NULL: the calling task (NULL before the scheduler) */
TaskHandle_t xTaskGetHandle(const char* name);
TaskHandle_t xTaskGetCurrentTaskHandle(void); /* NULL before the scheduler starts */
TaskHandle_t xTaskGetIdleTaskHandle(void);
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task); /* words */
configSTACK_DEPTH_TYPE uxTaskGetStackHighWaterMark2(TaskHandle_t task);
/* Returns the number of entries filled, or 0 when the array has fewer slots than there are tasks.
   Leave spare room for tasks created after the count was taken. */
UBaseType_t uxTaskGetSystemState(TaskStatus_t* status_array, UBaseType_t array_size,
                                 configRUN_TIME_COUNTER_TYPE* total_run_time);
/* Pass eInvalid as the state to have it looked up, or a known state to save that work. */
void vTaskGetInfo(TaskHandle_t task, TaskStatus_t* status, BaseType_t get_high_water_mark,
                  eTaskState state);
configRUN_TIME_COUNTER_TYPE ulTaskGetIdleRunTimeCounter(void);
configRUN_TIME_COUNTER_TYPE ulTaskGetRunTimeCounter(TaskHandle_t task);

/* ---- Thread-local storage ---- */
void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void* value);
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index);

/* ---- Time-outs ---- */
void vTaskSetTimeOutState(TimeOut_t* time_out);
void vTaskInternalSetTimeOutState(TimeOut_t* time_out);
/* Returns pdTRUE once the wait is used up. Otherwise it subtracts the elapsed ticks and restamps
   time_out, so a loop can block again for the rest: 100 ticks to wait with 30 gone leaves 70. */
BaseType_t xTaskCheckForTimeOut(TimeOut_t* time_out, TickType_t* ticks_to_wait);

/* ---- Notifications (configTASK_NOTIFICATION_ARRAY_ENTRIES slots) ---- */
BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value,
                              eNotifyAction action, uint32_t* previous_value);
/* The woken flag is set to pdTRUE when a switch is due and is not cleared otherwise, so start it
   at pdFALSE. */
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                     eNotifyAction action, uint32_t* previous_value,
                                     BaseType_t* higher_priority_task_woken);
void vTaskGenericNotifyGiveFromISR(TaskHandle_t task, UBaseType_t index,
                                   BaseType_t* higher_priority_task_woken);
/* The entry mask is applied only if no notification is pending. The exit mask is applied after the
   value is copied out: a value of 5 with exit mask 1 hands 5 to the caller and leaves 4. */
BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry,
                                  uint32_t clear_on_exit, uint32_t* value, TickType_t ticks);
/* Returns the value before it is changed, or 0 on time-out. After three gives, pdTRUE returns 3
   and leaves 0 (a binary semaphore), while pdFALSE returns 3 and leaves 2 (a counting one). */
uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit, TickType_t ticks);
/* Drops only the pending mark and leaves the value alone; ulTaskGenericNotifyValueClear clears
   value bits instead. */
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index);
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index, uint32_t bits);

#define xTaskNotifyIndexed(t, i, v, a) xTaskGenericNotify((t), (i), (v), (a), NULL)
#define xTaskNotify(t, v, a) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL)
#define xTaskNotifyAndQueryIndexed(t, i, v, a, p) xTaskGenericNotify((t), (i), (v), (a), (p))
#define xTaskNotifyAndQuery(t, v, a, p) \
    xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), (p))
#define xTaskNotifyGiveIndexed(t, i) xTaskGenericNotify((t), (i), 0, eIncrement, NULL)
#define xTaskNotifyGive(t) xTaskGenericNotify((t), tskDEFAULT_INDEX_TO_NOTIFY, 0, eIncrement, NULL)
#define xTaskNotifyFromISR(t, v, a, w) \
    xTaskGenericNotifyFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), NULL, (w))
#define xTaskNotifyIndexedFromISR(t, i, v, a, w) \
    xTaskGenericNotifyFromISR((t), (i), (v), (a), NULL, (w))
#define xTaskNotifyAndQueryFromISR(t, v, a, p, w) \
    xTaskGenericNotifyFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (v), (a), (p), (w))
#define xTaskNotifyAndQueryIndexedFromISR(t, i, v, a, p, w) \
    xTaskGenericNotifyFromISR((t), (i), (v), (a), (p), (w))
#define vTaskNotifyGiveFromISR(t, w) vTaskGenericNotifyGiveFromISR((t), tskDEFAULT_INDEX_TO_NOTIFY, (w))
#define vTaskNotifyGiveIndexedFromISR(t, i, w) vTaskGenericNotifyGiveFromISR((t), (i), (w))
#define xTaskNotifyWait(ce, cx, v, t) \
    xTaskGenericNotifyWait(tskDEFAULT_INDEX_TO_NOTIFY, (ce), (cx), (v), (t))
#define xTaskNotifyWaitIndexed(i, ce, cx, v, t) xTaskGenericNotifyWait((i), (ce), (cx), (v), (t))
#define ulTaskNotifyTake(c, t) ulTaskGenericNotifyTake(tskDEFAULT_INDEX_TO_NOTIFY, (c), (t))
#define ulTaskNotifyTakeIndexed(i, c, t) ulTaskGenericNotifyTake((i), (c), (t))
#define xTaskNotifyStateClear(t) xTaskGenericNotifyStateClear((t), tskDEFAULT_INDEX_TO_NOTIFY)
#define xTaskNotifyStateClearIndexed(t, i) xTaskGenericNotifyStateClear((t), (i))
#define ulTaskNotifyValueClear(t, b) ulTaskGenericNotifyValueClear((t), tskDEFAULT_INDEX_TO_NOTIFY, (b))
#define ulTaskNotifyValueClearIndexed(t, i, b) ulTaskGenericNotifyValueClear((t), (i), (b))

/* ---- Hooks the application supplies (weak defaults exist in the kernel) ---- */
void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words);
/* The size is in StackType_t words, not bytes. The task goes on using both buffers after the hook
   returns, so they must not be locals of the hook. */
void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack, uint32_t* stack_words);

#ifdef __cplusplus
}
#endif
