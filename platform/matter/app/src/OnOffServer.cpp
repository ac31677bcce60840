/* The On/Off server with the lighting feature: OnTime and OffWaitTime count down in tenths of
 * a second on one system-layer timer while a timed on or a delayed off runs. */
#include "app/clusters/on-off-server/on-off-server.h"

#include "app-common/zap-generated/attributes/Accessors.h"
#include "lib/support/logging/CHIPLogging.h"
#include "platform/SystemLayerAccess.h"

namespace chip {
namespace app {
namespace Clusters {
namespace OnOff {

namespace {
// In milliseconds, so one tick equals one unit of OnTime or OffWaitTime: an OnTime of 300 lasts
// 300 ticks, or 30 s.
constexpr System::Clock::Timeout kTimedOffTick{100};
/* OnWithTimedOff's control bit: act only while already on. */
constexpr uint8_t kAcceptOnlyWhenOn = 0x01;

bool has_lighting(EndpointId endpoint) {
    // FeatureMap is 32 bits wide and only its first byte is tested, so this relies on the
    // low-order byte being stored first. A failed read counts as no lighting feature, which leaves
    // the lighting attributes alone.
    uint8_t bytes[4] = {};
    if(emberAfReadAttribute(endpoint, OnOff::Id, Globals::Attributes::FeatureMap, bytes, sizeof(bytes)) !=
       Status::Success) {
        return false;
    }
    return bytes[0] & static_cast<uint8_t>(Feature::kLighting);
}
}  // namespace

OnOffServer& OnOffServer::Instance() {
    static OnOffServer instance;
    return instance;
}

Status OnOffServer::getOnOffValue(EndpointId endpoint, bool* currentOnOffValue) {
    return Attributes::OnOff::Get(endpoint, currentOnOffValue);
}

// Resolves the command to a target state, updates the lighting attributes that depend on it, and
// writes OnOff only on a real change. HandleCommand routes plain on, off and toggle here, as well
// as the off and on parts of the effect and global scene commands.
Status OnOffServer::setOnOffValue(EndpointId endpoint, CommandId commandId, bool initiatedByLevelChange) {
    (void)initiatedByLevelChange;
    bool current = false;
    Status status = Attributes::OnOff::Get(endpoint, &current);
    if(status != Status::Success) return status;
    bool target;
    if(commandId == Commands::On::Id) {
        target = true;
    } else if(commandId == Commands::Off::Id) {
        target = false;
    } else if(commandId == Commands::Toggle::Id) {
        target = !current;
    } else {
        return Status::UnsupportedCommand;
    }
    // Runs before the check for an unchanged state, so an On sent to a light that is already on
    // still sets GlobalSceneControl.
    if(has_lighting(endpoint)) {
        if(target) {
            uint16_t on_time = 0;
            // With no timed on pending, turning on also ends any delayed off. A nonzero OnTime
            // keeps OffWaitTime as it is.
            if(Attributes::OnTime::Get(endpoint, &on_time) == Status::Success && on_time == 0) {
                Attributes::OffWaitTime::Set(endpoint, 0);
            }
            Attributes::GlobalSceneControl::Set(endpoint, true);
        } else {
            // OffWaitTime is left alone, so if a timed on is cut short by Off, the next tick finds
            // the light off and starts counting that value down.
            Attributes::OnTime::Set(endpoint, 0);
        }
    }
    if(target == current) return Status::Success;
    return Attributes::OnOff::Set(endpoint, target);
}

void OnOffServer::initOnOffServer(EndpointId endpoint) {
    DataModel::Nullable<StartUpOnOffEnum> startup;
    // A null StartUpOnOff means the stored OnOff value is kept across the restart.
    if(Attributes::StartUpOnOff::Get(endpoint, startup) != Status::Success || startup.IsNull()) return;
    bool current = false;
    if(Attributes::OnOff::Get(endpoint, &current) != Status::Success) return;
    // Starting from the current value makes an enum value outside the three cases a no-op.
    bool target = current;
    switch(startup.Value()) {
    case StartUpOnOffEnum::kOff:
        target = false;
        break;
    case StartUpOnOffEnum::kOn:
        target = true;
        break;
    case StartUpOnOffEnum::kToggle:
        target = !current;
        break;
    }
    if(target != current) Attributes::OnOff::Set(endpoint, target);
}

void OnOffServer::shutdownOnOffServer(EndpointId endpoint) {
    // The timer is shared by the whole instance, so it is cancelled only when the endpoint being
    // shut down is the one it counts for.
    if(mTimedOffRunning && mTimedOffEndpoint == endpoint) {
        DeviceLayer::SystemLayer().CancelTimer(OnTimedOffTick, this);
        mTimedOffRunning = false;
    }
}

// Counts one step and starts the timer again while there is more to count. With the light on and
// OnTime at 2, the first tick writes 1 and rearms; the second writes 0, clears OffWaitTime and
// turns the light off.
void OnOffServer::OnTimedOffTick(System::Layer* layer, void* context) {
    OnOffServer* self = static_cast<OnOffServer*>(context);
    EndpointId endpoint = self->mTimedOffEndpoint;
    // The one-shot timer has fired, so the flag is dropped first; each early return below then
    // leaves it false, and only the restart at the end sets it again.
    self->mTimedOffRunning = false;
    bool on = false;
    uint16_t on_time = 0, off_wait = 0;
    if(Attributes::OnOff::Get(endpoint, &on) != Status::Success) return;
    Attributes::OnTime::Get(endpoint, &on_time);
    Attributes::OffWaitTime::Get(endpoint, &off_wait);
    // Neither 0 nor 0xFFFF is counted down; with such a value the timer is not restarted.
    if(on && on_time > 0 && on_time != 0xFFFF) {
        on_time--;
        Attributes::OnTime::Set(endpoint, on_time);
        if(on_time == 0) {
            Attributes::OffWaitTime::Set(endpoint, 0);
            Attributes::OnOff::Set(endpoint, false);
            return;
        }
    } else if(!on && off_wait > 0 && off_wait != 0xFFFF) {
        off_wait--;
        Attributes::OffWaitTime::Set(endpoint, off_wait);
        if(off_wait == 0) return;
    } else {
        return;
    }
    self->mTimedOffRunning = layer->StartTimer(kTimedOffTick, OnTimedOffTick, self).IsSuccess();
}

Status OnOffServer::HandleCommand(EndpointId endpoint, CommandId commandId, ByteSpan payload) {
    if(commandId == Commands::Off::Id || commandId == Commands::On::Id || commandId == Commands::Toggle::Id) {
        VerifyOrReturnValue(payload.empty(), Status::InvalidCommand);
        return setOnOffValue(endpoint, commandId, false);
    }
    if(commandId == Commands::OffWithEffect::Id) {
        VerifyOrReturnValue(payload.size() == 2, Status::InvalidCommand);
        // Cleared so that a later OnWithRecallGlobalScene takes effect; while the attribute is
        // true, that command returns without doing anything.
        Attributes::GlobalSceneControl::Set(endpoint, false);
        return setOnOffValue(endpoint, Commands::Off::Id, false);
    }
    if(commandId == Commands::OnWithRecallGlobalScene::Id) {
        VerifyOrReturnValue(payload.empty(), Status::InvalidCommand);
        // Starts as true, so if the read fails and leaves it untouched, the command changes
        // nothing.
        bool global_scene = true;
        Attributes::GlobalSceneControl::Get(endpoint, &global_scene);
        if(global_scene) return Status::Success;
        Attributes::GlobalSceneControl::Set(endpoint, true);
        return setOnOffValue(endpoint, Commands::On::Id, false);
    }
    if(commandId == Commands::OnWithTimedOff::Id) {
        VerifyOrReturnValue(payload.size() == 5, Status::InvalidCommand);
        uint8_t control = payload[0];
        // The payload is one control byte and two little-endian 16-bit times. Bytes 00 2C 01 64 00
        // give on_time 0x012C = 300 (30 s) and off_wait 0x0064 = 100 (10 s).
        uint16_t on_time = static_cast<uint16_t>(payload[1] | (payload[2] << 8));
        uint16_t off_wait = static_cast<uint16_t>(payload[3] | (payload[4] << 8));
        VerifyOrReturnValue(on_time != 0xFFFF && off_wait != 0xFFFF, Status::ConstraintError);
        bool on = false;
        Status status = Attributes::OnOff::Get(endpoint, &on);
        if(status != Status::Success) return status;
        if((control & kAcceptOnlyWhenOn) && !on) return Status::Success;
        uint16_t current_off_wait = 0, current_on_time = 0;
        Attributes::OffWaitTime::Get(endpoint, &current_off_wait);
        Attributes::OnTime::Get(endpoint, &current_on_time);
        // During a delayed off the light stays off and the wait can only get shorter: with 50
        // left, a request for 100 keeps 50 and a request for 20 sets 20.
        if(current_off_wait > 0 && !on) {
            Attributes::OffWaitTime::Set(endpoint, off_wait < current_off_wait ? off_wait : current_off_wait);
        } else {
            // A running timed on can only be extended: with 300 left, a request for 100 keeps 300.
            // OffWaitTime simply takes the new value.
            Attributes::OnTime::Set(endpoint, on_time > current_on_time ? on_time : current_on_time);
            Attributes::OffWaitTime::Set(endpoint, off_wait);
            if(!on) Attributes::OnOff::Set(endpoint, true);
        }
        mTimedOffEndpoint = endpoint;
        // The callback and context identify the timer, so a repeated command replaces the pending
        // tick instead of adding a second one. If both times are zero, the first tick finds
        // nothing to count and stops.
        mTimedOffRunning = DeviceLayer::SystemLayer().StartTimer(kTimedOffTick, OnTimedOffTick, this).IsSuccess();
        return Status::Success;
    }
    return Status::UnsupportedCommand;
}

}  // namespace OnOff
}  // namespace Clusters
}  // namespace app
}  // namespace chip

void emberAfOnOffClusterServerInitCallback(chip::EndpointId endpoint) {
    chip::app::Clusters::OnOff::OnOffServer::Instance().initOnOffServer(endpoint);
}

void MatterOnOffClusterServerShutdownCallback(chip::EndpointId endpoint) {
    chip::app::Clusters::OnOff::OnOffServer::Instance().shutdownOnOffServer(endpoint);
}
