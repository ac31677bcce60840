/* The platform manager of this device: the generic halves (the SDK's handler list and start-up
 * steps, the core OS layer's queue, lock and loop) plus what this device adds at start-up and
 * shut-down: the key-value store, the real-time clock, the random source given to TinyCrypt
 * (serialised by rngMutexHandle) and the connectivity manager's shut-down. */
#pragma once

#include "GenericPlatformManagerImpl_Kelo.h"
#include "kelo/core/mutex.h"

namespace chip {
namespace DeviceLayer {

class PlatformManagerImpl final : public Internal::GenericPlatformManagerImpl_Kelo<PlatformManagerImpl> {
    friend PlatformManager& PlatformMgr();

public:
    static PlatformManagerImpl sInstance;

    /* Serialises TinyCrypt's random callback, which any thread holding the stack lock may reach. */
    KeloMutex* rngMutexHandle = nullptr;

    CHIP_ERROR _InitChipStack() override;
    void _Shutdown() override;
};

inline PlatformManagerImpl& PlatformMgrImpl() {
    return PlatformManagerImpl::sInstance;
}

}  // namespace DeviceLayer
}  // namespace chip
