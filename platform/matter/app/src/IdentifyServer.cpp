/* Identify objects and the Groups server's small group table. */
#include "app/clusters/identify-server/identify-server.h"

#include <string.h>

#include "app-common/zap-generated/attributes/Accessors.h"
#include "lib/support/logging/CHIPLogging.h"
#include "platform/SystemLayerAccess.h"

using namespace chip;
using namespace chip::app;
namespace Clusters = chip::app::Clusters;

namespace {

::Identify* identify_list = nullptr;
// One second, the unit in which IdentifyTime counts.
constexpr System::Clock::Timeout kIdentifyTick{1000};

// One step of the countdown. It starts no timer itself: writing the lowered time does that through
// the hook, so a time of 3 passes through 2 and 1 to 0.
void identify_tick(System::Layer*, void* context) {
    ::Identify* identify = static_cast<::Identify*>(context);
    uint16_t time = 0;
    if(Clusters::Identify::Attributes::IdentifyTime::Get(identify->mEndpoint, &time) != Status::Success || time == 0) return;
    /* The write runs the attribute-changed hook, which stops at 0 or starts the next tick. */
    Clusters::Identify::Attributes::IdentifyTime::Set(identify->mEndpoint, static_cast<uint16_t>(time - 1));
}

}  // namespace

::Identify::Identify(EndpointId endpoint, onIdentifyStartCb onIdentifyStart, onIdentifyStopCb onIdentifyStop,
                   Clusters::Identify::IdentifyTypeEnum identifyType, onEffectIdentifierCb onEffectIdentifier,
                   Clusters::Identify::EffectIdentifierEnum effectIdentifier,
                   Clusters::Identify::EffectVariantEnum effectVariant)
    : mEndpoint(endpoint),
      mOnIdentifyStart(onIdentifyStart),
      mOnIdentifyStop(onIdentifyStop),
      mIdentifyType(identifyType),
      mOnEffectIdentifier(onEffectIdentifier),
      mCurrentEffectIdentifier(effectIdentifier),
      mTargetEffectIdentifier(effectIdentifier),
      mEffectVariant(effectVariant) {
    // Each object puts itself at the head of the list. The head has a constant initial value, so
    // this also works for global objects, whatever order their constructors run in.
    next = identify_list;
    identify_list = this;
}

::Identify::~Identify() {
    ::Identify** link = &identify_list;
    while(*link != nullptr && *link != this) link = &(*link)->next;
    // The loop ends at this object's link or at the end of the list, so an object that is not
    // listed changes nothing.
    if(*link == this) *link = next;
    if(DeviceLayer::SystemLayer().IsInitialized() && emberAfIsConfigured()) {
        // The timer holds a pointer to this object, and a tick after its destruction would use
        // dead memory.
        DeviceLayer::SystemLayer().CancelTimer(identify_tick, this);
    }
}

namespace chip {
namespace app {
namespace Clusters {
namespace Identify {

::Identify* FindIdentify(EndpointId endpoint) {
    // Newest object first: if two share an endpoint, the one constructed last is found.
    for(::Identify* i = identify_list; i != nullptr; i = i->next) {
        if(i->mEndpoint == endpoint) return i;
    }
    return nullptr;
}

// Serves the two commands known here. Identify just writes the attribute, and the
// attribute-changed hook does the starting and stopping.
Status HandleCommand(EndpointId endpoint, CommandId commandId, ByteSpan payload) {
    if(commandId == Commands::Identify::Id) {
        VerifyOrReturnValue(payload.size() == 2, Status::InvalidCommand);
        // Seconds, low byte first: 0A 00 asks for 10 seconds, and 00 00 ends a running
        // identification.
        return Attributes::IdentifyTime::Set(endpoint, static_cast<uint16_t>(payload[0] | (payload[1] << 8)));
    }
    if(commandId == Commands::TriggerEffect::Id) {
        VerifyOrReturnValue(payload.size() == 2, Status::InvalidCommand);
        ::Identify* identify = FindIdentify(endpoint);
        VerifyOrReturnValue(identify != nullptr, Status::Failure);
        // The callback receives only the object, so the requested effect and variant must be in
        // its fields before the call. The current effect follows the target only when there is a
        // callback to play it.
        identify->mTargetEffectIdentifier = static_cast<EffectIdentifierEnum>(payload[0]);
        identify->mEffectVariant = static_cast<EffectVariantEnum>(payload[1]);
        if(identify->mOnEffectIdentifier != nullptr) {
            identify->mCurrentEffectIdentifier = identify->mTargetEffectIdentifier;
            identify->mOnEffectIdentifier(identify);
        } else {
            ChipLogProgress(Zcl, "Identify effect 0x%02x: no effect on this device", payload[0]);
        }
        return Status::Success;
    }
    return Status::UnsupportedCommand;
}

}  // namespace Identify
}  // namespace Clusters
}  // namespace app
}  // namespace chip

// Copies the type given to the constructor into the attribute store. An endpoint without an object
// keeps the value it has.
void emberAfIdentifyClusterServerInitCallback(EndpointId endpoint) {
    ::Identify* identify = Clusters::Identify::FindIdentify(endpoint);
    if(identify != nullptr) Clusters::Identify::Attributes::IdentifyType::Set(endpoint, identify->mIdentifyType);
}

void MatterIdentifyClusterServerAttributeChangedCallback(const ConcreteAttributePath& attributePath) {
    if(attributePath.mAttributeId != Clusters::Identify::Attributes::IdentifyTime::Id) return;
    ::Identify* identify = Clusters::Identify::FindIdentify(attributePath.mEndpointId);
    if(identify == nullptr) return;
    // Stays 0 if the read fails, which then takes the stop branch.
    uint16_t time = 0;
    Clusters::Identify::Attributes::IdentifyTime::Get(attributePath.mEndpointId, &time);
    if(time > 0) {
        // The hook runs again for each tick's write, so this flag keeps the start callback to one
        // call per identification. Extending the time from 10 to 30 does not call it again.
        if(!identify->mActive) {
            identify->mActive = true;
            if(identify->mOnIdentifyStart != nullptr) identify->mOnIdentifyStart(identify);
        }
        DeviceLayer::SystemLayer().StartTimer(kIdentifyTick, identify_tick, identify);
    } else {
        DeviceLayer::SystemLayer().CancelTimer(identify_tick, identify);
        // Writing 0 while idle also gets here, and must not call the stop callback without a start
        // before it.
        if(identify->mActive) {
            identify->mActive = false;
            if(identify->mOnIdentifyStop != nullptr) identify->mOnIdentifyStop(identify);
        }
    }
}

void emberAfGroupsClusterServerInitCallback(EndpointId endpoint) {
    // No bits set: group names are not supported, in line with the group table, which keeps ids
    // only.
    uint8_t name_support = 0;
    emberAfWriteAttribute(endpoint, Clusters::Groups::Id, Clusters::Groups::Attributes::NameSupport::Id, &name_support,
                          ZCL_BITMAP8_ATTRIBUTE_TYPE);
}
