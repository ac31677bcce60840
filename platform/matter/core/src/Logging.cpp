/*
 * Forwards the stack's log calls, variadic or va_list, to the platform back end, Platform::LogV.
 */
#include "lib/support/logging/CHIPLogging.h"

namespace chip {
namespace Logging {

void Log(const char* module, uint8_t category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Platform::LogV(module, category, format, args);
    va_end(args);
}

// The caller still has to end `args` with va_end.
void LogV(const char* module, uint8_t category, const char* format, va_list args) {
    Platform::LogV(module, category, format, args);
}

}  // namespace Logging
}  // namespace chip
