/*
 * Builds storage key names from printf-style formats.
 */
#include "lib/support/DefaultStorageKeyAllocator.h"

#include <stdarg.h>

namespace chip {

StorageKeyName StorageKeyName::Formatted(const char* format, ...) {
    StorageKeyName result;
    va_list args;
    va_start(args, format);
    int length = vsnprintf(result.mKeyNameBuffer, sizeof(result.mKeyNameBuffer), format, args);
    va_end(args);
    // vsnprintf returns the untruncated length, so an empty, overlong or misformatted key is fatal
    // instead of silently cut.
    VerifyOrDie(length > 0 && static_cast<size_t>(length) < sizeof(result.mKeyNameBuffer));
    return result;
}

}  // namespace chip
