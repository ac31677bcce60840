/* The stack's clocks on the kernel tick: monotonic time from a 64-bit tick count (the tick
 * counter and its overflows), real time as an offset to it once a controller sets the time.
 * Until then real time counts from 2000-01-01T00:00:00Z at boot. */
#pragma once

#include <cstdint>

#include "system/SystemClock.h"

namespace chip {
namespace System {
namespace Clock {

class ClockImpl final : public ClockBase {
public:
    Microseconds64 GetMonotonicMicroseconds64() override;
    Milliseconds64 GetMonotonicMilliseconds64() override;
    /* Always CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE: real time is kept in milliseconds. */
    CHIP_ERROR GetClock_RealTime(Microseconds64& aCurTime) override;
    /* CHIP_ERROR_REAL_TIME_NOT_SYNCED until the real time is set. */
    CHIP_ERROR GetClock_RealTimeMS(Milliseconds64& aCurTime) override;
    CHIP_ERROR SetClock_RealTime(Microseconds64 aNewCurTime) override;
};

/* 2000-01-01T00:00:00Z in microseconds since the Unix epoch. */
constexpr uint64_t kRealTimeAtBootUs = 946684800000000ull;

/* Installs the clock and sets the real time to kRealTimeAtBootUs. */
CHIP_ERROR InitClock_RealTime();

/* The tick count since boot with its overflows (the high word). */
uint64_t TicksSinceBoot();

}  // namespace Clock
}  // namespace System
}  // namespace chip
