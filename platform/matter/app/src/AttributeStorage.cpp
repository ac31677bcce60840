/* The attribute store: one block of storage per endpoint, laid out from the generated tables
 * in table order (external attributes take none), one data version per cluster instance. */
#include "app/util/attribute-storage.h"

#include <string.h>

#include "crypto/RandUtils.h"
#include "lib/support/CHIPMem.h"
#include "lib/support/CodeUtils.h"
#include "lib/support/DefaultStorageKeyAllocator.h"
#include "lib/support/logging/CHIPLogging.h"
#include "platform/PlatformManager.h"

namespace chip {
namespace app {

namespace {

// Builds the runtime state for the generated data model and serves attribute reads and writes from
// it. emberAfEndpointConfigure comes first: it allocates the endpoint and cluster states, fills in
// defaults and seeds the versions. emberAfLoadPersistedAttributes then overlays saved values, and
// emberAfInitClusters runs the cluster hooks, which see those values when called in this order.
// Lookups go from endpoint to server cluster to attribute through find_endpoint, find_cluster and
// locate. A write that changes a value updates storage, raises the version, saves the value and
// notifies the handlers. emberAfEndpointShutdown releases the state, after which configuring can
// start again.
struct ClusterState {
    // Points into the generated tables and is not owned, unlike offsets, which is allocated per
    // cluster and runs parallel to cluster->attributes.
    const EmberAfCluster* cluster;
    DataVersion version;
    /* Offsets of the cluster's attributes in the endpoint's storage (0xFFFF: external). */
    uint16_t* offsets;
};

// Runtime side of one endpoint. It owns storage and clusters, while definition belongs to the
// generated tables. The entries of clusters follow the order of the endpoint type's cluster table.
struct EndpointState {
    const EmberAfEndpointDefinition* definition;
    uint8_t* storage;
    ClusterState* clusters;
    uint8_t clusterCount;
};

// Null means not configured; emberAfEndpointConfigure and emberAfIsConfigured rely on that.
EndpointState* endpoints = nullptr;
uint16_t endpoint_count = 0;
const EmberAfGeneratedDataModel* model = nullptr;
// Set by emberAfLoadPersistedAttributes and not owned. While it is null, writes change memory
// only.
PersistentStorageDelegate* persistence = nullptr;

// Marks an attribute that has no bytes in the endpoint's block; locate turns it into a null
// storage pointer.
constexpr uint16_t kExternal = 0xFFFF;

bool is_string(EmberAfAttributeType type) {
    return emberAfStringLengthPrefix(type) != 0;
}

bool is_long_string(EmberAfAttributeType type) {
    return emberAfStringLengthPrefix(type) == 2;
}

uint16_t value_length(const EmberAfAttributeMetadata& meta, const uint8_t* data) {
    return emberAfAttributeValueLength(meta, data);
}

// Tells whether an encoded value is null: a string by its length prefix alone, a boolean by the
// byte 0xFF, other types by having 0xFF in every one of their meta.size bytes.
bool is_null(const EmberAfAttributeMetadata& meta, const uint8_t* data) {
    if(is_string(meta.attributeType)) {
        return is_long_string(meta.attributeType) ? (data[0] == 0xFF && data[1] == 0xFF) : data[0] == 0xFF;
    }
    if(meta.attributeType == ZCL_BOOLEAN_ATTRIBUTE_TYPE) return data[0] == 0xFF;
    for(uint16_t i = 0; i < meta.size; i++) {
        if(data[i] != 0xFF) return false;
    }
    return true;
}

// Reads up to four little-endian bytes as an unsigned number for the range check in
// emberAfWriteAttribute: 0x2C 0x01 with size 2 gives 300. Bytes past the fourth are ignored.
uint32_t small_value(const uint8_t* data, uint16_t size) {
    uint32_t value = 0;
    for(uint16_t i = 0; i < size && i < 4; i++) value |= static_cast<uint32_t>(data[i]) << (8 * i);
    return value;
}

void write_default(const EmberAfAttributeMetadata& meta, uint8_t* dest) {
    // Clearing first covers what the branches below leave alone: the bytes past the fourth of a
    // ranged attribute, and an attribute with a null default pointer.
    memset(dest, 0, meta.size);
    // defaultValue holds one of three things, and this order picks the right one. A ranged
    // attribute keeps its default inside the min/max record, a non-string of up to four bytes
    // keeps it inline, and the rest point to bytes.
    if(meta.HasMinMax()) {
        uint32_t value = meta.defaultValue.ptrToMinMaxValue->defaultValue;
        for(uint16_t i = 0; i < meta.size && i < 4; i++) dest[i] = static_cast<uint8_t>(value >> (8 * i));
    } else if(meta.size <= 4 && !is_string(meta.attributeType)) {
        uint32_t value = meta.defaultValue.defaultValue;
        for(uint16_t i = 0; i < meta.size; i++) dest[i] = static_cast<uint8_t>(value >> (8 * i));
    } else if(meta.defaultValue.ptrToDefaultValue != nullptr) {
        // Copies the full meta.size, so a default in the tables must be that long, even for a
        // string shorter than its maximum.
        memcpy(dest, meta.defaultValue.ptrToDefaultValue, meta.size);
    }
}

// Does not look at the enabled flag, so attributes of a disabled endpoint can still be found, read
// and written.
EndpointState* find_endpoint(EndpointId endpoint) {
    for(uint16_t i = 0; i < endpoint_count; i++) {
        if(endpoints[i].definition->endpoint == endpoint) return &endpoints[i];
    }
    return nullptr;
}

ClusterState* find_cluster(EndpointState* ep, ClusterId cluster) {
    // Accepting null lets callers pass the result of find_endpoint straight in.
    if(ep == nullptr) return nullptr;
    for(uint8_t i = 0; i < ep->clusterCount; i++) {
        // Client instances are skipped, so an endpoint that has both sides of a cluster yields the
        // server's state.
        if(ep->clusters[i].cluster->clusterId == cluster && ep->clusters[i].cluster->IsServer()) return &ep->clusters[i];
    }
    return nullptr;
}

/* The attribute's metadata and storage, or null. */
const EmberAfAttributeMetadata* locate(EndpointId endpoint, ClusterId cluster, AttributeId attribute,
                                       ClusterState** cluster_out, uint8_t** storage_out) {
    EndpointState* ep = find_endpoint(endpoint);
    ClusterState* cs = find_cluster(ep, cluster);
    if(cs == nullptr) return nullptr;
    for(uint16_t i = 0; i < cs->cluster->attributeCount; i++) {
        const EmberAfAttributeMetadata& meta = cs->cluster->attributes[i];
        if(meta.attributeId == attribute) {
            if(cluster_out) *cluster_out = cs;
            // Metadata with null storage is a valid outcome: the attribute exists but is external.
            // Readers and writers must test the two results separately.
            if(storage_out) *storage_out = cs->offsets[i] == kExternal ? nullptr : ep->storage + cs->offsets[i];
            return &meta;
        }
    }
    return nullptr;
}

void persist(EndpointId endpoint, ClusterId cluster, const EmberAfAttributeMetadata& meta, const uint8_t* value) {
    // Only attributes flagged for automatic persistence are saved.
    if(persistence == nullptr || !meta.IsAutomaticallyPersisted()) return;
    // Strings are saved as prefix plus used characters, not at their maximum size.
    // emberAfLoadPersistedAttributes checks for exactly this length.
    uint16_t length = value_length(meta, value);
    CHIP_ERROR err = persistence->SyncSetKeyValue(
        DefaultStorageKeyAllocator::AttributeValue(endpoint, cluster, meta.attributeId).KeyName(), value, length);
    // A failed save is only logged. The new value stays in memory and the write still reports
    // success.
    if(!err.IsSuccess()) {
        ChipLogError(Zcl, "Failed to store attribute 0x%04x/0x%08lx/0x%08lx: %s", endpoint, (unsigned long)cluster,
                     (unsigned long)meta.attributeId, err.Format());
    }
}

}  // namespace

uint8_t emberAfStringLengthPrefix(EmberAfAttributeType type) {
    switch(type) {
    case ZCL_CHAR_STRING_ATTRIBUTE_TYPE:
    case ZCL_OCTET_STRING_ATTRIBUTE_TYPE:
        return 1;
    case ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE:
    case ZCL_LONG_OCTET_STRING_ATTRIBUTE_TYPE:
        return 2;
    default:
        return 0;
    }
}

// Returns how many bytes an encoded value takes, prefix included, or 0 if a string claims more
// than the attribute can hold. With meta.size 33 and a one-byte prefix, a length byte of 5 gives
// 6, 40 gives 0 because 40 > 32, and 0xFF, the null string, gives 1.
uint16_t emberAfAttributeValueLength(const EmberAfAttributeMetadata& meta, const uint8_t* value) {
    uint8_t prefix = emberAfStringLengthPrefix(meta.attributeType);
    if(prefix == 0) return meta.size;
    // The long types store their length low byte first: 0x2C 0x01 means 300 characters.
    uint16_t length = prefix == 2 ? static_cast<uint16_t>(value[0] | (value[1] << 8)) : value[0];
    uint16_t null_length = prefix == 2 ? 0xFFFF : 0xFF;
    // Has to come before the size test, which would otherwise take the null marker for an
    // oversized string.
    if(length == null_length) return prefix;
    if(length > meta.size - prefix) return 0;
    return static_cast<uint16_t>(prefix + length);
}

void emberAfEndpointConfigure() {
    // Configuring twice without emberAfEndpointShutdown in between would leak the first set of
    // states, so it aborts.
    VerifyOrDie(endpoints == nullptr);
    model = &Generated::DataModel();
    endpoint_count = model->endpointCount;
    endpoints = static_cast<EndpointState*>(Platform::MemoryCalloc(endpoint_count, sizeof(EndpointState)));
    for(uint16_t e = 0; e < endpoint_count; e++) {
        EndpointState& ep = endpoints[e];
        ep.definition = &model->endpoints[e];
        const EmberAfEndpointType* type = ep.definition->endpointType;
        ep.clusterCount = type->clusterCount;
        // Asks for at least one byte, so an endpoint without stored attributes does not depend on
        // what a zero-size allocation returns.
        ep.storage = static_cast<uint8_t*>(Platform::MemoryCalloc(type->endpointSize > 0 ? type->endpointSize : 1, 1));
        ep.clusters = static_cast<ClusterState*>(Platform::MemoryCalloc(type->clusterCount > 0 ? type->clusterCount : 1,
                                                                         sizeof(ClusterState)));
        // Runs on across the endpoint's clusters and is kept in 32 bits, so the check against
        // endpointSize sees the true total and not one wrapped at 16 bits.
        uint32_t offset = 0;
        for(uint8_t c = 0; c < type->clusterCount; c++) {
            ClusterState& cs = ep.clusters[c];
            cs.cluster = &type->cluster[c];
            cs.offsets = static_cast<uint16_t*>(
                Platform::MemoryCalloc(cs.cluster->attributeCount > 0 ? cs.cluster->attributeCount : 1, sizeof(uint16_t)));
            uint32_t cluster_bytes = 0;
            for(uint16_t a = 0; a < cs.cluster->attributeCount; a++) {
                const EmberAfAttributeMetadata& meta = cs.cluster->attributes[a];
                if(meta.IsExternal()) {
                    cs.offsets[a] = kExternal;
                    continue;
                }
                // Attributes are packed without padding: sizes 1, 1 and 2 get offsets 0, 1 and 2,
                // and the next attribute starts at 4. Values may be unaligned, which is why they
                // are handled as bytes.
                cs.offsets[a] = static_cast<uint16_t>(offset);
                offset += meta.size;
                cluster_bytes += meta.size;
            }
            /* The tables' sizes must hold what their attributes need. */
            VerifyOrDie(cluster_bytes <= cs.cluster->clusterSize);
            VerifyOrDie(offset <= type->endpointSize);
            // Defaults are written in a second pass, once the checks above have shown that the
            // cluster's attributes lie inside the block.
            for(uint16_t a = 0; a < cs.cluster->attributeCount; a++) {
                if(cs.offsets[a] != kExternal) write_default(cs.cluster->attributes[a], ep.storage + cs.offsets[a]);
            }
            // A random start makes it unlikely that a version a client remembers from before a
            // restart matches by chance. If the generator fails, counting starts at 0.
            if(!Crypto::DRBG_get_bytes(reinterpret_cast<uint8_t*>(&cs.version), sizeof(cs.version)).IsSuccess()) {
                cs.version = 0;
            }
        }
    }
}

// Replaces defaults with saved values by copying straight into storage, so no version is raised
// and no handler is called. It needs the offsets set by emberAfEndpointConfigure. The delegate is
// kept for later saves and must stay valid until shutdown.
void emberAfLoadPersistedAttributes(PersistentStorageDelegate* storage) {
    persistence = storage;
    if(storage == nullptr) return;
    for(uint16_t e = 0; e < endpoint_count; e++) {
        EndpointState& ep = endpoints[e];
        for(uint8_t c = 0; c < ep.clusterCount; c++) {
            ClusterState& cs = ep.clusters[c];
            for(uint16_t a = 0; a < cs.cluster->attributeCount; a++) {
                const EmberAfAttributeMetadata& meta = cs.cluster->attributes[a];
                if(cs.offsets[a] == kExternal || !meta.IsAutomaticallyPersisted()) continue;
                uint8_t buffer[256 + 2];
                // Goes in as the room available and comes back as the number of bytes read, which
                // the fit test below uses.
                uint16_t size = meta.size <= sizeof(buffer) ? meta.size : sizeof(buffer);
                CHIP_ERROR err = storage->SyncGetKeyValue(
                    DefaultStorageKeyAllocator::AttributeValue(ep.definition->endpoint, cs.cluster->clusterId,
                                                               meta.attributeId)
                        .KeyName(),
                    buffer, size);
                // Nothing saved yet is the normal case on a first start, so it is skipped without
                // a log entry.
                if(err == CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND) continue;
                /* A stored value that does not fit the attribute (another layout, damage) is
                 * dropped: the default stays. */
                bool fits = err.IsSuccess() &&
                            (is_string(meta.attributeType) ? size >= 1 && value_length(meta, buffer) == size
                                                           : size == meta.size);
                // Example: a two-byte attribute with a one-byte saved value is dropped, and so is
                // a string saved as 4 bytes whose prefix claims 5 characters, since 1 + 5 is not
                // 4.
                if(!fits) {
                    ChipLogError(Zcl, "Stored attribute 0x%04x/0x%08lx/0x%08lx ignored", ep.definition->endpoint,
                                 (unsigned long)cs.cluster->clusterId, (unsigned long)meta.attributeId);
                    continue;
                }
                memcpy(ep.storage + cs.offsets[a], buffer, size);
            }
        }
    }
}

// Starts the server clusters of enabled endpoints in table order. For each cluster its own init
// function, if it has one, runs before the general callback.
void emberAfInitClusters() {
    for(uint16_t e = 0; e < endpoint_count; e++) {
        EndpointState& ep = endpoints[e];
        if(!ep.definition->enabled) continue;
        for(uint8_t c = 0; c < ep.clusterCount; c++) {
            const EmberAfCluster* cluster = ep.clusters[c].cluster;
            if(!cluster->IsServer()) continue;
            if(cluster->functions != nullptr && cluster->functions->init != nullptr) {
                cluster->functions->init(ep.definition->endpoint);
            }
            emberAfClusterInitCallback(ep.definition->endpoint, cluster->clusterId);
        }
    }
}

void emberAfEndpointShutdown() {
    for(uint16_t e = 0; e < endpoint_count; e++) {
        EndpointState& ep = endpoints[e];
        for(uint8_t c = 0; c < ep.clusterCount; c++) {
            const EmberAfCluster* cluster = ep.clusters[c].cluster;
            // The same conditions as in emberAfInitClusters, so a cluster that was not started is
            // not shut down.
            if(ep.definition->enabled && cluster->IsServer() && cluster->functions != nullptr &&
               cluster->functions->shutdown != nullptr) {
                cluster->functions->shutdown(ep.definition->endpoint);
            }
            // Freed after the cluster's shutdown function has run, because finding its attributes'
            // storage needs the offsets.
            Platform::MemoryFree(ep.clusters[c].offsets);
        }
        Platform::MemoryFree(ep.clusters);
        Platform::MemoryFree(ep.storage);
    }
    Platform::MemoryFree(endpoints);
    // Null here is what allows a later emberAfEndpointConfigure. With the count at 0 as well,
    // lookups find nothing in the meantime.
    endpoints = nullptr;
    endpoint_count = 0;
    model = nullptr;
    persistence = nullptr;
}

bool emberAfIsConfigured() {
    return endpoints != nullptr;
}

uint16_t emberAfEndpointCount() {
    return endpoint_count;
}

EndpointId emberAfEndpointFromIndex(uint16_t index) {
    // The index is a position in the endpoint table, not an endpoint id. Valid values run from 0
    // to emberAfEndpointCount() - 1.
    VerifyOrDie(index < endpoint_count);
    return endpoints[index].definition->endpoint;
}

bool emberAfEndpointIsEnabled(EndpointId endpoint) {
    EndpointState* ep = find_endpoint(endpoint);
    return ep != nullptr && ep->definition->enabled;
}

Span<const EmberAfDeviceType> emberAfDeviceTypeListFromEndpoint(EndpointId endpoint, CHIP_ERROR& err) {
    EndpointState* ep = find_endpoint(endpoint);
    if(ep == nullptr) {
        // err is set on both paths, which lets the caller tell an unknown endpoint from one with
        // an empty device type list.
        err = CHIP_ERROR_NOT_FOUND;
        return Span<const EmberAfDeviceType>();
    }
    err = CHIP_NO_ERROR;
    return ep->definition->deviceTypes;
}

uint8_t emberAfClusterCount(EndpointId endpoint, bool server) {
    EndpointState* ep = find_endpoint(endpoint);
    if(ep == nullptr) return 0;
    uint8_t count = 0;
    for(uint8_t c = 0; c < ep->clusterCount; c++) {
        const EmberAfCluster* cluster = ep->clusters[c].cluster;
        if(server ? cluster->IsServer() : cluster->IsClient()) count++;
    }
    return count;
}

// n counts only clusters of the requested side. With server, client, server in the table, n = 1
// and server = true returns the third entry. Null means n is at or past emberAfClusterCount.
const EmberAfCluster* emberAfGetNthCluster(EndpointId endpoint, uint8_t n, bool server) {
    EndpointState* ep = find_endpoint(endpoint);
    if(ep == nullptr) return nullptr;
    for(uint8_t c = 0; c < ep->clusterCount; c++) {
        const EmberAfCluster* cluster = ep->clusters[c].cluster;
        if(server ? cluster->IsServer() : cluster->IsClient()) {
            if(n == 0) return cluster;
            n--;
        }
    }
    return nullptr;
}

bool emberAfContainsServer(EndpointId endpoint, ClusterId cluster) {
    return find_cluster(find_endpoint(endpoint), cluster) != nullptr;
}

const EmberAfCluster* emberAfFindServerCluster(EndpointId endpoint, ClusterId cluster) {
    ClusterState* cs = find_cluster(find_endpoint(endpoint), cluster);
    return cs ? cs->cluster : nullptr;
}

const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(EndpointId endpoint, ClusterId cluster,
                                                               AttributeId attribute) {
    return locate(endpoint, cluster, attribute, nullptr, nullptr);
}

// Hands out a pointer to the live counter, so changes made through it take effect at once. It must
// not be kept past emberAfEndpointShutdown.
DataVersion* emberAfDataVersionStorage(const ConcreteClusterPath& path) {
    ClusterState* cs = find_cluster(find_endpoint(path.mEndpointId), path.mClusterId);
    return cs ? &cs->version : nullptr;
}

namespace {
EmberAfDataVersionListener version_listener = nullptr;
void* version_listener_context = nullptr;

void version_changed(EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
    if(version_listener != nullptr) {
        version_listener(version_listener_context, ConcreteAttributePath(endpoint, cluster, attribute));
    }
}
}  // namespace

// There is one slot: a second call replaces the first listener, and null turns notification off.
// The context is passed back untouched.
void emberAfSetDataVersionListener(EmberAfDataVersionListener listener, void* context) {
    version_listener = listener;
    version_listener_context = context;
}

// Reports a change that did not go through emberAfWriteAttribute, such as one to an external
// attribute. It compares nothing, so each call for a known server cluster raises the version and
// notifies the listener. An unknown cluster is ignored.
void MatterReportingAttributeChangeCallback(EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
    DataVersion* version = emberAfDataVersionStorage(ConcreteClusterPath(endpoint, cluster));
    if(version == nullptr) return;
    (*version)++;
    version_changed(endpoint, cluster, attribute);
}

Status emberAfReadAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attribute, uint8_t* dataPtr,
                            uint16_t readLength) {
    assertChipStackLockedByCurrentThread();
    uint8_t* storage = nullptr;
    const EmberAfAttributeMetadata* meta = locate(endpoint, cluster, attribute, nullptr, &storage);
    // locate returns the same null for three causes, so the lookup is repeated step by step to
    // give the matching status.
    if(meta == nullptr) {
        if(find_endpoint(endpoint) == nullptr) return Status::UnsupportedEndpoint;
        if(!emberAfContainsServer(endpoint, cluster)) return Status::UnsupportedCluster;
        return Status::UnsupportedAttribute;
    }
    if(storage == nullptr) return Status::UnsupportedRead;
    // A string is copied up to its used length only, so a buffer shorter than the attribute's
    // maximum is enough when the current value fits.
    uint16_t length = value_length(*meta, storage);
    VerifyOrReturnValue(readLength >= length, Status::ResourceExhausted);
    memcpy(dataPtr, storage, length);
    return Status::Success;
}

// Validates an encoded value, stores it and then tells the interested parties. The checks all come
// before the first change, so a refused write leaves value and version as they were. dataPtr must
// hold meta->size bytes, or for strings the prefix and the characters it announces.
Status emberAfWriteAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attribute, const uint8_t* dataPtr,
                             EmberAfAttributeType dataType) {
    assertChipStackLockedByCurrentThread();
    ClusterState* cs = nullptr;
    uint8_t* storage = nullptr;
    const EmberAfAttributeMetadata* meta = locate(endpoint, cluster, attribute, &cs, &storage);
    if(meta == nullptr) {
        if(find_endpoint(endpoint) == nullptr) return Status::UnsupportedEndpoint;
        if(!emberAfContainsServer(endpoint, cluster)) return Status::UnsupportedCluster;
        return Status::UnsupportedAttribute;
    }
    VerifyOrReturnValue(storage != nullptr, Status::UnsupportedWrite);
    // ZCL_NO_DATA_ATTRIBUTE_TYPE lets a caller skip the type comparison.
    VerifyOrReturnValue(dataType == ZCL_NO_DATA_ATTRIBUTE_TYPE || dataType == meta->attributeType,
                        Status::InvalidDataType);
    uint16_t length = value_length(*meta, dataPtr);
    VerifyOrReturnValue(length != 0, Status::ConstraintError);
    bool null = is_null(*meta, dataPtr);
    // Null is handled before the range, because its 0xFF bytes would normally lie above the
    // maximum and a nullable attribute could not be cleared.
    if(null) {
        VerifyOrReturnValue(meta->IsNullable(), Status::ConstraintError);
    } else if(meta->HasMinMax()) {
        uint32_t value = small_value(dataPtr, meta->size);
        const EmberAfAttributeMinMaxValue* range = meta->defaultValue.ptrToMinMaxValue;
        VerifyOrReturnValue(value >= range->minValue && value <= range->maxValue, Status::ConstraintError);
    } else if(meta->attributeType == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
        VerifyOrReturnValue(dataPtr[0] <= 1, Status::ConstraintError);
    }
    // Writing the current value again succeeds without a new version, a save or a callback. This
    // also ends the recursion when a change handler writes the same value back. Lengths are
    // compared first, so memcmp covers equally long values.
    if(value_length(*meta, storage) == length && memcmp(storage, dataPtr, length) == 0) return Status::Success;

    // Storage and version change before anyone is told, so a handler that reads the attribute back
    // gets the new value.
    memcpy(storage, dataPtr, length);
    cs->version++;
    persist(endpoint, cluster, *meta, storage);
    ConcreteAttributePath path(endpoint, cluster, attribute);
    if(cs->cluster->functions != nullptr && cs->cluster->functions->attributeChanged != nullptr) {
        cs->cluster->functions->attributeChanged(path);
    }
    // The cluster's own handler has already run by now. The pointer passed is the live storage and
    // not a copy, and the version listener is called last.
    MatterPostAttributeChangeCallback(path, meta->attributeType, length, storage);
    version_changed(endpoint, cluster, attribute);
    return Status::Success;
}

// Looks for the first access rule that matches kind, cluster and id exactly; the table's order
// decides between duplicates. Without a match, or before configuring, reading attributes and
// events needs View and everything else Operate.
Access::Privilege emberAfRequiredPrivilege(EmberAfAccessKind kind, ClusterId cluster, uint32_t id) {
    if(model != nullptr) {
        for(uint16_t i = 0; i < model->accessRuleCount; i++) {
            const EmberAfAccessRule& rule = model->accessRules[i];
            if(rule.kind == kind && rule.cluster == cluster && rule.id == id) return rule.privilege;
        }
    }
    return (kind == EmberAfAccessKind::kReadAttribute || kind == EmberAfAccessKind::kReadEvent)
               ? Access::Privilege::kView
               : Access::Privilege::kOperate;
}

}  // namespace app
}  // namespace chip
