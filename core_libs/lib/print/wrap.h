/* The thread-aware replacements of the C library's standard I/O.
 *
 * Firmware archives have printf, puts, putchar, putc, fflush, fgetc, getc, getchar, snprintf
 * and vsnprintf renamed to these __wrap_* names after archiving (cmake/firmware_heap.syms), as a
 * --wrap link does on the device: firmware code prints to the calling thread's standard
 * output while host code keeps the real functions. Host code calls
 * these names directly when it wants the firmware's behaviour. */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes every produced character except NUL as a one-byte standard-output write. */
int __wrap_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments);
int __wrap_snprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
/* The text, then "\n"; returns the sum of the two write results. */
int __wrap_puts(const char* text);
/* One byte; returns 1. The stream is ignored. */
int __wrap_putchar(int c);
int __wrap_putc(int c, FILE* stream);
/* Flushes the thread's buffered line for stdout; always 0. */
int __wrap_fflush(FILE* stream);
/* One byte of the thread's standard input (waiting without limit) for stdin; -1 when nothing
 * was read or for any other stream. */
int __wrap_fgetc(FILE* stream);
int __wrap_getchar(void);
/* getc, which the C library's inline getchar calls: as __wrap_fgetc. */
int __wrap_getc(FILE* stream);
/* The C library's assertion failure in its newlib form: a crash with the expression. */
__attribute__((noreturn)) void __wrap___assert_func(const char* file, int line, const char* function, const char* expression);

#ifdef __cplusplus
}
#endif
