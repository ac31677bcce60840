#include "lib/support/CHIPMem.h"

#include <stdlib.h>

#include "lib/support/CodeUtils.h"

namespace chip {
namespace Platform {

namespace {
bool memory_initialized = false;
}

/* The firmware heap needs no set-up; the flag keeps the stack's order of calls honest. */
CHIP_ERROR MemoryInit(void*, size_t) {
    memory_initialized = true;
    return CHIP_NO_ERROR;
}

void MemoryShutdown() {
    memory_initialized = false;
}

bool MemoryInitialized() {
    return memory_initialized;
}

void* MemoryAlloc(size_t size) {
    return malloc(size);
}

void* MemoryCalloc(size_t count, size_t size) {
    return calloc(count, size);
}

void MemoryFree(void* p) {
    free(p);
}

}  // namespace Platform
}  // namespace chip
