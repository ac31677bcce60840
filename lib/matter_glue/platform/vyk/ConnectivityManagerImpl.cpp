/*
 * Follows the Wi-Fi service's state and passes it on to the Matter stack. _Init registers the
 * calling thread with the network service and subscribes WifiEvent to the state channel; from then
 * on each message updates an atomic flag and posts four device events to the Matter thread's
 * queue. The flag lets the station query answer without taking a lock. _Init and _Shutdown act on
 * the current thread, so both belong on the Matter thread.
 */
#include "ConnectivityManagerImpl.h"

#include "kelo/core/record.h"
#include "lib/support/logging/CHIPLogging.h"
#include "network/network.h"
#include "platform/PlatformManager.h"
#include "wifi/wifi.h"

namespace chip {
namespace DeviceLayer {

ConnectivityManagerImpl ConnectivityManagerImpl::sInstance;

ConnectivityManager& ConnectivityMgr() {
    return ConnectivityManagerImpl::sInstance;
}

CHIP_ERROR ConnectivityManagerImpl::_Init() {
    // A repeated call must not open the records or subscribe a second time.
    if(mIsInitialized) return CHIP_NO_ERROR;
    mNetwork = kelo_record_open(RECORD_NETWORK);
    network_init_current_thread(mNetwork);
    mWifiPubSub = static_cast<KeloPubSub*>(kelo_record_open(RECORD_WIFI));
    mPubSubSub = kelo_pubsub_subscribe(mWifiPubSub, WifiEvent, this);
    mIsConnected.store(false);
    mIsInitialized = true;
    return CHIP_NO_ERROR;
}

// Undoes _Init in reverse: the subscription ends before the record that provides its channel is
// closed, and the thread leaves the network service while that record is still open.
void ConnectivityManagerImpl::_Shutdown() {
    if(!mIsInitialized) return;
    kelo_pubsub_unsubscribe(mWifiPubSub, mPubSubSub);
    kelo_record_close(RECORD_WIFI);
    network_deinit_current_thread(mNetwork);
    kelo_record_close(RECORD_NETWORK);
    mPubSubSub = nullptr;
    mWifiPubSub = nullptr;
    mNetwork = nullptr;
    mIsInitialized = false;
}

// Only logs: the link state comes from the Wi-Fi subscription, not from device events.
void ConnectivityManagerImpl::_OnPlatformEvent(const ChipDeviceEvent* event) {
    ChipLogDetail(DeviceLayer, "Platform event of type %hu", event->Type);
}

void ConnectivityManagerImpl::WifiEvent(const void* message, void* context) {
    ConnectivityManagerImpl* self = static_cast<ConnectivityManagerImpl*>(context);
    uint8_t state = *static_cast<const uint8_t*>(message);
    ChipLogDetail(DeviceLayer, "ConnectivityManagerImpl::WifiEvent(%d)", state);
    bool connected = state == WifiBackendStateConnected;  // Reconnecting counts as lost
    ConnectivityChange change = connected ? kConnectivity_Established : kConnectivity_Lost;

    // The queue takes posts from any thread. The stack lock is not taken here: the Matter thread
    // holds it while it waits up to 5 s for the host's Initialization, and the Wi-Fi service
    // must not wait for that.
    self->mIsConnected.store(connected);
    // One variable serves all four posts, since the queue stores whole events by value. It is
    // cleared before each reuse so no field of the previous event type is left in it.
    ChipDeviceEvent event{};
    event.Type = DeviceEventType::kWiFiConnectivityChange;
    event.WiFiConnectivityChange.Result = change;
    PlatformMgr().PostEvent(&event);

    event = ChipDeviceEvent{};
    event.Type = DeviceEventType::kInternetConnectivityChange;
    // Only the IPv6 side follows the Wi-Fi state; IPv4 is reported as unchanged.
    event.InternetConnectivityChange.IPv4 = kConnectivity_NoChange;
    event.InternetConnectivityChange.IPv6 = change;
    PlatformMgr().PostEvent(&event);

    event = ChipDeviceEvent{};
    event.Type = DeviceEventType::kInterfaceIpAddressChanged;
    event.InterfaceIpAddressChanged.Type =
        connected ? InterfaceIpChangeType::kIpV6_Assigned : InterfaceIpChangeType::kIpV6_Lost;
    PlatformMgr().PostEvent(&event);

    event = ChipDeviceEvent{};
    event.Type = DeviceEventType::kDnssdRestartNeeded;
    PlatformMgr().PostEvent(&event);
}

}  // namespace DeviceLayer
}  // namespace chip
