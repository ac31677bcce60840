/* Lengths of texts in fixed fields, which may fill their field without a terminator. (The
 * target's C library does not declare strnlen for C++.) */
#pragma once

#include <cstddef>

namespace chip {

inline size_t BoundedLength(const char* text, size_t max) {
    size_t length = 0;
    while(length < max && text[length] != '\0') length++;
    return length;
}

}  // namespace chip
