/* The server, the commissioning window, the fail-safe and DNS-SD. */
#include "app/server/Server.h"

#include "app/server/Dnssd.h"
#include "app/util/attribute-storage.h"
#include "lib/support/CodeUtils.h"
#include "lib/support/logging/CHIPLogging.h"
#include "platform/CommissionableDataProvider.h"
#include "platform/ConfigurationManager.h"
#include "platform/PlatformManager.h"
#include "platform/SystemLayerAccess.h"

namespace chip {

namespace {
// For events that carry no data beyond their type. A failed post is only logged, so callers carry
// on with their state already changed.
void post_event(uint16_t type) {
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = type;
    CHIP_ERROR err = DeviceLayer::PlatformMgr().PostEvent(&event);
    if(!err.IsSuccess()) ChipLogError(AppServer, "Failed to post event 0x%04x: %s", type, err.Format());
}
}  // namespace

/* ---- commissioning window ---- */

constexpr System::Clock::Seconds32 CommissioningWindowManager::kDefaultTimeout;
// Out-of-class definitions of constants whose values are set in the class; before C++17 they are
// needed when a constant is bound to a reference.
constexpr System::Clock::Seconds32 CommissioningWindowManager::kMaxTimeout;
constexpr System::Clock::Seconds32 CommissioningWindowManager::kMinTimeout;

CHIP_ERROR CommissioningWindowManager::OpenBasicCommissioningWindow(System::Clock::Seconds32 commissioningTimeout,
                                                                    CommissioningWindowAdvertisement) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(commissioningTimeout <= kMaxTimeout && commissioningTimeout.count() > 0,
                        CHIP_ERROR_INVALID_ARGUMENT);
    // A commissioning session in progress blocks opening; OnCommissioningEnded, closing the window
    // or Shutdown clears the mark.
    VerifyOrReturnError(!mPaseSessionActive, CHIP_ERROR_INCORRECT_STATE);
    // Started before any state changes, so a failure returns without marking the window open.
    // Seconds become milliseconds: 180 gives 180000. Opening an open window again replaces its
    // pending timeout.
    ReturnErrorOnFailure(DeviceLayer::SystemLayer().StartTimer(
        System::Clock::Timeout(commissioningTimeout.count() * 1000u), HandleCommissioningWindowTimeout, this));
    // Remembered so that extending an open window does not post a second opened event.
    bool was_open = mWindowOpen;
    mWindowOpen = true;
    ChipLogProgress(AppServer, "Commissioning window opened for %lu s", (unsigned long)commissioningTimeout.count());
    if(!was_open) post_event(DeviceLayer::DeviceEventType::kCommissioningWindowOpened);
    // Must follow the flag update, because StartServer asks this manager whether the window is
    // open when it decides what to advertise.
    app::DnssdServer::Instance().StartServer();
    return CHIP_NO_ERROR;
}

void CommissioningWindowManager::CloseCommissioningWindow() {
    assertChipStackLockedByCurrentThread();
    // The timer and session mark are cleared even if the window is already closed; only the event
    // and the new advertisement depend on it having been open.
    DeviceLayer::SystemLayer().CancelTimer(HandleCommissioningWindowTimeout, this);
    mPaseSessionActive = false;
    if(!mWindowOpen) return;
    mWindowOpen = false;
    ChipLogProgress(AppServer, "Commissioning window closed");
    post_event(DeviceLayer::DeviceEventType::kCommissioningWindowClosed);
    app::DnssdServer::Instance().StartServer();
}

app::Clusters::AdministratorCommissioning::CommissioningWindowStatusEnum
CommissioningWindowManager::CommissioningWindowStatus() const {
    using app::Clusters::AdministratorCommissioning::CommissioningWindowStatusEnum;
    return mWindowOpen ? CommissioningWindowStatusEnum::kBasicWindowOpen : CommissioningWindowStatusEnum::kWindowNotOpen;
}

System::Clock::Timeout CommissioningWindowManager::GetRemainingTime() const {
    if(!mWindowOpen) return System::Clock::kZero;
    // The system layer finds a timer by its callback and context, so this must be the same pointer
    // that was given to StartTimer; the cast only removes const for that lookup.
    return DeviceLayer::SystemLayer().GetRemainingTime(HandleCommissioningWindowTimeout,
                                                       const_cast<CommissioningWindowManager*>(this));
}

// Success closes the window. Failure only releases the session mark, so an open window and its
// timeout carry on for another attempt.
void CommissioningWindowManager::OnCommissioningEnded(bool success) {
    mPaseSessionActive = false;
    if(success) CloseCommissioningWindow();
}

void CommissioningWindowManager::HandleCommissioningWindowTimeout(System::Layer*, void* context) {
    ChipLogProgress(AppServer, "Commissioning window timed out");
    static_cast<CommissioningWindowManager*>(context)->CloseCommissioningWindow();
}

// Unlike CloseCommissioningWindow, this posts no event and does not advertise again, which suits a
// server that is being taken down.
void CommissioningWindowManager::Shutdown() {
    if(DeviceLayer::SystemLayer().IsInitialized()) {
        DeviceLayer::SystemLayer().CancelTimer(HandleCommissioningWindowTimeout, this);
    }
    mWindowOpen = false;
    mPaseSessionActive = false;
}

/* ---- fail-safe ---- */

namespace app {

// Arms the fail-safe or extends it. A length of zero makes an armed fail-safe expire now, with the
// same rollback as a timeout, and does nothing if it is not armed.
CHIP_ERROR FailSafeContext::ArmFailSafe(FabricIndex accessingFabricIndex, System::Clock::Seconds16 expiryLength) {
    assertChipStackLockedByCurrentThread();
    if(expiryLength.count() == 0) {
        if(mFailSafeArmed) ForceFailSafeTimerExpiry();
        return CHIP_NO_ERROR;
    }
    // The widest 16-bit length, 65535 s, becomes 65,535,000 ms and still fits in 32 bits.
    ReturnErrorOnFailure(DeviceLayer::SystemLayer().StartTimer(
        System::Clock::Timeout(static_cast<uint32_t>(expiryLength.count()) * 1000u), HandleFailSafeTimerExpired, this));
    // Extending keeps the recorded fabric and the add-NOC mark; resetting them here would make
    // Expire forget what it has to take back.
    if(!mFailSafeArmed) {
        mFabricIndex = accessingFabricIndex;
        mAddNocCommandHasBeenInvoked = false;
    }
    mFailSafeArmed = true;
    DeviceLayer::ConfigurationMgr().SetFailSafeArmed(true);
    return CHIP_NO_ERROR;
}

// Ends the fail-safe without a rollback: no handler call, no fabric removal and no event. Expire
// is the path that undoes things.
void FailSafeContext::DisarmFailSafe() {
    if(DeviceLayer::SystemLayer().IsInitialized()) {
        DeviceLayer::SystemLayer().CancelTimer(HandleFailSafeTimerExpired, this);
    }
    // Server::Shutdown and the factory reset call this whether or not it is armed, so the
    // configuration manager is told only on a real change.
    if(mFailSafeArmed) DeviceLayer::ConfigurationMgr().SetFailSafeArmed(false);
    mFailSafeArmed = false;
    mAddNocCommandHasBeenInvoked = false;
    mFabricIndex = kUndefinedFabricIndex;
}

void FailSafeContext::ForceFailSafeTimerExpiry() {
    // Cancelled first so that the pending timer cannot fire later and expire a fail-safe armed in
    // the meantime.
    DeviceLayer::SystemLayer().CancelTimer(HandleFailSafeTimerExpired, this);
    Expire();
}

void FailSafeContext::HandleFailSafeTimerExpired(System::Layer*, void* context) {
    static_cast<FailSafeContext*>(context)->Expire();
}

/* What was added under the fail-safe is taken back; the window stays open for another try. */
void FailSafeContext::Expire() {
    if(!mFailSafeArmed) return;
    // Copied before the fields are reset, since the handler, the fabric removal and the event
    // below still need them. With the armed flag already down, a nested call to Expire returns at
    // once.
    FabricIndex fabric = mFabricIndex;
    bool add_noc = mAddNocCommandHasBeenInvoked;
    mFailSafeArmed = false;
    mAddNocCommandHasBeenInvoked = false;
    mFabricIndex = kUndefinedFabricIndex;
    DeviceLayer::ConfigurationMgr().SetFailSafeArmed(false);
    ChipLogProgress(FailSafe, "Fail-safe timer expired");
    // Runs while the fabric is still in the table, so the handler can look it up before it is
    // deleted.
    if(mExpiryHandler != nullptr) mExpiryHandler(mExpiryContext, fabric);
    Server& server = Server::GetInstance();
    // Only a fabric added under this fail-safe is removed. Without the add-NOC mark, the recorded
    // fabric is left in place.
    if(add_noc && server.GetFabricTable().FindFabricWithIndex(fabric) != nullptr) {
        server.GetFabricTable().Delete(fabric);
    }
    server.GetCommissioningWindowManager().OnCommissioningEnded(false);
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kFailSafeTimerExpired;
    event.FailSafeTimerExpired.fabricIndex = fabric;
    event.FailSafeTimerExpired.addNocCommandHasBeenInvoked = add_noc;
    event.FailSafeTimerExpired.updateNocCommandHasBeenInvoked = false;
    CHIP_ERROR err = DeviceLayer::PlatformMgr().PostEvent(&event);
    if(!err.IsSuccess()) ChipLogError(FailSafe, "Failed to post the fail-safe expiry: %s", err.Format());
}

/* ---- DNS-SD ---- */

DnssdServer& DnssdServer::Instance() {
    static DnssdServer instance;
    return instance;
}

// Rebuilds the whole advertisement from current state: old services are removed, one operational
// record is added per initialised fabric, plus a commissionable one while the window is open, and
// then the update is finalised. Call it after the state it reads has changed.
void DnssdServer::StartServer() {
    Server& server = Server::GetInstance();
    mRestartCount++;
    mCommissionable = server.GetCommissioningWindowManager().IsCommissioningWindowOpen();
    mOperationalRecords = server.IsInitialized() ? server.GetFabricTable().FabricCount() : 0;
    // The fields above are already up to date at this point, so they are right even with no
    // advertiser set.
    if(mAdvertiser == nullptr) return;
    // From here err keeps the first failure while the later steps still run, so one fabric that
    // cannot be advertised does not hold back the others.
    CHIP_ERROR err = mAdvertiser->RemoveServices();
    if(server.IsInitialized()) {
        for(const FabricInfo& fabric : server.GetFabricTable()) {
            if(!fabric.IsInitialized()) continue;
            CHIP_ERROR e = mAdvertiser->AdvertiseOperational(mSecuredPort, fabric.GetFabricId(), fabric.GetNodeId());
            if(err.IsSuccess()) err = e;
        }
    }
    if(mCommissionable) {
        uint16_t discriminator = 0;
        DeviceLayer::GetCommissionableDataProvider()->GetSetupDiscriminator(discriminator);
        CHIP_ERROR e = mAdvertiser->AdvertiseCommissionable(mSecuredPort, discriminator);
        if(err.IsSuccess()) err = e;
    }
    CHIP_ERROR e = mAdvertiser->FinalizeServiceUpdate();
    if(err.IsSuccess()) err = e;
    if(!err.IsSuccess()) ChipLogError(Discovery, "Failed to advertise: %s", err.Format());
}

void DnssdServer::StopServer() {
    mCommissionable = false;
    mOperationalRecords = 0;
    if(mAdvertiser != nullptr) mAdvertiser->RemoveServices();
}

}  // namespace app

/* ---- server ---- */

Server& Server::GetInstance() {
    static Server instance;
    return instance;
}

// Brings the parts up in dependency order: storage, fabrics, commissioning window, endpoints and
// their attributes, clusters, event handler, protocol stack and finally DNS-SD. A second call is
// refused until Shutdown has run.
CHIP_ERROR Server::Init(const ServerInitParams& initParams) {
    assertChipStackLockedByCurrentThread();
    VerifyOrReturnError(!mInitialized, CHIP_ERROR_INCORRECT_STATE);
    VerifyOrReturnError(initParams.persistentStorageDelegate != nullptr, CHIP_ERROR_INCORRECT_STATE);
    mDeviceStorage = initParams.persistentStorageDelegate;
    mOperationalServicePort = initParams.operationalServicePort;
    mUserDirectedCommissioningPort = initParams.userDirectedCommissioningPort;
    // A failure here can return directly, because mInitialized is still false and Shutdown would
    // do nothing.
    ReturnErrorOnFailure(mFabrics.Init(mDeviceStorage));
    mCommissioningWindowManager.Init(this);
    app::emberAfEndpointConfigure();
    // Stored values are loaded once the endpoints exist and before the clusters are initialised,
    // so cluster start-up code works from the persisted state.
    app::emberAfLoadPersistedAttributes(mDeviceStorage);
    // Set before the steps that can still fail, because Shutdown returns at once when it is false
    // and their clean-up would be skipped.
    mInitialized = true;
    app::emberAfInitClusters();
    CHIP_ERROR err = DeviceLayer::PlatformMgr().AddEventHandler(OnPlatformEventWrapper, reinterpret_cast<intptr_t>(this));
    if(!err.IsSuccess()) {
        Shutdown();
        return err;
    }
    app::DnssdServer::Instance().SetSecuredPort(mOperationalServicePort);
    if(initParams.protocolStack != nullptr) {
        err = initParams.protocolStack->start(initParams);
        if(!err.IsSuccess()) {
            Shutdown();
            return err;
        }
        // Recorded only after a successful start, so the Shutdown on the failure path above does
        // not stop a stack that never started.
        mProtocolStack = initParams.protocolStack;
    }
    // Needs mInitialized and the secured port to be set already; otherwise the fabrics would be
    // left out or advertised with the wrong port.
    app::DnssdServer::Instance().StartServer();
    ChipLogProgress(AppServer, "Server ready: %u fabrics, operational port %u", mFabrics.FabricCount(),
                    mOperationalServicePort);
    DeviceLayer::PlatformMgr().HandleServerStarted();
    post_event(DeviceLayer::DeviceEventType::kServerReady);
    return CHIP_NO_ERROR;
}

// Takes things down roughly in reverse, stopping the protocol stack before the state beneath it
// goes. Repeated calls are harmless, as the first one clears mInitialized.
void Server::Shutdown() {
    if(!mInitialized) return;
    DeviceLayer::PlatformMgr().HandleServerShuttingDown();
    if(mProtocolStack != nullptr) mProtocolStack->stop();
    mProtocolStack = nullptr;
    // The handler and argument must match the pair given to AddEventHandler for the entry to be
    // found.
    DeviceLayer::PlatformMgr().RemoveEventHandler(OnPlatformEventWrapper, reinterpret_cast<intptr_t>(this));
    app::DnssdServer::Instance().StopServer();
    mFailSafeContext.DisarmFailSafe();
    mCommissioningWindowManager.Shutdown();
    app::emberAfEndpointShutdown();
    mFabrics.Shutdown();
    // Dropped only after the endpoints and the fabric table, which were given this storage, have
    // shut down.
    mDeviceStorage = nullptr;
    mInitialized = false;
}

void Server::OnPlatformEventWrapper(const DeviceLayer::ChipDeviceEvent* event, intptr_t) {
    if(event->Type == DeviceLayer::DeviceEventType::kDnssdRestartNeeded) app::DnssdServer::Instance().StartServer();
}

void Server::ScheduleFactoryReset() {
    // Queued to run on the Matter event loop, since closing the window asserts that the stack lock
    // is held; the caller returns before the reset happens.
    DeviceLayer::PlatformMgr().ScheduleWork(FactoryReset, 0);
}

/* The fabrics go first and from memory too, so the old controllers lose the device at once,
 * not only after a restart; then the platform clears the configuration and the store. */
void Server::FactoryReset(intptr_t) {
    Server& server = GetInstance();
    // If the server is not running there is nothing in memory to clear, and only the platform
    // reset below is done.
    if(server.mInitialized) {
        ChipLogProgress(AppServer, "Factory reset: removing %u fabrics", server.mFabrics.FabricCount());
        // Disarmed rather than forced to expire: every fabric is deleted just below, so a separate
        // rollback and its event are not needed.
        server.mFailSafeContext.DisarmFailSafe();
        server.mCommissioningWindowManager.CloseCommissioningWindow();
        server.mFabrics.DeleteAllFabrics();
    }
    DeviceLayer::ConfigurationMgr().InitiateFactoryReset();
}

}  // namespace chip
