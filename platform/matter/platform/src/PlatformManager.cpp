/*
 * Adds the start-up state, the post that must succeed and the lock assertion on top of the virtual
 * operations a platform supplies.
 */
#include "platform/PlatformManager.h"

#include "kelo/core/check.h"
#include "lib/support/CodeUtils.h"
#include "lib/support/logging/CHIPLogging.h"

#include <stdio.h>

namespace chip {
namespace DeviceLayer {

CHIP_ERROR PlatformManager::InitChipStack() {
    if(mInitialized) return CHIP_NO_ERROR;
    CHIP_ERROR err = _InitChipStack();
    // Set only on success, so a failed start can be tried again.
    if(err.IsSuccess()) mInitialized = true;
    return err;
}

void PlatformManager::PostEventOrDie(const ChipDeviceEvent* event) {
    CHIP_ERROR err = _PostEvent(event);
    VerifyOrDie(err.IsSuccess());
}

void PlatformManager::Shutdown() {
    _Shutdown();
    // Clearing the flag lets InitChipStack do its work again.
    mInitialized = false;
}

}  // namespace DeviceLayer

namespace Platform {
namespace Internal {

void AssertChipStackLockedByCurrentThread(const char* file, int line) {
    if(!DeviceLayer::PlatformMgr().IsChipStackLockedByCurrentThread()) {
        ChipLogError(DeviceLayer, "Chip stack locking error at '%s:%d'. Code is unsafe/racy", file, line);
        kelo_crash("Chip stack locking error");
    }
}

}  // namespace Internal
}  // namespace Platform
}  // namespace chip
