/* The stack's log lines through the core logger, tag "Matter": a backspace, "[MODULE] ", the
 * message. Error lines are errors, detail lines debug, progress and automation lines info. */
#include <stdio.h>

#include "kelo/core/log.h"
#include "lib/support/logging/CHIPLogging.h"

namespace chip {
namespace Logging {
namespace Platform {

namespace {
constexpr size_t kLineSize = 256;
}

void LogV(const char* module, uint8_t category, const char* format, va_list args) {
    KeloLogLevel level = KeloLogLevelInfo;
    if(category == kLogCategory_Error) level = KeloLogLevelError;
    if(category == kLogCategory_Detail) level = KeloLogLevelDebug;
    char line[kLineSize];
    int prefix = snprintf(line, sizeof(line), "\b[%s] ", module ? module : "");
    if(prefix < 0) prefix = 0;
    if(static_cast<size_t>(prefix) < sizeof(line)) vsnprintf(line + prefix, sizeof(line) - prefix, format, args);
    kelo_log_print_format(level, "Matter", "%s", line);
}

}  // namespace Platform
}  // namespace Logging
}  // namespace chip
