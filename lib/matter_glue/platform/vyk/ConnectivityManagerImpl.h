/* The connectivity manager of this device: one Wi-Fi station, followed through the Wi-Fi
 * service's state channel (the record "wifi"), with the Matter thread registered with the
 * network service so its UDP endpoints run on the IP stack. No BLE and no Thread. */
#pragma once

#include <atomic>

#include "kelo/core/pubsub.h"
#include "platform/ConnectivityManager.h"

namespace chip {
namespace DeviceLayer {

class ConnectivityManagerImpl final : public ConnectivityManager {
public:
    static ConnectivityManagerImpl sInstance;

    /* The Wi-Fi service's state (a WifiBackendState byte first), in its publishing thread. */
    static void WifiEvent(const void* event, void* context);

protected:
    CHIP_ERROR _Init() override;
    void _Shutdown() override;
    void _OnPlatformEvent(const ChipDeviceEvent* event) override;
    bool _IsWiFiStationConnected() override { return mIsConnected.load(); }

private:
    void* mNetwork = nullptr;
    KeloPubSub* mWifiPubSub = nullptr;
    KeloPubSubSubscription* mPubSubSub = nullptr;
    std::atomic<bool> mIsConnected{false};
    bool mIsInitialized = false;
};

}  // namespace DeviceLayer
}  // namespace chip
