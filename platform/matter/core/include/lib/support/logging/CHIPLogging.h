/* The stack's logging: every line goes to the platform's back end,
 * chip::Logging::Platform::LogV, which the platform layer supplies (one per image). */
#pragma once

#include <stdarg.h>
#include <stdint.h>

namespace chip {
namespace Logging {

enum LogCategory : uint8_t {
    kLogCategory_None = 0,
    kLogCategory_Error = 1,
    kLogCategory_Progress = 2,
    kLogCategory_Detail = 3,
    kLogCategory_Automation = 4,
};

/* Formats and hands the line to the back end. `module` is the stack module's short name
 * ("DL", "SVR", "Zcl", ...). */
void Log(const char* module, uint8_t category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void LogV(const char* module, uint8_t category, const char* format, va_list args);

namespace Platform {
/* The platform's back end: one line, without line end. */
void LogV(const char* module, uint8_t category, const char* format, va_list args);
}  // namespace Platform

}  // namespace Logging
}  // namespace chip

#define ChipLogError(module, ...) \
    ::chip::Logging::Log(#module, ::chip::Logging::kLogCategory_Error, __VA_ARGS__)
#define ChipLogProgress(module, ...) \
    ::chip::Logging::Log(#module, ::chip::Logging::kLogCategory_Progress, __VA_ARGS__)
#define ChipLogDetail(module, ...) \
    ::chip::Logging::Log(#module, ::chip::Logging::kLogCategory_Detail, __VA_ARGS__)
#define ChipLogAutomation(...) \
    ::chip::Logging::Log("Automation", ::chip::Logging::kLogCategory_Automation, __VA_ARGS__)

/* printf arguments of a ChipError. */
#define ChipLogFormatError "%s"
#define ChipLogValueError(e) (e).Format()
#define ChipLogFormatX64 "0x%08lX%08lX"
#define ChipLogValueX64(v) (unsigned long)((uint64_t)(v) >> 32), (unsigned long)((uint64_t)(v) & 0xFFFFFFFFu)

#define LogErrorOnFailure(expr)                                                          \
    do {                                                                                 \
        CHIP_ERROR __err = (expr);                                                       \
        if(!__err.IsSuccess()) ChipLogError(NotSpecified, "%s at %s:%d", __err.Format(), \
                                            __FILE__, __LINE__);                         \
    } while(0)
