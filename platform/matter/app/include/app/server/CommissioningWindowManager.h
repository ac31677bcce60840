/* The commissioning window: while it is open a commissioner may establish a PASE session with
 * the setup passcode. It closes when its timer runs out, when commissioning completes, or when
 * it is closed. Every call requires the Matter stack lock. */
#pragma once

#include <stdint.h>

#include "app-common/zap-generated/cluster-ids.h"
#include "lib/core/CHIPError.h"
#include "lib/core/DataModelTypes.h"
#include "system/SystemClock.h"
#include "system/SystemLayer.h"

namespace chip {

enum class CommissioningWindowAdvertisement : uint8_t {
    kAllSupported = 0,
    kDnssdOnly = 1,
};

class Server;

class CommissioningWindowManager {
public:
    static constexpr System::Clock::Seconds32 kDefaultTimeout{900};
    static constexpr System::Clock::Seconds32 kMaxTimeout{900};
    static constexpr System::Clock::Seconds32 kMinTimeout{180};

    /* Opens (or re-opens, restarting the timer) the basic window; CHIP_ERROR_INVALID_ARGUMENT
     * for a timeout above 900 s, CHIP_ERROR_INCORRECT_STATE while a commissioning session is in
     * progress (PASE established, not yet complete). */
    CHIP_ERROR OpenBasicCommissioningWindow(System::Clock::Seconds32 commissioningTimeout = kDefaultTimeout,
                                            CommissioningWindowAdvertisement advertisementMode =
                                                CommissioningWindowAdvertisement::kAllSupported);
    void CloseCommissioningWindow();
    bool IsCommissioningWindowOpen() const { return mWindowOpen; }
    app::Clusters::AdministratorCommissioning::CommissioningWindowStatusEnum CommissioningWindowStatus() const;
    /* Time left before the window closes (0 when closed). */
    System::Clock::Timeout GetRemainingTime() const;

    /* A PASE session on this window (the window stays open until commissioning completes). */
    void OnPaseSessionEstablished() { mPaseSessionActive = true; }
    bool IsPaseSessionActive() const { return mPaseSessionActive; }
    /* Commissioning ended: a success closes the window, a failure leaves it open. */
    void OnCommissioningEnded(bool success);

    void Init(Server* server) { mServer = server; }
    void Shutdown();

private:
    static void HandleCommissioningWindowTimeout(System::Layer* layer, void* context);

    Server* mServer = nullptr;
    bool mWindowOpen = false;
    bool mPaseSessionActive = false;
};

}  // namespace chip
