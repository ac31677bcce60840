/* Identifiers of the clusters, attributes, commands and events this device's data model uses
 * (the Matter standard's numbers), and the clusters' enumerations. */
#pragma once

#include <stdint.h>

#include "lib/core/DataModelTypes.h"

namespace chip {
namespace app {
namespace Clusters {

// Gives the data model's numbers compile-time names: a cluster's namespace holds its own Id, and
// the Attributes, Commands and Events namespaces nested in it, where present, wrap each entry in a
// small namespace with an Id of its own. Q73_ID generates that inner namespace, so OnOff::Id is
// 0x0006 while OnOff::Commands::Toggle::Id is 0x02. Numbers repeat between clusters and between
// kinds, so an entry's id identifies something only together with its cluster and kind. The macro
// is undefined at the end and does not reach including files.
#define Q73_ID(name, value) \
    namespace name {        \
    constexpr uint32_t Id = value; \
    }

namespace Identify {
constexpr ClusterId Id = 0x0003;
namespace Attributes {
Q73_ID(IdentifyTime, 0x0000)
Q73_ID(IdentifyType, 0x0001)
}  // namespace Attributes
namespace Commands {
// The command shares its cluster's name, so qualify with care: Identify::Id is 0x0003, but inside
// Commands the name Identify finds this inner namespace, whose Id is 0x00.
Q73_ID(Identify, 0x00)
Q73_ID(TriggerEffect, 0x40)
}  // namespace Commands
enum class IdentifyTypeEnum : uint8_t {
    kNone = 0,
    kLightOutput = 1,
    kVisibleIndicator = 2,
    kAudibleBeep = 3,
    kDisplay = 4,
    kActuator = 5,
};
// The values are sparse (0x02 is followed by 0x0B, then 0xFE), so they cannot index a dense table,
// and a byte cast from a payload may match no enumerator.
enum class EffectIdentifierEnum : uint8_t {
    kBlink = 0x00,
    kBreathe = 0x01,
    kOkay = 0x02,
    kChannelChange = 0x0B,
    kFinishEffect = 0xFE,
    kStopEffect = 0xFF,
};
enum class EffectVariantEnum : uint8_t { kDefault = 0x00 };
}  // namespace Identify

namespace Groups {
constexpr ClusterId Id = 0x0004;
namespace Attributes {
Q73_ID(NameSupport, 0x0000)
}  // namespace Attributes
namespace Commands {
Q73_ID(AddGroup, 0x00)
Q73_ID(ViewGroup, 0x01)
Q73_ID(GetGroupMembership, 0x02)
Q73_ID(RemoveGroup, 0x03)
Q73_ID(RemoveAllGroups, 0x04)
Q73_ID(AddGroupIfIdentifying, 0x05)
}  // namespace Commands
}  // namespace Groups

namespace OnOff {
constexpr ClusterId Id = 0x0006;
namespace Attributes {
// Numbering jumps from 0x0000 to 0x4000 after this entry, so look ids up by value instead of
// looping over a range.
Q73_ID(OnOff, 0x0000)
Q73_ID(GlobalSceneControl, 0x4000)
Q73_ID(OnTime, 0x4001)
Q73_ID(OffWaitTime, 0x4002)
Q73_ID(StartUpOnOff, 0x4003)
}  // namespace Attributes
namespace Commands {
// Payload size depends on the command: OnWithTimedOff carries a u8 and two u16 fields, 5 bytes,
// and OffWithEffect two u8 fields, 2 bytes.
Q73_ID(Off, 0x00)
Q73_ID(On, 0x01)
Q73_ID(Toggle, 0x02)
Q73_ID(OffWithEffect, 0x40)
Q73_ID(OnWithRecallGlobalScene, 0x41)
Q73_ID(OnWithTimedOff, 0x42)
}  // namespace Commands
// Null, which keeps the persisted state, has no enumerator here and must be handled before casting
// to this type. With kToggle, a device persisted as on starts off.
enum class StartUpOnOffEnum : uint8_t {
    kOff = 0,
    kOn = 1,
    kToggle = 2,
};
// These are bits to be combined, not consecutive values: lighting with off-only is 0x1 | 0x4 =
// 0x5. A scoped enum needs casts for that.
enum class Feature : uint32_t {
    kLighting = 0x1,
    kDeadFrontBehavior = 0x2,
    kOffOnly = 0x4,
};
}  // namespace OnOff

namespace Descriptor {
constexpr ClusterId Id = 0x001D;
namespace Attributes {
// Element width differs by list when read: a device type entry takes 6 bytes (u32 and u16), a
// cluster id 4 and an endpoint id 2, so three server clusters read as 12 bytes.
Q73_ID(DeviceTypeList, 0x0000)
Q73_ID(ServerList, 0x0001)
Q73_ID(ClientList, 0x0002)
Q73_ID(PartsList, 0x0003)
}  // namespace Attributes
}  // namespace Descriptor

namespace AccessControl {
constexpr ClusterId Id = 0x001F;
namespace Attributes {
Q73_ID(Acl, 0x0000)
Q73_ID(Extension, 0x0001)
Q73_ID(SubjectsPerAccessControlEntry, 0x0002)
Q73_ID(TargetsPerAccessControlEntry, 0x0003)
Q73_ID(AccessControlEntriesPerFabric, 0x0004)
}  // namespace Attributes
namespace Events {
Q73_ID(AccessControlEntryChanged, 0x00)
Q73_ID(AccessControlExtensionChanged, 0x01)
}  // namespace Events
}  // namespace AccessControl

namespace BasicInformation {
constexpr ClusterId Id = 0x0028;
namespace Attributes {
// The sequence has holes at 0x0011 and 0x0014, so the last id does not give the number of
// attributes.
Q73_ID(DataModelRevision, 0x0000)
Q73_ID(VendorName, 0x0001)
Q73_ID(VendorID, 0x0002)
Q73_ID(ProductName, 0x0003)
Q73_ID(ProductID, 0x0004)
Q73_ID(NodeLabel, 0x0005)
Q73_ID(Location, 0x0006)
Q73_ID(HardwareVersion, 0x0007)
Q73_ID(HardwareVersionString, 0x0008)
Q73_ID(SoftwareVersion, 0x0009)
Q73_ID(SoftwareVersionString, 0x000A)
Q73_ID(ManufacturingDate, 0x000B)
Q73_ID(PartNumber, 0x000C)
Q73_ID(ProductURL, 0x000D)
Q73_ID(ProductLabel, 0x000E)
Q73_ID(SerialNumber, 0x000F)
Q73_ID(LocalConfigDisabled, 0x0010)
Q73_ID(UniqueID, 0x0012)
Q73_ID(CapabilityMinima, 0x0013)
Q73_ID(SpecificationVersion, 0x0015)
Q73_ID(MaxPathsPerInvoke, 0x0016)
}  // namespace Attributes
namespace Events {
Q73_ID(StartUp, 0x00)
Q73_ID(ShutDown, 0x01)
Q73_ID(Leave, 0x02)
Q73_ID(ReachableChanged, 0x03)
}  // namespace Events
}  // namespace BasicInformation

namespace GeneralCommissioning {
constexpr ClusterId Id = 0x0030;
namespace Attributes {
Q73_ID(Breadcrumb, 0x0000)
Q73_ID(BasicCommissioningInfo, 0x0001)
Q73_ID(RegulatoryConfig, 0x0002)
Q73_ID(LocationCapability, 0x0003)
Q73_ID(SupportsConcurrentConnection, 0x0004)
}  // namespace Attributes
namespace Commands {
// Requests and responses share one number series: ArmFailSafe 0x00 is answered by 0x01.
Q73_ID(ArmFailSafe, 0x00)
Q73_ID(ArmFailSafeResponse, 0x01)
Q73_ID(SetRegulatoryConfig, 0x02)
Q73_ID(SetRegulatoryConfigResponse, 0x03)
Q73_ID(CommissioningComplete, 0x04)
Q73_ID(CommissioningCompleteResponse, 0x05)
}  // namespace Commands
}  // namespace GeneralCommissioning

namespace GeneralDiagnostics {
constexpr ClusterId Id = 0x0033;
namespace Attributes {
Q73_ID(NetworkInterfaces, 0x0000)
Q73_ID(RebootCount, 0x0001)
Q73_ID(UpTime, 0x0002)
Q73_ID(TestEventTriggersEnabled, 0x0008)
}  // namespace Attributes
namespace Commands {
Q73_ID(TestEventTrigger, 0x00)
Q73_ID(TimeSnapshot, 0x01)
Q73_ID(TimeSnapshotResponse, 0x02)
}  // namespace Commands
namespace Events {
Q73_ID(BootReason, 0x03)
}  // namespace Events
}  // namespace GeneralDiagnostics

namespace AdministratorCommissioning {
constexpr ClusterId Id = 0x003C;
namespace Attributes {
Q73_ID(WindowStatus, 0x0000)
Q73_ID(AdminFabricIndex, 0x0001)
Q73_ID(AdminVendorId, 0x0002)
}  // namespace Attributes
namespace Commands {
Q73_ID(OpenCommissioningWindow, 0x00)
Q73_ID(RevokeCommissioning, 0x02)
}  // namespace Commands
// Zero is the only value for a closed window; both other values mean that one is open.
enum class CommissioningWindowStatusEnum : uint8_t {
    kWindowNotOpen = 0,
    kEnhancedWindowOpen = 1,
    kBasicWindowOpen = 2,
};
}  // namespace AdministratorCommissioning

namespace OperationalCredentials {
constexpr ClusterId Id = 0x003E;
namespace Attributes {
Q73_ID(NOCs, 0x0000)
Q73_ID(Fabrics, 0x0001)
Q73_ID(SupportedFabrics, 0x0002)
Q73_ID(CommissionedFabrics, 0x0003)
Q73_ID(TrustedRootCertificates, 0x0004)
Q73_ID(CurrentFabricIndex, 0x0005)
}  // namespace Attributes
namespace Commands {
// Adding one to a request's id does not always give its response: AddNOC is 0x06, 0x07 is
// UpdateNOC, and both are answered by NOCResponse, 0x08.
Q73_ID(AttestationRequest, 0x00)
Q73_ID(AttestationResponse, 0x01)
Q73_ID(CertificateChainRequest, 0x02)
Q73_ID(CertificateChainResponse, 0x03)
Q73_ID(CSRRequest, 0x04)
Q73_ID(CSRResponse, 0x05)
Q73_ID(AddNOC, 0x06)
Q73_ID(UpdateNOC, 0x07)
Q73_ID(NOCResponse, 0x08)
Q73_ID(UpdateFabricLabel, 0x09)
Q73_ID(RemoveFabric, 0x0A)
Q73_ID(AddTrustedRootCertificate, 0x0B)
}  // namespace Commands
}  // namespace OperationalCredentials

namespace GroupKeyManagement {
constexpr ClusterId Id = 0x003F;
namespace Attributes {
Q73_ID(GroupKeyMap, 0x0000)
Q73_ID(GroupTable, 0x0001)
Q73_ID(MaxGroupsPerFabric, 0x0002)
Q73_ID(MaxGroupKeysPerFabric, 0x0003)
}  // namespace Attributes
namespace Commands {
Q73_ID(KeySetWrite, 0x00)
Q73_ID(KeySetRead, 0x01)
Q73_ID(KeySetReadResponse, 0x02)
Q73_ID(KeySetRemove, 0x03)
Q73_ID(KeySetReadAllIndices, 0x04)
Q73_ID(KeySetReadAllIndicesResponse, 0x05)
}  // namespace Commands
}  // namespace GroupKeyManagement

#undef Q73_ID

}  // namespace Clusters
}  // namespace app
}  // namespace chip
