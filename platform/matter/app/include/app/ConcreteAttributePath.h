/* Paths of one attribute and of one command. */
#pragma once

#include "lib/core/DataModelTypes.h"

namespace chip {
namespace app {

// Paths are built by inheritance: endpoint and cluster form the base, the attribute and command
// paths each add one id, and the data attribute path adds a list operation. Default-constructed
// paths hold the invalid ids until real ones are assigned. The constructors are not explicit, so a
// braced triple such as {1, OnOff::Id, OnOff::Commands::Toggle::Id} converts to a command path.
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
    // Derived data paths compare through this too, so two that differ only in mListOp are equal.
    bool operator==(const ConcreteAttributePath& other) const {
        return mEndpointId == other.mEndpointId && mClusterId == other.mClusterId && mAttributeId == other.mAttributeId;
    }
    AttributeId mAttributeId = kInvalidAttributeId;
};

/* An attribute path as a write names it: for a list, the whole list or one item appended. */
struct ConcreteDataAttributePath : ConcreteAttributePath {
    enum class ListOperation : uint8_t { NotList, ReplaceAll, ReplaceItem, DeleteItem, AppendItem };
    constexpr ConcreteDataAttributePath() = default;
    constexpr ConcreteDataAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute,
                                        ListOperation op = ListOperation::NotList)
        : ConcreteAttributePath(endpoint, cluster, attribute), mListOp(op) {}
    bool IsListOperation() const { return mListOp != ListOperation::NotList; }
    // ReplaceAll addresses the whole list, so it yields false here but true from IsListOperation;
    // AppendItem yields true from both.
    bool IsListItemOperation() const { return mListOp != ListOperation::NotList && mListOp != ListOperation::ReplaceAll; }
    ListOperation mListOp = ListOperation::NotList;
};

struct ConcreteCommandPath : ConcreteClusterPath {
    constexpr ConcreteCommandPath() = default;
    constexpr ConcreteCommandPath(EndpointId endpoint, ClusterId cluster, CommandId command)
        : ConcreteClusterPath(endpoint, cluster), mCommandId(command) {}
    CommandId mCommandId = kInvalidCommandId;
};

}  // namespace app
}  // namespace chip
