/* The attribute store: the table-held attributes of every endpoint, built from the generated
 * tables, with their defaults, ranges, persistence, data versions and change hooks.
 *
 * Values are in storage format: little-endian integers of the attribute's size, booleans as
 * one byte, strings with their length prefix (1 byte, long strings 2). A nullable attribute's
 * null is all bits set (0xFF for enum8/boolean, 0xFFFF for uint16, ...; a string's length
 * 0xFF / 0xFFFF). Every call requires the Matter stack lock. */
#pragma once

#include <stdint.h>

#include "app/util/attribute-metadata.h"
#include "lib/core/CHIPPersistentStorageDelegate.h"

namespace chip {
namespace app {

using Protocols::InteractionModel::Status;

/* Installs the endpoints of Generated::DataModel() with their defaults and seeds each cluster's
 * data version with random bytes (all zero if the random source fails). */
void emberAfEndpointConfigure();
/* Loads the persisted attributes' values from `storage` (kept for later writes). */
void emberAfLoadPersistedAttributes(PersistentStorageDelegate* storage);
/* Runs the init hook of every server cluster and emberAfClusterInitCallback, endpoint by
 * endpoint. */
void emberAfInitClusters();
/* Runs the shutdown hooks and drops the store. */
void emberAfEndpointShutdown();
bool emberAfIsConfigured();

uint16_t emberAfEndpointCount();
/* The endpoint at `index` (0 .. count-1); out of range is a fatal error. */
EndpointId emberAfEndpointFromIndex(uint16_t index);
bool emberAfEndpointIsEnabled(EndpointId endpoint);
Span<const EmberAfDeviceType> emberAfDeviceTypeListFromEndpoint(EndpointId endpoint, CHIP_ERROR& err);
/* Server (or client) clusters of the endpoint. */
uint8_t emberAfClusterCount(EndpointId endpoint, bool server);
const EmberAfCluster* emberAfGetNthCluster(EndpointId endpoint, uint8_t n, bool server);
bool emberAfContainsServer(EndpointId endpoint, ClusterId cluster);
const EmberAfCluster* emberAfFindServerCluster(EndpointId endpoint, ClusterId cluster);
const EmberAfAttributeMetadata* emberAfLocateAttributeMetadata(EndpointId endpoint, ClusterId cluster,
                                                               AttributeId attribute);
/* The cluster instance's data version; null for a cluster the endpoint does not serve. */
DataVersion* emberAfDataVersionStorage(const ConcreteClusterPath& path);
/* Told of every data-version change (a table-held attribute written with a new value, or
 * MatterReportingAttributeChangeCallback) with the attribute that changed: subscriptions
 * report from it. One listener; null removes it. Runs inside the change, lock held: note the
 * change, act on it later. */
using EmberAfDataVersionListener = void (*)(void* context, const ConcreteAttributePath& path);
void emberAfSetDataVersionListener(EmberAfDataVersionListener listener, void* context);
/* Marks a change of an externally held attribute (bumps the data version). */
void MatterReportingAttributeChangeCallback(EndpointId endpoint, ClusterId cluster, AttributeId attribute);

/* Bytes of a value in storage format: the attribute's size, or a string's length prefix and
 * text (a null string: the prefix alone); 0 when a string's length is beyond the attribute's
 * size. Reads only the prefix of a string. */
uint16_t emberAfAttributeValueLength(const EmberAfAttributeMetadata& meta, const uint8_t* value);
/* 1 or 2 for the string types (their length prefix), 0 for the rest. */
uint8_t emberAfStringLengthPrefix(EmberAfAttributeType type);

/* Reads a table-held attribute (at most `readLength` bytes). */
Status emberAfReadAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attribute, uint8_t* dataPtr,
                            uint16_t readLength);
/* Writes a table-held attribute as the device itself does (no access or writability check;
 * range and null are checked): on a change the data version goes up, a persisted value is
 * stored, the cluster's attribute-changed hook and MatterPostAttributeChangeCallback run. */
Status emberAfWriteAttribute(EndpointId endpoint, ClusterId cluster, AttributeId attribute, const uint8_t* dataPtr,
                             EmberAfAttributeType dataType);

/* The privilege a read, write or invoke needs under the generated access rules. */
Access::Privilege emberAfRequiredPrivilege(EmberAfAccessKind kind, ClusterId cluster, uint32_t id);

}  // namespace app
}  // namespace chip

/* Supplied by the application: after every attribute change (table-held or by a cluster's
 * logic), on the Matter thread with the lock held; `value` is valid only during the call. */
void MatterPostAttributeChangeCallback(const chip::app::ConcreteAttributePath& attributePath, uint8_t type,
                                       uint16_t size, uint8_t* value);
/* Supplied by the generated code: per cluster at start-up, after its server's init hook. */
void emberAfClusterInitCallback(chip::EndpointId endpoint, chip::ClusterId clusterId);
