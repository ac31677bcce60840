/* The connectivity manager: the device's networks as the stack sees them (here one Wi-Fi
 * station). The platform layer implements the `_`-named operations (ConnectivityManagerImpl)
 * and defines ConnectivityMgr(). */
#pragma once

#include "lib/core/CHIPError.h"
#include "platform/CHIPDeviceEvent.h"

namespace chip {
namespace DeviceLayer {

class ConnectivityManager {
public:
    CHIP_ERROR Init() { return _Init(); }
    void Shutdown() { _Shutdown(); }
    /* Every device event other than work, lambdas and no-ops, on the Matter thread. */
    void OnPlatformEvent(const ChipDeviceEvent* event) { _OnPlatformEvent(event); }
    bool IsWiFiStationConnected() { return _IsWiFiStationConnected(); }

protected:
    ConnectivityManager() = default;
    virtual ~ConnectivityManager() = default;

    virtual CHIP_ERROR _Init() = 0;
    virtual void _Shutdown() = 0;
    virtual void _OnPlatformEvent(const ChipDeviceEvent* event) = 0;
    virtual bool _IsWiFiStationConnected() = 0;
};

/* The platform layer's instance. */
ConnectivityManager& ConnectivityMgr();

}  // namespace DeviceLayer
}  // namespace chip
