/* Matter session table: unsecured and secure unicast sessions. */
#include "matter_session.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"

// Keeps two fixed tables of peers and turns datagrams into plain messages and back.
// matter_sessions_open decodes the header and picks the path: session id 0 goes through
// unsecured_for, which finds or makes a slot, while another id must match a secure slot whose key
// then authenticates the bytes. matter_sessions_seal works the other way, from a handle that open
// or matter_sessions_add_secure gave out. A handle is just a slot number, so it names whichever
// session holds that slot now. Nothing here locks, so calls on one table must not overlap.
#define TAG "MatterSession"

namespace {

// Holds no keys, only who the peer is, where it was last heard from and which counters it has
// used. All zero is the free state, and a zeroed window is a fresh one.
struct Unsecured {
    bool used;
    uint64_t peer_node_id; /* the peer's ephemeral node id */
    MatterPeerAddress peer;
    MatterCounterWindow window;
    uint32_t last_use;
};

struct Secure {
    bool used;
    MatterSecureSessionParams params;
    MatterPeerAddress peer;
    MatterCounterWindow window;
    // The next counter to send. It goes into the nonce, so one value must not encrypt two messages
    // under the same key.
    uint32_t send_counter;
    uint32_t last_use; /* of the table's use clock: when its peer last sent an authentic message */
};

// Handles 1 to 4 are the unsecured slots and 5 to 12 the secure ones, so the number alone tells
// the kind and 0 stays free for none.
constexpr MatterSessionHandle kFirstSecure = MATTER_UNSECURED_SESSION_MAX + 1;

}  // namespace

struct MatterSessions {
    MatterRandomFn random;
    void* random_context;
    uint32_t unsecured_counter; /* one counter for every unsecured message this node sends */
    // Counts uses, not time. Both tables take their stamps from it, and a smaller last_use means
    // longer ago.
    uint32_t use_clock;
    uint16_t next_session_id;
    Unsecured unsecured[MATTER_UNSECURED_SESSION_MAX];
    Secure secure[MATTER_SECURE_SESSION_MAX];
};

namespace {

// Puts the bytes together low byte first, whatever the byte order of the machine. When the source
// fails, anything it wrote is dropped and the result is 0, from which the counters start at 1.
uint32_t random_u32(MatterSessions* s) {
    uint8_t b[4] = {};
    if(s->random(s->random_context, b, 4) != 0) memset(b, 0, 4);
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// The lower bound matters as much as the upper: handle 0 would index the slot before the array.
Unsecured* unsecured_of(MatterSessions* s, MatterSessionHandle h) {
    if(h < 1 || h > MATTER_UNSECURED_SESSION_MAX) return nullptr;
    Unsecured* u = &s->unsecured[h - 1];
    return u->used ? u : nullptr;
}

Secure* secure_of(const MatterSessions* s, MatterSessionHandle h) {
    if(h < kFirstSecure || h >= kFirstSecure + MATTER_SECURE_SESSION_MAX) return nullptr;
    // Read-only queries and matter_sessions_seal share this lookup, and seal writes through the
    // result. The cast is allowed because the table comes from calloc and is not a const object.
    Secure* sec = const_cast<Secure*>(&s->secure[h - kFirstSecure]);
    return sec->used ? sec : nullptr;
}

/* The unsecured session of a peer's ephemeral node id; a new one (the least recently used
 * slot given up when all are taken). */
MatterSessionHandle unsecured_for(MatterSessions* s, uint64_t node_id, const MatterPeerAddress* from) {
    size_t victim = 0;
    for(size_t i = 0; i < MATTER_UNSECURED_SESSION_MAX; i++) {
        Unsecured& u = s->unsecured[i];
        if(u.used && u.peer_node_id == node_id) {
            u.peer = *from; /* the peer may have moved */
            u.last_use = ++s->use_clock;
            return (MatterSessionHandle)(i + 1);
        }
        // A free slot beats a used one, and the last free one wins. With all four used and
        // last_use 7, 3, 9, 5, the victim moves from slot 0 to slot 1 and stays there, so handle 2
        // changes its peer.
        if(!u.used || (s->unsecured[victim].used && u.last_use < s->unsecured[victim].last_use)) victim = i;
    }
    Unsecured& u = s->unsecured[victim];
    // Clears the counter window as well; otherwise the new peer's counters would be judged by
    // those of the old one.
    memset(&u, 0, sizeof u);
    u.used = true;
    u.peer_node_id = node_id;
    u.peer = *from;
    u.last_use = ++s->use_clock;
    return (MatterSessionHandle)(victim + 1);
}

}  // namespace

extern "C" {

MatterSessions* matter_sessions_alloc(MatterRandomFn random, void* random_context) {
    kelo_check(random != nullptr);
    // The zero fill marks every slot free and starts the use clock at 0.
    MatterSessions* s = (MatterSessions*)calloc(1, sizeof *s);
    s->random = random;
    s->random_context = random_context;
    /* A random start in 1..2^28, as the standard asks of a node's counters. */
    s->unsecured_counter = (random_u32(s) & 0x0FFFFFFFu) + 1;
    s->next_session_id = (uint16_t)random_u32(s);
    return s;
}

void matter_sessions_free(MatterSessions* s) {
    if(!s) return;
    // The table holds session keys, which must not stay behind in freed heap memory.
    matter_secure_zero(s, sizeof *s);
    free(s);
}

// Each check that can refuse a datagram comes before the first write to a slot, so an error leaves
// the table as it was and `out` zeroed. A duplicate still returns Ok with its plain text, so the
// caller has to look at `duplicate` before acting.
MatterSessionStatus matter_sessions_open(MatterSessions* s, const MatterPeerAddress* from,
                                         const uint8_t* datagram, size_t len, uint8_t* buf,
                                         size_t buf_size, MatterReceived* out) {
    kelo_check(s != nullptr && from != nullptr && out != nullptr && buf != nullptr);
    kelo_check(datagram != nullptr || len == 0);
    memset(out, 0, sizeof *out);
    MatterMsgHeader h;
    size_t hlen = 0;
    if(matter_msg_header_decode(datagram, len, &h, &hlen) != MatterMsgStatusOk) return MatterSessionStatusErrorMalformed;
    if(h.security_flags & (MATTER_MSG_SEC_SESSION_GROUP | MATTER_MSG_SEC_PRIVACY)) {
        return MatterSessionStatusErrorUnsupported;
    }
    if(h.dest == MatterMsgDestGroup) return MatterSessionStatusErrorUnsupported;
    if(h.session_id == 0) {
        /* Session establishment: the peer names itself by an ephemeral node id. */
        if(!h.has_source) return MatterSessionStatusErrorMalformed;
        // Checked before unsecured_for, which might give up another peer's slot for a message that
        // cannot be delivered.
        if(buf_size < len - hlen) return MatterSessionStatusErrorBufferTooSmall;
        out->session = unsecured_for(s, h.source_node_id, from);
        Unsecured* u = unsecured_of(s, out->session);
        out->duplicate = !matter_counter_window_accept(&u->window, h.counter, MatterCounterModeRollover);
        out->counter = h.counter;
        memcpy(buf, datagram + hlen, len - hlen);
        out->plain = buf;
        out->plain_len = len - hlen;
        return MatterSessionStatusOk;
    }
    Secure* sec = nullptr;
    MatterSessionHandle handle = MATTER_SESSION_NONE;
    // Matches on the id this node chose, not the peer's. Ids must be unique among the used slots,
    // which matter_sessions_new_id provides for.
    for(size_t i = 0; i < MATTER_SECURE_SESSION_MAX; i++) {
        if(s->secure[i].used && s->secure[i].params.local_session_id == h.session_id) {
            sec = &s->secure[i];
            handle = (MatterSessionHandle)(kFirstSecure + i);
        }
    }
    if(!sec) return MatterSessionStatusErrorUnknownSession;
    // Keeps the subtraction below from wrapping. With an 8-byte header at least 24 bytes are
    // needed; a datagram of 32 leaves clen = 32 - 8 - 16 = 8.
    if(len < hlen + MATTER_MSG_MIC_SIZE) return MatterSessionStatusErrorMalformed;
    const size_t clen = len - hlen - MATTER_MSG_MIC_SIZE;
    if(buf_size < clen) return MatterSessionStatusErrorBufferTooSmall;
    uint8_t nonce[MATTER_CCM_NONCE_SIZE];
    // The nonce needs the sender's node id. A header without one, as matter_sessions_seal writes
    // it, relies on the id stored at establishment, so both sides must hold the same value.
    matter_message_nonce(h.security_flags, h.counter, h.has_source ? h.source_node_id : sec->params.peer_node_id,
                         nonce);
    // Receiving uses the key of the peer's direction: an initiator reads with r2i, a responder
    // with i2r. matter_sessions_seal picks the opposite one.
    const uint8_t* key = sec->params.initiator ? sec->params.keys.r2i : sec->params.keys.i2r;
    const MatterCryptoStatus st = matter_aes_ccm_decrypt(key, nonce, datagram, hlen, datagram + hlen, clen, buf,
                                                         datagram + hlen + clen);
    if(st != MatterCryptoStatusOk) return MatterSessionStatusErrorAuthentication;
    /* Only an authentic message moves the window. */
    out->duplicate = !matter_counter_window_accept(&sec->window, h.counter, MatterCounterModeSecure);
    out->session = handle;
    out->counter = h.counter;
    out->plain = buf;
    out->plain_len = clen;
    sec->peer = *from;
    // Only receiving refreshes the stamp; sealing does not, so a silent peer ages even while this
    // node keeps sending to it.
    sec->last_use = ++s->use_clock;
    return MatterSessionStatusOk;
}

MatterSessionStatus matter_sessions_seal(MatterSessions* s, MatterSessionHandle session,
                                         const uint8_t* plain, size_t plain_len, uint8_t* out,
                                         size_t out_size, size_t* out_len, uint32_t* counter) {
    kelo_check(s != nullptr && out != nullptr && out_len != nullptr && counter != nullptr);
    kelo_check(plain != nullptr || plain_len == 0);
    // The zeroed header already means session id 0, no source and no flags; each branch fills in
    // only what differs.
    MatterMsgHeader h = {};
    size_t hlen = 0;
    if(Unsecured* u = unsecured_of(s, session)) {
        h.counter = s->unsecured_counter;
        h.dest = MatterMsgDestNode;
        h.dest_node_id = u->peer_node_id;
        // The header is written first because its length decides how much room is left. On this
        // error `out` may hold a header, but the counter is not spent.
        if(matter_msg_header_encode(&h, out, out_size, &hlen) != MatterMsgStatusOk || out_size - hlen < plain_len) {
            return MatterSessionStatusErrorBufferTooSmall;
        }
        s->unsecured_counter++;
        memcpy(out + hlen, plain, plain_len);
        *out_len = hlen + plain_len;
        *counter = h.counter;
        return MatterSessionStatusOk;
    }
    Secure* sec = secure_of(s, session);
    /* A session may end (the peer closed it, its fabric was removed) while an exchange on it
     * still has something to send. */
    if(!sec) return MatterSessionStatusErrorUnknownSession;
    h.session_id = sec->params.peer_session_id;
    h.counter = sec->send_counter;
    if(matter_msg_header_encode(&h, out, out_size, &hlen) != MatterMsgStatusOk ||
       out_size - hlen < plain_len + MATTER_MSG_MIC_SIZE) {
        return MatterSessionStatusErrorBufferTooSmall;
    }
    // Advanced before encrypting, so a failed encryption uses up its counter and no later message
    // can share the nonce.
    sec->send_counter++;
    uint8_t nonce[MATTER_CCM_NONCE_SIZE];
    matter_message_nonce(h.security_flags, h.counter, sec->params.local_node_id, nonce);
    const uint8_t* key = sec->params.initiator ? sec->params.keys.i2r : sec->params.keys.r2i;
    if(matter_aes_ccm_encrypt(key, nonce, out, hlen, plain, plain_len, out + hlen, out + hlen + plain_len) !=
       MatterCryptoStatusOk) {
        return MatterSessionStatusErrorAuthentication;
    }
    *out_len = hlen + plain_len + MATTER_MSG_MIC_SIZE;
    *counter = h.counter;
    return MatterSessionStatusOk;
}

// Walks upward from the last id, wrapping from 65535 to 0, which is skipped because it marks
// unsecured messages. At most eight ids can be taken, so the loop ends by the tenth try. The id is
// not reserved, but the next call moves on to another.
uint16_t matter_sessions_new_id(MatterSessions* s) {
    kelo_check(s != nullptr);
    for(;;) {
        const uint16_t id = s->next_session_id++;
        if(id == 0) continue;
        bool taken = false;
        for(const Secure& sec : s->secure) taken |= sec.used && sec.params.local_session_id == id;
        if(!taken) return id;
    }
}

MatterSessionHandle matter_sessions_add_secure(MatterSessions* s, const MatterSecureSessionParams* params,
                                               MatterSessionHandle via) {
    kelo_check(s != nullptr && params != nullptr && params->local_session_id != 0);
    MatterPeerAddress peer = {};
    // The address is copied, so the session behind `via` may end afterwards. A `via` that names no
    // live session trips the check.
    kelo_check(matter_sessions_peer(s, via, &peer), "session: establishing over no session");
    for(size_t i = 0; i < MATTER_SECURE_SESSION_MAX; i++) {
        Secure& sec = s->secure[i];
        if(sec.used) continue;
        memset(&sec, 0, sizeof sec);
        sec.used = true;
        sec.params = *params;
        sec.peer = peer;
        // The mask keeps the low 28 bits and the 1 keeps 0 out: 0x30000000 masks to 0 and starts
        // at 1.
        sec.send_counter = (random_u32(s) & 0x0FFFFFFFu) + 1;
        sec.last_use = ++s->use_clock;
        return (MatterSessionHandle)(kFirstSecure + i);
    }
    KELO_LOG_W(TAG, "No free secure session");
    return MATTER_SESSION_NONE;
}

// A handle that is none, out of range or already ended matches neither branch and changes nothing.
void matter_sessions_remove(MatterSessions* s, MatterSessionHandle session) {
    kelo_check(s != nullptr);
    if(Unsecured* u = unsecured_of(s, session)) {
        memset(u, 0, sizeof *u);
    } else if(Secure* sec = secure_of(s, session)) {
        matter_secure_zero(sec, sizeof *sec);
    }
}

bool matter_sessions_is_secure(const MatterSessions* s, MatterSessionHandle session) {
    kelo_check(s != nullptr);
    return secure_of(s, session) != nullptr;
}

bool matter_sessions_is_pase(const MatterSessions* s, MatterSessionHandle session) {
    kelo_check(s != nullptr);
    const Secure* sec = secure_of(s, session);
    return sec && sec->params.is_pase;
}

bool matter_sessions_peer(const MatterSessions* s, MatterSessionHandle session, MatterPeerAddress* peer) {
    kelo_check(s != nullptr && peer != nullptr);
    // Repeats the test of unsecured_of, which takes a table that is not const. When no session
    // matches, `peer` is left untouched.
    if(session >= 1 && session <= MATTER_UNSECURED_SESSION_MAX && s->unsecured[session - 1].used) {
        *peer = s->unsecured[session - 1].peer;
        return true;
    }
    if(const Secure* sec = secure_of(s, session)) {
        *peer = sec->peer;
        return true;
    }
    return false;
}

size_t matter_sessions_secure_count(const MatterSessions* s) {
    kelo_check(s != nullptr);
    size_t n = 0;
    for(const Secure& sec : s->secure) n += sec.used;
    return n;
}

bool matter_sessions_info(const MatterSessions* s, MatterSessionHandle session, MatterSessionInfo* out) {
    kelo_check(s != nullptr && out != nullptr);
    memset(out, 0, sizeof *out);
    const Secure* sec = secure_of(s, session);
    if(!sec) return false;
    out->is_pase = sec->params.is_pase;
    out->fabric_index = sec->params.fabric_index;
    out->peer_node_id = sec->params.peer_node_id;
    out->local_node_id = sec->params.local_node_id;
    memcpy(out->peer_cats, sec->params.peer_cats, sizeof out->peer_cats);
    return true;
}

bool matter_sessions_attestation_challenge(const MatterSessions* s, MatterSessionHandle session, uint8_t out[16]) {
    kelo_check(s != nullptr && out != nullptr);
    const Secure* sec = secure_of(s, session);
    if(!sec) return false;
    memcpy(out, sec->params.keys.attestation_challenge, 16);
    return true;
}

MatterSessionHandle matter_sessions_least_recent(const MatterSessions* s) {
    kelo_check(s != nullptr);
    MatterSessionHandle found = MATTER_SESSION_NONE;
    uint32_t oldest = 0;
    for(size_t i = 0; i < MATTER_SECURE_SESSION_MAX; i++) {
        const Secure& sec = s->secure[i];
        // The first used slot is taken whatever its stamp, since nothing is below the starting 0.
        // Stamps 12, 4, 9 in the first three slots give the second, handle 6.
        if(sec.used && (found == MATTER_SESSION_NONE || sec.last_use < oldest)) {
            found = (MatterSessionHandle)(kFirstSecure + i);
            oldest = sec.last_use;
        }
    }
    return found;
}

MatterSessionHandle matter_sessions_first_pase(const MatterSessions* s) {
    kelo_check(s != nullptr);
    for(size_t i = 0; i < MATTER_SECURE_SESSION_MAX; i++) {
        if(s->secure[i].used && s->secure[i].params.is_pase) return (MatterSessionHandle)(kFirstSecure + i);
    }
    return MATTER_SESSION_NONE;
}

size_t matter_sessions_of_fabric(const MatterSessions* s, uint8_t fabric_index, MatterSessionHandle* out, size_t max) {
    kelo_check(s != nullptr && (out != nullptr || max == 0));
    kelo_check(fabric_index != 0, "session: fabric index 0 names no fabric");
    size_t n = 0;
    for(size_t i = 0; i < MATTER_SECURE_SESSION_MAX; i++) {
        const Secure& sec = s->secure[i];
        if(sec.used && !sec.params.is_pase && sec.params.fabric_index == fabric_index) {
            // Counting goes on past `max`, so a result above `max` tells the caller that the list
            // was cut; a `max` of 0 only counts.
            if(n < max) out[n] = (MatterSessionHandle)(kFirstSecure + i);
            n++;
        }
    }
    return n;
}

size_t matter_sessions_remove_fabric(MatterSessions* s, uint8_t fabric_index) {
    MatterSessionHandle handles[MATTER_SECURE_SESSION_MAX];
    // The array has room for every secure slot, so n cannot exceed it. Index 0, which PASE
    // sessions carry, is stopped by the check in matter_sessions_of_fabric.
    const size_t n = matter_sessions_of_fabric(s, fabric_index, handles, MATTER_SECURE_SESSION_MAX);
    for(size_t i = 0; i < n; i++) matter_sessions_remove(s, handles[i]);
    return n;
}

}  // extern "C"
