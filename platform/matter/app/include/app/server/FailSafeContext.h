/* The fail-safe a commissioner arms around configuration changes: when it expires before
 * commissioning completes, the changes made under it (a fabric being added) are rolled back
 * and kFailSafeTimerExpired is posted. Every call requires the Matter stack lock. */
#pragma once

#include <stdint.h>

#include "lib/core/CHIPError.h"
#include "lib/core/DataModelTypes.h"
#include "system/SystemClock.h"
#include "system/SystemLayer.h"

namespace chip {
namespace app {

class FailSafeContext {
public:
    /* Arms (or re-arms) for `expiryLength`; 0 expires it at once. */
    CHIP_ERROR ArmFailSafe(FabricIndex accessingFabricIndex, System::Clock::Seconds16 expiryLength);
    /* Disarms without rollback (commissioning complete). */
    void DisarmFailSafe();
    /* Expires now: rollback and the event. */
    void ForceFailSafeTimerExpiry();

    bool IsFailSafeArmed() const { return mFailSafeArmed; }
    FabricIndex GetFabricIndex() const { return mFabricIndex; }
    bool AddNocCommandHasBeenInvoked() const { return mAddNocCommandHasBeenInvoked; }
    void SetAddNocCommandInvoked(FabricIndex nocFabricIndex) {
        mAddNocCommandHasBeenInvoked = true;
        mFabricIndex = nocFabricIndex;
    }

    /* Told when the fail-safe expires, before the fabric added under it is removed, so that
     * whoever made other changes under it rolls them back. One handler; null removes it. */
    using ExpiryHandler = void (*)(void* context, FabricIndex fabricIndex);
    void SetExpiryHandler(ExpiryHandler handler, void* context) {
        mExpiryHandler = handler;
        mExpiryContext = context;
    }

private:
    static void HandleFailSafeTimerExpired(System::Layer* layer, void* context);
    void Expire();

    bool mFailSafeArmed = false;
    bool mAddNocCommandHasBeenInvoked = false;
    FabricIndex mFabricIndex = kUndefinedFabricIndex;
    ExpiryHandler mExpiryHandler = nullptr;
    void* mExpiryContext = nullptr;
};

}  // namespace app
}  // namespace chip
