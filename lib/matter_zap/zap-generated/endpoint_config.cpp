/* The device's data model as the attribute store reads it: a Root Node (endpoint 0) and an
 * On/Off Light (endpoint 1), flat, both enabled; every cluster a server. Attributes marked
 * external are answered by their cluster's logic; the others live in the attribute table (70
 * bytes for endpoint 0, 29 for endpoint 1). */
#include "app/clusters/identify-server/identify-server.h"
#include "app/clusters/on-off-server/on-off-server.h"
#include "app/util/attribute-metadata.h"
#include "app/util/attribute-storage.h"

#include <iterator>

namespace chip {
namespace app {
namespace {

using Access::Privilege;

// Attribute flags.
constexpr EmberAfAttributeMask W = ATTRIBUTE_MASK_WRITABLE;
// Values with this flag go to persistent storage and so outlast a reboot; here these are
// NodeLabel, LocalConfigDisabled, OnOff and StartUpOnOff.
constexpr EmberAfAttributeMask P = ATTRIBUTE_MASK_NONVOLATILE;
// TableSize tests this flag: a marked attribute takes no room in the table, so its size does not
// enter the endpoint totals.
constexpr EmberAfAttributeMask X = ATTRIBUTE_MASK_EXTERNAL_STORAGE;
// Set on every Basic Information attribute and nowhere else. It does not exempt an attribute from
// TableSize, so the 33 bytes of NodeLabel still count.
constexpr EmberAfAttributeMask S = ATTRIBUTE_MASK_SINGLETON;
// A null is a reserved value of the attribute's own type, so a nullable attribute needs no extra
// byte.
constexpr EmberAfAttributeMask N = ATTRIBUTE_MASK_NULLABLE;
// Says that the value slot points to a default, minimum and maximum instead of holding the default
// itself, so it has to go together with a pointer such as &kStartUpOnOffRange.
constexpr EmberAfAttributeMask R = ATTRIBUTE_MASK_MIN_MAX;

// Every cluster below lists both global attributes: through FeatureMap and Revision where the
// table holds the value, through External where the cluster's logic answers.
constexpr AttributeId kFeatureMap = 0xFFFC;
constexpr AttributeId kClusterRevision = 0xFFFD;

// Defaults longer than 4 bytes, in storage format.
const uint8_t kZero64[8] = {0};
// the store copies a default of the attribute's whole size: an empty NodeLabel and its room
const uint8_t kEmptyString[33] = {0};
// Default 0, minimum 0, maximum 2: StartUpOnOff takes Off (0), On (1) or Toggle (2), and 3 is out
// of range.
const EmberAfAttributeMinMaxValue kStartUpOnOffRange = {0, 0, 2};

// The value slot holds defaults of up to 4 bytes inline; longer ones are passed as a pointer, as
// kZero64 is for the 8-byte Breadcrumb. The data pointed to has to live as long as the metadata,
// hence the arrays at namespace scope. Without a value argument the slot is an inline zero.
constexpr EmberAfAttributeMetadata A(AttributeId id, EmberAfAttributeType type, uint16_t size, EmberAfAttributeMask mask,
                                     EmberAfDefaultOrMinMaxAttributeValue value = EmberAfDefaultOrMinMaxAttributeValue(uint32_t{0})) {
    return EmberAfAttributeMetadata{value, id, size, type, mask};
}
// Costs 4 bytes of the table per cluster, and Revision 2. No caller passes W to either, so clients
// can read these values but not write them.
constexpr EmberAfAttributeMetadata FeatureMap(uint32_t value, EmberAfAttributeMask mask = 0) {
    return A(kFeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, mask, value);
}
constexpr EmberAfAttributeMetadata Revision(uint32_t value, EmberAfAttributeMask mask = 0) {
    return A(kClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, mask, value);
}
// Adds X itself, so callers pass only the further flags. The default stays zero because the
// cluster's logic supplies the value. Lists and structs give size 0, having no fixed length.
constexpr EmberAfAttributeMetadata External(AttributeId id, EmberAfAttributeType type, uint16_t size,
                                            EmberAfAttributeMask mask = 0) {
    return A(id, type, size, X | mask);
}

// ---- Endpoint 0: Root Node ----------------------------------------------------------------

constexpr EmberAfAttributeMetadata kDescriptorAttributes[] = {
    External(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // DeviceTypeList
    External(0x0001, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // ServerList
    External(0x0002, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // ClientList
    External(0x0003, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),  // PartsList
    External(kFeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4),
    External(kClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2),
};

// Only FeatureMap lives in the table, so this cluster adds 4 bytes to endpoint 0.
constexpr EmberAfAttributeMetadata kAccessControlAttributes[] = {
    External(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, W),  // ACL
    External(0x0002, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // SubjectsPerAccessControlEntry
    External(0x0003, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // TargetsPerAccessControlEntry
    External(0x0004, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // AccessControlEntriesPerFabric
    FeatureMap(0),
    External(kClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2),
};

// String sizes include the length prefix: 33 is one byte plus 32 characters, 65 is one plus 64,
// and 258 for the long string is two plus 256. The table holds NodeLabel (33), LocalConfigDisabled
// (1), FeatureMap (4) and Revision (2), 40 bytes in all.
constexpr EmberAfAttributeMetadata kBasicInformationAttributes[] = {
    External(0x0000, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S),                // DataModelRevision
    External(0x0001, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),          // VendorName
    External(0x0002, ZCL_VENDOR_ID_ATTRIBUTE_TYPE, 2, S),             // VendorID
    External(0x0003, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),          // ProductName
    External(0x0004, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S),                // ProductID
    A(0x0005, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, W | P | S, kEmptyString),  // NodeLabel
    External(0x0006, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 3, W | S),       // Location
    External(0x0007, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S),                // HardwareVersion
    External(0x0008, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 65, S),          // HardwareVersionString
    External(0x0009, ZCL_INT32U_ATTRIBUTE_TYPE, 4, S),                // SoftwareVersion
    External(0x000A, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 65, S),          // SoftwareVersionString
    External(0x000B, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 17, S),          // ManufacturingDate
    External(0x000C, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),          // PartNumber
    External(0x000D, ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE, 258, S),    // ProductURL
    External(0x000E, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 65, S),          // ProductLabel
    External(0x000F, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),          // SerialNumber
    A(0x0010, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, W | P | S, uint32_t{0}),          // LocalConfigDisabled
    External(0x0012, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S),          // UniqueID
    External(0x0013, ZCL_STRUCT_ATTRIBUTE_TYPE, 0, S),                // CapabilityMinima
    External(0x0015, ZCL_INT32U_ATTRIBUTE_TYPE, 4, S),                // SpecificationVersion
    External(0x0016, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S),                // MaxPathsPerInvoke
    FeatureMap(0, S),
    Revision(4, S),
};

// The table holds 8 + 4 + 2 = 14 bytes. Breadcrumb lacks P, so it starts again from its default
// after a reboot.
constexpr EmberAfAttributeMetadata kGeneralCommissioningAttributes[] = {
    A(0x0000, ZCL_INT64U_ATTRIBUTE_TYPE, 8, W, kZero64),  // Breadcrumb
    External(0x0001, ZCL_STRUCT_ATTRIBUTE_TYPE, 0),       // BasicCommissioningInfo
    External(0x0002, ZCL_ENUM8_ATTRIBUTE_TYPE, 1),        // RegulatoryConfig
    External(0x0003, ZCL_ENUM8_ATTRIBUTE_TYPE, 1),        // LocationCapability
    External(0x0004, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1),      // SupportsConcurrentConnection
    FeatureMap(0),
    Revision(2),
};

// With every attribute external, feature map and revision included, this cluster adds nothing to
// the table.
constexpr EmberAfAttributeMetadata kGeneralDiagnosticsAttributes[] = {
    External(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),    // NetworkInterfaces
    External(0x0001, ZCL_INT16U_ATTRIBUTE_TYPE, 2),   // RebootCount
    External(0x0002, ZCL_INT64U_ATTRIBUTE_TYPE, 8),   // UpTime
    External(0x0008, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1),  // TestEventTriggersEnabled
    External(kFeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4),
    External(kClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2),
};

// Only the two global attributes are stored, 4 + 2 = 6 bytes. The admin attributes are nullable
// because there is no administrator to name while no commissioning window is open.
constexpr EmberAfAttributeMetadata kAdministratorCommissioningAttributes[] = {
    External(0x0000, ZCL_ENUM8_ATTRIBUTE_TYPE, 1),            // WindowStatus
    External(0x0001, ZCL_FABRIC_IDX_ATTRIBUTE_TYPE, 1, N),    // AdminFabricIndex
    External(0x0002, ZCL_VENDOR_ID_ATTRIBUTE_TYPE, 2, N),     // AdminVendorId
    FeatureMap(0),
    Revision(1),
};

// Stores 6 bytes, again for the global attributes alone. CurrentFabricIndex depends on the fabric
// that asks, so one stored value could not serve it.
constexpr EmberAfAttributeMetadata kOperationalCredentialsAttributes[] = {
    External(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),          // NOCs
    External(0x0001, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),          // Fabrics
    External(0x0002, ZCL_INT8U_ATTRIBUTE_TYPE, 1),          // SupportedFabrics
    External(0x0003, ZCL_INT8U_ATTRIBUTE_TYPE, 1),          // CommissionedFabrics
    External(0x0004, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),          // TrustedRootCertificates
    External(0x0005, ZCL_FABRIC_IDX_ATTRIBUTE_TYPE, 1),     // CurrentFabricIndex
    FeatureMap(0),
    Revision(1),
};

// Adds nothing to the table. GroupKeyMap is the one writable attribute, and kAccessRules raises
// its write to Manage.
constexpr EmberAfAttributeMetadata kGroupKeyManagementAttributes[] = {
    External(0x0000, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, W),  // GroupKeyMap
    External(0x0001, ZCL_ARRAY_ATTRIBUTE_TYPE, 0),     // GroupTable
    External(0x0002, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // MaxGroupsPerFabric
    External(0x0003, ZCL_INT16U_ATTRIBUTE_TYPE, 2),    // MaxGroupKeysPerFabric
    External(kFeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4),
    External(kClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2),
};

// ---- Endpoint 1: On/Off Light -------------------------------------------------------------

constexpr EmberAfAttributeMetadata kIdentifyAttributes[] = {
    A(0x0000, ZCL_INT16U_ATTRIBUTE_TYPE, 2, W, uint32_t{0}),  // IdentifyTime
    A(0x0001, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, 0, uint32_t{0}),   // IdentifyType
    FeatureMap(0),
    Revision(5),
};

// NameSupport 0 tells clients that group names are not supported. The table holds 1 + 4 + 2 = 7
// bytes.
constexpr EmberAfAttributeMetadata kGroupsAttributes[] = {
    A(0x0000, ZCL_BITMAP8_ATTRIBUTE_TYPE, 1, 0, uint32_t{0}),  // NameSupport
    FeatureMap(0),
    Revision(4),
};

// In list order the table holds 1 + 1 + 2 + 2 + 1 + 4 + 2 = 13 bytes. OnOff and StartUpOnOff
// survive a reboot, while the two timers return to 0. The lighting feature is what calls for the
// attributes from 0x4000 on and for commands 0x40 to 0x42, so they have to change together.
constexpr EmberAfAttributeMetadata kOnOffAttributes[] = {
    A(0x0000, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, P, uint32_t{0}),                        // OnOff
    A(0x4000, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, 0, uint32_t{1}),                        // GlobalSceneControl
    A(0x4001, ZCL_INT16U_ATTRIBUTE_TYPE, 2, W, uint32_t{0}),                         // OnTime
    A(0x4002, ZCL_INT16U_ATTRIBUTE_TYPE, 2, W, uint32_t{0}),                         // OffWaitTime
    A(0x4003, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, W | P | N | R, &kStartUpOnOffRange),  // StartUpOnOff
    FeatureMap(1),  // lighting
    Revision(6),
};

// ---- Commands and events ------------------------------------------------------------------

constexpr CommandId kEnd = kInvalidCommandId;

// Command lists are passed without a length, so each has to close with kEnd; a reader would
// otherwise run past the array.
const CommandId kIdentifyAccepted[] = {0x00, 0x40, kEnd};
const CommandId kGroupsAccepted[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, kEnd};
// Ids are separate for each direction: 0x00 is AddGroup when accepted and AddGroupResponse when
// generated. RemoveAllGroups (0x04) and AddGroupIfIdentifying (0x05) answer with a bare status and
// have no entry here.
const CommandId kGroupsGenerated[] = {0x00, 0x01, 0x02, 0x03, kEnd};
const CommandId kOnOffAccepted[] = {0x00, 0x01, 0x02, 0x40, 0x41, 0x42, kEnd};
const CommandId kGeneralCommissioningAccepted[] = {0x00, 0x02, 0x04, kEnd};
// Each response id is its request's plus one: ArmFailSafe (0x00) is answered by 0x01,
// SetRegulatoryConfig (0x02) by 0x03 and CommissioningComplete (0x04) by 0x05.
const CommandId kGeneralCommissioningGenerated[] = {0x01, 0x03, 0x05, kEnd};
const CommandId kGeneralDiagnosticsAccepted[] = {0x00, 0x01, kEnd};
const CommandId kGeneralDiagnosticsGenerated[] = {0x02, kEnd};
// Command 0x01, which opens a basic commissioning window, is absent in keeping with this cluster's
// FeatureMap of 0. Both commands listed answer with a status, so there is no generated list.
const CommandId kAdministratorCommissioningAccepted[] = {0x00, 0x02, kEnd};
const CommandId kOperationalCredentialsAccepted[] = {0x00, 0x02, 0x04, 0x06, 0x07, 0x09, 0x0A, 0x0B, kEnd};
// 0x08 is NOCResponse, shared by AddNOC, UpdateNOC, UpdateFabricLabel and RemoveFabric (0x06,
// 0x07, 0x09, 0x0A). AddTrustedRootCertificate (0x0B) returns only a status.
const CommandId kOperationalCredentialsGenerated[] = {0x01, 0x03, 0x05, 0x08, kEnd};
const CommandId kGroupKeyManagementAccepted[] = {0x00, 0x01, 0x03, 0x04, kEnd};
// KeySetRead (0x01) is answered by 0x02 and KeySetReadAllIndices (0x04) by 0x05; writing or
// removing a key set returns a status.
const CommandId kGroupKeyManagementGenerated[] = {0x02, 0x05, kEnd};

// Event lists have no end marker. Their lengths are passed to C by hand in kRootClusters (1, 4 and
// 1), so an entry added here needs its count raised there.
const EventId kAccessControlEvents[] = {0x00};
const EventId kBasicInformationEvents[] = {0x00, 0x01, 0x02, 0x03};
const EventId kGeneralDiagnosticsEvents[] = {0x03};

// ---- Cluster life-cycle hooks -------------------------------------------------------------

const EmberAfClusterFunctions kIdentifyFunctions = {emberAfIdentifyClusterServerInitCallback, nullptr,
                                                     MatterIdentifyClusterServerAttributeChangedCallback};
// Groups needs only its start-up hook. Identify also hears of attribute changes, since
// IdentifyTime sits in the table and a write to it has to reach the cluster's logic.
const EmberAfClusterFunctions kGroupsFunctions = {emberAfGroupsClusterServerInitCallback, nullptr, nullptr};
const EmberAfClusterFunctions kOnOffFunctions = {emberAfOnOffClusterServerInitCallback,
                                                  MatterOnOffClusterServerShutdownCallback, nullptr};

// ---- Clusters and endpoints ---------------------------------------------------------------

template <size_t N>
constexpr uint16_t TableSize(const EmberAfAttributeMetadata (&attributes)[N]) {
    uint16_t size = 0;
    // For Identify this gives 2 + 1 + 4 + 2 = 9, for the Descriptor 0. The cast is there because
    // the addition is done in int.
    for(const EmberAfAttributeMetadata& a : attributes) {
        if(!(a.mask & X)) size = static_cast<uint16_t>(size + a.size);
    }
    return size;
}

// Takes the attribute count from the array bound and the byte size from TableSize, so neither can
// drift from the list. Commands and events arrive as bare pointers: the former rely on kEnd, the
// latter on eventCount.
template <size_t N>
constexpr EmberAfCluster C(ClusterId id, const EmberAfAttributeMetadata (&attributes)[N],
                           const EmberAfClusterFunctions* functions = nullptr, const CommandId* accepted = nullptr,
                           const CommandId* generated = nullptr, const EventId* events = nullptr, uint16_t eventCount = 0) {
    return EmberAfCluster{id,       attributes, static_cast<uint16_t>(N), TableSize(attributes), CLUSTER_MASK_SERVER,
                          functions, accepted,   generated,               events,                eventCount};
}

// Access Control and Basic Information have neither hooks nor commands, so three nulls stand
// before their events.
constexpr EmberAfCluster kRootClusters[] = {
    C(0x001D, kDescriptorAttributes),
    C(0x001F, kAccessControlAttributes, nullptr, nullptr, nullptr, kAccessControlEvents, 1),
    C(0x0028, kBasicInformationAttributes, nullptr, nullptr, nullptr, kBasicInformationEvents, 4),
    C(0x0030, kGeneralCommissioningAttributes, nullptr, kGeneralCommissioningAccepted, kGeneralCommissioningGenerated),
    C(0x0033, kGeneralDiagnosticsAttributes, nullptr, kGeneralDiagnosticsAccepted, kGeneralDiagnosticsGenerated,
      kGeneralDiagnosticsEvents, 1),
    C(0x003C, kAdministratorCommissioningAttributes, nullptr, kAdministratorCommissioningAccepted),
    C(0x003E, kOperationalCredentialsAttributes, nullptr, kOperationalCredentialsAccepted,
      kOperationalCredentialsGenerated),
    C(0x003F, kGroupKeyManagementAttributes, nullptr, kGroupKeyManagementAccepted, kGroupKeyManagementGenerated),
};

// The Descriptor can share its attribute list with endpoint 0 because the list holds no stored
// values.
constexpr EmberAfCluster kLightClusters[] = {
    C(0x0003, kIdentifyAttributes, &kIdentifyFunctions, kIdentifyAccepted),
    C(0x0004, kGroupsAttributes, &kGroupsFunctions, kGroupsAccepted, kGroupsGenerated),
    C(0x0006, kOnOffAttributes, &kOnOffFunctions, kOnOffAccepted),
    C(0x001D, kDescriptorAttributes),
};

template <size_t N>
constexpr uint16_t EndpointSize(const EmberAfCluster (&clusters)[N]) {
    uint16_t size = 0;
    // Relies on C having filled in clusterSize; endpoint 1 gives 9 + 7 + 13 + 0 = 29.
    for(const EmberAfCluster& c : clusters) size = static_cast<uint16_t>(size + c.clusterSize);
    return size;
}

constexpr uint16_t kRootSize = EndpointSize(kRootClusters);
constexpr uint16_t kLightSize = EndpointSize(kLightClusters);
// In the order of kRootClusters: 0 + 4 + 40 + 14 + 0 + 6 + 6 + 0 = 70. Adding, dropping or
// resizing a stored attribute stops the build until the number is updated.
static_assert(kRootSize == 70, "endpoint 0 holds 70 bytes of attributes");
static_assert(kLightSize == 29, "endpoint 1 holds 29 bytes of attributes");

// kEndpoints refers to these entries by index, so their order matters. The 8-bit count limits an
// endpoint to 255 clusters.
const EmberAfEndpointType kEndpointTypes[] = {
    {kRootClusters, static_cast<uint8_t>(std::size(kRootClusters)), kRootSize},
    {kLightClusters, static_cast<uint8_t>(std::size(kLightClusters)), kLightSize},
};

// Each entry is a device type id and its revision.
const EmberAfDeviceType kRootNodeTypes[] = {{0x0016, 1}};
const EmberAfDeviceType kOnOffLightTypes[] = {{0x0100, 1}};

// The spans refer to the device type arrays without copying them, so those have to live as long as
// this table.
const EmberAfEndpointDefinition kEndpoints[] = {
    {0, &kEndpointTypes[0], Span<const EmberAfDeviceType>(kRootNodeTypes), kInvalidEndpointId, true},
    {1, &kEndpointTypes[1], Span<const EmberAfDeviceType>(kOnOffLightTypes), kInvalidEndpointId, true},
};

// ---- Access rules beyond the defaults (read View; write and invoke Operate) ---------------

constexpr EmberAfAccessKind kRead = EmberAfAccessKind::kReadAttribute;
constexpr EmberAfAccessKind kWrite = EmberAfAccessKind::kWriteAttribute;
constexpr EmberAfAccessKind kInvoke = EmberAfAccessKind::kInvokeCommand;
constexpr EmberAfAccessKind kEvent = EmberAfAccessKind::kReadEvent;
constexpr Privilege kManage = Privilege::kManage;
constexpr Privilege kAdminister = Privilege::kAdminister;

// Each rule gives the kind of access, the cluster, the id and the privilege needed. The kind is
// part of the key: 0x0000 in cluster 0x001F is the ACL for kRead but an event for kEvent. Whatever
// has no rule keeps the default, so IdentifyTime, OnTime and OffWaitTime can be written, and the
// On/Off commands invoked, with Operate. A new attribute or command that needs more has to get its
// own entry.
const EmberAfAccessRule kAccessRules[] = {
    {kRead, 0x001F, 0x0000, kAdminister},  // Access Control ACL
    {kRead, 0x001F, 0x0001, kAdminister},  // Access Control Extension
    {kRead, 0x003E, 0x0000, kAdminister},  // Operational Credentials NOCs
    {kEvent, 0x001F, 0x00, kAdminister},
    {kEvent, 0x001F, 0x01, kAdminister},
    {kEvent, 0x001F, 0x02, kAdminister},

    {kWrite, 0x0006, 0x4003, kManage},  // On/Off StartUpOnOff
    {kWrite, 0x0028, 0x0005, kManage},  // Basic Information NodeLabel
    {kWrite, 0x0028, 0x0010, kManage},  // Basic Information LocalConfigDisabled
    {kWrite, 0x003F, 0x0000, kManage},  // Group Key Management GroupKeyMap
    {kWrite, 0x001F, 0x0000, kAdminister},  // Access Control ACL
    {kWrite, 0x001F, 0x0001, kAdminister},  // Access Control Extension
    {kWrite, 0x0028, 0x0006, kAdminister},  // Basic Information Location
    {kWrite, 0x0030, 0x0000, kAdminister},  // General Commissioning Breadcrumb

    {kInvoke, 0x0003, 0x00, kManage},  // Identify
    {kInvoke, 0x0003, 0x40, kManage},  // TriggerEffect
    {kInvoke, 0x0004, 0x00, kManage},  // AddGroup
    {kInvoke, 0x0004, 0x03, kManage},  // RemoveGroup
    {kInvoke, 0x0004, 0x04, kManage},  // RemoveAllGroups
    {kInvoke, 0x0004, 0x05, kManage},  // AddGroupIfIdentifying
    {kInvoke, 0x0033, 0x00, kManage},  // TestEventTrigger
    {kInvoke, 0x0030, 0x00, kAdminister},
    {kInvoke, 0x0030, 0x02, kAdminister},
    {kInvoke, 0x0030, 0x04, kAdminister},
    {kInvoke, 0x003C, 0x00, kAdminister},
    {kInvoke, 0x003C, 0x02, kAdminister},
    {kInvoke, 0x003E, 0x00, kAdminister},
    {kInvoke, 0x003E, 0x02, kAdminister},
    {kInvoke, 0x003E, 0x04, kAdminister},
    {kInvoke, 0x003E, 0x06, kAdminister},
    {kInvoke, 0x003E, 0x07, kAdminister},
    {kInvoke, 0x003E, 0x09, kAdminister},
    {kInvoke, 0x003E, 0x0A, kAdminister},
    {kInvoke, 0x003E, 0x0B, kAdminister},
    {kInvoke, 0x003F, 0x00, kAdminister},
    {kInvoke, 0x003F, 0x01, kAdminister},
    {kInvoke, 0x003F, 0x03, kAdminister},
    {kInvoke, 0x003F, 0x04, kAdminister},
};

// Both counts come from the arrays, so an added endpoint or rule is counted without a change here.
const EmberAfGeneratedDataModel kDataModel = {
    kEndpoints, static_cast<uint16_t>(std::size(kEndpoints)), kAccessRules, static_cast<uint16_t>(std::size(kAccessRules))};

}  // namespace

namespace Generated {
// The tables above sit in an unnamed namespace, so other sources reach them through this
// reference. It names static constant data, which the caller neither owns nor frees.
const EmberAfGeneratedDataModel& DataModel() {
    return kDataModel;
}
}  // namespace Generated

}  // namespace app
}  // namespace chip

// The per-cluster start-up hooks of the composition do nothing: the cluster servers start
// through the tables' life-cycle hooks.
void emberAfClusterInitCallback(chip::EndpointId, chip::ClusterId) {}
