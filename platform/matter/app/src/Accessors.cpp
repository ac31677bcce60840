/* Typed accessors over the attribute store. */
#include "app-common/zap-generated/attributes/Accessors.h"

#include <string.h>

namespace chip {
namespace app {
namespace Clusters {

namespace {

// Converts typed attribute values to the little-endian bytes the attribute store holds, and back.
// The Get and Set functions, grouped in one namespace per attribute, pass their ids to get_value,
// set_value and the bool helpers, which call emberAfReadAttribute and emberAfWriteAttribute.
// NodeLabel handles a length-prefixed string, so it builds its own buffer and calls the store
// directly. Nothing is cached here, and a failed Get leaves the caller's output as it was, so the
// status must be checked before the value is used.
template <typename T>
Status get_value(EndpointId endpoint, ClusterId cluster, AttributeId attribute, T* value) {
    // T must have the attribute's stored width. A wider attribute does not fit this buffer and the
    // store answers ResourceExhausted.
    uint8_t bytes[sizeof(T)];
    Status status = emberAfReadAttribute(endpoint, cluster, attribute, bytes, sizeof(bytes));
    if(status != Status::Success) return status;
    uint64_t raw = 0;
    // The lowest byte comes first whatever the CPU's own byte order: bytes 0x2C 0x01 give 0x2C |
    // 0x01 << 8 = 300 for a uint16_t.
    for(size_t i = 0; i < sizeof(T); i++) raw |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    *value = static_cast<T>(raw);
    return Status::Success;
}

// Mirror image of get_value. T decides how many bytes are laid out, and type must equal the type
// in the attribute's metadata or the store refuses the write with InvalidDataType.
template <typename T>
Status set_value(EndpointId endpoint, ClusterId cluster, AttributeId attribute, T value, EmberAfAttributeType type) {
    uint8_t bytes[sizeof(T)];
    uint64_t raw = static_cast<uint64_t>(value);
    for(size_t i = 0; i < sizeof(T); i++) bytes[i] = static_cast<uint8_t>(raw >> (8 * i));
    return emberAfWriteAttribute(endpoint, cluster, attribute, bytes, type);
}

Status get_bool(EndpointId endpoint, ClusterId cluster, AttributeId attribute, bool* value) {
    // Read through a uint8_t so that the stored byte is normalised to a proper bool instead of
    // being cast into one.
    uint8_t raw = 0;
    Status status = get_value(endpoint, cluster, attribute, &raw);
    if(status == Status::Success) *value = raw != 0;
    return status;
}

Status set_bool(EndpointId endpoint, ClusterId cluster, AttributeId attribute, bool value) {
    // The explicit uint8_t matters: the conditional yields an int, and deducing T from it would
    // lay out four bytes for a one-byte attribute.
    return set_value<uint8_t>(endpoint, cluster, attribute, value ? 1 : 0, ZCL_BOOLEAN_ATTRIBUTE_TYPE);
}

}  // namespace

namespace OnOff {
namespace Attributes {
namespace OnOff {
// Plain Id is the attribute's id here. The cluster's id needs the Clusters:: prefix, because OnOff
// alone would resolve to this inner attribute namespace.
Status Get(EndpointId endpoint, bool* value) { return get_bool(endpoint, Clusters::OnOff::Id, Id, value); }
Status Set(EndpointId endpoint, bool value) { return set_bool(endpoint, Clusters::OnOff::Id, Id, value); }
}  // namespace OnOff
namespace GlobalSceneControl {
Status Get(EndpointId endpoint, bool* value) { return get_bool(endpoint, Clusters::OnOff::Id, Id, value); }
Status Set(EndpointId endpoint, bool value) { return set_bool(endpoint, Clusters::OnOff::Id, Id, value); }
}  // namespace GlobalSceneControl
namespace OnTime {
Status Get(EndpointId endpoint, uint16_t* value) { return get_value(endpoint, Clusters::OnOff::Id, Id, value); }
Status Set(EndpointId endpoint, uint16_t value) {
    // T is deduced from value, so the parameter's uint16_t is what makes this a two-byte write
    // matching the INT16U tag.
    return set_value(endpoint, Clusters::OnOff::Id, Id, value, ZCL_INT16U_ATTRIBUTE_TYPE);
}
}  // namespace OnTime
namespace OffWaitTime {
Status Get(EndpointId endpoint, uint16_t* value) { return get_value(endpoint, Clusters::OnOff::Id, Id, value); }
Status Set(EndpointId endpoint, uint16_t value) {
    return set_value(endpoint, Clusters::OnOff::Id, Id, value, ZCL_INT16U_ATTRIBUTE_TYPE);
}
}  // namespace OffWaitTime
namespace StartUpOnOff {
Status Get(EndpointId endpoint, DataModel::Nullable<StartUpOnOffEnum>& value) {
    uint8_t raw = 0;
    Status status = get_value(endpoint, Clusters::OnOff::Id, Id, &raw);
    if(status != Status::Success) return status;
    // 0xFF is the null marker for this one-byte enum, so it has to be tested before the cast or
    // null would come out as an enum value.
    if(raw == 0xFF) {
        value.SetNull();
    } else {
        value.SetNonNull(static_cast<StartUpOnOffEnum>(raw));
    }
    return Status::Success;
}
// A value whose underlying byte is 0xFF would be stored as null, the same byte SetNull writes.
Status Set(EndpointId endpoint, StartUpOnOffEnum value) {
    return set_value(endpoint, Clusters::OnOff::Id, Id, static_cast<uint8_t>(value), ZCL_ENUM8_ATTRIBUTE_TYPE);
}
Status Set(EndpointId endpoint, const DataModel::Nullable<StartUpOnOffEnum>& value) {
    // Value() may only be called on a non-null Nullable, hence the test first.
    return value.IsNull() ? SetNull(endpoint) : Set(endpoint, value.Value());
}
Status SetNull(EndpointId endpoint) {
    return set_value<uint8_t>(endpoint, Clusters::OnOff::Id, Id, 0xFF, ZCL_ENUM8_ATTRIBUTE_TYPE);
}
}  // namespace StartUpOnOff
}  // namespace Attributes
}  // namespace OnOff

namespace Identify {
namespace Attributes {
namespace IdentifyTime {
Status Get(EndpointId endpoint, uint16_t* value) { return get_value(endpoint, Clusters::Identify::Id, Id, value); }
Status Set(EndpointId endpoint, uint16_t value) {
    return set_value(endpoint, Clusters::Identify::Id, Id, value, ZCL_INT16U_ATTRIBUTE_TYPE);
}
}  // namespace IdentifyTime
namespace IdentifyType {
Status Get(EndpointId endpoint, IdentifyTypeEnum* value) {
    uint8_t raw = 0;
    Status status = get_value(endpoint, Clusters::Identify::Id, Id, &raw);
    // The byte is cast unchecked, so the result can lie outside the enum's named values.
    if(status == Status::Success) *value = static_cast<IdentifyTypeEnum>(raw);
    return status;
}
Status Set(EndpointId endpoint, IdentifyTypeEnum value) {
    return set_value(endpoint, Clusters::Identify::Id, Id, static_cast<uint8_t>(value), ZCL_ENUM8_ATTRIBUTE_TYPE);
}
}  // namespace IdentifyType
}  // namespace Attributes
}  // namespace Identify

namespace BasicInformation {
namespace Attributes {
namespace NodeLabel {
Status Get(EndpointId endpoint, MutableCharSpan& value) {
    // One length byte followed by at most 32 characters, the form in which the store keeps a short
    // string.
    uint8_t bytes[1 + 32];
    Status status = emberAfReadAttribute(endpoint, BasicInformation::Id, Id, bytes, sizeof(bytes));
    if(status != Status::Success) return status;
    // A length byte of 0xFF means a null string, which is reported as empty.
    uint8_t length = bytes[0] == 0xFF ? 0 : bytes[0];
    // Checked before copying, so a span that is too small is left untouched. A four-character
    // label needs a span of at least 4.
    VerifyOrReturnValue(length <= value.size(), Status::ResourceExhausted);
    memcpy(value.data(), bytes + 1, length);
    // The span arrives with its capacity as size and leaves with the label's length. No
    // terminating zero is added, so callers must go by the size.
    value.reduce_size(length);
    return Status::Success;
}
Status Set(EndpointId endpoint, CharSpan value) {
    // This limit protects both the 33-byte buffer and the narrowing of the size to one byte below.
    VerifyOrReturnValue(value.size() <= 32, Status::ConstraintError);
    uint8_t bytes[1 + 32];
    bytes[0] = static_cast<uint8_t>(value.size());
    // An empty span may carry a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if(!value.empty()) memcpy(bytes + 1, value.data(), value.size());
    // No length is passed: the store works it out from the prefix in bytes[0], so the unset tail
    // of the buffer is not read.
    return emberAfWriteAttribute(endpoint, BasicInformation::Id, Id, bytes, ZCL_CHAR_STRING_ATTRIBUTE_TYPE);
}
}  // namespace NodeLabel
namespace LocalConfigDisabled {
Status Get(EndpointId endpoint, bool* value) { return get_bool(endpoint, BasicInformation::Id, Id, value); }
Status Set(EndpointId endpoint, bool value) { return set_bool(endpoint, BasicInformation::Id, Id, value); }
}  // namespace LocalConfigDisabled
}  // namespace Attributes
}  // namespace BasicInformation

namespace GeneralCommissioning {
namespace Attributes {
namespace Breadcrumb {
Status Get(EndpointId endpoint, uint64_t* value) {
    // With T eight bytes wide the shifts in get_value reach 56, which is why it gathers the value
    // in a uint64_t.
    return get_value(endpoint, GeneralCommissioning::Id, Id, value);
}
Status Set(EndpointId endpoint, uint64_t value) {
    return set_value(endpoint, GeneralCommissioning::Id, Id, value, ZCL_INT64U_ATTRIBUTE_TYPE);
}
}  // namespace Breadcrumb
}  // namespace Attributes
}  // namespace GeneralCommissioning

}  // namespace Clusters
}  // namespace app
}  // namespace chip
