/* Attribute values and command fields between TLV and the attribute store's bytes. */
#include <string.h>

#include "app-common/zap-generated/cluster-ids.h"
#include "app/util/attribute-storage.h"
#include "matter_interaction_i.h"
#include "platform/DiagnosticDataProvider.h"
#include "system/SystemClock.h"

namespace matter_im_server {

using namespace chip;
using namespace chip::app;

namespace {

// Translates between TLV, the wire form of attribute values and command fields, and the
// little-endian bytes the attribute store and cluster logic work on. For a read, read_value
// fetches bytes and picks a writer by attribute path first and by metadata type second;
// value_to_store is the reverse for scalars and strings. For a command, command_payload flattens
// the request's fields into bytes, and once the cluster logic has given a status, command_response
// builds the answering structure from that status and the same request fields. Constant tables
// describe the list, structure and command shapes, so supporting another one mostly means another
// row.
MatterTlvTag ctx(uint8_t n) { return matter_tlv_tag_context(n); }

// Reads n bytes, least significant first: 34 12 gives 0x1234. The cast to 64 bits comes before the
// shift, because a promoted byte is an int and shifting it by 32 or more would be undefined. n
// must be at most 8, and n of 0 gives 0.
uint64_t le(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for(size_t i = 0; i < n; i++) v |= (uint64_t)p[i] << (8 * i);
    return v;
}

// The inverse of le. Bits above n bytes are dropped, which is how a negative number is stored in
// its own width: -2 in two bytes becomes FE FF. Callers check the range first, since an oversized
// value would be cut without a sign of it.
void put_le(uint8_t* p, uint64_t v, size_t n) {
    for(size_t i = 0; i < n; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// Serves both as the largest unsigned value of a width and as the pattern that means null: 255 for
// one byte, 65535 for two. Eight bytes are a separate case because shifting a 64-bit value by 64
// is undefined.
uint64_t all_ones(size_t bytes) { return bytes >= 8 ? UINT64_MAX : (((uint64_t)1 << (8 * bytes)) - 1); }

// Decides which types take the plain unsigned path in both directions. A type missing here, from
// is_signed and from the boolean test is next tried as a string, and is refused if it has no
// length prefix.
bool is_unsigned(EmberAfAttributeType t) {
    switch(t) {
    case ZCL_BITMAP8_ATTRIBUTE_TYPE:
    case ZCL_BITMAP16_ATTRIBUTE_TYPE:
    case ZCL_BITMAP32_ATTRIBUTE_TYPE:
    case ZCL_INT8U_ATTRIBUTE_TYPE:
    case ZCL_INT16U_ATTRIBUTE_TYPE:
    case ZCL_INT32U_ATTRIBUTE_TYPE:
    case ZCL_INT64U_ATTRIBUTE_TYPE:
    case ZCL_ENUM8_ATTRIBUTE_TYPE:
    case ZCL_ENUM16_ATTRIBUTE_TYPE:
    case ZCL_VENDOR_ID_ATTRIBUTE_TYPE:
    case ZCL_FABRIC_IDX_ATTRIBUTE_TYPE:
    case ZCL_EPOCH_S_ATTRIBUTE_TYPE: return true;
    default: return false;
    }
}

bool is_signed(EmberAfAttributeType t) {
    return t == ZCL_INT8S_ATTRIBUTE_TYPE || t == ZCL_INT16S_ATTRIBUTE_TYPE || t == ZCL_INT32S_ATTRIBUTE_TYPE ||
           t == ZCL_INT64S_ATTRIBUTE_TYPE;
}

bool is_char_string(EmberAfAttributeType t) {
    return t == ZCL_CHAR_STRING_ATTRIBUTE_TYPE || t == ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE;
}

// Flips the sign bit and subtracts it again, which carries it into the upper bits. For one byte
// 0xFE: 0xFE ^ 0x80 is 0x7E, and 0x7E - 0x80 is -2; for 0x05 the two steps cancel out. bytes must
// be at least 1, or the shift count would wrap.
int64_t sign_extend(uint64_t v, size_t bytes) {
    if(bytes >= 8) return (int64_t)v;
    const uint64_t sign = (uint64_t)1 << (8 * bytes - 1);
    return (int64_t)((v ^ sign) - sign);
}

/* ---- lists and structures the store hands over as consecutive fields ---- */

/* Field kinds: 'b' boolean, '1' '2' '4' '8' unsigned of that many bytes, 's' a string with a
 * one-byte length. */
struct Field {
    uint8_t tag;
    char kind;
};

// Describes how the bytes of one attribute are cut up. The fields are listed in the order the
// store keeps them, which need not be the order of their tags, and count says how many of the
// slots are in use.
struct Layout {
    ClusterId cluster;
    AttributeId attribute;
    bool list;
    bool structure; /* elements (or the value) are structures of `fields`, else one scalar */
    uint8_t count;
    // put_element keeps its parsed values in an array of this same length, so both must grow
    // together.
    Field fields[5];
};

namespace C = Clusters;

// The two flags are list and structure, in that order. A DeviceTypeList element is 4 + 2 = 6
// bytes, so 12 stored bytes become two structures. CapabilityMinima is one structure of 2 + 2 = 4
// bytes, not a list.
constexpr Layout kLayouts[] = {
    {C::Descriptor::Id, C::Descriptor::Attributes::DeviceTypeList::Id, true, true, 2, {{0, '4'}, {1, '2'}}},
    {C::Descriptor::Id, C::Descriptor::Attributes::ServerList::Id, true, false, 1, {{0, '4'}}},
    {C::Descriptor::Id, C::Descriptor::Attributes::ClientList::Id, true, false, 1, {{0, '4'}}},
    {C::Descriptor::Id, C::Descriptor::Attributes::PartsList::Id, true, false, 1, {{0, '2'}}},
    /* Fabrics as the fabric table gives them: index, fabric id, node id, vendor, label. */
    {C::OperationalCredentials::Id, C::OperationalCredentials::Attributes::Fabrics::Id, true, true, 5,
     {{0xFE, '1'}, {3, '8'}, {4, '8'}, {2, '2'}, {5, 's'}}},
    {C::BasicInformation::Id, C::BasicInformation::Attributes::CapabilityMinima::Id, false, true, 2, {{0, '2'}, {1, '2'}}},
    {C::GeneralCommissioning::Id, C::GeneralCommissioning::Attributes::BasicCommissioningInfo::Id, false, true, 2,
     {{0, '2'}, {1, '2'}}},
};

// Shared by the three global lists of 32-bit ids. Its zero cluster and attribute are not compared
// with anything, as layout_of returns it directly.
constexpr Layout kCommandList = {0, 0, true, false, 1, {{0, '4'}}};

// Global attributes are matched on the attribute id alone, because they have the same shape on
// whatever cluster they appear. A null result tells read_value to go by the attribute's metadata
// instead.
const Layout* layout_of(const ConcreteAttributePath& path) {
    if(path.mAttributeId == Globals::Attributes::AttributeList ||
       path.mAttributeId == Globals::Attributes::AcceptedCommandList ||
       path.mAttributeId == Globals::Attributes::GeneratedCommandList) {
        return &kCommandList;
    }
    for(const Layout& l : kLayouts) {
        if(l.cluster == path.mClusterId && l.attribute == path.mAttributeId) return &l;
    }
    return nullptr;
}

// Gives the bytes a field takes in the store, length byte included: a string "abc" takes 4. The
// length byte is read only when something is left; otherwise 1 is returned, which the caller's
// bounds check then rejects. The numeric kinds don't touch p, so command_payload may pass null for
// them. A kind without a case gives 0.
size_t field_size(char kind, const uint8_t* p, size_t left) {
    switch(kind) {
    case 'b':
    case '1': return 1;
    case '2': return 2;
    case '4': return 4;
    case '8': return 8;
    case 's': return left ? 1u + p[0] : 1;
    }
    return 0;
}

/* One field at `p` (`size` bytes checked by the caller). */
void put_field(MatterTlvWriter* w, MatterTlvTag tag, char kind, const uint8_t* p) {
    // The first byte of a string is its length and the text starts right after it. In the default
    // case the 1 passed as bytes left has no effect, because numeric sizes depend on the kind
    // alone.
    switch(kind) {
    case 'b': matter_tlv_put_bool(w, tag, p[0] != 0); break;
    case 's': matter_tlv_put_utf8(w, tag, (const char*)p + 1, p[0]); break;
    default: matter_tlv_put_uint(w, tag, le(p, field_size(kind, p, 1))); break;
    }
}

/* Consumes one element (or the value) from the store's bytes. */
bool put_element(MatterTlvWriter* w, MatterTlvTag tag, const Layout& l, const uint8_t* p, size_t len, size_t* used) {
    // Fields are located first and written afterwards, so a truncated element fails before
    // anything of it reaches the writer, and the fields can still be reordered.
    struct Value {
        uint8_t tag;
        char kind;
        const uint8_t* at;
    } values[5];
    size_t at = 0;
    for(uint8_t i = 0; i < l.count; i++) {
        const size_t n = field_size(l.fields[i].kind, p + at, len - at);
        // Both tests are needed: the first stops at the end of the bytes, even for a field of size
        // 0, and the second keeps a field, including a string's claimed length, inside what is
        // left. Comparing with len - at avoids a sum that could wrap.
        if(at >= len || n > len - at) return false;
        values[i] = {l.fields[i].tag, l.fields[i].kind, p + at};
        at += n;
    }
    *used = at;
    // A scalar element has one field, and its table tag goes unused: it is written under the
    // caller's tag, anonymous inside a list.
    if(!l.structure) {
        put_field(w, tag, values[0].kind, values[0].at);
        return true;
    }
    /* Fields in the order of their tags, whatever order the store keeps them in. */
    for(uint8_t i = 1; i < l.count; i++) {
        // An insertion sort, enough for five fields at most. A fabric is stored with tags 0xFE, 3,
        // 4, 2, 5 and leaves here as 2, 3, 4, 5, 0xFE.
        for(uint8_t j = i; j > 0 && values[j - 1].tag > values[j].tag; j--) {
            const Value t = values[j];
            values[j] = values[j - 1];
            values[j - 1] = t;
        }
    }
    matter_tlv_start_container(w, tag, MatterTlvTypeStructure);
    for(uint8_t i = 0; i < l.count; i++) put_field(w, ctx(values[i].tag), values[i].kind, values[i].at);
    matter_tlv_end_container(w);
    return true;
}

// Fails when the bytes don't divide exactly into the layout. By then part of the value may already
// be in the writer, even an array that is still open, so after a failure the caller can't use what
// was written as a value.
Status put_layout(MatterTlvWriter* w, MatterTlvTag tag, const Layout& l, const uint8_t* p, size_t len) {
    size_t used = 0;
    if(!l.list) {
        // A single value has to use up its bytes exactly; a leftover byte means the layout and the
        // store disagree.
        return put_element(w, tag, l, p, len, &used) && used == len ? Status::Success : Status::Failure;
    }
    matter_tlv_start_container(w, tag, MatterTlvTypeArray);
    // No bytes give an empty array. The loop ends because a successful put_element consumes at
    // least one byte with the layouts in the tables.
    for(size_t at = 0; at < len; at += used) {
        if(!put_element(w, matter_tlv_tag_anonymous(), l, p + at, len - at, &used)) return Status::Failure;
    }
    matter_tlv_end_container(w);
    return Status::Success;
}

/* The interfaces straight from the diagnostics: the store's bytes lack the addresses. */
Status put_network_interfaces(MatterTlvWriter* w, MatterTlvTag tag) {
    DeviceLayer::DiagnosticDataProvider& diagnostics = DeviceLayer::GetDiagnosticDataProvider();
    DeviceLayer::NetworkInterface* list = nullptr;
    matter_tlv_start_container(w, tag, MatterTlvTypeArray);
    // If the diagnostics can't give a list, the attribute still reads successfully, as an empty
    // array.
    if(diagnostics.GetNetworkInterfaces(&list).IsSuccess()) {
        for(DeviceLayer::NetworkInterface* i = list; i != nullptr; i = i->Next) {
            matter_tlv_start_container(w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
            // The name is measured with a bound, since one that fills its buffer has no
            // terminating zero.
            size_t name = 0;
            while(name < DeviceLayer::kMaxIfNameLength && i->Name[name] != 0) name++;
            matter_tlv_put_utf8(w, ctx(0), i->Name, name);
            matter_tlv_put_bool(w, ctx(1), i->isOperational);
            // Tags 2 and 3 are the reachability over IPv4 and over IPv6. Both are nullable, and
            // null must stay distinct from false: it says that the answer isn't known.
            for(uint8_t t = 2; t <= 3; t++) {
                const auto& reach = t == 2 ? i->offPremiseServicesReachableIPv4 : i->offPremiseServicesReachableIPv6;
                if(reach.IsNull()) {
                    matter_tlv_put_null(w, ctx(t));
                } else {
                    matter_tlv_put_bool(w, ctx(t), reach.Value());
                }
            }
            // A length larger than the address buffer is treated as no address, so the write below
            // can't read past the buffer.
            const size_t mac = i->MacAddressLength <= DeviceLayer::kMaxHardwareAddrSize ? i->MacAddressLength : 0;
            matter_tlv_put_bytes(w, ctx(4), i->MacAddress, mac);
            // The IPv4 address list, written empty whatever the interface has; the IPv6 list
            // follows under tag 6.
            matter_tlv_start_container(w, ctx(5), MatterTlvTypeArray);
            matter_tlv_end_container(w);
            matter_tlv_start_container(w, ctx(6), MatterTlvTypeArray);
            // Bounded by the reported count and by the buffer's capacity, so a larger count can't
            // run past the array.
            for(size_t a = 0; a < i->Ipv6AddressCount && a < DeviceLayer::kMaxIPv6AddrCount; a++) {
                matter_tlv_put_bytes(w, matter_tlv_tag_anonymous(), i->Ipv6AddressesBuffer[a],
                                     DeviceLayer::kMaxIPv6AddrSize);
            }
            matter_tlv_end_container(w);
            matter_tlv_put_uint(w, ctx(7), static_cast<uint8_t>(i->type));
            matter_tlv_end_container(w);
        }
        // The list belongs to the diagnostics provider and goes back to it after the last use, on
        // the path where it was obtained.
        diagnostics.ReleaseNetworkInterfaces(list);
    }
    matter_tlv_end_container(w);
    return Status::Success;
}

// Writes one boolean, integer or string by its metadata type. A nullable attribute has no separate
// null flag in the store: one value of its range stands for null, and that same value is ordinary
// data when the attribute isn't nullable.
Status put_scalar(MatterTlvWriter* w, MatterTlvTag tag, const EmberAfAttributeMetadata& meta, const uint8_t* p,
                  size_t len) {
    const EmberAfAttributeType t = meta.attributeType;
    if(t == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
        if(len != 1) return Status::Failure;
        // 0xFF must be tested before the general rule that a nonzero byte is true, or null would
        // read as true.
        if(meta.IsNullable() && p[0] == 0xFF) {
            matter_tlv_put_null(w, tag);
        } else {
            matter_tlv_put_bool(w, tag, p[0] != 0);
        }
        return Status::Success;
    }
    if(is_unsigned(t) || is_signed(t)) {
        // Beyond matching the metadata, the limits of 1 to 8 bytes keep the shifts in le,
        // sign_extend and the null test below defined.
        if(len == 0 || len > 8 || len != meta.size) return Status::Failure;
        const uint64_t raw = le(p, len);
        if(is_unsigned(t)) {
            // For one byte, 0xFF is null in a nullable attribute and 255 in one that isn't.
            if(meta.IsNullable() && raw == all_ones(len)) {
                matter_tlv_put_null(w, tag);
            } else {
                matter_tlv_put_uint(w, tag, raw);
            }
        } else {
            const int64_t v = sign_extend(raw, len);
            // For signed types the most negative value stands for null: 0x80 in one byte, which is
            // -128 when the attribute isn't nullable. The raw bits are compared, so no signed
            // shift is needed.
            if(meta.IsNullable() && raw == ((uint64_t)1 << (8 * len - 1))) {
                matter_tlv_put_null(w, tag);
            } else {
                matter_tlv_put_int(w, tag, v);
            }
        }
        return Status::Success;
    }
    // What remains must be a string with a length prefix. Types without one, and values too short
    // to hold it, fail here.
    const uint8_t prefix = emberAfStringLengthPrefix(t);
    if(prefix == 0 || len < prefix) return Status::Failure;
    const size_t n = (size_t)le(p, prefix);
    // Has to come before the length check, because a null string's all-ones length doesn't
    // describe the bytes that follow.
    if(meta.IsNullable() && n == all_ones(prefix)) {
        matter_tlv_put_null(w, tag);
        return Status::Success;
    }
    // The prefix must account for exactly the rest: 03 61 62 63 passes with n = 3 and len = 4.
    if(n != len - prefix) return Status::Failure;
    if(is_char_string(t)) {
        matter_tlv_put_utf8(w, tag, (const char*)p + prefix, n);
    } else {
        matter_tlv_put_bytes(w, tag, p + prefix, n);
    }
    return Status::Success;
}

}  // namespace

// Tries the sources from most specific to most general: the diagnostics for the network
// interfaces, then a layout from the tables, then the metadata type. scratch holds the store's
// bytes while they are translated and must have room for the whole value.
Status read_value(const MatterImSubject& subject, const ConcreteAttributePath& path,
                  const EmberAfAttributeMetadata* meta, uint8_t* scratch, size_t scratch_size, MatterTlvWriter* w,
                  MatterTlvTag tag) {
    if(path.mClusterId == C::GeneralDiagnostics::Id &&
       path.mAttributeId == C::GeneralDiagnostics::Attributes::NetworkInterfaces::Id) {
        return put_network_interfaces(w, tag);
    }
    MutableByteSpan out(scratch, scratch_size);
    const Status status = ReadAttribute(subject, path, out);
    if(status != Status::Success) return status;
    // Comes before the metadata check, so attributes with a layout can be read even when meta is
    // null.
    if(const Layout* l = layout_of(path)) return put_layout(w, tag, *l, out.data(), out.size());
    if(meta == nullptr) return Status::Failure;
    if(meta->attributeType == ZCL_ARRAY_ATTRIBUTE_TYPE) {
        /* Lists of structures only their cluster's handler knows: the store has them empty. */
        if(!out.empty()) return Status::Failure;
        matter_tlv_start_container(w, tag, MatterTlvTypeArray);
        matter_tlv_end_container(w);
        return Status::Success;
    }
    // Without a layout the field tags and sizes are unknown, so a structure can't be written.
    if(meta->attributeType == ZCL_STRUCT_ATTRIBUTE_TYPE) return Status::Failure;
    return put_scalar(w, tag, *meta, out.data(), out.size());
}

// Checks a written value against its metadata and encodes it as put_scalar expects to find it.
// out_len is set on success alone. Numbers are range-checked before they are stored, so none is
// cut to fit and none turns into the null pattern of a nullable attribute.
Status value_to_store(const EmberAfAttributeMetadata& meta, const uint8_t* tlv, size_t len, uint8_t* out, size_t cap,
                      size_t* out_len) {
    MatterTlvReader r;
    matter_tlv_reader_init_element(&r, tlv, len);
    if(matter_tlv_next(&r) != MatterTlvStatusOk) return Status::InvalidAction;
    const EmberAfAttributeType t = meta.attributeType;
    const MatterTlvType type = matter_tlv_reader_type(&r);
    const uint8_t prefix = emberAfStringLengthPrefix(t);
    const bool scalar = t == ZCL_BOOLEAN_ATTRIBUTE_TYPE || is_unsigned(t) || is_signed(t);
    if(!scalar && prefix == 0) return Status::UnsupportedWrite; /* lists and structures: the cluster's */
    // For a string this is the width of its length prefix, not of its content, because a null
    // string consists of the prefix alone.
    const size_t size = scalar ? meta.size : prefix;
    // The bounds protect the shifts below and guarantee that out can hold a number or a null; a
    // string's full length is checked again later.
    if(size == 0 || size > 8 || cap < size) return Status::ConstraintError;
    // Handled before the typed getters, which would turn a null down as the wrong type.
    if(type == MatterTlvTypeNull) {
        if(!meta.IsNullable()) return Status::ConstraintError;
        if(t == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
            out[0] = 0xFF;
        } else if(is_signed(t)) {
            // The most negative value of the width, as put_scalar tests for: 80 for one byte, 00
            // 80 for two.
            put_le(out, (uint64_t)1 << (8 * size - 1), size);
        } else {
            // Shared by unsigned numbers and strings. For a string these bytes are the length
            // prefix, set to the length that means null.
            put_le(out, all_ones(size), size);
        }
        *out_len = size;
        return Status::Success;
    }
    if(t == ZCL_BOOLEAN_ATTRIBUTE_TYPE) {
        bool b = false;
        if(matter_tlv_get_bool(&r, &b) != MatterTlvStatusOk) return Status::ConstraintError;
        out[0] = b ? 1 : 0;
        *out_len = 1;
        return Status::Success;
    }
    if(is_unsigned(t)) {
        uint64_t v = 0;
        if(matter_tlv_get_uint(&r, &v) != MatterTlvStatusOk) return Status::ConstraintError;
        // A nullable attribute loses its top value to null: a nullable one-byte number takes 0 to
        // 254, any other 0 to 255.
        const uint64_t max = all_ones(size) - (meta.IsNullable() ? 1 : 0);
        if(v > max) return Status::ConstraintError;
        put_le(out, v, size);
        *out_len = size;
        return Status::Success;
    }
    if(is_signed(t)) {
        int64_t v = 0;
        if(matter_tlv_get_int(&r, &v) != MatterTlvStatusOk) return Status::ConstraintError;
        const int64_t max = size >= 8 ? INT64_MAX : (((int64_t)1 << (8 * size - 1)) - 1);
        // A nullable attribute loses its lowest value instead: one byte takes -127 to 127,
        // otherwise -128 to 127. Starting from -max keeps the eight-byte case from overflowing.
        const int64_t min = -max - (meta.IsNullable() ? 0 : 1);
        if(v < min || v > max) return Status::ConstraintError;
        put_le(out, (uint64_t)v, size);
        *out_len = size;
        return Status::Success;
    }
    const uint8_t* data = nullptr;
    size_t n = 0;
    if(is_char_string(t)) {
        const char* text = nullptr;
        if(matter_tlv_get_utf8(&r, &text, &n) != MatterTlvStatusOk) return Status::ConstraintError;
        data = (const uint8_t*)text;
    } else if(matter_tlv_get_bytes(&r, &data, &n) != MatterTlvStatusOk) {
        return Status::ConstraintError;
    }
    /* Room in the attribute, and never the length that means null. */
    if(n + prefix > meta.size || n + prefix > cap || n >= all_ones(prefix)) return Status::ConstraintError;
    // meta.size counts the prefix too, so a size of 33 with a one-byte prefix leaves room for 32
    // bytes of text. "abc" is stored as 03 61 62 63, with out_len 4.
    put_le(out, n, prefix);
    if(n) memcpy(out + prefix, data, n);
    *out_len = prefix + n;
    return Status::Success;
}

/* ---- commands ---- */

namespace {

/* Field kinds: '1' '2' '4' '8' unsigned of that many bytes, 's' a string and 'o' an octet
 * string, each with a one-byte length, 'x' any value the cluster logic does not take. */
struct CommandLayout {
    // Fields are listed in the order their bytes go into the payload, and the tag says where to
    // find each one in the request.
    ClusterId cluster;
    CommandId command;
    uint8_t count;
    Field fields[3];
};

// Commands without fields are listed too, because command_known treats a row here as proof that
// the command exists. OnWithTimedOff becomes 1 + 2 + 2 = 5 bytes of payload.
constexpr CommandLayout kCommands[] = {
    {C::OnOff::Id, C::OnOff::Commands::Off::Id, 0, {}},
    {C::OnOff::Id, C::OnOff::Commands::On::Id, 0, {}},
    {C::OnOff::Id, C::OnOff::Commands::Toggle::Id, 0, {}},
    {C::OnOff::Id, C::OnOff::Commands::OffWithEffect::Id, 2, {{0, '1'}, {1, '1'}}},
    {C::OnOff::Id, C::OnOff::Commands::OnWithRecallGlobalScene::Id, 0, {}},
    {C::OnOff::Id, C::OnOff::Commands::OnWithTimedOff::Id, 3, {{0, '1'}, {1, '2'}, {2, '2'}}},
    {C::Identify::Id, C::Identify::Commands::Identify::Id, 1, {{0, '2'}}},
    {C::Identify::Id, C::Identify::Commands::TriggerEffect::Id, 2, {{0, '1'}, {1, '1'}}},
    {C::Groups::Id, C::Groups::Commands::AddGroup::Id, 2, {{0, '2'}, {1, 's'}}},
    {C::Groups::Id, C::Groups::Commands::ViewGroup::Id, 1, {{0, '2'}}},
    {C::Groups::Id, C::Groups::Commands::GetGroupMembership::Id, 1, {{0, 'x'}}},
    {C::Groups::Id, C::Groups::Commands::RemoveGroup::Id, 1, {{0, '2'}}},
    {C::Groups::Id, C::Groups::Commands::RemoveAllGroups::Id, 0, {}},
    {C::Groups::Id, C::Groups::Commands::AddGroupIfIdentifying::Id, 2, {{0, '2'}, {1, 's'}}},
    {C::GeneralCommissioning::Id, C::GeneralCommissioning::Commands::ArmFailSafe::Id, 2, {{0, '2'}, {1, '8'}}},
    {C::GeneralCommissioning::Id, C::GeneralCommissioning::Commands::SetRegulatoryConfig::Id, 3,
     {{0, '1'}, {1, 's'}, {2, '8'}}},
    {C::GeneralCommissioning::Id, C::GeneralCommissioning::Commands::CommissioningComplete::Id, 0, {}},
    {C::AdministratorCommissioning::Id, C::AdministratorCommissioning::Commands::RevokeCommissioning::Id, 0, {}},
    {C::OperationalCredentials::Id, C::OperationalCredentials::Commands::UpdateFabricLabel::Id, 1, {{0, 's'}}},
    {C::OperationalCredentials::Id, C::OperationalCredentials::Commands::RemoveFabric::Id, 1, {{0, '1'}}},
    {C::GeneralDiagnostics::Id, C::GeneralDiagnostics::Commands::TestEventTrigger::Id, 2, {{0, 'o'}, {1, '8'}}},
    {C::GeneralDiagnostics::Id, C::GeneralDiagnostics::Commands::TimeSnapshot::Id, 0, {}},
};

const CommandLayout* command_layout(ClusterId cluster, CommandId command) {
    for(const CommandLayout& c : kCommands) {
        if(c.cluster == cluster && c.command == command) return &c;
    }
    return nullptr;
}

/* Finds context tag `tag` among the fields (a structure). */
bool find_field(const uint8_t* fields, size_t len, uint8_t tag, MatterTlvReader* r) {
    // The search restarts at the front on each call, so the request may carry its fields in
    // whatever order. On success the reader is left on the field, ready for a getter; fields that
    // are not a structure count as not found.
    matter_tlv_reader_init_element(r, fields, len);
    if(matter_tlv_next(r) != MatterTlvStatusOk || matter_tlv_reader_type(r) != MatterTlvTypeStructure ||
       matter_tlv_enter_container(r) != MatterTlvStatusOk) {
        return false;
    }
    return matter_tlv_find(r, ctx(tag)) == MatterTlvStatusOk;
}

}  // namespace

bool command_known(ClusterId cluster, CommandId command) {
    return command_layout(cluster, command) != nullptr;
}

// Turns the request's TLV into the packed bytes the cluster logic parses. Each field in the
// command's row is required, even one whose value is dropped. ArmFailSafe with 60 and 5 gives 3C
// 00, then 05 and seven zero bytes. out_len stays 0 unless the whole payload was built.
Status command_payload(const ConcreteCommandPath& path, const uint8_t* fields, size_t len, uint8_t* out, size_t cap,
                       size_t* out_len) {
    *out_len = 0;
    const CommandLayout* c = command_layout(path.mClusterId, path.mCommandId);
    if(c == nullptr) return Status::Success; /* no fields the cluster logic reads */
    size_t at = 0;
    for(uint8_t i = 0; i < c->count; i++) {
        MatterTlvReader r;
        if(!find_field(fields, len, c->fields[i].tag, &r)) return Status::InvalidCommand;
        const char kind = c->fields[i].kind;
        // The field has to be present, but adds nothing to the payload. The group list of
        // GetGroupMembership is such a field; command_response reads it from the TLV instead.
        if(kind == 'x') continue;
        if(kind == 's' || kind == 'o') {
            const uint8_t* data = nullptr;
            size_t n = 0;
            const MatterTlvStatus st = kind == 's' ? matter_tlv_get_utf8(&r, (const char**)&data, &n)
                                                   : matter_tlv_get_bytes(&r, &data, &n);
            if(st != MatterTlvStatusOk) return Status::InvalidCommand;
            // 255 in a one-byte length means a null string in the store's format, so 254 is the
            // longest that can be told apart from it.
            if(n > 254) return Status::ConstraintError;
            if(at + 1 + n > cap) return Status::ResourceExhausted;
            out[at++] = (uint8_t)n;
            if(n) memcpy(out + at, data, n);
            at += n;
            continue;
        }
        const size_t size = field_size(kind, nullptr, 0);
        uint64_t v = 0;
        // The element type is checked as well as the getter's result, so a number encoded as
        // signed is an invalid command even when it isn't negative.
        if(matter_tlv_reader_type(&r) != MatterTlvTypeUnsignedInt || matter_tlv_get_uint(&r, &v) != MatterTlvStatusOk) {
            return Status::InvalidCommand;
        }
        // A number too wide for its field, such as 300 in one byte, is an error here; put_le would
        // quietly store 44.
        if(v > all_ones(size)) return Status::ConstraintError;
        if(at + size > cap) return Status::ResourceExhausted;
        put_le(out + at, v, size);
        at += size;
    }
    *out_len = at;
    return Status::Success;
}

namespace {

/* Statuses that answer the command itself, not the field of its response. */
bool interaction_level(Status s) {
    // command_response builds nothing for these, so that they reach the peer as the status of the
    // command. Other statuses may travel inside a response's status field.
    return s == Status::InvalidCommand || s == Status::UnsupportedAccess || s == Status::UnsupportedEndpoint ||
           s == Status::UnsupportedCluster || s == Status::UnsupportedCommand || s == Status::ResourceExhausted ||
           s == Status::NeedsTimedInteraction;
}

/* General Commissioning's CommissioningErrorEnum for the cluster logic's status. */
bool commissioning_error(Status s, uint8_t* code) {
    // A status without an equivalent code returns false, and command_response then produces no
    // response structure.
    switch(s) {
    case Status::Success: *code = 0; return true;            /* OK */
    case Status::ConstraintError: *code = 1; return true;    /* ValueOutsideRange */
    case Status::FailsafeRequired: *code = 3; return true;   /* NoFailSafe */
    case Status::Busy: *code = 4; return true;               /* BusyWithOtherAdmin */
    default: return false;
    }
}

}  // namespace

// Returns true when out holds a complete response structure. On false the caller has just the
// status to answer with, and must ignore response, out and out_len: response may already be set
// when the writer fails.
bool command_response(const ConcreteCommandPath& path, FabricIndex fabric, Status status, const uint8_t* fields,
                      size_t len, CommandId* response, uint8_t* out, size_t cap, size_t* out_len) {
    if(interaction_level(status)) return false;
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, out, cap);
    if(path.mClusterId == C::Groups::Id) {
        namespace G = C::Groups::Commands;
        uint16_t group = 0;
        MatterTlvReader r;
        // These three responses repeat the group id, which is read again from the request because
        // the status alone doesn't carry it.
        if(path.mCommandId == G::AddGroup::Id || path.mCommandId == G::ViewGroup::Id ||
           path.mCommandId == G::RemoveGroup::Id) {
            if(!find_field(fields, len, 0, &r) || matter_tlv_get_u16(&r, &group) != MatterTlvStatusOk) return false;
        }
        matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        switch(path.mCommandId) {
        case G::AddGroup::Id:
        case G::RemoveGroup::Id:
        case G::ViewGroup::Id:
            /* AddGroupResponse 0x00, ViewGroupResponse 0x01, RemoveGroupResponse 0x03: status, group. */
            *response = path.mCommandId;
            // The status goes inside the response, so a failure such as a constraint error is
            // still answered with the command's own response.
            matter_tlv_put_uint(&w, ctx(0), static_cast<uint8_t>(status));
            matter_tlv_put_uint(&w, ctx(1), group);
            if(path.mCommandId == G::ViewGroup::Id) matter_tlv_put_utf8(&w, ctx(2), "", 0); /* names are not kept */
            break;
        case G::GetGroupMembership::Id: {
            /* The capacity left, and the groups asked for that this endpoint is in (all of them
             * for an empty list). */
            GroupId member[16];
            uint8_t capacity = 0;
            const size_t n = GroupMembership(path.mEndpointId, fabric, member, 16, &capacity);
            *response = path.mCommandId;
            matter_tlv_put_uint(&w, ctx(0), capacity);
            matter_tlv_start_container(&w, ctx(1), MatterTlvTypeArray);
            // The second bound matters if the membership count is larger than the 16 entries the
            // array can hold.
            for(size_t i = 0; i < n && i < 16; i++) {
                // Starts as true so that a request without a readable list reports every group in
                // member.
                bool asked = true;
                MatterTlvReader list;
                // The list is opened afresh for each member, because the reader only moves
                // forward. With members 1 and 5 and a request for 5 and 7, only 5 is written.
                if(find_field(fields, len, 0, &list) && matter_tlv_reader_type(&list) == MatterTlvTypeArray &&
                   matter_tlv_enter_container(&list) == MatterTlvStatusOk) {
                    bool any = false;
                    asked = false;
                    uint16_t g = 0;
                    while(matter_tlv_next(&list) == MatterTlvStatusOk) {
                        any = true;
                        if(matter_tlv_get_u16(&list, &g) == MatterTlvStatusOk && g == member[i]) asked = true;
                    }
                    // An empty list asks for everything. An entry that can't be read still counts
                    // as an entry, so it doesn't turn the request into one for all groups.
                    asked = asked || !any;
                }
                if(asked) matter_tlv_put_uint(&w, matter_tlv_tag_anonymous(), member[i]);
            }
            matter_tlv_end_container(&w);
            break;
        }
        // The remaining group commands have no response of their own; the structure begun above is
        // abandoned.
        default: return false;
        }
        matter_tlv_end_container(&w);
    } else if(path.mClusterId == C::GeneralCommissioning::Id) {
        /* ArmFailSafe, SetRegulatoryConfig, CommissioningComplete answer with their responses
         * 0x01, 0x03, 0x05: error code, debug text. */
        uint8_t code = 0;
        if(!commissioning_error(status, &code)) return false;
        *response = path.mCommandId + 1;
        matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        matter_tlv_put_uint(&w, ctx(0), code);
        matter_tlv_put_utf8(&w, ctx(1), "", 0);
        matter_tlv_end_container(&w);
    } else if(path.mClusterId == C::GeneralDiagnostics::Id &&
              path.mCommandId == C::GeneralDiagnostics::Commands::TimeSnapshot::Id && status == Status::Success) {
        /* TimeSnapshotResponse 0x02: the monotonic time, and the real time once it is known. */
        System::Clock::ClockBase& clock = System::SystemClock();
        System::Clock::Milliseconds64 real;
        *response = 0x02;
        matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
        matter_tlv_put_uint(&w, ctx(0), clock.GetMonotonicMilliseconds64().count());
        // Null tells the peer that the device has no real time; the monotonic time above is sent
        // regardless.
        if(clock.GetClock_RealTimeMS(real).IsSuccess()) {
            matter_tlv_put_uint(&w, ctx(1), real.count());
        } else {
            matter_tlv_put_null(&w, ctx(1));
        }
        matter_tlv_end_container(&w);
    } else {
        return false;
    }
    // The results of the single writes are not looked at, so this is where a response that didn't
    // fit in out has to show up.
    return matter_tlv_writer_finish(&w, out_len) == MatterTlvStatusOk;
}

// Goes by the ids alone, so it also answers for commands that have no row in kCommands.
bool command_needs_timed(ClusterId cluster, CommandId command) {
    /* Opening or revoking a commissioning window: the standard's timed commands of this composition. */
    return cluster == C::AdministratorCommissioning::Id && command <= 0x02;
}

}  // namespace matter_im_server
