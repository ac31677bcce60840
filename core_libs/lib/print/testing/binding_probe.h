/* A firmware library whose only purpose is to call the C library's allocation and standard
 * I/O functions by their plain names, so that tests can see where the renaming of firmware
 * archives sends them. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* binding_probe_malloc(size_t size);
void binding_probe_free(void* pointer);
char* binding_probe_strdup(const char* text);
void* binding_probe_new_int(int value);
void binding_probe_delete_int(void* pointer);
void* binding_probe_new_array(size_t count);
void binding_probe_delete_array(void* pointer);
int binding_probe_printf(const char* text);
int binding_probe_snprintf_pointer(char* buffer, size_t size, const void* pointer);
/* getchar() of the C library, from firmware code. */
int binding_probe_getchar(void);
/* abort() and assert(count > 0) of the C library, from firmware code. */
void binding_probe_abort(void);
void binding_probe_assert_positive(int count);

#ifdef __cplusplus
}
#endif
