/* Critical sections, usable from threads, interrupts and before the scheduler runs:
 *
 *   __KeloCriticalInfo info = __kelo_critical_enter();
 *   ...
 *   __kelo_critical_exit(info);
 *
 * Exit undoes exactly what enter did, so sections nest. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef struct {
    uint32_t isrm;       /* interrupt mask saved by enter */
    bool from_isr;       /* entered in an interrupt or with interrupts masked */
    bool kernel_running; /* entered the kernel's critical section */
} __KeloCriticalInfo;

__KeloCriticalInfo __kelo_critical_enter(void);
void __kelo_critical_exit(__KeloCriticalInfo info);

#define KELO_CRITICAL_ENTER() __KeloCriticalInfo __kelo_critical_info = __kelo_critical_enter()
#define KELO_CRITICAL_EXIT() __kelo_critical_exit(__kelo_critical_info)

KELO_EXTERN_C_END
