/* Checks, assertions and crashes.
 *
 *   kelo_check(condition);             kelo_check(condition, "message");
 *   kelo_assert(condition);            kelo_assert(condition, "message");
 *   kelo_crash();                      kelo_crash("message");
 *
 * A failed check stops the firmware: the crash report (context, message, registers, stack
 * watermark, heap figures) goes to the log outputs and the processor halts. On the simulator
 * the halt ends the process with SIM_EXIT_CRASH (70), or waits for a debugger when the
 * simulated CPU is configured so. Checks and assertions are always compiled in. */
#pragma once

#include "kelo/core/base.h"

KELO_EXTERN_C_BEGIN

/* Messages that stand for the default texts ("Fatal Error", "kelo_assert failed",
 * "kelo_check failed"). Any other value is a pointer to the message text. */
#define KELO_CRASH_CODE_FATAL ((const char*)0)
#define KELO_CRASH_CODE_ASSERT ((const char*)1)
#define KELO_CRASH_CODE_CHECK ((const char*)2)

/* The crash routine. `message` is a text or one of the codes above. Records the registers of
 * the caller, prints the report and halts. */
KELO_NORETURN void __kelo_crash_implementation(const char* message);

/* Board hook asked at the end of a crash report, given whether a debugger is attached.
 * Returning false halts (the default); the board may override it. */
bool kelo_crash_handler(bool dap_debug);

/* The crash in progress: its message (text or code) and r0..r11 and lr at the crash call. */
extern const char* volatile __kelo_check_message;
extern uint32_t __kelo_check_registers[13];

#define __KELO_CHECK_FIRST(first, ...) first
#define __KELO_CHECK_MESSAGE(code, ...) __KELO_CHECK_FIRST(__VA_ARGS__ __VA_OPT__(, ) code, _)

#define kelo_crash(...) __kelo_crash_implementation(__KELO_CHECK_MESSAGE(KELO_CRASH_CODE_FATAL, __VA_ARGS__))

#define kelo_check(condition, ...)                                                           \
    do {                                                                                     \
        if(__builtin_expect(!(condition), 0)) {                                              \
            __kelo_crash_implementation(__KELO_CHECK_MESSAGE(KELO_CRASH_CODE_CHECK, __VA_ARGS__)); \
        }                                                                                    \
    } while(0)

#define kelo_assert(condition, ...)                                                           \
    do {                                                                                      \
        if(__builtin_expect(!(condition), 0)) {                                               \
            __kelo_crash_implementation(__KELO_CHECK_MESSAGE(KELO_CRASH_CODE_ASSERT, __VA_ARGS__)); \
        }                                                                                     \
    } while(0)

KELO_EXTERN_C_END
