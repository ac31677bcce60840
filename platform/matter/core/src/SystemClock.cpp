/*
 * Holds the one clock the stack reads; SetSystemClock has to install it before the first
 * SystemClock call, which is fatal otherwise.
 */
#include "system/SystemClock.h"

#include "lib/support/CodeUtils.h"

namespace chip {
namespace System {

namespace {
Clock::ClockBase* system_clock = nullptr;
}

namespace Clock {
namespace Internal {
void SetSystemClock(ClockBase* clock) {
    system_clock = clock;
}
}  // namespace Internal
}  // namespace Clock

Clock::ClockBase& SystemClock() {
    VerifyOrDie(system_clock != nullptr);
    return *system_clock;
}

}  // namespace System
}  // namespace chip
