/*
 * Software timers and pended function calls, served by the timer-service task "TimersSrv"
 * (priority configTIMER_TASK_PRIORITY) from one FIFO of commands. Callbacks run in that task,
 * one at a time. Timers due at the same tick fire in the order they were started.
 */
#pragma once

#include "FreeRTOS.h"
#include "task.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tmrTimerControl* TimerHandle_t;
typedef void (*PendedFunction_t)(void* parameter1, uint32_t parameter2);

#define tmrCOMMAND_EXECUTE_CALLBACK_FROM_ISR ((BaseType_t)-2)
#define tmrCOMMAND_EXECUTE_CALLBACK ((BaseType_t)-1)
#define tmrCOMMAND_START_DONT_TRACE ((BaseType_t)0)
#define tmrCOMMAND_START ((BaseType_t)1)
#define tmrCOMMAND_RESET ((BaseType_t)2)
#define tmrCOMMAND_STOP ((BaseType_t)3)
#define tmrCOMMAND_CHANGE_PERIOD ((BaseType_t)4)
#define tmrCOMMAND_DELETE ((BaseType_t)5)
#define tmrFIRST_FROM_ISR_COMMAND ((BaseType_t)6)
#define tmrCOMMAND_START_FROM_ISR ((BaseType_t)6)
#define tmrCOMMAND_RESET_FROM_ISR ((BaseType_t)7)
#define tmrCOMMAND_STOP_FROM_ISR ((BaseType_t)8)
#define tmrCOMMAND_CHANGE_PERIOD_FROM_ISR ((BaseType_t)9)

/* Created dormant. The name is kept by reference. period must not be 0. */
TimerHandle_t xTimerCreateStatic(const char* name, TickType_t period, BaseType_t auto_reload, void* id,
                                 TimerCallbackFunction_t callback, StaticTimer_t* buffer);

/* Commands: queued for the timer task (waiting up to `ticks` for room; not at all before the
 * scheduler runs). A start counts its period from the tick at which the command was issued. */
BaseType_t xTimerGenericCommand(TimerHandle_t timer, BaseType_t command, TickType_t value,
                                BaseType_t* woken, TickType_t ticks);
#define xTimerStart(t, w) xTimerGenericCommand((t), tmrCOMMAND_START, xTaskGetTickCount(), NULL, (w))
#define xTimerStop(t, w) xTimerGenericCommand((t), tmrCOMMAND_STOP, 0U, NULL, (w))
#define xTimerChangePeriod(t, p, w) xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD, (p), NULL, (w))
#define xTimerDelete(t, w) xTimerGenericCommand((t), tmrCOMMAND_DELETE, 0U, NULL, (w))
#define xTimerReset(t, w) xTimerGenericCommand((t), tmrCOMMAND_RESET, xTaskGetTickCount(), NULL, (w))
#define xTimerStartFromISR(t, pw) \
    xTimerGenericCommand((t), tmrCOMMAND_START_FROM_ISR, xTaskGetTickCountFromISR(), (pw), 0U)
#define xTimerStopFromISR(t, pw) xTimerGenericCommand((t), tmrCOMMAND_STOP_FROM_ISR, 0, (pw), 0U)
#define xTimerChangePeriodFromISR(t, p, pw) \
    xTimerGenericCommand((t), tmrCOMMAND_CHANGE_PERIOD_FROM_ISR, (p), (pw), 0U)
#define xTimerResetFromISR(t, pw) \
    xTimerGenericCommand((t), tmrCOMMAND_RESET_FROM_ISR, xTaskGetTickCountFromISR(), (pw), 0U)

BaseType_t xTimerIsTimerActive(TimerHandle_t timer);
void* pvTimerGetTimerID(TimerHandle_t timer);
void vTimerSetTimerID(TimerHandle_t timer, void* id);
const char* pcTimerGetName(TimerHandle_t timer);
TickType_t xTimerGetPeriod(TimerHandle_t timer);
TickType_t xTimerGetExpiryTime(TimerHandle_t timer);
void vTimerSetReloadMode(TimerHandle_t timer, BaseType_t auto_reload);
BaseType_t xTimerGetReloadMode(TimerHandle_t timer);
UBaseType_t uxTimerGetReloadMode(TimerHandle_t timer);
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void);

/* Runs function(parameter1, parameter2) in the timer task, in queue order. */
BaseType_t xTimerPendFunctionCall(PendedFunction_t function, void* parameter1, uint32_t parameter2,
                                  TickType_t ticks);
BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t function, void* parameter1,
                                         uint32_t parameter2, BaseType_t* woken);

#ifdef __cplusplus
}
#endif
