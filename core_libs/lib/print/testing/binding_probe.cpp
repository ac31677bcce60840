// Plain C library calls from firmware code (see binding_probe.h).
#include "binding_probe.h"

#undef NDEBUG
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

void* binding_probe_malloc(size_t size) {
    return malloc(size);
}

void binding_probe_free(void* pointer) {
    free(pointer);
}

// The copy is allocated inside the C library, not by a call made here; the caller has to free it.
char* binding_probe_strdup(const char* text) {
    return strdup(text);
}

void* binding_probe_new_int(int value) {
    return new int(value);
}

void binding_probe_delete_int(void* pointer) {
    delete static_cast<int*>(pointer);
}

void* binding_probe_new_array(size_t count) {
    return new char[count];
}

void binding_probe_delete_array(void* pointer) {
    delete[] static_cast<char*>(pointer);
}

// The text is passed as an argument and not as the format, so percent signs in it print unchanged.
int binding_probe_printf(const char* text) {
    return printf("%s", text);
}

int binding_probe_snprintf_pointer(char* buffer, size_t size, const void* pointer) {
    return snprintf(buffer, size, "%p", pointer);
}

int binding_probe_getchar(void) {
    return getchar();
}

void binding_probe_abort(void) {
    abort();
}

// NDEBUG is undefined before cassert is included, so the check stays active in release builds: 0
// or a negative count fails it.
void binding_probe_assert_positive(int count) {
    assert(count > 0);
}

}
