/* How the generated data-model tables describe attributes, clusters and endpoints. The
 * attribute store (attribute-storage.h) builds the device's data model from them at start-up. */
#pragma once

#include <stdint.h>

#include <type_traits>

#include "access/Privilege.h"
#include "app/ConcreteAttributePath.h"
#include "lib/core/DataModelTypes.h"
#include "lib/support/Span.h"
#include "protocols/interaction_model/StatusCode.h"

namespace chip {
namespace app {

/* Attribute types (the data model's type numbers). */
using EmberAfAttributeType = uint8_t;
enum : EmberAfAttributeType {
    ZCL_NO_DATA_ATTRIBUTE_TYPE = 0x00,
    ZCL_BOOLEAN_ATTRIBUTE_TYPE = 0x10,
    ZCL_BITMAP8_ATTRIBUTE_TYPE = 0x18,
    ZCL_BITMAP16_ATTRIBUTE_TYPE = 0x19,
    ZCL_BITMAP32_ATTRIBUTE_TYPE = 0x1B,
    ZCL_INT8U_ATTRIBUTE_TYPE = 0x20,
    ZCL_INT16U_ATTRIBUTE_TYPE = 0x21,
    ZCL_INT32U_ATTRIBUTE_TYPE = 0x23,
    ZCL_INT64U_ATTRIBUTE_TYPE = 0x27,
    ZCL_INT8S_ATTRIBUTE_TYPE = 0x28,
    ZCL_INT16S_ATTRIBUTE_TYPE = 0x29,
    ZCL_INT32S_ATTRIBUTE_TYPE = 0x2B,
    ZCL_INT64S_ATTRIBUTE_TYPE = 0x2F,
    ZCL_ENUM8_ATTRIBUTE_TYPE = 0x30,
    ZCL_ENUM16_ATTRIBUTE_TYPE = 0x31,
    ZCL_OCTET_STRING_ATTRIBUTE_TYPE = 0x41,  /* 1-byte length, then the bytes */
    ZCL_CHAR_STRING_ATTRIBUTE_TYPE = 0x42,   /* 1-byte length, then the characters */
    ZCL_LONG_OCTET_STRING_ATTRIBUTE_TYPE = 0x43, /* 2-byte length, then the bytes */
    ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE = 0x44,  /* 2-byte length, then the characters */
    ZCL_ARRAY_ATTRIBUTE_TYPE = 0x48,         /* a list, always external */
    ZCL_STRUCT_ATTRIBUTE_TYPE = 0x4C,        /* always external */
    ZCL_VENDOR_ID_ATTRIBUTE_TYPE = 0xD5,
    ZCL_FABRIC_IDX_ATTRIBUTE_TYPE = 0xD6,
    ZCL_EPOCH_S_ATTRIBUTE_TYPE = 0xE2,
};

/* Attribute flags. */
using EmberAfAttributeMask = uint8_t;
enum : EmberAfAttributeMask {
    ATTRIBUTE_MASK_WRITABLE = 0x01,
    ATTRIBUTE_MASK_NONVOLATILE = 0x02,        /* persisted in the key-value store */
    ATTRIBUTE_MASK_MIN_MAX = 0x04,            /* limited to the range in ptrToMinMaxValue */
    ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE = 0x08,
    ATTRIBUTE_MASK_EXTERNAL_STORAGE = 0x10,   /* served by the cluster's logic, not the table */
    ATTRIBUTE_MASK_SINGLETON = 0x20,
    ATTRIBUTE_MASK_NULLABLE = 0x40,
};

/* Cluster flags. */
using EmberAfClusterMask = uint8_t;
enum : EmberAfClusterMask {
    CLUSTER_MASK_SERVER = 0x01,
    CLUSTER_MASK_CLIENT = 0x02,
};

struct EmberAfAttributeMinMaxValue;

/* An attribute's default: the value itself for types of up to 4 bytes, a pointer to its
 * bytes (storage format, little-endian; all `size` bytes of the attribute, a string's prefix
 * included) for longer ones, or a range with a default. A null pointer: all zeros. */
struct EmberAfDefaultOrMinMaxAttributeValue {
    /* Any integer (a template, so that a literal 0 is a value, never a null pointer, whatever
     * type uint32_t is on the target). */
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    constexpr EmberAfDefaultOrMinMaxAttributeValue(T value) : defaultValue(static_cast<uint32_t>(value)) {}
    constexpr EmberAfDefaultOrMinMaxAttributeValue(const uint8_t* ptr) : ptrToDefaultValue(ptr) {}
    constexpr EmberAfDefaultOrMinMaxAttributeValue(const EmberAfAttributeMinMaxValue* ptr) : ptrToMinMaxValue(ptr) {}
    uint32_t defaultValue = 0;
    const uint8_t* ptrToDefaultValue = nullptr;
    const EmberAfAttributeMinMaxValue* ptrToMinMaxValue = nullptr;
};

struct EmberAfAttributeMinMaxValue {
    uint32_t defaultValue;
    uint32_t minValue;
    uint32_t maxValue;
};

struct EmberAfAttributeMetadata {
    EmberAfDefaultOrMinMaxAttributeValue defaultValue;
    AttributeId attributeId;
    /* Bytes of storage (strings: the longest value plus its length prefix). */
    uint16_t size;
    EmberAfAttributeType attributeType;
    EmberAfAttributeMask mask;

    bool IsWritable() const { return mask & ATTRIBUTE_MASK_WRITABLE; }
    bool IsAutomaticallyPersisted() const { return mask & ATTRIBUTE_MASK_NONVOLATILE; }
    bool HasMinMax() const { return mask & ATTRIBUTE_MASK_MIN_MAX; }
    bool IsExternal() const { return mask & ATTRIBUTE_MASK_EXTERNAL_STORAGE; }
    bool IsSingleton() const { return mask & ATTRIBUTE_MASK_SINGLETON; }
    bool IsNullable() const { return mask & ATTRIBUTE_MASK_NULLABLE; }
};

/* A cluster server's life-cycle hooks; each may be null. On the Matter thread, lock held. */
struct EmberAfClusterFunctions {
    void (*init)(EndpointId endpoint);
    void (*shutdown)(EndpointId endpoint);
    void (*attributeChanged)(const ConcreteAttributePath& path);
};

struct EmberAfCluster {
    ClusterId clusterId;
    const EmberAfAttributeMetadata* attributes;
    uint16_t attributeCount;
    /* Table storage of the cluster's non-external attributes, in bytes. */
    uint16_t clusterSize;
    EmberAfClusterMask mask;
    const EmberAfClusterFunctions* functions;
    /* Commands the server accepts and those it generates, each list ending with
     * kInvalidCommandId (null for none). */
    const CommandId* acceptedCommandList;
    const CommandId* generatedCommandList;
    const EventId* eventList;
    uint16_t eventCount;

    bool IsServer() const { return mask & CLUSTER_MASK_SERVER; }
    bool IsClient() const { return mask & CLUSTER_MASK_CLIENT; }
};

struct EmberAfEndpointType {
    const EmberAfCluster* cluster;
    uint8_t clusterCount;
    /* Table storage of the endpoint's attributes, in bytes (the sum of its clusters'). */
    uint16_t endpointSize;
};

struct EmberAfDeviceType {
    uint32_t deviceId;
    uint8_t deviceVersion;
};

struct EmberAfEndpointDefinition {
    EndpointId endpoint;
    const EmberAfEndpointType* endpointType;
    Span<const EmberAfDeviceType> deviceTypes;
    EndpointId parentEndpoint; /* kInvalidEndpointId: none (flat composition) */
    bool enabled;
};

/* An access rule that differs from the defaults (read: View; write and invoke: Operate). */
enum class EmberAfAccessKind : uint8_t {
    kReadAttribute,
    kWriteAttribute,
    kInvokeCommand,
    kReadEvent,
};

struct EmberAfAccessRule {
    EmberAfAccessKind kind;
    ClusterId cluster;
    uint32_t id; /* attribute, command or event */
    Access::Privilege privilege;
};

/* The device's whole data model, as the generated tables give it. */
struct EmberAfGeneratedDataModel {
    const EmberAfEndpointDefinition* endpoints;
    uint16_t endpointCount;
    const EmberAfAccessRule* accessRules;
    uint16_t accessRuleCount;
};

namespace Generated {
/* The generated tables' data model (defined by the generated code of the image). */
const EmberAfGeneratedDataModel& DataModel();
}  // namespace Generated

}  // namespace app
}  // namespace chip
