/* Logger internals shared with the crash report. */
#pragma once

#include "kelo/core/log.h"

KELO_EXTERN_C_BEGIN

/* Output for contexts that may not take the log mutex (interrupts, masked interrupts, the
 * crash path): dropped while a thread holds the mutex, else straight to the handlers (see
 * kelo_log_begin_crash_output for the crash path). */
void kelo_log_tx_unlocked(const uint8_t* data, size_t size);
void kelo_log_puts_unlocked(const char* text);
void kelo_log_putu32_unlocked(uint32_t value);
void kelo_log_puthex32_unlocked(uint32_t value);

/* From here on unlocked output goes to the handlers even while a thread holds the mutex: a
 * crash report must not be lost because the crash met another thread in the middle of a line
 * (the system halts after it, so that line is never finished anyway). */
void kelo_log_begin_crash_output(void);

KELO_EXTERN_C_END
