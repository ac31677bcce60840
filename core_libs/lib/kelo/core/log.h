/* The process-wide logger: tagged, levelled, coloured lines handed to a list of output
 * handlers (the serial console, a running "log" command).
 *
 * A line is "<tick> <colour>[<letter>][<tag>] \x1b[0m<message>\r\n", given to every handler in
 * three pieces (header, message, line end) while the log mutex is held, so no other thread's
 * output comes between them. The most recently added handler is called first.
 *
 * Output from an interrupt (or with interrupts masked) bypasses the mutex and is dropped
 * while a thread holds it. While no handler is registered, output goes straight to the log
 * UART through the hardware layer (kelo_hal_log.h), so that early logs and crash reports stay
 * visible. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

typedef enum __attribute__((packed)) {
    KeloLogLevelDefault = 0,
    KeloLogLevelNone = 1,
    KeloLogLevelError = 2,
    KeloLogLevelWarn = 3,
    KeloLogLevelInfo = 4,
    KeloLogLevelDebug = 5,
    KeloLogLevelTrace = 6,
} KeloLogLevel;

/* Texts of the levels, in value order. */
#define KELO_LOG_LEVEL_DESCRIPTIONS {"default", "none", "error", "warn", "info", "debug", "trace"}

/* Receives raw output bytes. `data` is valid only during the call. Called with the log mutex
 * held (or from an interrupt / the crash path): must not block for long and must not log. */
typedef void (*KeloLogHandlerCallback)(const uint8_t* data, size_t size, void* context);

/* Two handlers are the same handler when both fields are equal. */
typedef struct {
    KeloLogHandlerCallback callback; /* required */
    void* context;                   /* passed to the callback */
} KeloLogHandler;

/* Level Info, a new recursive mutex, no handlers. Once, before the scheduler starts. */
void kelo_log_init(void);

/* False when the same handler is registered already. */
bool kelo_log_add_handler(KeloLogHandler handler);
/* Removes every equal entry; true if at least one was removed. */
bool kelo_log_remove_handler(KeloLogHandler handler);

/* Raw bytes to every handler. */
void kelo_log_tx(const uint8_t* data, size_t size);
void kelo_log_puts(const char* text);
void kelo_log_putu32(uint32_t value);    /* decimal, no padding */
void kelo_log_puthex32(uint32_t value);  /* lower-case hexadecimal, no prefix, no padding */

/* One log line, if `level` passes the current level. */
void kelo_log_print_format(KeloLogLevel level, const char* tag, const char* format, ...)
    KELO_PRINTF_FORMAT(3, 4);

/* A level above Trace is a check failure; Default is stored as Info. */
void kelo_log_set_level(KeloLogLevel level);
KeloLogLevel kelo_log_get_level(void);

bool kelo_log_level_to_string(KeloLogLevel level, const char** text);
/* Exact, case-sensitive match with the level texts. */
bool kelo_log_level_from_string(const char* text, KeloLogLevel* level);

#define KELO_LOG_E(tag, format, ...) \
    kelo_log_print_format(KeloLogLevelError, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define KELO_LOG_W(tag, format, ...) \
    kelo_log_print_format(KeloLogLevelWarn, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define KELO_LOG_I(tag, format, ...) \
    kelo_log_print_format(KeloLogLevelInfo, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define KELO_LOG_D(tag, format, ...) \
    kelo_log_print_format(KeloLogLevelDebug, tag, format __VA_OPT__(, ) __VA_ARGS__)
#define KELO_LOG_T(tag, format, ...) \
    kelo_log_print_format(KeloLogLevelTrace, tag, format __VA_OPT__(, ) __VA_ARGS__)

KELO_EXTERN_C_END
