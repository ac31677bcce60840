/* Event flags: a word of 24 usable bits that threads wait on. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef struct KeloEventFlag KeloEventFlag;

KeloEventFlag* kelo_event_flag_alloc(void);
void kelo_event_flag_free(KeloEventFlag* flag);
/* From a thread: the word after setting. From an interrupt the set is deferred to the
 * timer-service thread and `flags` is returned (KeloFlagErrorResource if it cannot be). */
uint32_t kelo_event_flag_set(KeloEventFlag* flag, uint32_t flags);
/* The word before clearing (deferred from an interrupt). */
uint32_t kelo_event_flag_clear(KeloEventFlag* flag, uint32_t flags);
/* Options KeloFlagWaitAny/All, KeloFlagNoClear. The word when the wait ended, or
 * KeloFlagErrorTimeout (timeout not 0) / KeloFlagErrorResource (timeout 0). */
uint32_t kelo_event_flag_wait(KeloEventFlag* flag, uint32_t flags, uint32_t options, KeloWait timeout);

KELO_EXTERN_C_END
