/* What a controller does to the data model, as the interaction model hands it over after the
 * session and the access control list have named the subject: read or write an attribute,
 * invoke a command, each with the privilege the subject holds on the target. The protocol
 * layer calls these; tests call them through chip::Testing::SimulatedController.
 *
 * Values are in the attribute store's format (attribute-storage.h). List attributes are read
 * as their elements one after the other: cluster ids and endpoint ids as u32 / u16,
 * device types as (u32 device type, u16 revision). Command payloads are the command's fields
 * in order, little-endian. Every call requires the Matter stack lock. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "access/Privilege.h"
#include "app/ConcreteAttributePath.h"
#include "lib/core/DataModelTypes.h"
#include "lib/support/Span.h"
#include "protocols/interaction_model/StatusCode.h"

namespace chip {
namespace Access {

enum class AuthMode : uint8_t { kNone = 0, kPase = 1, kCase = 2, kGroup = 3 };

/* Who asks: the session's fabric and node, and the privilege the access control list grants
 * that subject on the target (a PASE session during commissioning holds Administer). */
struct SubjectDescriptor {
    FabricIndex fabricIndex = kUndefinedFabricIndex;
    NodeId subject = kUndefinedNodeId;
    AuthMode authMode = AuthMode::kNone;
    Privilege privilege = Privilege::kView;
    /* CASE Authenticated Tags of the session's certificate (identifier << 16 | version); 0 = none. */
    uint32_t cats[3] = {};
};

}  // namespace Access

namespace app {

using Protocols::InteractionModel::Status;

/* Reads into `out` and shortens it to the value's length; ResourceExhausted when it does not
 * fit, UnsupportedAccess without the privilege, UnsupportedEndpoint / UnsupportedCluster /
 * UnsupportedAttribute for paths the device does not have. */
Status ReadAttribute(const Access::SubjectDescriptor& subject, const ConcreteAttributePath& path, MutableByteSpan& out);
/* UnsupportedWrite for a read-only attribute, ConstraintError out of range or for a null that
 * is not allowed, a value of the wrong length InvalidDataType. */
Status WriteAttribute(const Access::SubjectDescriptor& subject, const ConcreteAttributePath& path, ByteSpan value);
/* UnsupportedCommand for a command the cluster does not accept, InvalidCommand for a payload
 * of the wrong length. */
Status InvokeCommand(const Access::SubjectDescriptor& subject, const ConcreteCommandPath& path, ByteSpan payload);
/* The Groups cluster's table: the groups of `fabric` on `endpoint` (at most `max` into `out`,
 * the count returned), and how many more the table could take. */
size_t GroupMembership(EndpointId endpoint, FabricIndex fabric, GroupId* out, size_t max, uint8_t* capacity);

}  // namespace app
}  // namespace chip
