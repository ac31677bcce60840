/* The UDP endpoint pool of the inet layer (64 endpoints). The endpoints themselves (sockets on
 * lwIP) belong to the protocol layer; this pool keeps the count and the layer's state. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "lib/core/CHIPError.h"
#include "system/SystemLayer.h"

namespace chip {
namespace Inet {

class UDPEndPointManager {
public:
    static constexpr size_t kMaxEndPoints = 64;

    enum class State : uint8_t { kNotInitialized, kInitialized };

    /* CHIP_ERROR_INCORRECT_STATE when already initialised. */
    CHIP_ERROR Init(System::Layer& systemLayer);
    void Shutdown();
    State GetState() const { return mState; }
    System::Layer* SystemLayer() const { return mSystemLayer; }

    /* Takes one endpoint of the pool; CHIP_ERROR_NO_MEMORY
     * when all are in use, CHIP_ERROR_INCORRECT_STATE before Init. */
    CHIP_ERROR AllocateEndPoint();
    void ReleaseEndPoint();
    size_t EndPointsInUse() const { return mInUse; }

private:
    State mState = State::kNotInitialized;
    System::Layer* mSystemLayer = nullptr;
    size_t mInUse = 0;
};

}  // namespace Inet

namespace DeviceLayer {
/* The device's pool. */
Inet::UDPEndPointManager* UDPEndPointManager();
}  // namespace DeviceLayer
}  // namespace chip
