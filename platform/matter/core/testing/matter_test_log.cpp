/* The stack's log back end for unit tests of the stand-in: each line to the core logger with
 * the tag "Matter" (an image links the platform layer's back end instead). */
#include <stdio.h>

#include "kelo/core/log.h"
#include "lib/support/logging/CHIPLogging.h"

namespace chip {
namespace Logging {
namespace Platform {

void LogV(const char* module, uint8_t category, const char* format, va_list args) {
    char line[256];
    int used = snprintf(line, sizeof(line), "[%s] ", module);
    vsnprintf(line + used, sizeof(line) - used, format, args);
    KeloLogLevel level = category == kLogCategory_Error ? KeloLogLevelError
                         : category == kLogCategory_Detail ? KeloLogLevelDebug
                                                            : KeloLogLevelInfo;
    kelo_log_print_format(level, "Matter", "%s", line);
}

}  // namespace Platform
}  // namespace Logging
}  // namespace chip
