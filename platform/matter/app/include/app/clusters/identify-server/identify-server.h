/* The Identify cluster server: one Identify object per endpoint, created by the application.
 * While IdentifyTime counts down (once a second) the device identifies itself: the start
 * callback runs when it becomes non-zero, the stop callback when it reaches zero. Construction
 * and destruction require the Matter stack lock once the stack runs. */
#pragma once

#include "app-common/zap-generated/cluster-ids.h"
#include "app/util/attribute-storage.h"
#include "lib/support/Span.h"

struct Identify;

/* Callbacks of an Identify object, on the Matter thread. */
using onIdentifyStartCb = void (*)(Identify* identify);
using onIdentifyStopCb = void (*)(Identify* identify);
using onEffectIdentifierCb = void (*)(Identify* identify);

struct Identify {
    Identify(chip::EndpointId endpoint, onIdentifyStartCb onIdentifyStart, onIdentifyStopCb onIdentifyStop,
             chip::app::Clusters::Identify::IdentifyTypeEnum identifyType,
             onEffectIdentifierCb onEffectIdentifier = nullptr,
             chip::app::Clusters::Identify::EffectIdentifierEnum effectIdentifier =
                 chip::app::Clusters::Identify::EffectIdentifierEnum::kBlink,
             chip::app::Clusters::Identify::EffectVariantEnum effectVariant =
                 chip::app::Clusters::Identify::EffectVariantEnum::kDefault);
    ~Identify();
    Identify(const Identify&) = delete;
    Identify& operator=(const Identify&) = delete;

    chip::EndpointId mEndpoint;
    onIdentifyStartCb mOnIdentifyStart;
    onIdentifyStopCb mOnIdentifyStop;
    chip::app::Clusters::Identify::IdentifyTypeEnum mIdentifyType;
    onEffectIdentifierCb mOnEffectIdentifier;
    chip::app::Clusters::Identify::EffectIdentifierEnum mCurrentEffectIdentifier;
    chip::app::Clusters::Identify::EffectIdentifierEnum mTargetEffectIdentifier;
    chip::app::Clusters::Identify::EffectVariantEnum mEffectVariant;
    bool mActive = false;
    Identify* next = nullptr;
};

namespace chip {
namespace app {
namespace Clusters {
namespace Identify {
/* A command from a controller; `payload`: Identify: identify time u16; TriggerEffect:
 * identifier u8, variant u8. */
Status HandleCommand(EndpointId endpoint, CommandId commandId, ByteSpan payload);
/* The Identify object of the endpoint, or null. */
::Identify* FindIdentify(EndpointId endpoint);
}  // namespace Identify
}  // namespace Clusters
}  // namespace app
}  // namespace chip

/* The cluster's life-cycle hooks, for the generated tables. */
void emberAfIdentifyClusterServerInitCallback(chip::EndpointId endpoint);
void MatterIdentifyClusterServerAttributeChangedCallback(const chip::app::ConcreteAttributePath& attributePath);
/* The Groups cluster's init hook (NameSupport 0: no group names). */
void emberAfGroupsClusterServerInitCallback(chip::EndpointId endpoint);
