#include "SystemTimeSupport.h"

#include "kelo/core/kernel.h"

namespace chip {
namespace System {
namespace Clock {

namespace {

uint64_t sBootTimeUS = 0;  // real time at boot; 0 while unknown
uint32_t sNumOfOverflows = 0;
uint32_t sLastTick = 0;

ClockImpl sClock;

}  // namespace

uint64_t TicksSinceBoot() {
    // the overflow count is kept here: a tick below the last one seen has wrapped; an
    // interrupt takes the count as last seen
    if(kelo_kernel_is_irq_or_masked()) return (static_cast<uint64_t>(sNumOfOverflows) << 32) | kelo_get_tick();
    int32_t lock = kelo_kernel_lock();
    uint32_t tick = kelo_get_tick();
    if(tick < sLastTick) sNumOfOverflows++;
    sLastTick = tick;
    uint64_t ticks = (static_cast<uint64_t>(sNumOfOverflows) << 32) | tick;
    kelo_kernel_restore_lock(lock);
    return ticks;
}

Microseconds64 ClockImpl::GetMonotonicMicroseconds64() {
    return Microseconds64(TicksSinceBoot() * 1000000u / kelo_kernel_get_tick_frequency());
}

Milliseconds64 ClockImpl::GetMonotonicMilliseconds64() {
    return Milliseconds64(TicksSinceBoot() * 1000u / kelo_kernel_get_tick_frequency());
}

CHIP_ERROR ClockImpl::GetClock_RealTime(Microseconds64&) {
    return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE;
}

CHIP_ERROR ClockImpl::GetClock_RealTimeMS(Milliseconds64& aCurTime) {
    if(sBootTimeUS == 0) return CHIP_ERROR_REAL_TIME_NOT_SYNCED;
    aCurTime = Milliseconds64((GetMonotonicMicroseconds64().count() + sBootTimeUS) / 1000u);
    return CHIP_NO_ERROR;
}

CHIP_ERROR ClockImpl::SetClock_RealTime(Microseconds64 aNewCurTime) {
    uint64_t now = GetMonotonicMicroseconds64().count();
    sBootTimeUS = now < aNewCurTime.count() ? aNewCurTime.count() - now : 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR InitClock_RealTime() {
    Internal::SetSystemClock(&sClock);
    return sClock.SetClock_RealTime(Microseconds64(kRealTimeAtBootUs));
}

}  // namespace Clock
}  // namespace System
}  // namespace chip
