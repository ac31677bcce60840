/* Matter TLV reader and writer. A control byte carries the tag form in its top three bits and
 * the element type in the low five; the tag, then the length or value, follow it. */
#include "matter_tlv.h"

#include <string.h>

#include "kelo/core/check.h"
#include "matter_le.h"

namespace {

/* Element type codes of the control byte. */
constexpr uint8_t kCodeInt8 = 0x00;   /* 0x00..0x03: signed, 1/2/4/8 bytes */
// For integers and strings the low two bits of the code give the width of the field that follows
// as a power of two: 0x06 is an unsigned integer of 1 << 2 = 4 bytes. parse_header and the writers
// both count on this, so these base codes must stay multiples of four.
constexpr uint8_t kCodeUint8 = 0x04;  /* 0x04..0x07: unsigned */
constexpr uint8_t kCodeFalse = 0x08;
constexpr uint8_t kCodeTrue = 0x09;
constexpr uint8_t kCodeFloat = 0x0A;
constexpr uint8_t kCodeDouble = 0x0B;
constexpr uint8_t kCodeUtf8 = 0x0C;   /* 0x0C..0x0F: length field of 1/2/4/8 bytes */
constexpr uint8_t kCodeBytes = 0x10;  /* 0x10..0x13 */
constexpr uint8_t kCodeNull = 0x14;
constexpr uint8_t kCodeStructure = 0x15;
constexpr uint8_t kCodeArray = 0x16;
constexpr uint8_t kCodeList = 0x17;
constexpr uint8_t kCodeEnd = 0x18;

/* Tag forms (top three bits of the control byte) and the bytes each takes. */
enum TagForm : uint8_t {
    kFormAnonymous = 0,
    kFormContext = 1,
    kFormCommon2 = 2,
    kFormCommon4 = 3,
    kFormImplicit2 = 4,
    kFormImplicit4 = 5,
    kFormFull6 = 6,
    kFormFull8 = 7,
};
// Indexed by TagForm, so the order must match the enumerators. A form is three bits wide and so
// stays within the eight entries.
constexpr uint8_t kTagBytes[8] = {0, 1, 2, 4, 2, 4, 6, 8};

/* One element's header as decoded from the input. */
struct Header {
    uint8_t code;
    uint8_t type; /* MatterTlvType; None for the end marker */
    MatterTlvTag tag;
    uint64_t value;   /* scalar value or string length */
    size_t value_pos; /* string bytes or container content */
    size_t next;      /* offset after the element (after the header for containers) */
};

// The tests run in rising order of code and each relies on the ones before it: 0x0D falls past the
// double test and is caught by `<= 0x0F` as a UTF-8 string. The end marker matches none of them
// and becomes MatterTlvTypeNone.
MatterTlvType type_of(uint8_t code) {
    if(code <= 0x03) return MatterTlvTypeSignedInt;
    if(code <= 0x07) return MatterTlvTypeUnsignedInt;
    if(code <= kCodeTrue) return MatterTlvTypeBool;
    if(code == kCodeFloat) return MatterTlvTypeFloat;
    if(code == kCodeDouble) return MatterTlvTypeDouble;
    if(code <= 0x0F) return MatterTlvTypeUtf8String;
    if(code <= 0x13) return MatterTlvTypeByteString;
    if(code == kCodeNull) return MatterTlvTypeNull;
    if(code == kCodeStructure) return MatterTlvTypeStructure;
    if(code == kCodeArray) return MatterTlvTypeArray;
    if(code == kCodeList) return MatterTlvTypeList;
    return MatterTlvTypeNone;
}

bool is_container(uint8_t type) {
    return type == MatterTlvTypeStructure || type == MatterTlvTypeArray ||
           type == MatterTlvTypeList;
}

/* Decodes the element at `pos`; every length is checked against `size` first. */
MatterTlvStatus parse_header(const uint8_t* d, size_t size, size_t pos, Header* h) {
    // This is also where a container without an end marker is noticed: skip_content keeps asking
    // for one more element until the input runs out here.
    if(pos >= size) return MatterTlvStatusErrorTruncated;
    const uint8_t control = d[pos++];
    // For example, 0x35 splits into form 1 (context tag) and code 0x15 (structure).
    const uint8_t form = control >> 5;
    h->code = control & 0x1F;
    // With the reserved codes refused here, a header that leaves this function with type None can
    // only be an end marker.
    if(h->code > kCodeEnd) return MatterTlvStatusErrorMalformed;
    // An end marker carries no tag, so only the plain byte 0x18 is accepted; 0x38, the same code
    // with a context form, is malformed.
    if(h->code == kCodeEnd && form != kFormAnonymous) return MatterTlvStatusErrorMalformed;
    h->type = type_of(h->code);

    const size_t tag_bytes = kTagBytes[form];
    // `pos` was below `size` before its increment, so `size - pos` cannot wrap, whereas `pos +
    // tag_bytes` might. The later length checks are written the same way for the same reason.
    if(size - pos < tag_bytes) return MatterTlvStatusErrorTruncated;
    const uint8_t* t = d + pos;
    MatterTlvTag tag = matter_tlv_tag_anonymous();
    switch(form) {
    case kFormAnonymous: break;
    case kFormContext: tag = matter_tlv_tag_context(t[0]); break;
    case kFormCommon2:
    case kFormCommon4: tag = matter_tlv_tag_common((uint32_t)matter_get_le(t, tag_bytes)); break;
    case kFormImplicit2:
    case kFormImplicit4: tag = matter_tlv_tag_implicit((uint32_t)matter_get_le(t, tag_bytes)); break;
    default:
        // Vendor and profile take the first four bytes, which leaves 6 - 4 = 2 or 8 - 4 = 4 bytes
        // for the number.
        tag = matter_tlv_tag_fully_qualified((uint16_t)matter_get_le(t, 2), (uint16_t)matter_get_le(t + 2, 2),
                                             (uint32_t)matter_get_le(t + 4, tag_bytes - 4));
        break;
    }
    h->tag = tag;
    pos += tag_bytes;

    size_t field = 0; /* bytes of the value or the length field */
    if(h->code <= 0x07) {
        field = (size_t)1 << (h->code & 3);
    } else if(h->code == kCodeFloat) {
        field = 4;
    } else if(h->code == kCodeDouble) {
        field = 8;
    } else if(h->code >= kCodeUtf8 && h->code <= 0x13) {
        field = (size_t)1 << (h->code & 3);
    }
    if(size - pos < field) return MatterTlvStatusErrorTruncated;
    // Null, containers, booleans and the end marker have a field of 0 bytes, for which
    // matter_get_le reads nothing and returns 0.
    h->value = matter_get_le(d + pos, field);
    pos += field;
    if(h->code <= 0x03 && field < 8) {
        /* Sign-extend from the encoded width. */
        const uint64_t sign = (uint64_t)1 << (field * 8 - 1);
        // With one byte the sign bit is 0x80: 0xFE becomes 0x7E, and 0x7E - 0x80 wraps to the
        // 64-bit pattern of -2. A positive 0x05 becomes 0x85 and comes back as 5.
        h->value = (h->value ^ sign) - sign;
    }
    // A boolean has no payload; its value is the code itself.
    if(h->code == kCodeFalse || h->code == kCodeTrue) h->value = h->code == kCodeTrue;
    // Taken before the string bytes are stepped over, so it points at the first of them.
    h->value_pos = pos;
    if(h->type == MatterTlvTypeUtf8String || h->type == MatterTlvTypeByteString) {
        // Compared as 64 bits before the cast below, so a length too large for size_t is refused
        // instead of being cut down to a small one.
        if(h->value > size - pos) return MatterTlvStatusErrorTruncated;
        pos += (size_t)h->value;
    }
    // For a container this is the offset of its first element. The content is not looked at here;
    // skip_content or the reader walks it.
    h->next = pos;
    return MatterTlvStatusOk;
}

/* From the first element of a container's content, finds the offset after its end marker.
 * Iterative, so nesting costs no stack. */
MatterTlvStatus skip_content(const uint8_t* d, size_t size, size_t pos, size_t* after) {
    // The container whose content starts at `pos` counts as already open. For the content 15 18 18
    // the depth goes 1, 2, 1, 0 and `after` ends three bytes past `pos`.
    size_t depth = 1;
    // The loop ends on any input, since every parsed header moves `pos` on by at least one byte.
    // `*after` is written only on success, so a caller's variable keeps its value when an error is
    // returned.
    while(depth > 0) {
        Header h;
        MatterTlvStatus s = parse_header(d, size, pos, &h);
        if(s != MatterTlvStatusOk) return s;
        if(h.code == kCodeEnd) {
            depth--;
        } else if(is_container(h.type)) {
            depth++;
        }
        pos = h.next;
    }
    *after = pos;
    return MatterTlvStatusOk;
}

/* Whether a tag may stand in a container of `parent` (MatterTlvTypeNone: top level). */
bool tag_allowed(uint8_t parent, MatterTlvTag tag) {
    // The writer and the reader share these rules but react differently: write_header fails a
    // check, while matter_tlv_next returns MatterTlvStatusErrorMalformed. A context tag gets its
    // meaning from the container around it, so it is refused at top level.
    switch(parent) {
    case MatterTlvTypeStructure: return tag.kind != MatterTlvTagKindAnonymous;
    case MatterTlvTypeArray: return tag.kind == MatterTlvTagKindAnonymous;
    case MatterTlvTypeList: return true;
    default: return tag.kind != MatterTlvTagKindContext;
    }
}

/* ---- writer internals ---- */

uint8_t parent_of(const MatterTlvWriter* w) {
    return w->depth ? w->containers[w->depth - 1] : (uint8_t)MatterTlvTypeNone;
}

// Picks the shortest form that holds the number: 0xFFFF still takes the two-byte form, 0x10000 the
// four-byte one. The result for a fully qualified tag includes the four bytes of vendor and
// profile.
size_t tag_size_and_form(MatterTlvTag tag, uint8_t* form) {
    const bool small = tag.number <= 0xFFFF;
    switch(tag.kind) {
    case MatterTlvTagKindAnonymous: *form = kFormAnonymous; break;
    case MatterTlvTagKindContext: *form = kFormContext; break;
    case MatterTlvTagKindCommonProfile: *form = small ? kFormCommon2 : kFormCommon4; break;
    case MatterTlvTagKindImplicitProfile: *form = small ? kFormImplicit2 : kFormImplicit4; break;
    case MatterTlvTagKindFullyQualified: *form = small ? kFormFull6 : kFormFull8; break;
    default: kelo_check(false, "TLV: unknown tag kind");
    }
    return kTagBytes[*form];
}

/* Writes control byte and tag and reserves `extra` bytes after them; null when full. */
uint8_t* write_header(MatterTlvWriter* w, MatterTlvTag tag, uint8_t code, size_t extra) {
    kelo_check(w != nullptr);
    kelo_check(tag.kind != MatterTlvTagKindContext || tag.number <= 0xFF,
               "TLV: context tag above 255");
    // Tested before the sticky status, so a misplaced tag is noticed even when the buffer filled
    // up earlier.
    kelo_check(tag_allowed(parent_of(w), tag), "TLV: tag not allowed in this container");
    if(w->status != MatterTlvStatusOk) return nullptr;
    uint8_t form = 0;
    const size_t tag_bytes = tag_size_and_form(tag, &form);
    const size_t need = 1 + tag_bytes + extra;
    // `len` never exceeds `size`, so the difference cannot wrap. Room for the header and the
    // payload is claimed together, so an element that does not fit leaves nothing half written.
    if(w->size - w->len < need) {
        w->status = MatterTlvStatusErrorBufferTooSmall;
        return nullptr;
    }
    uint8_t* p = w->buf + w->len;
    *p++ = (uint8_t)(form << 5 | code);
    if(tag.kind == MatterTlvTagKindFullyQualified) {
        matter_put_le(p, tag.vendor, 2);
        matter_put_le(p + 2, tag.profile, 2);
        matter_put_le(p + 4, tag.number, tag_bytes - 4);
    } else {
        matter_put_le(p, tag.number, tag_bytes);
    }
    // `len` already covers the `extra` bytes, which hold nothing meaningful yet. The caller must
    // fill exactly that many at the returned pointer.
    w->len += need;
    return p + tag_bytes;
}

// Takes a count of significant bits, not the value itself. The result goes into the low two bits
// of the element code and also gives the byte count as 1 << result.
unsigned width_code(uint64_t magnitude_bits) {
    /* 0: 1 byte, 1: 2, 2: 4, 3: 8 */
    if(magnitude_bits <= 8) return 0;
    if(magnitude_bits <= 16) return 1;
    if(magnitude_bits <= 32) return 2;
    return 3;
}

MatterTlvStatus put_string(MatterTlvWriter* w, MatterTlvTag tag, uint8_t base, const void* data,
                           size_t len) {
    kelo_check(data != nullptr || len == 0);
    // The length field is as narrow as the length allows. A UTF-8 string of 300 bytes gets wc = 1,
    // so the code is 0x0D and the length is written as 2C 01.
    const unsigned wc = len <= 0xFF ? 0 : len <= 0xFFFF ? 1 : 2;
    const size_t field = (size_t)1 << wc;
    if(len > SIZE_MAX - field) {
        w->status = MatterTlvStatusErrorBufferTooSmall;
        return w->status;
    }
    uint8_t* p = write_header(w, tag, (uint8_t)(base + wc), field + len);
    if(!p) return w->status;
    matter_put_le(p, len, field);
    // memcpy must not be given a null pointer even for zero bytes, and `data` may be null when
    // `len` is 0.
    if(len) memcpy(p + field, data, len);
    return MatterTlvStatusOk;
}

}  // namespace

extern "C" {

// The kind is part of the identity: context tag 1 and common profile tag 1 differ. Vendor and
// profile count only for fully qualified tags, and the number is ignored for anonymous ones.
bool matter_tlv_tag_equal(MatterTlvTag a, MatterTlvTag b) {
    if(a.kind != b.kind) return false;
    if(a.kind == MatterTlvTagKindAnonymous) return true;
    if(a.number != b.number) return false;
    return a.kind != MatterTlvTagKindFullyQualified ||
           (a.vendor == b.vendor && a.profile == b.profile);
}

void matter_tlv_writer_init(MatterTlvWriter* w, uint8_t* buf, size_t size) {
    kelo_check(w != nullptr);
    kelo_check(buf != nullptr || size == 0);
    // Zeroing is the valid start state: MatterTlvStatusOk is 0, and a depth of 0 means top level.
    memset(w, 0, sizeof *w);
    w->buf = buf;
    w->size = size;
}

MatterTlvStatus matter_tlv_put_int(MatterTlvWriter* w, MatterTlvTag tag, int64_t value) {
    unsigned wc = 3;
    // The signed range decides, not the size of the number: 127 fits one byte, but 128 needs two,
    // because the single byte 0x80 would be read back as -128.
    if(value >= INT8_MIN && value <= INT8_MAX) {
        wc = 0;
    } else if(value >= INT16_MIN && value <= INT16_MAX) {
        wc = 1;
    } else if(value >= INT32_MIN && value <= INT32_MAX) {
        wc = 2;
    }
    const size_t n = (size_t)1 << wc;
    uint8_t* p = write_header(w, tag, (uint8_t)(kCodeInt8 + wc), n);
    if(!p) return w->status;
    // The cast keeps the two's complement pattern, whose low `n` bytes are the encoding: -2 in one
    // byte is FE.
    matter_put_le(p, (uint64_t)value, n);
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_put_uint(MatterTlvWriter* w, MatterTlvTag tag, uint64_t value) {
    unsigned bits = 0;
    // Counts the bits up to the highest one set: 255 has 8 and takes one byte, 256 has 9 and takes
    // two. Zero has none and still takes one byte.
    for(uint64_t v = value; v; v >>= 1) bits++;
    const unsigned wc = width_code(bits);
    const size_t n = (size_t)1 << wc;
    uint8_t* p = write_header(w, tag, (uint8_t)(kCodeUint8 + wc), n);
    if(!p) return w->status;
    matter_put_le(p, value, n);
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_put_bool(MatterTlvWriter* w, MatterTlvTag tag, bool value) {
    // The value sits in the control byte, so no payload is reserved and the returned pointer only
    // tells success from failure.
    return write_header(w, tag, value ? kCodeTrue : kCodeFalse, 0) ? MatterTlvStatusOk
                                                                    : w->status;
}

MatterTlvStatus matter_tlv_put_float(MatterTlvWriter* w, MatterTlvTag tag, float value) {
    uint32_t bits;
    // Copies the bit pattern instead of converting the number, and memcpy does so without breaking
    // the aliasing rules.
    memcpy(&bits, &value, 4);
    uint8_t* p = write_header(w, tag, kCodeFloat, 4);
    if(!p) return w->status;
    matter_put_le(p, bits, 4);
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_put_double(MatterTlvWriter* w, MatterTlvTag tag, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    uint8_t* p = write_header(w, tag, kCodeDouble, 8);
    if(!p) return w->status;
    matter_put_le(p, bits, 8);
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_put_null(MatterTlvWriter* w, MatterTlvTag tag) {
    return write_header(w, tag, kCodeNull, 0) ? MatterTlvStatusOk : w->status;
}

MatterTlvStatus matter_tlv_put_utf8(MatterTlvWriter* w, MatterTlvTag tag, const char* data,
                                    size_t len) {
    return put_string(w, tag, kCodeUtf8, data, len);
}

MatterTlvStatus matter_tlv_put_bytes(MatterTlvWriter* w, MatterTlvTag tag, const uint8_t* data,
                                     size_t len) {
    return put_string(w, tag, kCodeBytes, data, len);
}

MatterTlvStatus matter_tlv_start_container(MatterTlvWriter* w, MatterTlvTag tag,
                                           MatterTlvType type) {
    kelo_check(is_container(type), "TLV: not a container type");
    // `depth` is the index of the next free slot in `containers`, so it must be below the limit
    // before the push further down.
    kelo_check(w != nullptr && w->depth < MATTER_TLV_MAX_DEPTH, "TLV: containers nested too deep");
    const uint8_t code = type == MatterTlvTypeStructure ? kCodeStructure
                         : type == MatterTlvTypeArray   ? kCodeArray
                                                        : kCodeList;
    // Must come before the push: write_header checks the tag against the enclosing container, and
    // after the push it would check it against the new one. The result can be dropped because a
    // failure stays in `w->status`, which is returned below.
    write_header(w, tag, code, 0);
    /* Tracked even when the buffer is full, so the caller's balance is still checked. */
    w->containers[w->depth++] = (uint8_t)type;
    return w->status;
}

MatterTlvStatus matter_tlv_end_container(MatterTlvWriter* w) {
    kelo_check(w != nullptr && w->depth > 0, "TLV: no container to end");
    // Popped before the status is looked at, to match matter_tlv_start_container, which pushes
    // even after a failure.
    w->depth--;
    if(w->status != MatterTlvStatusOk) return w->status;
    if(w->len == w->size) {
        w->status = MatterTlvStatusErrorBufferTooSmall;
        return w->status;
    }
    // The anonymous form is 0, so the bare code is the complete control byte.
    w->buf[w->len++] = kCodeEnd;
    return MatterTlvStatusOk;
}

// Neither `depth` nor `containers` changes, so the bytes must be whole elements that close every
// container they open, with tags that suit the container now open.
MatterTlvStatus matter_tlv_put_raw(MatterTlvWriter* w, const uint8_t* data, size_t len) {
    kelo_check(w != nullptr && (data != nullptr || len == 0));
    if(w->status != MatterTlvStatusOk) return w->status;
    if(w->size - w->len < len) {
        w->status = MatterTlvStatusErrorBufferTooSmall;
        return w->status;
    }
    if(len) memcpy(w->buf + w->len, data, len);
    w->len += len;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_put_element(MatterTlvWriter* w, MatterTlvTag tag,
                                       const MatterTlvReader* r) {
    kelo_check(r != nullptr);
    switch(r->type) {
    // Scalars are encoded afresh, so an integer may come out narrower than it was read: a 5 stored
    // in four bytes is written in one.
    case MatterTlvTypeSignedInt: return matter_tlv_put_int(w, tag, (int64_t)r->value);
    case MatterTlvTypeUnsignedInt: return matter_tlv_put_uint(w, tag, r->value);
    case MatterTlvTypeBool: return matter_tlv_put_bool(w, tag, r->value != 0);
    case MatterTlvTypeNull: return matter_tlv_put_null(w, tag);
    case MatterTlvTypeFloat:
    case MatterTlvTypeDouble: {
        /* Same width as read, bit for bit. */
        const size_t n = r->type == MatterTlvTypeFloat ? 4 : 8;
        uint8_t* p = write_header(w, tag, r->code, n);
        if(!p) return w->status;
        matter_put_le(p, r->value, n);
        return MatterTlvStatusOk;
    }
    case MatterTlvTypeUtf8String:
    case MatterTlvTypeByteString:
        return put_string(w, tag, r->type == MatterTlvTypeUtf8String ? kCodeUtf8 : kCodeBytes,
                          r->data + r->value_pos, (size_t)r->value);
    case MatterTlvTypeStructure:
    case MatterTlvTypeArray:
    case MatterTlvTypeList: {
        if(!r->pending) return MatterTlvStatusErrorWrongType;
        size_t after = 0;
        // The container is walked to its end before the writer is touched, so broken input leaves
        // the writer and its status unchanged.
        MatterTlvStatus s = skip_content(r->data, r->size, r->value_pos, &after);
        if(s != MatterTlvStatusOk) return s;
        // Includes the end marker. That is why the copy closes itself and the writer's `depth` is
        // not involved.
        const size_t content = after - r->value_pos;
        uint8_t* p = write_header(w, tag, r->code, content);
        if(!p) return w->status;
        // Everything inside keeps its own tags and integer widths; only the outermost tag is
        // replaced.
        memcpy(p, r->data + r->value_pos, content);
        return MatterTlvStatusOk;
    }
    default: return MatterTlvStatusErrorWrongType;
    }
}

MatterTlvStatus matter_tlv_writer_finish(MatterTlvWriter* w, size_t* len) {
    kelo_check(w != nullptr);
    kelo_check(w->depth == 0, "TLV: container left open");
    // A failed write reports length 0, so a caller that uses only the length does not pick up a
    // partial encoding.
    if(len) *len = w->status == MatterTlvStatusOk ? w->len : 0;
    return w->status;
}

/* ---- reader ---- */

void matter_tlv_reader_init(MatterTlvReader* r, const uint8_t* data, size_t size) {
    kelo_check(r != nullptr);
    kelo_check(data != nullptr || size == 0);
    memset(r, 0, sizeof *r);
    r->data = data;
    r->size = size;
}

void matter_tlv_reader_init_element(MatterTlvReader* r, const uint8_t* data, size_t size) {
    matter_tlv_reader_init(r, data, size);
    // Set after the init, which clears the whole struct.
    r->any_tag = true;
}

MatterTlvStatus matter_tlv_next(MatterTlvReader* r) {
    kelo_check(r != nullptr);
    // The previous element was a container that nobody entered, and `pos` still points at its
    // first element. If the skip fails, `pending` stays set, so calling again gives the same
    // error.
    if(r->pending) {
        size_t after = 0;
        MatterTlvStatus s = skip_content(r->data, r->size, r->value_pos, &after);
        if(s != MatterTlvStatusOk) return s;
        r->pos = after;
        r->pending = false;
    }
    // Cleared before anything below can fail, so that after an end or an error the getters answer
    // MatterTlvStatusErrorWrongType instead of handing out the old value.
    r->type = MatterTlvTypeNone;
    // Further calls keep returning the end until matter_tlv_exit_container clears the flag.
    if(r->at_end) return MatterTlvStatusEnd;
    // Running out of input is a proper end only at top level. Inside a container parse_header
    // reports it as truncated, since the end marker has not been seen.
    if(r->pos == r->size && r->depth == 0) {
        r->at_end = true;
        return MatterTlvStatusEnd;
    }
    Header h;
    MatterTlvStatus s = parse_header(r->data, r->size, r->pos, &h);
    if(s != MatterTlvStatusOk) return s;
    if(h.code == kCodeEnd) {
        if(r->depth == 0) return MatterTlvStatusErrorMalformed;
        r->at_end = true; /* the marker stays for exit_container to consume */
        return MatterTlvStatusEnd;
    }
    const uint8_t parent = r->depth ? r->containers[r->depth - 1] : (uint8_t)MatterTlvTypeNone;
    // `any_tag` lifts the rule only for top-level elements; whatever is nested in them is still
    // checked.
    if(!(r->any_tag && r->depth == 0) && !tag_allowed(parent, h.tag)) return MatterTlvStatusErrorMalformed;
    r->elem_pos = r->pos;
    r->type = h.type;
    r->code = h.code;
    r->tag = h.tag;
    r->value = h.value;
    r->value_pos = h.value_pos;
    // For the bytes 15 24 00 01 18 the first call leaves `elem_pos` 0 and both `value_pos` and
    // `pos` at 1, with `pending` set. The next call then skips to offset 5, while entering the
    // container continues at offset 1.
    r->pos = h.next;
    r->pending = is_container(h.type);
    return MatterTlvStatusOk;
}

// An element with another tag has already been stepped onto when the mismatch is reported, so a
// repeated call tests the one after it. This suits fields in a fixed order, not optional ones that
// may be absent.
MatterTlvStatus matter_tlv_next_tagged(MatterTlvReader* r, MatterTlvTag tag) {
    MatterTlvStatus s = matter_tlv_next(r);
    if(s == MatterTlvStatusEnd) return MatterTlvStatusErrorNotFound;
    if(s != MatterTlvStatusOk) return s;
    return matter_tlv_tag_equal(r->tag, tag) ? MatterTlvStatusOk : MatterTlvStatusErrorNotFound;
}

// The search starts after the current element and never goes back. Tags must be asked for in the
// order they appear, and a miss leaves the reader at the end of the container. With duplicate
// tags, each call finds the next one.
MatterTlvStatus matter_tlv_find(MatterTlvReader* r, MatterTlvTag tag) {
    for(;;) {
        MatterTlvStatus s = matter_tlv_next(r);
        if(s == MatterTlvStatusEnd) return MatterTlvStatusErrorNotFound;
        if(s != MatterTlvStatusOk) return s;
        if(matter_tlv_tag_equal(r->tag, tag)) return MatterTlvStatusOk;
    }
}

MatterTlvType matter_tlv_reader_type(const MatterTlvReader* r) {
    kelo_check(r != nullptr);
    return (MatterTlvType)r->type;
}

MatterTlvTag matter_tlv_reader_tag(const MatterTlvReader* r) {
    kelo_check(r != nullptr);
    return r->tag;
}

uint8_t matter_tlv_reader_depth(const MatterTlvReader* r) {
    kelo_check(r != nullptr);
    return r->depth;
}

MatterTlvStatus matter_tlv_get_int(const MatterTlvReader* r, int64_t* out) {
    kelo_check(r != nullptr && out != nullptr);
    // Signed and unsigned are not converted into each other: a 5 encoded as unsigned is refused
    // here.
    if(r->type != MatterTlvTypeSignedInt) return MatterTlvStatusErrorWrongType;
    *out = (int64_t)r->value;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_get_uint(const MatterTlvReader* r, uint64_t* out) {
    kelo_check(r != nullptr && out != nullptr);
    if(r->type != MatterTlvTypeUnsignedInt) return MatterTlvStatusErrorWrongType;
    *out = r->value;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_get_uint_max(const MatterTlvReader* r, uint64_t max, uint64_t* out) {
    uint64_t v = 0;
    MatterTlvStatus s = matter_tlv_get_uint(r, &v);
    if(s != MatterTlvStatusOk) return s;
    // `*out` is written only after this test, so a caller can preset a default that survives a
    // failure.
    if(v > max) return MatterTlvStatusErrorOutOfRange;
    *out = v;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_get_u8(const MatterTlvReader* r, uint8_t* out) {
    uint64_t v = 0;
    // The range is tested before the narrowing cast, so 256 gives MatterTlvStatusErrorOutOfRange
    // and not 0.
    MatterTlvStatus s = matter_tlv_get_uint_max(r, UINT8_MAX, &v);
    if(s == MatterTlvStatusOk) *out = (uint8_t)v;
    return s;
}

MatterTlvStatus matter_tlv_get_u16(const MatterTlvReader* r, uint16_t* out) {
    uint64_t v = 0;
    MatterTlvStatus s = matter_tlv_get_uint_max(r, UINT16_MAX, &v);
    if(s == MatterTlvStatusOk) *out = (uint16_t)v;
    return s;
}

MatterTlvStatus matter_tlv_get_u32(const MatterTlvReader* r, uint32_t* out) {
    uint64_t v = 0;
    MatterTlvStatus s = matter_tlv_get_uint_max(r, UINT32_MAX, &v);
    if(s == MatterTlvStatusOk) *out = (uint32_t)v;
    return s;
}

MatterTlvStatus matter_tlv_get_bool(const MatterTlvReader* r, bool* out) {
    kelo_check(r != nullptr && out != nullptr);
    if(r->type != MatterTlvTypeBool) return MatterTlvStatusErrorWrongType;
    *out = r->value != 0;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_get_float(const MatterTlvReader* r, float* out) {
    kelo_check(r != nullptr && out != nullptr);
    if(r->type != MatterTlvTypeFloat) return MatterTlvStatusErrorWrongType;
    // parse_header read a float as four raw bytes, so the upper half of `value` is zero and the
    // cast loses nothing.
    const uint32_t bits = (uint32_t)r->value;
    memcpy(out, &bits, 4);
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_get_double(const MatterTlvReader* r, double* out) {
    kelo_check(r != nullptr && out != nullptr);
    if(r->type == MatterTlvTypeFloat) {
        float f;
        // Cannot fail, as the type was tested just above, so `f` is set before it is widened.
        MatterTlvStatus s = matter_tlv_get_float(r, &f);
        *out = f;
        return s;
    }
    if(r->type != MatterTlvTypeDouble) return MatterTlvStatusErrorWrongType;
    memcpy(out, &r->value, 8);
    return MatterTlvStatusOk;
}

// The length fits size_t because parse_header has already checked it against the rest of the
// buffer.
MatterTlvStatus matter_tlv_get_bytes(const MatterTlvReader* r, const uint8_t** data, size_t* len) {
    kelo_check(r != nullptr && data != nullptr && len != nullptr);
    if(r->type != MatterTlvTypeByteString) return MatterTlvStatusErrorWrongType;
    *data = r->data + r->value_pos;
    *len = (size_t)r->value;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_get_utf8(const MatterTlvReader* r, const char** data, size_t* len) {
    kelo_check(r != nullptr && data != nullptr && len != nullptr);
    if(r->type != MatterTlvTypeUtf8String) return MatterTlvStatusErrorWrongType;
    *data = (const char*)(r->data + r->value_pos);
    *len = (size_t)r->value;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_get_string(const MatterTlvReader* r, char* out, size_t out_size,
                                      size_t* len) {
    kelo_check(out != nullptr && out_size > 0);
    const char* s = nullptr;
    size_t n = 0;
    // Done first, so that every failure below leaves a terminated empty string.
    out[0] = '\0';
    MatterTlvStatus st = matter_tlv_get_utf8(r, &s, &n);
    if(st != MatterTlvStatusOk) return st;
    // Equality is refused too, because the terminator needs a byte of its own: "room" has 4 bytes
    // and needs an `out_size` of 5.
    if(n >= out_size) return MatterTlvStatusErrorBufferTooSmall;
    memcpy(out, s, n);
    out[n] = '\0';
    // Zero bytes inside the string are copied as they are, so this length can be larger than what
    // strlen finds.
    if(len) *len = n;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_get_element_span(const MatterTlvReader* r, const uint8_t** data,
                                            size_t* len) {
    kelo_check(r != nullptr && data != nullptr && len != nullptr);
    // Entering a container clears `type`, so its span has to be taken before
    // matter_tlv_enter_container.
    if(r->type == MatterTlvTypeNone) return MatterTlvStatusErrorWrongType;
    // For a scalar or a string this is already the end of the element. For a container it lies
    // just after the header, so the end has to be searched for; the reader itself does not move.
    size_t end = r->pos;
    if(r->pending) {
        MatterTlvStatus s = skip_content(r->data, r->size, r->value_pos, &end);
        if(s != MatterTlvStatusOk) return s;
    }
    *data = r->data + r->elem_pos;
    *len = end - r->elem_pos;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_enter_container(MatterTlvReader* r) {
    kelo_check(r != nullptr);
    // matter_tlv_next sets `pending` only for containers, so this test covers both the type and a
    // container that was already entered.
    if(!r->pending) return MatterTlvStatusErrorWrongType;
    // Keeps the push below within `containers`. The refused container stays pending, so
    // matter_tlv_next can still step over it.
    if(r->depth == MATTER_TLV_MAX_DEPTH) return MatterTlvStatusErrorTooDeep;
    // The type must be saved before it is cleared below; matter_tlv_next uses it to judge the tags
    // of the container's elements.
    r->containers[r->depth++] = r->type;
    r->pending = false;
    r->at_end = false;
    r->pos = r->value_pos;
    r->type = MatterTlvTypeNone;
    return MatterTlvStatusOk;
}

MatterTlvStatus matter_tlv_exit_container(MatterTlvReader* r) {
    kelo_check(r != nullptr && r->depth > 0, "TLV: no container to exit");
    size_t pos = r->pos;
    MatterTlvStatus s = MatterTlvStatusOk;
    // If the current element is itself an unentered container, `pos` points into it, and the next
    // end marker found would be the wrong one. It is skipped first.
    if(r->pending) {
        s = skip_content(r->data, r->size, r->value_pos, &pos);
        if(s != MatterTlvStatusOk) return s;
    }
    /* From here (possibly the end marker itself) to after the container's end marker. */
    s = skip_content(r->data, r->size, pos, &pos);
    if(s != MatterTlvStatusOk) return s;
    // The reader changes only after both skips have succeeded; on an error it is still inside the
    // container, at the same place.
    r->pos = pos;
    r->depth--;
    r->pending = false;
    // The flag described the container just left; the one around it may hold more elements.
    r->at_end = false;
    r->type = MatterTlvTypeNone;
    return MatterTlvStatusOk;
}

}  // extern "C"
