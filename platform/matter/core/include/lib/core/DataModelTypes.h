/* The identifiers of the Matter data model. */
#pragma once

#include <stdint.h>

namespace chip {

using EndpointId = uint16_t;
using ClusterId = uint32_t;
using AttributeId = uint32_t;
using CommandId = uint32_t;
using EventId = uint32_t;
using FabricIndex = uint8_t;
using FabricId = uint64_t;
using NodeId = uint64_t;
using VendorId = uint16_t;
using GroupId = uint16_t;
using DataVersion = uint32_t;
using ListIndex = uint16_t;

// All ones marks an invalid endpoint, because 0 is already taken by the root endpoint below.
constexpr EndpointId kInvalidEndpointId = 0xFFFF;
constexpr EndpointId kRootEndpointId = 0;
constexpr ClusterId kInvalidClusterId = 0xFFFFFFFF;
constexpr AttributeId kInvalidAttributeId = 0xFFFFFFFF;
constexpr CommandId kInvalidCommandId = 0xFFFFFFFF;
// Here the marker is 0 rather than all ones. Usable indices run from 1 to 0xFE, 254 in total, so a
// range check must reject 0xFF as well as 0.
constexpr FabricIndex kUndefinedFabricIndex = 0;
constexpr FabricIndex kMinValidFabricIndex = 1;
constexpr FabricIndex kMaxValidFabricIndex = 0xFE;
constexpr NodeId kUndefinedNodeId = 0;

/* Global attributes every cluster has. */
namespace Globals::Attributes {
// These six ids, 0xFFF8 to 0xFFFD, fit in 16 bits and so cannot collide with the 32-bit
// kInvalidAttributeId.
constexpr AttributeId GeneratedCommandList = 0xFFF8;
constexpr AttributeId AcceptedCommandList = 0xFFF9;
constexpr AttributeId EventList = 0xFFFA;
constexpr AttributeId AttributeList = 0xFFFB;
constexpr AttributeId FeatureMap = 0xFFFC;
constexpr AttributeId ClusterRevision = 0xFFFD;
}  // namespace Globals::Attributes

}  // namespace chip
