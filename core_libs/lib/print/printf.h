/* The firmware's formatter for the printf family.
 *
 * Conversions d i u x X o b(base 2) c s p % f F e E g G; flags - + space # 0; width and
 * precision (also as *); length modifiers hh h l ll j z t. No %n. Integers and fixed-point
 * numbers are built in a 32-character buffer; floating-point precision defaults to 6 with at
 * most 9 computed fraction digits (more requested digits print as zeros); f and F print
 * magnitudes above 1e9 in exponential form. */
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Receives the formatted text one character at a time. */
typedef void (*PrintOutputCallback)(char c, void* context);

/* To a buffer of `size` bytes: the result is always terminated when `size` is not 0. Returns
 * the length the whole text would have (without the terminator). */
int vsnprintf_(char* buffer, size_t size, const char* format, va_list arguments);
int snprintf_(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

/* Character by character to `out`. Returns the number of characters produced. */
int vfctprintf_(PrintOutputCallback out, void* context, const char* format, va_list arguments);

/* Character by character to _putchar. */
int vprintf_(const char* format, va_list arguments);
int printf_(const char* format, ...) __attribute__((format(printf, 1, 2)));

/* The output routine of printf_: one byte to the calling thread's standard output. */
void _putchar(char c);

#ifdef __cplusplus
}
#endif
