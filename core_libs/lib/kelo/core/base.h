/* Types shared by every core object: status codes, wait times and flag words. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define KELO_EXTERN_C_BEGIN extern "C" {
#define KELO_EXTERN_C_END }
#else
#define KELO_EXTERN_C_BEGIN
#define KELO_EXTERN_C_END
#endif

#define KELO_NORETURN __attribute__((noreturn))
#define KELO_WEAK __attribute__((weak))
#define KELO_PRINTF_FORMAT(fmt_index, args_index) \
    __attribute__((format(printf, fmt_index, args_index)))

KELO_EXTERN_C_BEGIN

/* Result of the synchronisation objects. Misuse is never returned: it is a check failure. */
typedef enum {
    KeloStatusOk = 0,
    KeloStatusError = -1,
    KeloStatusErrorTimeout = -2,   /* a blocking wait ran out */
    KeloStatusErrorResource = -3,  /* not available now, or a non-blocking attempt failed */
    KeloStatusErrorParameter = -4,
    KeloStatusErrorNoMemory = -5,
    KeloStatusErrorISR = -6,       /* not allowed in an interrupt */
    KeloStatusReserved = 0x7FFFFFFF,
} KeloStatus;

/* Timeouts are tick counts; one tick is one millisecond. 0 means do not wait. */
typedef uint32_t KeloWait;
#define KeloWaitForever ((KeloWait)0xFFFFFFFFu)

/* Options of thread-flag and event-flag waits (may be or-ed). */
typedef enum {
    KeloFlagWaitAny = 0,
    KeloFlagWaitAll = 1,
    KeloFlagNoClear = 2,
} KeloFlag;

/* A flag word never uses bit 31; results with bit 31 set are errors. */
#define KeloFlagError ((uint32_t)0x80000000u)
#define KeloFlagErrorUnknown ((uint32_t)0xFFFFFFFFu)
#define KeloFlagErrorTimeout ((uint32_t)0xFFFFFFFEu)
#define KeloFlagErrorResource ((uint32_t)0xFFFFFFFDu)
#define KeloFlagErrorParameter ((uint32_t)0xFFFFFFFCu)
#define KeloFlagErrorISR ((uint32_t)0xFFFFFFFAu)

KELO_EXTERN_C_END
