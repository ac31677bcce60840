/*
 * Kernel configuration of the firmware: 32 priorities, a 1 kHz tick, static allocation only,
 * run-time statistics from the simulated cycle counter. The kernel in this folder is built for
 * exactly this configuration; changing a value here does not reconfigure it.
 */
#pragma once

#define configUSE_PREEMPTION 1
#define configUSE_TIME_SLICING 1
#define configUSE_PORT_OPTIMISED_TASK_SELECTION 0
#define configCPU_CLOCK_HZ 180000000u
#define configTICK_RATE_HZ 1000u
#define configMAX_PRIORITIES 32
#define configMINIMAL_STACK_SIZE 512
#define configMAX_TASK_NAME_LEN 32 /* 31 characters and the terminator */
#define configUSE_16_BIT_TICKS 0
#define configIDLE_SHOULD_YIELD 1
#define configUSE_TASK_NOTIFICATIONS 1
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 3
#define configUSE_MUTEXES 1
#define configUSE_RECURSIVE_MUTEXES 1
#define configUSE_COUNTING_SEMAPHORES 1
#define configQUEUE_REGISTRY_SIZE 0
#define configSUPPORT_STATIC_ALLOCATION 1
#define configSUPPORT_DYNAMIC_ALLOCATION 0
#define configSTACK_DEPTH_TYPE uint32_t
#define configRUN_TIME_COUNTER_TYPE uint32_t
#define configUSE_TRACE_FACILITY 1
#define configGENERATE_RUN_TIME_STATS 1
#define configUSE_IDLE_HOOK 0
#define configUSE_TICK_HOOK 0
#define configCHECK_FOR_STACK_OVERFLOW 0

#define configUSE_TIMERS 1
#define configTIMER_TASK_PRIORITY 30
#define configTIMER_QUEUE_LENGTH 32
#define configTIMER_TASK_STACK_DEPTH 512
#define configIDLE_TASK_NAME "(-_-)"
#define configTIMER_SERVICE_TASK_NAME "TimersSrv"

/* Interrupt priorities (0 is the most urgent). Interrupts at or below the system-call level
 * (numerically >= 20) may call the ...FromISR functions; critical sections raise BASEPRI to
 * this level. */
#define configKERNEL_INTERRUPT_PRIORITY 255
#define configMAX_SYSCALL_INTERRUPT_PRIORITY 20

#define INCLUDE_vTaskPrioritySet 1
#define INCLUDE_uxTaskPriorityGet 1
#define INCLUDE_vTaskDelete 1
#define INCLUDE_vTaskSuspend 1
#define INCLUDE_xTaskDelayUntil 1
#define INCLUDE_vTaskDelayUntil 1
#define INCLUDE_vTaskDelay 1
#define INCLUDE_xTaskGetSchedulerState 1
#define INCLUDE_xTaskGetCurrentTaskHandle 1
#define INCLUDE_uxTaskGetStackHighWaterMark 1
#define INCLUDE_xTaskGetIdleTaskHandle 1
#define INCLUDE_eTaskGetState 1
#define INCLUDE_xTaskAbortDelay 1
#define INCLUDE_xTaskGetHandle 1
#define INCLUDE_xTimerPendFunctionCall 1
#define INCLUDE_xTaskResumeFromISR 1

/* Kernel assertion: a failed one ends in vAssertCalled, which the core layer defines to raise
 * its crash report ("FreeRTOS Assert"); the kernel's own weak default prints that text and
 * halts the simulated CPU. */
#ifdef __cplusplus
extern "C" {
#endif
void vAssertCalled(const char* file, int line);
#ifdef __cplusplus
}
#endif
#define configASSERT(x)                          \
    do {                                         \
        if (!(x)) vAssertCalled(__FILE__, __LINE__); \
    } while (0)

/* Run-time statistics: the base is the simulated cycle counter (32 bits, wraps). */
#define portCONFIGURE_TIMER_FOR_RUN_TIME_STATS() \
    do {                                         \
    } while (0)
#define portGET_RUN_TIME_COUNTER_VALUE() ulPortGetRunTimeCounterValue()
