/* The Matter server: brings the data model, the fabric table, the commissioning window and
 * DNS-SD up over the platform layer, and factory-resets the node.
 *
 * Start-up (with the Matter stack lock held): CommonCaseDeviceServerInitParams params;
 * params.InitializeStaticResourcesBeforeServerInit(); Server::GetInstance().Init(params). */
#pragma once

#include <stdint.h>

#include "app/server/CommissioningWindowManager.h"
#include "app/server/FailSafeContext.h"
#include "credentials/FabricTable.h"
#include "lib/core/CHIPError.h"
#include "lib/core/CHIPPersistentStorageDelegate.h"
#include "platform/CHIPDeviceEvent.h"
#include "platform/KeyValueStoreManager.h"

namespace chip {

/* The persistent-storage delegate over the platform's key-value store. */
class KvsPersistentStorageDelegate : public PersistentStorageDelegate {
public:
    CHIP_ERROR Init(DeviceLayer::PersistedStorage::KeyValueStoreManager* kvsManager) {
        mKvsManager = kvsManager;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) override;
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override;
    CHIP_ERROR SyncDeleteKeyValue(const char* key) override;

private:
    DeviceLayer::PersistedStorage::KeyValueStoreManager* mKvsManager = nullptr;
};

struct ServerInitParams;

/* The protocol stack beneath the server (UDP transport, sessions, PASE and CASE, the
 * interaction model's messages, the DNS-SD responder). Init starts it once the fabrics and
 * the data model are up; Shutdown stops it first. Absent where only the data model runs. */
struct ServerProtocolStack {
    CHIP_ERROR (*start)(const ServerInitParams& params);
    void (*stop)();
};

/* The static resources the server runs on. The stores this build keeps in the persistent
 * storage (operational keys and certificates, sessions, groups, access control) are held by
 * the fabric table and the data model; the rest are placeholders a protocol layer fills in. */
struct ServerInitParams {
    uint16_t operationalServicePort = 5540;
    uint16_t userDirectedCommissioningPort = 5550;
    /* 0: any interface. */
    uint32_t interfaceId = 0;
    PersistentStorageDelegate* persistentStorageDelegate = nullptr;
    /* Opaque stores of the protocol layer (sessions, keys, certificates); null until it
     * exists. */
    void* operationalKeystore = nullptr;
    void* opCertStore = nullptr;
    void* sessionKeystore = nullptr;
    void* groupDataProvider = nullptr;
    void* sessionResumptionStorage = nullptr;
    void* accessControlDelegate = nullptr;
    void* subscriptionResumptionStorage = nullptr;
    void* reportScheduler = nullptr;
    /* The protocol stack to run under the server; null: none (data model only). */
    const ServerProtocolStack* protocolStack = nullptr;
};

/* The common case of a device: everything persisted through the key-value store manager. */
class CommonCaseDeviceServerInitParams : public ServerInitParams {
public:
    /* Sets up the persistent storage over KeyValueStoreMgr() and the stores on it. */
    CHIP_ERROR InitializeStaticResourcesBeforeServerInit();
};

class Server {
public:
    static Server& GetInstance();

    /* Loads the fabrics, builds the data model (defaults, persisted values, cluster start-up
     * hooks), registers for platform events and starts DNS-SD. CHIP_ERROR_INCORRECT_STATE when
     * already running or without persistent storage. */
    CHIP_ERROR Init(const ServerInitParams& initParams);
    void Shutdown();
    bool IsInitialized() const { return mInitialized; }

    /* Schedules a factory reset on the Matter thread: the fabrics leave memory and storage at
     * once (their controllers lose the device), the window closes, then the platform's
     * configuration manager resets the configuration and the key-value store. */
    void ScheduleFactoryReset();

    FabricTable& GetFabricTable() { return mFabrics; }
    CommissioningWindowManager& GetCommissioningWindowManager() { return mCommissioningWindowManager; }
    app::FailSafeContext& GetFailSafeContext() { return mFailSafeContext; }
    PersistentStorageDelegate& GetPersistentStorage() { return *mDeviceStorage; }
    uint16_t GetSecuredPort() const { return mOperationalServicePort; }
    uint16_t GetUserDirectedCommissioningPort() const { return mUserDirectedCommissioningPort; }

private:
    static void OnPlatformEventWrapper(const DeviceLayer::ChipDeviceEvent* event, intptr_t arg);
    static void FactoryReset(intptr_t arg);

    bool mInitialized = false;
    PersistentStorageDelegate* mDeviceStorage = nullptr;
    const ServerProtocolStack* mProtocolStack = nullptr;
    FabricTable mFabrics;
    CommissioningWindowManager mCommissioningWindowManager;
    app::FailSafeContext mFailSafeContext;
    uint16_t mOperationalServicePort = 5540;
    uint16_t mUserDirectedCommissioningPort = 5550;
};

}  // namespace chip
