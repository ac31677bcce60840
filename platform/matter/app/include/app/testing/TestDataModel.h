/* Generated tables for the stand-in's own tests: the root node (endpoint 0, the eight root
 * clusters with a part of their attributes) and an On/Off light (endpoint 1: Identify, Groups,
 * On/Off with the lighting feature, Descriptor), with the device's access rules. It defines
 * Generated::DataModel(), emberAfClusterInitCallback and MatterPostAttributeChangeCallback,
 * which record what they see. */
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "app/util/attribute-storage.h"

namespace chip {
namespace app {
namespace Testing {

struct AttributeChange {
    ConcreteAttributePath path;
    uint8_t type;
    std::vector<uint8_t> value;
};

/* Every MatterPostAttributeChangeCallback, in order. */
std::vector<AttributeChange>& AttributeChanges();
/* Every emberAfClusterInitCallback, in order. */
std::vector<std::pair<EndpointId, ClusterId>>& ClusterInits();

}  // namespace Testing
}  // namespace app
}  // namespace chip
