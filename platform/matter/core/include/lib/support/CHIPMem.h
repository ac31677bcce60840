/* The stack's memory: the firmware heap (allocation never fails towards the caller; exhaustion
 * stops the firmware). MemoryInit must come before any other call of the stack. */
#pragma once

#include <stddef.h>

#include <new>
#include <utility>

#include "lib/core/CHIPError.h"

namespace chip {
namespace Platform {

CHIP_ERROR MemoryInit(void* buf = nullptr, size_t bufSize = 0);
void MemoryShutdown();
bool MemoryInitialized();
void* MemoryAlloc(size_t size);
void* MemoryCalloc(size_t count, size_t size);
void MemoryFree(void* p);

template <class T, class... Args>
T* New(Args&&... args) {
    void* p = MemoryAlloc(sizeof(T));
    return new(p) T(std::forward<Args>(args)...);
}

template <class T>
void Delete(T* p) {
    if(p == nullptr) return;
    p->~T();
    MemoryFree(p);
}

}  // namespace Platform
}  // namespace chip
