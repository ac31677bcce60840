/* Matter message and protocol headers, and the receive counter window. */
#include "matter_message.h"

#include <string.h>

#include "kelo/core/check.h"
#include "matter_le.h"

namespace {

/* Message flags: version in the top four bits, S (source present), DSIZ. */
constexpr uint8_t kFlagSource = 0x04;
constexpr uint8_t kDsizMask = 0x03;
constexpr uint8_t kVersion = 0;

/* Exchange flags. */
constexpr uint8_t kExInitiator = 0x01;
constexpr uint8_t kExAck = 0x02;
constexpr uint8_t kExReliable = 0x04;
constexpr uint8_t kExSecuredExtensions = 0x08;
constexpr uint8_t kExVendor = 0x10;

/* Bounds-checked cursor over outside input. */
struct Cursor {
    // The cursor fails once and for good: after one short read `ok` stays false and later reads
    // return 0 or null without touching `p`. Decoders can therefore read a run of fields and test
    // `ok` once, as long as they do so before reporting success.
    const uint8_t* p;
    size_t left;
    bool ok;
    uint64_t take(size_t n) {
        // The length is compared before the pointer is used, so an empty input with a null buffer
        // fails here and `p` is never read.
        if(!ok || left < n) {
            ok = false;
            return 0;
        }
        uint64_t v = matter_get_le(p, n);
        p += n;
        left -= n;
        return v;
    }
    // Returns a pointer into the input, not a copy, so the caller's buffer must outlive the
    // decoded header. A skip of 0 bytes succeeds and still returns the current position.
    const uint8_t* skip(size_t n) {
        if(!ok || left < n) {
            ok = false;
            return nullptr;
        }
        const uint8_t* at = p;
        p += n;
        left -= n;
        return at;
    }
};

}  // namespace

extern "C" {

// Reads the fixed 8 bytes, then the optional fields in wire order, each one announced by the flags
// or the security flags. `header_len` is written on success only, while `h` may be partly filled
// after an error.
MatterMsgStatus matter_msg_header_decode(const uint8_t* buf, size_t len, MatterMsgHeader* h,
                                         size_t* header_len) {
    kelo_check(h != nullptr && header_len != nullptr && (buf != nullptr || len == 0));
    // Fields the datagram leaves out read as 0, false or null, so no caller sees leftovers from an
    // earlier decode.
    memset(h, 0, sizeof *h);
    Cursor c{buf, len, true};
    const uint8_t flags = (uint8_t)c.take(1);
    h->session_id = (uint16_t)c.take(2);
    h->security_flags = (uint8_t)c.take(1);
    h->counter = (uint32_t)c.take(4);
    // The fixed part is tested before the version, because a failed read yields 0 and would pass
    // for version 0. An input shorter than 8 bytes is thus reported as truncated, whatever its
    // version bits say.
    if(!c.ok) return MatterMsgStatusErrorTruncated;
    if((flags >> 4) != kVersion) return MatterMsgStatusErrorUnsupported;
    if(flags & kFlagSource) {
        h->has_source = true;
        h->source_node_id = c.take(8);
    }
    switch(flags & kDsizMask) {
    case 0: h->dest = MatterMsgDestNone; break;
    case 1:
        h->dest = MatterMsgDestNode;
        h->dest_node_id = c.take(8);
        break;
    case 2:
        h->dest = MatterMsgDestGroup;
        h->dest_group_id = (uint16_t)c.take(2);
        break;
    default: return MatterMsgStatusErrorUnsupported;
    }
    if(h->security_flags & MATTER_MSG_SEC_EXTENSIONS) {
        // If the length itself is cut off it reads as 0 and `skip` returns null, since the cursor
        // has already failed; the test below then reports the truncation.
        h->extensions_len = (uint16_t)c.take(2);
        h->extensions = c.skip(h->extensions_len);
    }
    if(!c.ok) return MatterMsgStatusErrorTruncated;
    *header_len = len - c.left;
    return MatterMsgStatusOk;
}

// Computes the whole size first, so a buffer that is too small is refused before a byte or `len`
// is written. A malformed `h` is a programming error and goes to `kelo_check`, not to a status.
MatterMsgStatus matter_msg_header_encode(const MatterMsgHeader* h, uint8_t* buf, size_t size,
                                         size_t* len) {
    kelo_check(h != nullptr && len != nullptr && (buf != nullptr || size == 0));
    kelo_check(h->dest <= MatterMsgDestGroup, "message: unknown destination kind");
    const bool ext = (h->security_flags & MATTER_MSG_SEC_EXTENSIONS) != 0;
    kelo_check(!ext || h->extensions != nullptr || h->extensions_len == 0);
    // 8 bytes are fixed: flags, session id, security flags and counter. A group message with a
    // source node id needs 8 + 8 + 2 = 18, and two node ids give 24, which is
    // MATTER_MSG_HEADER_MAX.
    const size_t need = 8 + (h->has_source ? 8 : 0) +
                        (h->dest == MatterMsgDestNode    ? 8
                         : h->dest == MatterMsgDestGroup ? 2
                                                         : 0) +
                        (ext ? 2u + h->extensions_len : 0);
    if(size < need) return MatterMsgStatusErrorBufferTooSmall;
    uint8_t* p = buf;
    *p++ = (uint8_t)(kVersion << 4 | (h->has_source ? kFlagSource : 0) | h->dest);
    matter_put_le(p, h->session_id, 2);
    p += 2;
    *p++ = h->security_flags;
    matter_put_le(p, h->counter, 4);
    p += 4;
    if(h->has_source) {
        matter_put_le(p, h->source_node_id, 8);
        p += 8;
    }
    if(h->dest == MatterMsgDestNode) {
        matter_put_le(p, h->dest_node_id, 8);
        p += 8;
    } else if(h->dest == MatterMsgDestGroup) {
        matter_put_le(p, h->dest_group_id, 2);
        p += 2;
    }
    if(ext) {
        matter_put_le(p, h->extensions_len, 2);
        p += 2;
        // Empty extensions may come with a null pointer, which memcpy must not be given even for 0
        // bytes. The length field is still written, as 0.
        if(h->extensions_len) memcpy(p, h->extensions, h->extensions_len);
        p += h->extensions_len;
    }
    *len = (size_t)(p - buf);
    return MatterMsgStatusOk;
}

bool matter_msg_header_is_unsecured(const MatterMsgHeader* h) {
    kelo_check(h != nullptr);
    // Session id 0 is not enough by itself: the group session type or the privacy flag also rules
    // the unsecured session out.
    return h->session_id == 0 && (h->security_flags & MATTER_MSG_SEC_SESSION_GROUP) == 0 &&
           (h->security_flags & MATTER_MSG_SEC_PRIVACY) == 0;
}

// The vendor id precedes the protocol id on the wire and shifts all that follows by 2 bytes, so
// the order of these reads matters. Nothing is refused as unsupported here; the one error is
// truncation.
MatterMsgStatus matter_protocol_header_decode(const uint8_t* buf, size_t len,
                                              MatterProtocolHeader* h, size_t* header_len) {
    kelo_check(h != nullptr && header_len != nullptr && (buf != nullptr || len == 0));
    memset(h, 0, sizeof *h);
    Cursor c{buf, len, true};
    const uint8_t flags = (uint8_t)c.take(1);
    h->opcode = (uint8_t)c.take(1);
    h->exchange_id = (uint16_t)c.take(2);
    h->initiator = flags & kExInitiator;
    h->has_ack = flags & kExAck;
    h->needs_ack = flags & kExReliable;
    h->has_vendor = flags & kExVendor;
    if(h->has_vendor) h->vendor_id = (uint16_t)c.take(2);
    h->protocol_id = (uint16_t)c.take(2);
    if(h->has_ack) h->ack_counter = (uint32_t)c.take(4);
    if(flags & kExSecuredExtensions) {
        h->secured_extensions_len = (uint16_t)c.take(2);
        h->secured_extensions = c.skip(h->secured_extensions_len);
    }
    // One test covers all reads above, because the cursor keeps its first failure.
    if(!c.ok) return MatterMsgStatusErrorTruncated;
    *header_len = len - c.left;
    return MatterMsgStatusOk;
}

MatterMsgStatus matter_protocol_header_encode(const MatterProtocolHeader* h, uint8_t* buf,
                                              size_t size, size_t* len) {
    kelo_check(h != nullptr && len != nullptr && (buf != nullptr || size == 0));
    // The pointer, not the length, decides whether the extensions are present. Non-null with
    // length 0 writes the flag and a zero length, and that is also what decoding such a header
    // yields, so it survives a round trip.
    const bool sx = h->secured_extensions != nullptr;
    // 6 bytes are fixed: flags, opcode, exchange id and protocol id. With a vendor, an
    // acknowledgement and 2 bytes of extensions it comes to 6 + 2 + 4 + 2 + 2 = 16.
    const size_t need = 6 + (h->has_vendor ? 2 : 0) + (h->has_ack ? 4 : 0) +
                        (sx ? 2u + h->secured_extensions_len : 0);
    if(size < need) return MatterMsgStatusErrorBufferTooSmall;
    uint8_t* p = buf;
    *p++ = (uint8_t)((h->initiator ? kExInitiator : 0) | (h->has_ack ? kExAck : 0) |
                     (h->needs_ack ? kExReliable : 0) | (sx ? kExSecuredExtensions : 0) |
                     (h->has_vendor ? kExVendor : 0));
    *p++ = h->opcode;
    matter_put_le(p, h->exchange_id, 2);
    p += 2;
    if(h->has_vendor) {
        matter_put_le(p, h->vendor_id, 2);
        p += 2;
    }
    matter_put_le(p, h->protocol_id, 2);
    p += 2;
    if(h->has_ack) {
        matter_put_le(p, h->ack_counter, 4);
        p += 4;
    }
    if(sx) {
        matter_put_le(p, h->secured_extensions_len, 2);
        p += 2;
        memcpy(p, h->secured_extensions, h->secured_extensions_len);
        p += h->secured_extensions_len;
    }
    *len = (size_t)(p - buf);
    return MatterMsgStatusOk;
}

void matter_status_report_encode(const MatterStatusReport* r, uint8_t out[MATTER_STATUS_REPORT_SIZE]) {
    kelo_check(r != nullptr && out != nullptr);
    matter_put_le(out, r->general_code, 2);
    matter_put_le(out + 2, r->protocol_id, 4);
    matter_put_le(out + 6, r->protocol_code, 2);
}

// Bytes after the first 8 are accepted and ignored, since protocol data may follow. A short input
// leaves `r` untouched.
MatterMsgStatus matter_status_report_decode(const uint8_t* buf, size_t len, MatterStatusReport* r) {
    kelo_check(r != nullptr && (buf != nullptr || len == 0));
    if(len < MATTER_STATUS_REPORT_SIZE) return MatterMsgStatusErrorTruncated;
    r->general_code = (uint16_t)matter_get_le(buf, 2);
    r->protocol_id = (uint32_t)matter_get_le(buf + 2, 4);
    r->protocol_code = (uint16_t)matter_get_le(buf + 6, 2);
    return MatterMsgStatusOk;
}

/* Moves the window's top to `counter`, `shift` above the old top. */
static void window_advance(MatterCounterWindow* w, uint32_t counter, uint32_t shift) {
    // A shift by 32 or more is undefined for a 32-bit value, so both such cases are handled apart
    // from the general one.
    if(shift > MATTER_COUNTER_WINDOW_SIZE) {
        w->bitmap = 0;
    } else if(shift == MATTER_COUNTER_WINDOW_SIZE) {
        w->bitmap = 1u << 31; /* only the old top is still inside */
    } else {
        // Old marks move down by `shift`, and the old top gets its own bit. From 100 to 105 the
        // shift is 5 and bit 4 is set, which stands for 105 - 1 - 4 = 100. Callers pass a `shift`
        // of at least 1.
        w->bitmap = (w->bitmap << shift) | (1u << (shift - 1));
    }
    w->max = counter;
}

/* A counter `behind` (1..32) below the top: accepted once. */
static bool window_mark(MatterCounterWindow* w, uint32_t behind) {
    // `behind` must not be 0, as the shift count would wrap; both callers rule that out first.
    const uint32_t bit = 1u << (behind - 1);
    if(w->bitmap & bit) return false;
    w->bitmap |= bit;
    return true;
}

bool matter_counter_window_accept(MatterCounterWindow* w, uint32_t counter,
                                  MatterCounterMode mode) {
    kelo_check(w != nullptr);
    if(!w->synced) {
        /* Trust on first use: the peer's first message starts the window. */
        w->synced = true;
        w->max = counter;
        // An empty bitmap leaves the 32 counters below the first one acceptable, once each, so
        // messages that were overtaken on the way still get in.
        w->bitmap = 0;
        return true;
    }
    if(mode == MatterCounterModeSecure) {
        // A plain comparison without wrap-around: after 0xFFFFFFFF a counter of 0 is 0xFFFFFFFF
        // behind and is refused.
        if(counter > w->max) {
            window_advance(w, counter, counter - w->max);
            return true;
        }
        const uint32_t behind = w->max - counter;
        if(behind == 0 || behind > MATTER_COUNTER_WINDOW_SIZE) return false;
        return window_mark(w, behind);
    }
    // The signed difference makes roll-over look like a step forward: 0 - 0xFFFFFFFF is 1.
    // Counters up to 2^31 - 1 ahead count as newer, the rest as behind.
    const int32_t diff = (int32_t)(counter - w->max);
    if(diff > 0) {
        window_advance(w, counter, (uint32_t)diff);
        return true;
    }
    if(diff == 0) return false;
    // Widened before negating, because the lowest int32_t has no positive counterpart in 32 bits.
    const uint32_t behind = (uint32_t)(-(int64_t)diff);
    if(behind <= MATTER_COUNTER_WINDOW_SIZE) return window_mark(w, behind);
    /* Far behind: the peer started its counter anew. */
    w->max = counter;
    // The old marks were relative to the former top and would refuse counters the restarted peer
    // has not used yet.
    w->bitmap = 0;
    return true;
}

// Unlike the first use in `matter_counter_window_accept`, all 32 bits are set, so late arrivals
// from below `counter` are refused too.
void matter_counter_window_sync(MatterCounterWindow* w, uint32_t counter) {
    kelo_check(w != nullptr);
    w->synced = true;
    w->max = counter;
    w->bitmap = 0xFFFFFFFFu;
}

MatterTlvStatus matter_session_params_put(MatterTlvWriter* w, uint8_t context_tag, uint32_t idle_ms,
                                          uint32_t active_ms) {
    if(idle_ms == 0 && active_ms == 0) return MatterTlvStatusOk;
    MatterTlvStatus s = matter_tlv_start_container(w, matter_tlv_tag_context(context_tag), MatterTlvTypeStructure);
    // Each step runs only if the previous one succeeded, so the first error is the one returned.
    if(s == MatterTlvStatusOk && idle_ms) s = matter_tlv_put_uint(w, matter_tlv_tag_context(1), idle_ms);
    if(s == MatterTlvStatusOk && active_ms) s = matter_tlv_put_uint(w, matter_tlv_tag_context(2), active_ms);
    if(s == MatterTlvStatusOk) s = matter_tlv_end_container(w);
    return s;
}

// The reader must already stand on the element. On success it has left the structure again, so the
// caller can go on with the next field. On failure it may be left inside, and one interval may
// already have been stored.
bool matter_session_params_get(MatterTlvReader* rd, uint32_t* idle_ms, uint32_t* active_ms) {
    if(matter_tlv_reader_type(rd) != MatterTlvTypeStructure) return false;
    if(matter_tlv_enter_container(rd) != MatterTlvStatusOk) return false;
    MatterTlvStatus s;
    while((s = matter_tlv_next(rd)) == MatterTlvStatusOk) {
        const MatterTlvTag t = matter_tlv_reader_tag(rd);
        // Elements with other tag kinds or numbers are passed over, so a peer may announce further
        // parameters.
        if(t.kind != MatterTlvTagKindContext) continue;
        if(t.number == 1 && matter_tlv_get_u32(rd, idle_ms) != MatterTlvStatusOk) return false;
        if(t.number == 2 && matter_tlv_get_u32(rd, active_ms) != MatterTlvStatusOk) return false;
    }
    // The loop also stops on malformed input; only a proper end of the structure counts as
    // success.
    return s == MatterTlvStatusEnd && matter_tlv_exit_container(rd) == MatterTlvStatusOk;
}

}  // extern "C"
