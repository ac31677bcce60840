/* The C library's standard I/O, bound to the calling thread's standard input and output. */
#include "print/wrap.h"

#include "kelo/core/check.h"
#include "kelo/core/thread.h"
#include "print/printf.h"

#include <string.h>

void _putchar(char c) {
    kelo_thread_stdout_write(&c, 1);
}

/* Adapts _putchar to the callback type of vfctprintf_, which also passes a context that is not
   needed here. */
static void putchar_out(char c, void* context) {
    (void)context;
    _putchar(c);
}

int vprintf_(const char* format, va_list arguments) {
    return vfctprintf_(putchar_out, NULL, format, arguments);
}

int printf_(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = vprintf_(format, arguments);
    va_end(arguments);
    return result;
}

/* NUL bytes (a %c of 0) count towards the result but are not written. */
static void stdout_out(char c, void* context) {
    (void)context;
    if(c != '\0') kelo_thread_stdout_write(&c, 1);
}

/* Uses stdout_out where printf_ uses putchar_out, so the two differ only for NUL characters: this
   one drops them from the output but still counts them. */
int __wrap_printf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = vfctprintf_(stdout_out, NULL, format, arguments);
    va_end(arguments);
    return result;
}

int __wrap_vsnprintf(char* buffer, size_t size, const char* format, va_list arguments) {
    return vsnprintf_(buffer, size, format, arguments);
}

int __wrap_snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int result = vsnprintf_(buffer, size, format, arguments);
    va_end(arguments);
    return result;
}

/* The null check has to come before strlen reads the text. When both writes take everything,
   "line" gives 4 + 1 = 5. */
int __wrap_puts(const char* text) {
    kelo_check(text);
    size_t written = kelo_thread_stdout_write(text, strlen(text));
    written += kelo_thread_stdout_write("\n", 1);
    return (int)written;
}

/* The result is the constant 1, not the character written as with the standard putchar, so callers
   cannot compare it with c. */
int __wrap_putchar(int c) {
    char byte = (char)c;
    kelo_thread_stdout_write(&byte, 1);
    return 1;
}

int __wrap_putc(int c, FILE* stream) {
    (void)stream;
    return __wrap_putchar(c);
}

int __wrap_fflush(FILE* stream) {
    if(stream == stdout) kelo_thread_stdout_flush();
    return 0;
}

/* The byte is held as unsigned char so that 0xFF comes back as 255 and stays distinct from the -1
   for no input. Other streams are turned away before the read, which could otherwise wait forever. */
int __wrap_fgetc(FILE* stream) {
    if(stream != stdin) return -1;
    unsigned char byte = 0;
    if(kelo_thread_stdin_read((char*)&byte, 1, KeloWaitForever) != 1) return -1;
    return byte;
}

int __wrap_getc(FILE* stream) {
    return __wrap_fgetc(stream);
}

int __wrap_getchar(void) {
    return __wrap_fgetc(stdin);
}

/* Only the expression reaches the crash; file, line and function are dropped. The header declares
   this function noreturn, so the crash call must not come back. */
void __wrap___assert_func(const char* file, int line, const char* function, const char* expression) {
    (void)file;
    (void)line;
    (void)function;
    __kelo_crash_implementation(expression);
}
