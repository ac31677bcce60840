/* Reads, writes and commands from controllers: path checks, the access rules, then the
 * attribute store or the cluster logic that serves external attributes and commands. */
#include "app/InteractionModel.h"

#include <string.h>

#include "app-common/zap-generated/attributes/Accessors.h"
#include "app-common/zap-generated/cluster-ids.h"
#include "app/clusters/identify-server/identify-server.h"
#include "app/clusters/on-off-server/on-off-server.h"
#include "app/server/Server.h"
#include "app/util/attribute-storage.h"
#include "lib/support/logging/CHIPLogging.h"
#include "platform/ConfigurationManager.h"
#include "platform/DeviceInstanceInfoProvider.h"
#include "platform/DiagnosticDataProvider.h"
#include "platform/PlatformManager.h"

namespace chip {
namespace app {

using namespace Clusters;

namespace {

/* Characters of `text` before its terminator, at most `max` (the C library's strnlen is not
 * in every target's headers). */
size_t bounded_length(const char* text, size_t max) {
    // The limit is tested before the character, so nothing at or beyond text[max] is read and an
    // unterminated text is fine.
    size_t length = 0;
    while(length < max && text[length] != 0) length++;
    return length;
}

/* Appends little-endian values or bytes to a read's output, remembering overflow. */
class Output {
public:
    // Holds a reference to the caller's span. The span keeps its full size, which is the capacity,
    // until finish() cuts it to the bytes written.
    explicit Output(MutableByteSpan& out) : mOut(out) {}
    // All the writers end up in bytes(), so the bounds check sits in one place.
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v) {
        uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
        bytes(b, 2);
    }
    // Lowest byte first: 0x1D is written as 1D 00 00 00.
    void u32(uint32_t v) {
        for(int i = 0; i < 4; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for(int i = 0; i < 8; i++) u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    /* A short string: 1-byte length, then the text (cut at `max`). */
    void str(const char* text, size_t max) {
        // The length has to fit its single byte, so `max` must not be above 255. ProductURL can be
        // longer and writes its own 2-byte length instead.
        size_t length = bounded_length(text, max);
        u8(static_cast<uint8_t>(length));
        bytes(reinterpret_cast<const uint8_t*>(text), length);
    }
    void bytes(const uint8_t* data, size_t length) {
        // A piece that does not fit is left out whole and the flag stays set. Callers can
        // therefore append without checking each step, as finish() reports the overflow even if
        // later, smaller pieces did fit.
        if(mUsed + length > mOut.size()) {
            mOverflow = true;
            return;
        }
        if(length) memcpy(mOut.data() + mUsed, data, length);
        mUsed += length;
    }
    // Has to be the last call of a read. With nothing appended it gives a value of size 0, which
    // is how empty lists are answered. After an overflow the span keeps its size and its content
    // is not a usable value.
    Status finish() {
        if(mOverflow) return Status::ResourceExhausted;
        mOut.reduce_size(mUsed);
        return Status::Success;
    }

private:
    MutableByteSpan& mOut;
    size_t mUsed = 0;
    bool mOverflow = false;
};

// Folds every error into Failure. Callers that owe the controller a more exact status compare the
// error first.
Status from_error(CHIP_ERROR err) {
    return err.IsSuccess() ? Status::Success : Status::Failure;
}

/* A provider's string, or Failure when it has none. */
template <typename Getter>
Status provider_string(Output& out, size_t max, Getter getter) {
    // Room for 256 characters and a terminator, more than the 32 or 64 the callers let through.
    // `max` then cuts what is sent, so a long string is shortened, not refused.
    char text[257] = {};
    CHIP_ERROR err = getter(text, sizeof(text));
    if(!err.IsSuccess()) return Status::Failure;
    out.str(text, max);
    return out.finish();
}

/* FeatureMap and ClusterRevision of the clusters whose globals are external. */
struct ExternalGlobals {
    // One row per cluster. A cluster without a row is not answered by read_external_global, and
    // the read goes on to the cluster's own reader.
    ClusterId cluster;
    uint32_t featureMap;
    uint16_t revision;
};
constexpr ExternalGlobals kExternalGlobals[] = {
    {Descriptor::Id, 0, 2},
    {AccessControl::Id, 0, 1},
    {GeneralDiagnostics::Id, 0, 2},
    {GroupKeyManagement::Id, 0, 1},
};

/* True when `path` is one of those globals; its value is then in `out`. */
bool read_external_global(const ConcreteAttributePath& path, Output& out, Status& status) {
    // Other attributes are turned away before the table is searched, so false tells ReadAttribute
    // to carry on with the cluster readers.
    if(path.mAttributeId != Globals::Attributes::FeatureMap && path.mAttributeId != Globals::Attributes::ClusterRevision) {
        return false;
    }
    for(const ExternalGlobals& g : kExternalGlobals) {
        if(g.cluster != path.mClusterId) continue;
        // The two globals differ in width: FeatureMap takes 4 bytes and ClusterRevision 2.
        if(path.mAttributeId == Globals::Attributes::FeatureMap) {
            out.u32(g.featureMap);
        } else {
            out.u16(g.revision);
        }
        status = out.finish();
        return true;
    }
    return false;
}

// Builds the Descriptor lists from the endpoint tables at each read, so they follow endpoints
// being enabled or disabled. The entries have a fixed width and no count goes before them.
Status read_descriptor(const ConcreteAttributePath& path, Output& out) {
    switch(path.mAttributeId) {
    case Descriptor::Attributes::DeviceTypeList::Id: {
        CHIP_ERROR err;
        for(const EmberAfDeviceType& type : emberAfDeviceTypeListFromEndpoint(path.mEndpointId, err)) {
            // Each entry takes 6 bytes, 4 for the device type and 2 for its version, so two types
            // give 12.
            out.u32(type.deviceId);
            out.u16(type.deviceVersion);
        }
        return out.finish();
    }
    case Descriptor::Attributes::ServerList::Id:
    case Descriptor::Attributes::ClientList::Id: {
        // One walk serves both lists. The flag picks the server or client side, and must go to the
        // count and to the lookup alike so that the index fits.
        bool server = path.mAttributeId == Descriptor::Attributes::ServerList::Id;
        for(uint8_t i = 0; i < emberAfClusterCount(path.mEndpointId, server); i++) {
            out.u32(emberAfGetNthCluster(path.mEndpointId, i, server)->clusterId);
        }
        return out.finish();
    }
    case Descriptor::Attributes::PartsList::Id:
        /* Flat composition: the root lists every other enabled endpoint, the others none. */
        if(path.mEndpointId == kRootEndpointId) {
            // Runs over table positions, which are not endpoint ids, hence the conversion inside
            // the loop.
            for(uint16_t i = 0; i < emberAfEndpointCount(); i++) {
                EndpointId endpoint = emberAfEndpointFromIndex(i);
                if(endpoint != kRootEndpointId && emberAfEndpointIsEnabled(endpoint)) out.u16(endpoint);
            }
        }
        return out.finish();
    }
    return Status::UnsupportedAttribute;
}

// Answers from two sources: the device instance provider and the configuration manager. The small
// lambdas let provider_string call getters of either one. A value that its source can't give is
// reported as Failure, except for the country code.
Status read_basic_information(const ConcreteAttributePath& path, Output& out) {
    DeviceLayer::DeviceInstanceInfoProvider* info = DeviceLayer::GetDeviceInstanceInfoProvider();
    DeviceLayer::ConfigurationManager& config = DeviceLayer::ConfigurationMgr();
    namespace A = BasicInformation::Attributes;
    switch(path.mAttributeId) {
    case A::DataModelRevision::Id:
        out.u16(17);
        return out.finish();
    case A::VendorName::Id:
        return provider_string(out, 32, [&](char* b, size_t n) { return info->GetVendorName(b, n); });
    case A::VendorID::Id:
    case A::ProductID::Id: {
        uint16_t id = 0;
        // Both ids are 16 bits wide and differ just in the getter.
        CHIP_ERROR err = path.mAttributeId == A::VendorID::Id ? info->GetVendorId(id) : info->GetProductId(id);
        VerifyOrReturnValue(err.IsSuccess(), Status::Failure);
        out.u16(id);
        return out.finish();
    }
    case A::ProductName::Id:
        return provider_string(out, 32, [&](char* b, size_t n) { return info->GetProductName(b, n); });
    case A::Location::Id: {
        // Two letters and a terminator. The buffer starts as zeros and str() reads at most two
        // characters.
        char code[3] = {};
        size_t length = 0;
        // A device without a stored country code still answers the read, with "XX".
        if(!config.GetCountryCode(code, sizeof(code), length).IsSuccess()) strcpy(code, "XX");
        out.str(code, 2);
        return out.finish();
    }
    case A::HardwareVersion::Id: {
        uint16_t version = 0;
        VerifyOrReturnValue(info->GetHardwareVersion(version).IsSuccess(), Status::Failure);
        out.u16(version);
        return out.finish();
    }
    case A::HardwareVersionString::Id:
        return provider_string(out, 64, [&](char* b, size_t n) { return info->GetHardwareVersionString(b, n); });
    case A::SoftwareVersion::Id: {
        uint32_t version = 0;
        VerifyOrReturnValue(config.GetSoftwareVersion(version).IsSuccess(), Status::Failure);
        out.u32(version);
        return out.finish();
    }
    case A::SoftwareVersionString::Id:
        return provider_string(out, 64, [&](char* b, size_t n) { return config.GetSoftwareVersionString(b, n); });
    case A::ManufacturingDate::Id: {
        uint16_t year = 0;
        uint8_t month = 0, day = 0;
        VerifyOrReturnValue(info->GetManufacturingDate(year, month, day).IsSuccess(), Status::Failure);
        // Year, month and day with leading zeros: 7 March 2024 becomes 20240307. Even the largest
        // values the three types can hold need 11 characters, so the buffer is large enough.
        char date[16];
        snprintf(date, sizeof(date), "%04u%02u%02u", year, month, day);
        out.str(date, 16);
        return out.finish();
    }
    case A::PartNumber::Id:
        return provider_string(out, 32, [&](char* b, size_t n) { return info->GetPartNumber(b, n); });
    case A::ProductURL::Id: {
        char url[257] = {};
        VerifyOrReturnValue(info->GetProductURL(url, sizeof(url)).IsSuccess(), Status::Failure);
        // The text may have 256 characters, one more than a single length byte can tell, so the
        // prefix has 2 bytes: a length of 256 is sent as 00 01.
        uint16_t length = static_cast<uint16_t>(bounded_length(url, 256));
        out.u16(length);
        out.bytes(reinterpret_cast<const uint8_t*>(url), length);
        return out.finish();
    }
    case A::ProductLabel::Id:
        return provider_string(out, 64, [&](char* b, size_t n) { return info->GetProductLabel(b, n); });
    case A::SerialNumber::Id:
        return provider_string(out, 32, [&](char* b, size_t n) { return info->GetSerialNumber(b, n); });
    case A::UniqueID::Id:
        return provider_string(out, 32, [&](char* b, size_t n) { return config.GetUniqueId(b, n); });
    case A::CapabilityMinima::Id:
        out.u16(3);  /* case sessions per fabric */
        out.u16(3);  /* subscriptions per fabric */
        return out.finish();
    case A::SpecificationVersion::Id:
        out.u32(0x01030000);
        return out.finish();
    case A::MaxPathsPerInvoke::Id:
        out.u16(1);
        return out.finish();
    }
    return Status::UnsupportedAttribute;
}

// Picks the cluster, then the attribute. An attribute without a case leaves the inner switch and
// ends at UnsupportedRead. By then ReadAttribute has found its metadata and checked the privilege,
// so neither is looked at here.
Status read_root_cluster(const Access::SubjectDescriptor& subject, const ConcreteAttributePath& path, Output& out) {
    Server& server = Server::GetInstance();
    switch(path.mClusterId) {
    case AccessControl::Id:
        switch(path.mAttributeId) {
        case AccessControl::Attributes::Acl::Id:
        case AccessControl::Attributes::Extension::Id:
            return out.finish();  /* empty lists: access is granted by the session's privilege */
        case AccessControl::Attributes::SubjectsPerAccessControlEntry::Id:
            out.u16(4);
            return out.finish();
        case AccessControl::Attributes::TargetsPerAccessControlEntry::Id:
            out.u16(3);
            return out.finish();
        case AccessControl::Attributes::AccessControlEntriesPerFabric::Id:
            out.u16(4);
            return out.finish();
        }
        break;
    case BasicInformation::Id:
        return read_basic_information(path, out);
    case GeneralCommissioning::Id:
        switch(path.mAttributeId) {
        case GeneralCommissioning::Attributes::BasicCommissioningInfo::Id:
            out.u16(60);   /* fail-safe expiry length, s */
            out.u16(900);  /* maximum cumulative fail-safe, s */
            return out.finish();
        case GeneralCommissioning::Attributes::RegulatoryConfig::Id:
        case GeneralCommissioning::Attributes::LocationCapability::Id: {
            uint8_t location = 0;
            // The configured location and the one the hardware allows have the same one-byte form,
            // so they share all but the getter.
            CHIP_ERROR err = path.mAttributeId == GeneralCommissioning::Attributes::RegulatoryConfig::Id
                                 ? DeviceLayer::ConfigurationMgr().GetRegulatoryLocation(location)
                                 : DeviceLayer::ConfigurationMgr().GetLocationCapability(location);
            VerifyOrReturnValue(err.IsSuccess(), Status::Failure);
            out.u8(location);
            return out.finish();
        }
        case GeneralCommissioning::Attributes::SupportsConcurrentConnection::Id:
            out.u8(1);
            return out.finish();
        }
        break;
    case GeneralDiagnostics::Id: {
        DeviceLayer::DiagnosticDataProvider& diagnostics = DeviceLayer::GetDiagnosticDataProvider();
        switch(path.mAttributeId) {
        case GeneralDiagnostics::Attributes::NetworkInterfaces::Id: {
            DeviceLayer::NetworkInterface* list = nullptr;
            // If the interfaces can't be listed, the read succeeds with an empty list.
            if(diagnostics.GetNetworkInterfaces(&list).IsSuccess()) {
                for(DeviceLayer::NetworkInterface* i = list; i != nullptr; i = i->Next) {
                    // An interface is its name with a length byte, then two single bytes. A
                    // 3-character name makes an entry of 6 bytes.
                    out.str(i->Name, DeviceLayer::kMaxIfNameLength);
                    out.u8(i->isOperational);
                    out.u8(static_cast<uint8_t>(i->type));
                }
                // The provider's list has to be given back after use. The loop has no early exit,
                // so this is reached even when the output has overflowed.
                diagnostics.ReleaseNetworkInterfaces(list);
            }
            return out.finish();
        }
        case GeneralDiagnostics::Attributes::RebootCount::Id: {
            uint16_t count = 0;
            VerifyOrReturnValue(diagnostics.GetRebootCount(count).IsSuccess(), Status::Failure);
            out.u16(count);
            return out.finish();
        }
        case GeneralDiagnostics::Attributes::UpTime::Id: {
            uint64_t up = 0;
            VerifyOrReturnValue(diagnostics.GetUpTime(up).IsSuccess(), Status::Failure);
            out.u64(up);
            return out.finish();
        }
        case GeneralDiagnostics::Attributes::TestEventTriggersEnabled::Id:
            out.u8(0);
            return out.finish();
        }
        break;
    }
    case AdministratorCommissioning::Id:
        switch(path.mAttributeId) {
        case AdministratorCommissioning::Attributes::WindowStatus::Id:
            out.u8(static_cast<uint8_t>(server.GetCommissioningWindowManager().CommissioningWindowStatus()));
            return out.finish();
        case AdministratorCommissioning::Attributes::AdminFabricIndex::Id:
            out.u8(0xFF);  /* null: no enhanced window */
            return out.finish();
        case AdministratorCommissioning::Attributes::AdminVendorId::Id:
            // The 16-bit counterpart of the null above: all bits set.
            out.u16(0xFFFF);
            return out.finish();
        }
        break;
    case OperationalCredentials::Id:
        switch(path.mAttributeId) {
        case OperationalCredentials::Attributes::NOCs::Id:
        case OperationalCredentials::Attributes::TrustedRootCertificates::Id:
            return out.finish();  /* certificates belong to the protocol layer */
        case OperationalCredentials::Attributes::Fabrics::Id:
            for(const FabricInfo& fabric : server.GetFabricTable()) {
                // The table's iteration also passes over free slots, which may lie between used
                // ones after a removal.
                if(!fabric.IsInitialized()) continue;
                // An entry has 1 + 8 + 8 + 2 bytes and then the label with its length byte, so a
                // 4-character label makes 24. Entries differ in length, and a reader must use the
                // label length to find the next one.
                out.u8(fabric.GetFabricIndex());
                out.u64(fabric.GetFabricId());
                out.u64(fabric.GetNodeId());
                out.u16(fabric.GetVendorId());
                // str() looks for a terminator, which a span does not promise, so the label goes
                // through a zeroed buffer one byte longer than the longest label.
                char label[kMaxFabricLabelLength + 1] = {};
                memcpy(label, fabric.GetFabricLabel().data(), fabric.GetFabricLabel().size());
                out.str(label, kMaxFabricLabelLength);
            }
            return out.finish();
        case OperationalCredentials::Attributes::SupportedFabrics::Id:
            out.u8(kMaxFabrics);
            return out.finish();
        case OperationalCredentials::Attributes::CommissionedFabrics::Id:
            out.u8(server.GetFabricTable().FabricCount());
            return out.finish();
        case OperationalCredentials::Attributes::CurrentFabricIndex::Id:
            // Depends on who asks: it is the fabric of the reading session, not a property of the
            // device.
            out.u8(subject.fabricIndex);
            return out.finish();
        }
        break;
    case GroupKeyManagement::Id:
        switch(path.mAttributeId) {
        case GroupKeyManagement::Attributes::GroupKeyMap::Id:
        case GroupKeyManagement::Attributes::GroupTable::Id:
            return out.finish();
        case GroupKeyManagement::Attributes::MaxGroupsPerFabric::Id:
        case GroupKeyManagement::Attributes::MaxGroupKeysPerFabric::Id:
            out.u16(4);
            return out.finish();
        }
        break;
    }
    // Reached for attributes that have metadata but no case above, which is why the status is not
    // UnsupportedAttribute.
    return Status::UnsupportedRead;
}

// Answers the three global lists from the cluster's metadata. The caller passes one of these three
// ids; one that is neither AttributeList nor AcceptedCommandList is treated as
// GeneratedCommandList.
Status read_global_list(const EmberAfCluster& cluster, AttributeId attribute, Output& out) {
    if(attribute == Globals::Attributes::AttributeList) {
        // The metadata does not include the global lists themselves, so their ids are added after
        // it. A cluster with 5 attributes reports 8 ids in 32 bytes.
        for(uint16_t i = 0; i < cluster.attributeCount; i++) out.u32(cluster.attributes[i].attributeId);
        for(AttributeId global : {Globals::Attributes::GeneratedCommandList, Globals::Attributes::AcceptedCommandList,
                                  Globals::Attributes::AttributeList}) {
            out.u32(global);
        }
        return out.finish();
    }
    const CommandId* list = attribute == Globals::Attributes::AcceptedCommandList ? cluster.acceptedCommandList
                                                                                  : cluster.generatedCommandList;
    // A null list means that the cluster has no such commands. Otherwise kInvalidCommandId ends
    // it, as there is no count.
    for(const CommandId* c = list; c != nullptr && *c != kInvalidCommandId; c++) out.u32(*c);
    return out.finish();
}

// Lets InvokeCommand refuse a command before any handler sees it. A cluster with no list accepts
// nothing.
bool accepts_command(const EmberAfCluster& cluster, CommandId command) {
    for(const CommandId* c = cluster.acceptedCommandList; c != nullptr && *c != kInvalidCommandId; c++) {
        if(*c == command) return true;
    }
    return false;
}

// The endpoint is checked first, so a wrong endpoint is not reported as a missing cluster.
// ReadAttribute and InvokeCommand rely on success here when they use the found cluster without a
// null check.
Status path_status(EndpointId endpoint, ClusterId cluster) {
    if(!emberAfEndpointIsEnabled(endpoint)) return Status::UnsupportedEndpoint;
    if(!emberAfContainsServer(endpoint, cluster)) return Status::UnsupportedCluster;
    return Status::Success;
}

/* ---- commands of the root endpoint ---- */

uint16_t le16(ByteSpan p, size_t at) {
    // Low byte first: 3C 00 gives 60. There is no bounds check, so the caller must have made sure
    // of at + 2 bytes.
    return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}

// Needs at + 8 bytes, checked by the caller. The bytes are widened before the shift, as some
// shifts go past the width of an int.
uint64_t le64(ByteSpan p, size_t at) {
    uint64_t v = 0;
    for(int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[at + i]) << (8 * i);
    return v;
}

// The steps that frame commissioning: arm the fail-safe, set the region, complete. The last two
// are refused with FailsafeRequired while it is not armed. Each payload is checked in full before
// anything changes.
Status invoke_general_commissioning(const Access::SubjectDescriptor& subject, CommandId command, ByteSpan payload) {
    Server& server = Server::GetInstance();
    FailSafeContext& failsafe = server.GetFailSafeContext();
    switch(command) {
    case GeneralCommissioning::Commands::ArmFailSafe::Id: {
        /* expiry length u16, breadcrumb u64 */
        VerifyOrReturnValue(payload.size() == 10, Status::InvalidCommand);
        // An armed fail-safe belongs to one fabric. If fabric 1 armed it, fabric 2 gets Busy,
        // while fabric 1 may arm it again. One armed with no fabric yet may be taken over by any
        // session.
        VerifyOrReturnValue(!failsafe.IsFailSafeArmed() || failsafe.GetFabricIndex() == subject.fabricIndex ||
                                failsafe.GetFabricIndex() == kUndefinedFabricIndex,
                            Status::Busy);
        CHIP_ERROR err = failsafe.ArmFailSafe(subject.fabricIndex, System::Clock::Seconds16(le16(payload, 0)));
        // The breadcrumb tells a controller how far commissioning got, so it changes only when
        // arming worked. It sits in bytes 2 to 9, after the 2-byte expiry.
        if(err.IsSuccess()) GeneralCommissioning::Attributes::Breadcrumb::Set(kRootEndpointId, le64(payload, 2));
        return from_error(err);
    }
    case GeneralCommissioning::Commands::SetRegulatoryConfig::Id: {
        /* config u8, country code (1-byte length, 2 characters), breadcrumb u64 */
        VerifyOrReturnValue(payload.size() == 1 + 3 + 8 && payload[1] == 2, Status::InvalidCommand);
        // The range and the fail-safe are both checked before the first store, so a refused
        // command leaves the configuration as it was.
        VerifyOrReturnValue(payload[0] <= 2, Status::ConstraintError);
        VerifyOrReturnValue(failsafe.IsFailSafeArmed(), Status::FailsafeRequired);
        DeviceLayer::ConfigurationMgr().StoreRegulatoryLocation(payload[0]);
        // Byte 0 is the setting, byte 1 the length 2, bytes 2 and 3 the letters, and the
        // breadcrumb fills bytes 4 to 11: 12 bytes in all.
        DeviceLayer::ConfigurationMgr().StoreCountryCode(reinterpret_cast<const char*>(payload.data() + 2), 2);
        GeneralCommissioning::Attributes::Breadcrumb::Set(kRootEndpointId, le64(payload, 4));
        return Status::Success;
    }
    case GeneralCommissioning::Commands::CommissioningComplete::Id: {
        VerifyOrReturnValue(payload.empty(), Status::InvalidCommand);
        VerifyOrReturnValue(failsafe.IsFailSafeArmed(), Status::FailsafeRequired);
        // Read while the fail-safe is still armed, because the event below needs it after the
        // disarming. If the fail-safe has no fabric, the session's own is used.
        FabricIndex fabric = failsafe.GetFabricIndex() != kUndefinedFabricIndex ? failsafe.GetFabricIndex()
                                                                                : subject.fabricIndex;
        failsafe.DisarmFailSafe();
        // Back to 0, as no commissioning step is pending any more.
        GeneralCommissioning::Attributes::Breadcrumb::Set(kRootEndpointId, 0);
        server.GetCommissioningWindowManager().OnCommissioningEnded(true);
        // Posted last, so that handlers find the fail-safe disarmed and the commissioning window
        // already informed. If posting fails, the controller gets Failure although those steps
        // have been done.
        DeviceLayer::ChipDeviceEvent event{};
        event.Type = DeviceLayer::DeviceEventType::kCommissioningComplete;
        event.CommissioningComplete.nodeId = subject.subject;
        event.CommissioningComplete.fabricIndex = fabric;
        return from_error(DeviceLayer::PlatformMgr().PostEvent(&event));
    }
    }
    return Status::UnsupportedCommand;
}

// Takes every command that InvokeCommand does not hand to OnOff, Identify or Groups. The command
// is in the cluster's accepted list and the privilege has been checked by then, so what remains is
// the payload and the action itself.
Status invoke_root_command(const Access::SubjectDescriptor& subject, const ConcreteCommandPath& path, ByteSpan payload) {
    Server& server = Server::GetInstance();
    switch(path.mClusterId) {
    case GeneralCommissioning::Id:
        return invoke_general_commissioning(subject, path.mCommandId, payload);
    case AdministratorCommissioning::Id:
        if(path.mCommandId == AdministratorCommissioning::Commands::RevokeCommissioning::Id) {
            VerifyOrReturnValue(payload.empty(), Status::InvalidCommand);
            server.GetCommissioningWindowManager().CloseCommissioningWindow();
            return Status::Success;
        }
        /* An enhanced window needs a verifier the protocol layer checks. */
        return Status::Failure;
    case OperationalCredentials::Id:
        if(path.mCommandId == OperationalCredentials::Commands::RemoveFabric::Id) {
            VerifyOrReturnValue(payload.size() == 1, Status::InvalidCommand);
            // Delete also informs the fabric delegates. A storage error comes back as Failure even
            // though the fabric has already left the table.
            CHIP_ERROR err = server.GetFabricTable().Delete(payload[0]);
            return err == CHIP_ERROR_NOT_FOUND ? Status::NotFound : from_error(err);
        }
        if(path.mCommandId == OperationalCredentials::Commands::UpdateFabricLabel::Id) {
            // The size test goes first because it guards the read of the length byte. A
            // 5-character label needs exactly 6 bytes, and a single 0 byte clears the label.
            VerifyOrReturnValue(payload.size() >= 1 && payload.size() == 1u + payload[0], Status::InvalidCommand);
            VerifyOrReturnValue(payload[0] <= kMaxFabricLabelLength, Status::ConstraintError);
            // The fabric comes from the session and not from the payload, so a controller renames
            // its own fabric. A session without one in the table gets UnsupportedAccess.
            CHIP_ERROR err = server.GetFabricTable().SetFabricLabel(
                subject.fabricIndex, CharSpan(reinterpret_cast<const char*>(payload.data() + 1), payload[0]));
            return err == CHIP_ERROR_NOT_FOUND ? Status::UnsupportedAccess : from_error(err);
        }
        /* Attestation, CSR and certificates are the protocol layer's. */
        return Status::Failure;
    case GeneralDiagnostics::Id:
        // Refused for any key, in line with TestEventTriggersEnabled, which reads as 0.
        if(path.mCommandId == GeneralDiagnostics::Commands::TestEventTrigger::Id) return Status::ConstraintError;
        return Status::Success;
    case GroupKeyManagement::Id:
        return Status::Failure;
    }
    return Status::UnsupportedCommand;
}

/* ---- Groups: a small table per endpoint and fabric ---- */

struct GroupEntry {
    // A group of 0 marks a free slot. The table is static and thus starts zeroed, with all slots
    // free, and a blank GroupEntry frees one again.
    EndpointId endpoint;
    FabricIndex fabric;
    GroupId group;
};
// These slots are shared by all endpoints and fabrics, so one fabric can use up the room of
// another.
constexpr size_t kMaxGroups = 8;
GroupEntry groups[kMaxGroups];

// All three parts must match: the same group id on another endpoint or fabric is a separate entry.
// The test for 0 keeps free slots from matching.
GroupEntry* find_group(EndpointId endpoint, FabricIndex fabric, GroupId group) {
    for(GroupEntry& g : groups) {
        if(g.group != 0 && g.endpoint == endpoint && g.fabric == fabric && g.group == group) return &g;
    }
    return nullptr;
}

// Entries are kept apart by the session's fabric, so a controller sees and changes only its own.
// The two commands that need no group id come first, ahead of the payload check that the others
// share.
Status invoke_groups(const Access::SubjectDescriptor& subject, const ConcreteCommandPath& path, ByteSpan payload) {
    namespace C = Groups::Commands;
    EndpointId endpoint = path.mEndpointId;
    if(path.mCommandId == C::RemoveAllGroups::Id) {
        for(GroupEntry& g : groups) {
            if(g.endpoint == endpoint && g.fabric == subject.fabricIndex) g = GroupEntry{};
        }
        return Status::Success;
    }
    // Gives just the status; the ids themselves come from GroupMembership().
    if(path.mCommandId == C::GetGroupMembership::Id) return Status::Success;
    VerifyOrReturnValue(payload.size() >= 2, Status::InvalidCommand);
    GroupId group = le16(payload, 0);
    // Group 0 would be stored as a free slot and be lost, so it is refused here for all the
    // commands below.
    VerifyOrReturnValue(group != 0, Status::ConstraintError);
    if(path.mCommandId == C::ViewGroup::Id || path.mCommandId == C::RemoveGroup::Id) {
        GroupEntry* entry = find_group(endpoint, subject.fabricIndex, group);
        VerifyOrReturnValue(entry != nullptr, Status::NotFound);
        // Viewing and removing share the lookup and its NotFound answer; removing also blanks the
        // slot.
        if(path.mCommandId == C::RemoveGroup::Id) *entry = GroupEntry{};
        return Status::Success;
    }
    if(path.mCommandId == C::AddGroup::Id || path.mCommandId == C::AddGroupIfIdentifying::Id) {
        /* group id, then the name (1-byte length; names are not kept) */
        VerifyOrReturnValue(payload.size() >= 3 && payload.size() == 3u + payload[2], Status::InvalidCommand);
        // The length limit applies although the name is then dropped.
        VerifyOrReturnValue(payload[2] <= 16, Status::ConstraintError);
        if(path.mCommandId == C::AddGroupIfIdentifying::Id) {
            uint16_t time = 0;
            // The time stays 0 when the endpoint has no Identify server or the read fails. An
            // endpoint that is not identifying answers Success without joining the group.
            if(emberAfContainsServer(endpoint, Identify::Id)) Identify::Attributes::IdentifyTime::Get(endpoint, &time);
            if(time == 0) return Status::Success;
        }
        // Adding a group again succeeds without taking a second slot. The check has to come before
        // the search for a free one.
        if(find_group(endpoint, subject.fabricIndex, group) != nullptr) return Status::Success;
        for(GroupEntry& g : groups) {
            if(g.group == 0) {
                g = GroupEntry{endpoint, subject.fabricIndex, group};
                return Status::Success;
            }
        }
        return Status::ResourceExhausted;
    }
    return Status::UnsupportedCommand;
}

}  // namespace

// Returns how many groups match, which can be more than were written. With 3 groups and `max` 2,
// two ids are written and 3 is returned, so the caller must not read past `max`. `capacity` counts
// the free slots of the whole shared table.
size_t GroupMembership(EndpointId endpoint, FabricIndex fabric, GroupId* out, size_t max, uint8_t* capacity) {
    assertChipStackLockedByCurrentThread();
    size_t count = 0;
    uint8_t free_slots = 0;
    for(const GroupEntry& g : groups) {
        if(g.group == 0) {
            free_slots++;
        } else if(g.endpoint == endpoint && g.fabric == fabric) {
            if(count < max) out[count] = g.group;
            count++;
        }
    }
    *capacity = free_slots;
    return count;
}

// `out` arrives as a buffer with its capacity and leaves cut to the value's length. Path, metadata
// and privilege are checked in that order, then the value comes from the attribute store or, for
// external attributes, from the readers above.
Status ReadAttribute(const Access::SubjectDescriptor& subject, const ConcreteAttributePath& path, MutableByteSpan& out) {
    assertChipStackLockedByCurrentThread();
    Status status = path_status(path.mEndpointId, path.mClusterId);
    if(status != Status::Success) return status;
    const EmberAfCluster* cluster = emberAfFindServerCluster(path.mEndpointId, path.mClusterId);
    Output output(out);
    // The global lists have no metadata, so they must be served before the lookup below, which
    // would reject them. Viewing rights are enough for them.
    if(path.mAttributeId == Globals::Attributes::AttributeList ||
       path.mAttributeId == Globals::Attributes::AcceptedCommandList ||
       path.mAttributeId == Globals::Attributes::GeneratedCommandList) {
        VerifyOrReturnValue(Access::PrivilegeCovers(subject.privilege, Access::Privilege::kView), Status::UnsupportedAccess);
        return read_global_list(*cluster, path.mAttributeId, output);
    }
    const EmberAfAttributeMetadata* meta =
        emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    VerifyOrReturnValue(meta != nullptr, Status::UnsupportedAttribute);
    Access::Privilege required =
        emberAfRequiredPrivilege(EmberAfAccessKind::kReadAttribute, path.mClusterId, path.mAttributeId);
    VerifyOrReturnValue(Access::PrivilegeCovers(subject.privilege, required), Status::UnsupportedAccess);
    if(!meta->IsExternal()) {
        // The store takes a 16-bit length. A plain cast would turn a buffer of 0x10000 bytes into
        // 0, so larger sizes are capped.
        uint16_t length = out.size() > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(out.size());
        status = emberAfReadAttribute(path.mEndpointId, path.mClusterId, path.mAttributeId, out.data(), length);
        if(status != Status::Success) return status;
        // A string may be shorter than the room its attribute has. Its true length stands in the
        // value itself, so this can be worked out only after the copy.
        out.reduce_size(emberAfAttributeValueLength(*meta, out.data()));
        return Status::Success;
    }
    // Goes first because the cluster readers have no cases for FeatureMap and ClusterRevision and
    // would answer with an error.
    if(read_external_global(path, output, status)) return status;
    if(path.mClusterId == Descriptor::Id) return read_descriptor(path, output);
    return read_root_cluster(subject, path, output);
}

// Each check has its own status, so their order decides what a controller is told: a missing
// attribute before a missing privilege, and that before a read-only attribute.
Status WriteAttribute(const Access::SubjectDescriptor& subject, const ConcreteAttributePath& path, ByteSpan value) {
    assertChipStackLockedByCurrentThread();
    Status status = path_status(path.mEndpointId, path.mClusterId);
    if(status != Status::Success) return status;
    const EmberAfAttributeMetadata* meta =
        emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    VerifyOrReturnValue(meta != nullptr, Status::UnsupportedAttribute);
    Access::Privilege required =
        emberAfRequiredPrivilege(EmberAfAccessKind::kWriteAttribute, path.mClusterId, path.mAttributeId);
    VerifyOrReturnValue(Access::PrivilegeCovers(subject.privilege, required), Status::UnsupportedAccess);
    VerifyOrReturnValue(meta->IsWritable(), Status::UnsupportedWrite);
    if(meta->IsExternal()) {
        // The country code is the one external attribute written here. It comes as a short string
        // of exactly two characters: 02, then the letters.
        if(path.mClusterId == BasicInformation::Id && path.mAttributeId == BasicInformation::Attributes::Location::Id) {
            VerifyOrReturnValue(value.size() == 3 && value[0] == 2, Status::ConstraintError);
            return from_error(
                DeviceLayer::ConfigurationMgr().StoreCountryCode(reinterpret_cast<const char*>(value.data() + 1), 2));
        }
        /* ACL and group-key lists arrive as TLV lists through the protocol layer. */
        return Status::UnsupportedWrite;
    }
    /* The value must be exactly what the attribute stores (a string: its prefix and text). */
    uint8_t buffer[260];
    // Guards both the local buffer and the room the attribute has in the store. It must stay ahead
    // of the copy.
    VerifyOrReturnValue(value.size() <= sizeof(buffer) && value.size() <= meta->size, Status::ConstraintError);
    uint8_t prefix = emberAfStringLengthPrefix(meta->attributeType);
    // No length prefix means a fixed-size type, which has to match exactly: a 16-bit attribute
    // takes 2 bytes, not 1 or 4.
    if(prefix == 0) {
        VerifyOrReturnValue(value.size() == meta->size, Status::InvalidDataType);
    } else {
        // The prefix must be there before it is read, hence the order. The length it announces
        // then has to account for the whole value: 03 and three characters make 4 bytes, and a
        // fifth byte is refused.
        VerifyOrReturnValue(value.size() >= prefix && emberAfAttributeValueLength(*meta, value.data()) == value.size(),
                            Status::InvalidDataType);
    }
    memcpy(buffer, value.data(), value.size());
    return emberAfWriteAttribute(path.mEndpointId, path.mClusterId, path.mAttributeId, buffer, meta->attributeType);
}

// The common gate for commands: path, accepted list and privilege are checked here, so the
// handlers need only look at their payload and state.
Status InvokeCommand(const Access::SubjectDescriptor& subject, const ConcreteCommandPath& path, ByteSpan payload) {
    assertChipStackLockedByCurrentThread();
    Status status = path_status(path.mEndpointId, path.mClusterId);
    if(status != Status::Success) return status;
    const EmberAfCluster* cluster = emberAfFindServerCluster(path.mEndpointId, path.mClusterId);
    // Comes before the privilege check, so a command the cluster does not have gives
    // UnsupportedCommand whatever rights the session holds.
    VerifyOrReturnValue(accepts_command(*cluster, path.mCommandId), Status::UnsupportedCommand);
    Access::Privilege required =
        emberAfRequiredPrivilege(EmberAfAccessKind::kInvokeCommand, path.mClusterId, path.mCommandId);
    VerifyOrReturnValue(Access::PrivilegeCovers(subject.privilege, required), Status::UnsupportedAccess);
    // Only the Groups and root handlers get the subject, as they work per fabric. OnOff and
    // Identify act on the endpoint, whoever asks.
    switch(path.mClusterId) {
    case OnOff::Id:
        return OnOff::OnOffServer::Instance().HandleCommand(path.mEndpointId, path.mCommandId, payload);
    case Identify::Id:
        return Identify::HandleCommand(path.mEndpointId, path.mCommandId, payload);
    case Groups::Id:
        return invoke_groups(subject, path, payload);
    }
    return invoke_root_command(subject, path, payload);
}

}  // namespace app
}  // namespace chip
