/*
 * Counts the UDP endpoints in use against a fixed limit, between Init and Shutdown, for the single
 * manager of the device.
 */
#include "inet/UDPEndPointManager.h"

namespace chip {
namespace Inet {

CHIP_ERROR UDPEndPointManager::Init(System::Layer& systemLayer) {
    // A second Init would reset the count while endpoints are still in use.
    if(mState != State::kNotInitialized) return CHIP_ERROR_INCORRECT_STATE;
    mSystemLayer = &systemLayer;
    mInUse = 0;
    mState = State::kInitialized;
    return CHIP_NO_ERROR;
}

void UDPEndPointManager::Shutdown() {
    mState = State::kNotInitialized;
    mSystemLayer = nullptr;
}

CHIP_ERROR UDPEndPointManager::AllocateEndPoint() {
    if(mState != State::kInitialized) return CHIP_ERROR_INCORRECT_STATE;
    if(mInUse >= kMaxEndPoints) return CHIP_ERROR_NO_MEMORY;
    mInUse++;
    return CHIP_NO_ERROR;
}

void UDPEndPointManager::ReleaseEndPoint() {
    // A release at zero is ignored, so the count cannot wrap.
    if(mInUse > 0) mInUse--;
}

}  // namespace Inet

namespace DeviceLayer {
Inet::UDPEndPointManager* UDPEndPointManager() {
    // Built on the first call.
    static Inet::UDPEndPointManager manager;
    return &manager;
}
}  // namespace DeviceLayer
}  // namespace chip
