/* Each action takes the stack lock around what the protocol layer would do on the Matter
 * thread. */
#include "app/testing/SimulatedController.h"

#include "app/server/Server.h"
#include "app-common/zap-generated/cluster-ids.h"
#include "platform/PlatformManager.h"

namespace chip {
namespace Testing {
namespace SimulatedController {

namespace {

// Holds the stack lock for a whole scope, so the early returns of VerifyOrReturnError release it
// too. TestPlatformManager's lock is not recursive: calling one of these actions from an event
// handler or timer callback, where the lock is already held, aborts in _LockChipStack.
class StackLock {
public:
    StackLock() { DeviceLayer::PlatformMgr().LockChipStack(); }
    ~StackLock() { DeviceLayer::PlatformMgr().UnlockChipStack(); }
};

// Builds the identity that Read, Write and Invoke present: always node 1 over a CASE session. The
// privilege is set directly by the caller, so a test can try a path at any level without first
// writing an access control list.
Access::SubjectDescriptor subject_for(Access::Privilege privilege, FabricIndex fabric) {
    Access::SubjectDescriptor subject;
    subject.fabricIndex = fabric;
    subject.subject = 0x0000000000000001ull;
    subject.authMode = Access::AuthMode::kCase;
    subject.privilege = privilege;
    return subject;
}

}  // namespace

// The window is told first and the event is posted after it. If the event queue is full the error
// comes back, but the window has already recorded the session.
CHIP_ERROR EstablishPase() {
    StackLock lock;
    CommissioningWindowManager& window = Server::GetInstance().GetCommissioningWindowManager();
    VerifyOrReturnError(window.IsCommissioningWindowOpen(), CHIP_ERROR_INCORRECT_STATE);
    window.OnPaseSessionEstablished();
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kSecureSessionEstablished;
    // A PASE session exists before the device has joined a fabric, so there is no peer node or
    // fabric index to report.
    event.SecureSessionEstablished.PeerNodeId = kUndefinedNodeId;
    event.SecureSessionEstablished.PeerFabricIndex = kUndefinedFabricIndex;
    event.SecureSessionEstablished.IsCommissioner = true;
    event.SecureSessionEstablished.SessionType = DeviceLayer::SecureSessionType::kPASE;
    return DeviceLayer::PlatformMgr().PostEvent(&event);
}

CHIP_ERROR ArmFailSafe(uint16_t seconds) {
    StackLock lock;
    return Server::GetInstance().GetFailSafeContext().ArmFailSafe(kUndefinedFabricIndex,
                                                                  System::Clock::Seconds16(seconds));
}

CHIP_ERROR ExpireFailSafe() {
    StackLock lock;
    app::FailSafeContext& failsafe = Server::GetInstance().GetFailSafeContext();
    VerifyOrReturnError(failsafe.IsFailSafeArmed(), CHIP_ERROR_INCORRECT_STATE);
    failsafe.ForceFailSafeTimerExpiry();
    return CHIP_NO_ERROR;
}

// AddNewFabric comes first because it can fail: on an error the fail-safe stays armed and the
// window is left as it was. The event is just queued here, so handlers see it when the queue is
// next run.
CHIP_ERROR CompleteCommissioning(const FabricDescriptor& fabric, FabricIndex* outIndex) {
    StackLock lock;
    Server& server = Server::GetInstance();
    FabricIndex index = kUndefinedFabricIndex;
    ReturnErrorOnFailure(server.GetFabricTable().AddNewFabric(fabric, &index));
    server.GetFailSafeContext().DisarmFailSafe();
    server.GetCommissioningWindowManager().OnCommissioningEnded(true);
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kCommissioningComplete;
    event.CommissioningComplete.nodeId = fabric.nodeId;
    event.CommissioningComplete.fabricIndex = index;
    // Set before the post, so the caller learns the new index even when PostEvent fails.
    if(outIndex != nullptr) *outIndex = index;
    return DeviceLayer::PlatformMgr().PostEvent(&event);
}

CHIP_ERROR RemoveFabric(FabricIndex index) {
    StackLock lock;
    return Server::GetInstance().GetFabricTable().Delete(index);
}

Status Read(const app::ConcreteAttributePath& path, Access::Privilege privilege, std::vector<uint8_t>& value,
            FabricIndex fabric) {
    StackLock lock;
    uint8_t buffer[1024];
    MutableByteSpan out(buffer);
    Status status = app::ReadAttribute(subject_for(privilege, fabric), path, out);
    // On any status but Success the length is 0, so the caller's vector ends up empty instead of
    // keeping an earlier value.
    value.assign(out.data(), out.data() + (status == Status::Success ? out.size() : 0));
    return status;
}

Status Write(const app::ConcreteAttributePath& path, Access::Privilege privilege, const std::vector<uint8_t>& value,
             FabricIndex fabric) {
    StackLock lock;
    return app::WriteAttribute(subject_for(privilege, fabric), path, ByteSpan(value.data(), value.size()));
}

Status Invoke(const app::ConcreteCommandPath& path, Access::Privilege privilege, const std::vector<uint8_t>& payload,
              FabricIndex fabric) {
    StackLock lock;
    return app::InvokeCommand(subject_for(privilege, fabric), path, ByteSpan(payload.data(), payload.size()));
}

}  // namespace SimulatedController
}  // namespace Testing
}  // namespace chip
