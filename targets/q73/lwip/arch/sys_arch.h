/* lwIP's operating-system objects on the core OS layer: each lwIP handle is a pointer to the
 * core object (NULL when invalid), so lwIP keeps the handle by value. */
#pragma once

#include <stdint.h>

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloSemaphore* sys_sem_t;
typedef struct KeloMutex* sys_mutex_t;
typedef struct KeloMessageQueue* sys_mbox_t;
typedef struct KeloThread* sys_thread_t;
/* The protection is a recursive mutex; the value is not used. */
typedef uint32_t sys_prot_t;

#define SYS_MBOX_NULL NULL
#define SYS_SEM_NULL NULL

KELO_EXTERN_C_END
