/* The On/Off cluster server: the OnOff attribute and its commands, the lighting feature's
 * timed on and global scene control, and the start-up behaviour (StartUpOnOff). Every call
 * requires the Matter stack lock. */
#pragma once

#include "app-common/zap-generated/cluster-ids.h"
#include "app/util/attribute-storage.h"
#include "lib/support/Span.h"
#include "system/SystemLayer.h"

namespace chip {
namespace app {
namespace Clusters {
namespace OnOff {

class OnOffServer {
public:
    static OnOffServer& Instance();

    /* Applies command `commandId` (Off, On or Toggle) to the endpoint's OnOff attribute. */
    Status setOnOffValue(EndpointId endpoint, CommandId commandId, bool initiatedByLevelChange);
    Status getOnOffValue(EndpointId endpoint, bool* currentOnOffValue);

    /* At start-up: sets OnOff from StartUpOnOff (Off, On, Toggle of the persisted value;
     * null keeps the persisted value). */
    void initOnOffServer(EndpointId endpoint);
    void shutdownOnOffServer(EndpointId endpoint);

    /* A command from a controller; `payload` holds its fields in order, little-endian
     * (OffWithEffect: identifier u8, variant u8; OnWithTimedOff: control u8, on time u16,
     * off wait time u16). */
    Status HandleCommand(EndpointId endpoint, CommandId commandId, ByteSpan payload);

private:
    static void OnTimedOffTick(System::Layer* layer, void* context);
    bool mTimedOffRunning = false;
    EndpointId mTimedOffEndpoint = kInvalidEndpointId;
};

}  // namespace OnOff
}  // namespace Clusters
}  // namespace app
}  // namespace chip

/* The cluster's life-cycle hooks, for the generated tables. */
void emberAfOnOffClusterServerInitCallback(chip::EndpointId endpoint);
void MatterOnOffClusterServerShutdownCallback(chip::EndpointId endpoint);
