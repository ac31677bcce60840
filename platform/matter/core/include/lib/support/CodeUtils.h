/* The stack's control-flow helpers. A failed VerifyOrDie logs where and stops the firmware with
 * the crash report "VerifyOrDie failure". */
#pragma once

#include "lib/core/CHIPError.h"

namespace chip {
namespace Internal {
// Turns failed checks into an early return, a jump to a cleanup label or a full stop. The return
// and exit macros act on the function that uses them, while VerifyOrDie and chipDie end in Die.
// Since Die never returns, code after a VerifyOrDie can rely on its condition. Apart from chipDie,
// each macro body sits in do/while(0), so it behaves as one statement, even in an if without
// braces.
[[noreturn]] void Die(const char* file, int line, const char* condition);
}  // namespace Internal
}  // namespace chip

// The condition is evaluated in every build, so side effects inside it are kept. File and line are
// those of the place of use.
#define VerifyOrDie(condition)                                                   \
    do {                                                                         \
        if(__builtin_expect(!(condition), 0)) {                                  \
            ::chip::Internal::Die(__FILE__, __LINE__, #condition);               \
        }                                                                        \
    } while(0)

#define chipDie() ::chip::Internal::Die(__FILE__, __LINE__, "chipDie")

// Storing the result evaluates `expr` only once. The expression must not mention a variable called
// __err, since the inner declaration would hide it.
#define ReturnErrorOnFailure(expr)                                               \
    do {                                                                         \
        CHIP_ERROR __err = (expr);                                               \
        if(!__err.IsSuccess()) return __err;                                     \
    } while(0)

// For functions returning void: the error value is dropped, so the caller never learns of it.
#define ReturnOnFailure(expr)                                                    \
    do {                                                                         \
        CHIP_ERROR __err = (expr);                                               \
        if(!__err.IsSuccess()) return;                                           \
    } while(0)

// `error` is evaluated only when the condition fails.
#define VerifyOrReturnError(condition, error)                                    \
    do {                                                                         \
        if(!(condition)) return (error);                                         \
    } while(0)

#define VerifyOrReturnValue(condition, value)                                    \
    do {                                                                         \
        if(!(condition)) return (value);                                         \
    } while(0)

#define VerifyOrReturn(condition)                                                \
    do {                                                                         \
        if(!(condition)) return;                                                 \
    } while(0)

// Needs a label named `exit` in the same function. C++ forbids jumping forward past an initialised
// variable still in scope at the label, so declare such variables before the first use.
#define SuccessOrExit(error)                                                     \
    do {                                                                         \
        if(!(error).IsSuccess()) goto exit;                                      \
    } while(0)

// `action` runs before the jump, for instance to set the error that the code at `exit` returns.
#define VerifyOrExit(condition, action)                                          \
    do {                                                                         \
        if(!(condition)) {                                                       \
            action;                                                              \
            goto exit;                                                           \
        }                                                                        \
    } while(0)

// N is deduced from the array's type, so int[4] gives 4 and a plain pointer does not compile.
template <typename T, size_t N>
constexpr size_t ArraySize(const T (&)[N]) {
    return N;
}
