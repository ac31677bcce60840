/* The device's data model as the generated tables give it (two endpoints: the root node and an
 * On/Off light), for the stand-in's own tests; an image has its generated tables instead. */
#include "app/testing/TestDataModel.h"

#include "app-common/zap-generated/cluster-ids.h"
#include "app/clusters/identify-server/identify-server.h"
#include "app/clusters/on-off-server/on-off-server.h"

namespace chip {
namespace app {

using namespace Clusters;
namespace G = Globals::Attributes;

namespace {

// Short names for the attribute masks, to keep the rows below on one line. X decides storage: an
// attribute with X takes no room in the endpoint's attribute store, so its size is left out of the
// cluster totals further down.
constexpr EmberAfAttributeMask W = ATTRIBUTE_MASK_WRITABLE;
constexpr EmberAfAttributeMask P = ATTRIBUTE_MASK_NONVOLATILE;
constexpr EmberAfAttributeMask X = ATTRIBUTE_MASK_EXTERNAL_STORAGE;
constexpr EmberAfAttributeMask S = ATTRIBUTE_MASK_SINGLETON;
constexpr EmberAfAttributeMask N = ATTRIBUTE_MASK_NULLABLE;
constexpr EmberAfAttributeMask R = ATTRIBUTE_MASK_MIN_MAX;

// Default 0, minimum 0, maximum 2. StartUpOnOff points at this through its R flag, so the object
// has to outlive the table; being a namespace constant, it does.
const EmberAfAttributeMinMaxValue kStartUpOnOffRange = {0, 0, 2};
// Default for an eight-byte attribute. The other defaults are passed as plain numbers, but this
// one goes in as a pointer to its bytes, which must therefore stay alive as long as the table.
const uint8_t kZero64[8] = {};

// Builds one metadata row. The arguments run id, type, size while the struct takes the default
// first and then id, size, type, so a row written without the macro needs a different order. def
// may be a number, a pointer to bytes or a pointer to a range.
#define ATTR(id, type, size, mask, def) \
    { EmberAfDefaultOrMinMaxAttributeValue(def), id, size, type, mask }

/* Endpoint 0 */
const EmberAfAttributeMetadata kDescriptorAttributes[] = {
    ATTR(Descriptor::Attributes::DeviceTypeList::Id, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, X, 0u),
    ATTR(Descriptor::Attributes::ServerList::Id, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, X, 0u),
    ATTR(Descriptor::Attributes::ClientList::Id, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, X, 0u),
    ATTR(Descriptor::Attributes::PartsList::Id, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, X, 0u),
    ATTR(G::FeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, X, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, X, 0u),
};
// FeatureMap is the one row without X, so the cluster's stored size is its 4 bytes. Adding a row
// without X, or dropping X from one, means changing the size in kEndpoint0Clusters and the
// endpoint total as well.
const EmberAfAttributeMetadata kAccessControlAttributes[] = {
    ATTR(AccessControl::Attributes::Acl::Id, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, W | X, 0u),
    ATTR(AccessControl::Attributes::SubjectsPerAccessControlEntry::Id, ZCL_INT16U_ATTRIBUTE_TYPE, 2, X, 0u),
    ATTR(G::FeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, X, 0u),
};
// String sizes include the length byte in front: 33 holds up to 32 characters and 3 holds a
// two-letter Location. The stored rows are NodeLabel 33, LocalConfigDisabled 1, FeatureMap 4 and
// ClusterRevision 2, which gives the 40 used for this cluster.
const EmberAfAttributeMetadata kBasicAttributes[] = {
    ATTR(BasicInformation::Attributes::VendorName::Id, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, S | X, 0u),
    ATTR(BasicInformation::Attributes::VendorID::Id, ZCL_VENDOR_ID_ATTRIBUTE_TYPE, 2, S | X, 0u),
    ATTR(BasicInformation::Attributes::ProductID::Id, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S | X, 0u),
    ATTR(BasicInformation::Attributes::NodeLabel::Id, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 33, W | P | S, 0u),
    ATTR(BasicInformation::Attributes::Location::Id, ZCL_CHAR_STRING_ATTRIBUTE_TYPE, 3, W | X | S, 0u),
    ATTR(BasicInformation::Attributes::LocalConfigDisabled::Id, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, W | P | S, 0u),
    ATTR(G::FeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, S, 4u),
};
// Breadcrumb 8, FeatureMap 4 and ClusterRevision 2 make the stored 14. RegulatoryConfig has X and
// adds nothing. Breadcrumb lacks P, so it is not marked to be kept across a restart.
const EmberAfAttributeMetadata kGeneralCommissioningAttributes[] = {
    ATTR(GeneralCommissioning::Attributes::Breadcrumb::Id, ZCL_INT64U_ATTRIBUTE_TYPE, 8, W, kZero64),
    ATTR(GeneralCommissioning::Attributes::RegulatoryConfig::Id, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, X, 0u),
    ATTR(G::FeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 2u),
};
// Both rows have X, so the cluster's stored size is 0.
const EmberAfAttributeMetadata kGeneralDiagnosticsAttributes[] = {
    ATTR(GeneralDiagnostics::Attributes::RebootCount::Id, ZCL_INT16U_ATTRIBUTE_TYPE, 2, X, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, X, 0u),
};
const EmberAfAttributeMetadata kAdminCommissioningAttributes[] = {
    ATTR(AdministratorCommissioning::Attributes::WindowStatus::Id, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, X, 0u),
    ATTR(G::FeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 1u),
};
// The fabric lists and counts have X, so they are not copied into the attribute store. What is
// stored is FeatureMap 4 and ClusterRevision 2, 6 bytes in all.
const EmberAfAttributeMetadata kOperationalCredentialsAttributes[] = {
    ATTR(OperationalCredentials::Attributes::NOCs::Id, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, X, 0u),
    ATTR(OperationalCredentials::Attributes::CommissionedFabrics::Id, ZCL_INT8U_ATTRIBUTE_TYPE, 1, X, 0u),
    ATTR(G::FeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 1u),
};
// W together with X: GroupKeyMap can be written, yet its value is held outside the attribute
// store, so this cluster also has size 0.
const EmberAfAttributeMetadata kGroupKeyAttributes[] = {
    ATTR(GroupKeyManagement::Attributes::GroupKeyMap::Id, ZCL_ARRAY_ATTRIBUTE_TYPE, 0, W | X, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, X, 0u),
};

/* Endpoint 1 */
const EmberAfAttributeMetadata kIdentifyAttributes[] = {
    ATTR(Identify::Attributes::IdentifyTime::Id, ZCL_INT16U_ATTRIBUTE_TYPE, 2, W, 0u),
    ATTR(Identify::Attributes::IdentifyType::Id, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, 0, 0u),
    ATTR(G::FeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 5u),
};
// NameSupport 1, FeatureMap 4 and ClusterRevision 2 make the stored 7.
const EmberAfAttributeMetadata kGroupsAttributes[] = {
    ATTR(Groups::Attributes::NameSupport::Id, ZCL_BITMAP8_ATTRIBUTE_TYPE, 1, 0, 0u),
    ATTR(G::FeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 0u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 4u),
};
// OnOff has P but not W: it is kept across restarts, while a client changes it by command and not
// by writing it. OnTime and OffWaitTime are the reverse, writable but not kept. StartUpOnOff is
// nullable as well as limited to 0 to 2, so null is a legal value beside that range. The sizes
// 1+1+2+2+1+4+2 give 13.
const EmberAfAttributeMetadata kOnOffAttributes[] = {
    ATTR(OnOff::Attributes::OnOff::Id, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, P, 0u),
    ATTR(OnOff::Attributes::GlobalSceneControl::Id, ZCL_BOOLEAN_ATTRIBUTE_TYPE, 1, 0, 1u),
    ATTR(OnOff::Attributes::OnTime::Id, ZCL_INT16U_ATTRIBUTE_TYPE, 2, W, 0u),
    ATTR(OnOff::Attributes::OffWaitTime::Id, ZCL_INT16U_ATTRIBUTE_TYPE, 2, W, 0u),
    ATTR(OnOff::Attributes::StartUpOnOff::Id, ZCL_ENUM8_ATTRIBUTE_TYPE, 1, W | P | N | R, &kStartUpOnOffRange),
    ATTR(G::FeatureMap, ZCL_BITMAP32_ATTRIBUTE_TYPE, 4, 0, 1u),
    ATTR(G::ClusterRevision, ZCL_INT16U_ATTRIBUTE_TYPE, 2, 0, 6u),
};

#undef ATTR

// Command lists carry no count. kInvalidCommandId marks the end, so it must stay last in each
// list; without it a walk would run past the array.
const CommandId kGeneralCommissioningAccepted[] = {0x00, 0x02, 0x04, kInvalidCommandId};
// The responses to the requests above, each one number higher: request 0x02 is answered by 0x03.
const CommandId kGeneralCommissioningGenerated[] = {0x01, 0x03, 0x05, kInvalidCommandId};
const CommandId kGeneralDiagnosticsAccepted[] = {0x00, 0x01, kInvalidCommandId};
const CommandId kAdminCommissioningAccepted[] = {0x00, 0x02, kInvalidCommandId};
const CommandId kOperationalCredentialsAccepted[] = {0x00, 0x02, 0x04, 0x06, 0x07, 0x09, 0x0A, 0x0B, kInvalidCommandId};
const CommandId kGroupKeyAccepted[] = {0x00, 0x01, 0x03, 0x04, kInvalidCommandId};
const CommandId kIdentifyAccepted[] = {0x00, 0x40, kInvalidCommandId};
const CommandId kGroupsAccepted[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, kInvalidCommandId};
const CommandId kOnOffAccepted[] = {0x00, 0x01, 0x02, 0x40, 0x41, 0x42, kInvalidCommandId};

// The slots are, in order, server init, shutdown and attribute changed. Identify fills the last
// one because a write to IdentifyTime has to reach the cluster code, which starts or stops
// identifying.
const EmberAfClusterFunctions kIdentifyFunctions = {emberAfIdentifyClusterServerInitCallback, nullptr,
                                                    MatterIdentifyClusterServerAttributeChangedCallback};
const EmberAfClusterFunctions kGroupsFunctions = {emberAfGroupsClusterServerInitCallback, nullptr, nullptr};
// OnOff has a shutdown function and no attribute-changed one, unlike Identify. A null slot means
// the cluster has no code for that moment.
const EmberAfClusterFunctions kOnOffFunctions = {emberAfOnOffClusterServerInitCallback,
                                                 MatterOnOffClusterServerShutdownCallback, nullptr};

// Builds one server cluster row. The attribute count is taken from the array, so attrs must be the
// array itself and not a pointer. size is given by hand and has to equal the sum of the attribute
// sizes without X.
#define CLUSTER(id, attrs, size, functions, accepted, generated) \
    { id, attrs, static_cast<uint16_t>(ArraySize(attrs)), size, CLUSTER_MASK_SERVER, functions, accepted, generated, nullptr, 0 }

// The numbers are stored bytes per cluster: 0, 4, 40, 14, 0, 6, 6 and 0. None of these clusters
// has a function table; those with commands just list the ids they accept.
const EmberAfCluster kEndpoint0Clusters[] = {
    CLUSTER(Descriptor::Id, kDescriptorAttributes, 0, nullptr, nullptr, nullptr),
    CLUSTER(AccessControl::Id, kAccessControlAttributes, 4, nullptr, nullptr, nullptr),
    CLUSTER(BasicInformation::Id, kBasicAttributes, 40, nullptr, nullptr, nullptr),
    CLUSTER(GeneralCommissioning::Id, kGeneralCommissioningAttributes, 14, nullptr, kGeneralCommissioningAccepted,
            kGeneralCommissioningGenerated),
    CLUSTER(GeneralDiagnostics::Id, kGeneralDiagnosticsAttributes, 0, nullptr, kGeneralDiagnosticsAccepted, nullptr),
    CLUSTER(AdministratorCommissioning::Id, kAdminCommissioningAttributes, 6, nullptr, kAdminCommissioningAccepted,
            nullptr),
    CLUSTER(OperationalCredentials::Id, kOperationalCredentialsAttributes, 6, nullptr, kOperationalCredentialsAccepted,
            nullptr),
    CLUSTER(GroupKeyManagement::Id, kGroupKeyAttributes, 0, nullptr, kGroupKeyAccepted, nullptr),
};
// kDescriptorAttributes is used for both endpoints. That works because each of its rows has X, so
// the shared table holds no value that would have to differ between endpoints.
const EmberAfCluster kEndpoint1Clusters[] = {
    CLUSTER(Identify::Id, kIdentifyAttributes, 9, &kIdentifyFunctions, kIdentifyAccepted, nullptr),
    CLUSTER(Groups::Id, kGroupsAttributes, 7, &kGroupsFunctions, kGroupsAccepted, nullptr),
    CLUSTER(OnOff::Id, kOnOffAttributes, 13, &kOnOffFunctions, kOnOffAccepted, nullptr),
    CLUSTER(Descriptor::Id, kDescriptorAttributes, 0, nullptr, nullptr, nullptr),
};

#undef CLUSTER

// The last number is the endpoint's stored size, the sum over its clusters: 4+40+14+6+6 = 70 for
// endpoint 0 and 9+7+13 = 29 for endpoint 1. A change to any stored attribute must be carried
// through to here.
const EmberAfEndpointType kEndpointTypes[] = {
    {kEndpoint0Clusters, static_cast<uint8_t>(ArraySize(kEndpoint0Clusters)), 70},
    {kEndpoint1Clusters, static_cast<uint8_t>(ArraySize(kEndpoint1Clusters)), 29},
};

// Each entry is a device type id and its revision.
const EmberAfDeviceType kRootNode[] = {{0x0016, 1}};
const EmberAfDeviceType kOnOffLight[] = {{0x0100, 1}};

// The endpoint id and the index into kEndpointTypes are written separately and have to be kept in
// step. The rows point at the tables above without copying them, so those tables need static
// lifetime.
const EmberAfEndpointDefinition kEndpoints[] = {
    {0, &kEndpointTypes[0], Span<const EmberAfDeviceType>(kRootNode), kInvalidEndpointId, true},
    {1, &kEndpointTypes[1], Span<const EmberAfDeviceType>(kOnOffLight), kInvalidEndpointId, true},
};

using Access::Privilege;
// Privileges for particular paths, matched by kind, cluster and id. The kind matters: the Acl
// attribute has one row for reading and another for writing. Writing StartUpOnOff asks for
// kManage, while writing Location asks for kAdminister. A new attribute or command that needs its
// own privilege gets a row here.
const EmberAfAccessRule kAccessRules[] = {
    {EmberAfAccessKind::kReadAttribute, AccessControl::Id, AccessControl::Attributes::Acl::Id, Privilege::kAdminister},
    {EmberAfAccessKind::kReadAttribute, OperationalCredentials::Id, OperationalCredentials::Attributes::NOCs::Id,
     Privilege::kAdminister},
    {EmberAfAccessKind::kWriteAttribute, OnOff::Id, OnOff::Attributes::StartUpOnOff::Id, Privilege::kManage},
    {EmberAfAccessKind::kWriteAttribute, BasicInformation::Id, BasicInformation::Attributes::NodeLabel::Id,
     Privilege::kManage},
    {EmberAfAccessKind::kWriteAttribute, BasicInformation::Id, BasicInformation::Attributes::Location::Id,
     Privilege::kAdminister},
    {EmberAfAccessKind::kWriteAttribute, AccessControl::Id, AccessControl::Attributes::Acl::Id, Privilege::kAdminister},
    {EmberAfAccessKind::kWriteAttribute, GeneralCommissioning::Id, GeneralCommissioning::Attributes::Breadcrumb::Id,
     Privilege::kAdminister},
    {EmberAfAccessKind::kInvokeCommand, Identify::Id, Identify::Commands::Identify::Id, Privilege::kManage},
    {EmberAfAccessKind::kInvokeCommand, Identify::Id, Identify::Commands::TriggerEffect::Id, Privilege::kManage},
    {EmberAfAccessKind::kInvokeCommand, GeneralCommissioning::Id, 0x00, Privilege::kAdminister},
    {EmberAfAccessKind::kInvokeCommand, GeneralCommissioning::Id, 0x02, Privilege::kAdminister},
    {EmberAfAccessKind::kInvokeCommand, GeneralCommissioning::Id, 0x04, Privilege::kAdminister},
    {EmberAfAccessKind::kInvokeCommand, OperationalCredentials::Id, 0x0A, Privilege::kAdminister},
    {EmberAfAccessKind::kInvokeCommand, OperationalCredentials::Id, 0x09, Privilege::kAdminister},
    {EmberAfAccessKind::kInvokeCommand, AdministratorCommissioning::Id, 0x02, Privilege::kAdminister},
};

// Both counts come from the arrays, so adding an endpoint or a rule needs no change here.
const EmberAfGeneratedDataModel kDataModel = {kEndpoints, static_cast<uint16_t>(ArraySize(kEndpoints)), kAccessRules,
                                              static_cast<uint16_t>(ArraySize(kAccessRules))};

}  // namespace

namespace Generated {
// Hands out the constant by reference; it lives as long as the program, so callers may keep
// pointers into it.
const EmberAfGeneratedDataModel& DataModel() {
    return kDataModel;
}
}  // namespace Generated

namespace Testing {
// Log filled by MatterPostAttributeChangeCallback. It is created at the first call and handed out
// by mutable reference so a test can clear it. StopPlatform does not empty it, so entries from an
// earlier test remain until someone does.
std::vector<AttributeChange>& AttributeChanges() {
    static std::vector<AttributeChange> changes;
    return changes;
}
// Endpoint and cluster pairs in the order their init callbacks came. Like the change log it
// outlives StopPlatform, and a second start appends the same pairs again.
std::vector<std::pair<EndpointId, ClusterId>>& ClusterInits() {
    static std::vector<std::pair<EndpointId, ClusterId>> inits;
    return inits;
}
}  // namespace Testing

}  // namespace app
}  // namespace chip

// Records the call and does nothing else, so a test can check which clusters were started and in
// what order.
void emberAfClusterInitCallback(chip::EndpointId endpoint, chip::ClusterId clusterId) {
    chip::app::Testing::ClusterInits().push_back({endpoint, clusterId});
}

void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& attributePath, uint8_t type,
                                       uint16_t size, uint8_t* value) {
    // The bytes are copied because value is just a pointer lent for the call. A size of 0 leaves
    // an empty vector.
    chip::app::Testing::AttributeChanges().push_back(
        {attributePath, type, std::vector<uint8_t>(value, value + size)});
}
