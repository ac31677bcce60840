/* Time in the stack: durations as std::chrono types, the clock as an interface the platform
 * layer implements (ClockImpl) and installs with Clock::Internal::SetSystemClock. */
#pragma once

#include <stdint.h>

#include <chrono>

#include "lib/core/CHIPError.h"

namespace chip {
namespace System {
namespace Clock {

using Microseconds64 = std::chrono::duration<uint64_t, std::micro>;
using Milliseconds64 = std::chrono::duration<uint64_t, std::milli>;
using Milliseconds32 = std::chrono::duration<uint32_t, std::milli>;
using Milliseconds16 = std::chrono::duration<uint16_t, std::milli>;
using Seconds64 = std::chrono::duration<uint64_t>;
using Seconds32 = std::chrono::duration<uint32_t>;
using Seconds16 = std::chrono::duration<uint16_t>;

/* A point on the monotonic clock, and a delay. */
using Timestamp = Milliseconds64;
using Timeout = Milliseconds32;

constexpr Timeout kZero{0};

namespace Literals {
constexpr Microseconds64 operator""_us64(unsigned long long us) { return Microseconds64(us); }
constexpr Milliseconds64 operator""_ms64(unsigned long long ms) { return Milliseconds64(ms); }
constexpr Milliseconds32 operator""_ms32(unsigned long long ms) { return Milliseconds32(ms); }
constexpr Milliseconds32 operator""_ms(unsigned long long ms) { return Milliseconds32(ms); }
constexpr Seconds32 operator""_s32(unsigned long long s) { return Seconds32(s); }
constexpr Seconds32 operator""_s(unsigned long long s) { return Seconds32(s); }
}  // namespace Literals

class ClockBase {
public:
    virtual ~ClockBase() = default;

    Timestamp GetMonotonicTimestamp() { return GetMonotonicMilliseconds64(); }

    virtual Microseconds64 GetMonotonicMicroseconds64() = 0;
    virtual Milliseconds64 GetMonotonicMilliseconds64() = 0;
    /* Real time since the Unix epoch; an error when it is not known. */
    virtual CHIP_ERROR GetClock_RealTime(Microseconds64& aCurTime) = 0;
    virtual CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& aCurTime) = 0;
    virtual CHIP_ERROR SetClock_RealTime(Microseconds64 aNewCurTime) = 0;
};

namespace Internal {
/* Installs the platform's clock; the previous one is replaced. */
void SetSystemClock(ClockBase* clock);
}  // namespace Internal

}  // namespace Clock

/* The installed clock; a fatal error before one is installed. */
Clock::ClockBase& SystemClock();

}  // namespace System
}  // namespace chip
