/* Logger internals shared with the crash report. */
#pragma once

#include "kelo/core/log.h"

KELO_EXTERN_C_BEGIN

/* Output for contexts that may not take the log mutex (interrupts, masked interrupts, the
 * crash path): dropped while a thread holds the mutex, else straight to the handlers. */
void kelo_log_tx_unlocked(const uint8_t* data, size_t size);
void kelo_log_puts_unlocked(const char* text);
void kelo_log_putu32_unlocked(uint32_t value);
void kelo_log_puthex32_unlocked(uint32_t value);

KELO_EXTERN_C_END
