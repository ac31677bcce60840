/* Paths of one attribute and of one command. */
#pragma once

#include "lib/core/DataModelTypes.h"

namespace chip {
namespace app {

struct ConcreteClusterPath {
    constexpr ConcreteClusterPath() = default;
    constexpr ConcreteClusterPath(EndpointId endpoint, ClusterId cluster) : mEndpointId(endpoint), mClusterId(cluster) {}
    EndpointId mEndpointId = kInvalidEndpointId;
    ClusterId mClusterId = kInvalidClusterId;
};

struct ConcreteAttributePath : ConcreteClusterPath {
    constexpr ConcreteAttributePath() = default;
    constexpr ConcreteAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute)
        : ConcreteClusterPath(endpoint, cluster), mAttributeId(attribute) {}
    bool operator==(const ConcreteAttributePath& other) const {
        return mEndpointId == other.mEndpointId && mClusterId == other.mClusterId && mAttributeId == other.mAttributeId;
    }
    AttributeId mAttributeId = kInvalidAttributeId;
};

struct ConcreteCommandPath : ConcreteClusterPath {
    constexpr ConcreteCommandPath() = default;
    constexpr ConcreteCommandPath(EndpointId endpoint, ClusterId cluster, CommandId command)
        : ConcreteClusterPath(endpoint, cluster), mCommandId(command) {}
    CommandId mCommandId = kInvalidCommandId;
};

}  // namespace app
}  // namespace chip
