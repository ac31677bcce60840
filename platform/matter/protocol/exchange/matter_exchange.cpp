/* Matter exchanges and reliable messaging. */
#include "matter_exchange.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"

#define TAG "MatterExchange"

// One slot of the manager's table. The address of a slot is the handle its user holds, so that
// handle is valid only until release() zeroes the slot for reuse.
struct MatterExchange {
    bool used;
    bool closed;       /* its user is done with it */
    bool initiator;    /* this side began it */
    uint16_t session;
    uint16_t id;
    uint16_t protocol_id;
    // Kept for the user and handed back on request; this layer never dereferences or frees it.
    void* user;
    /* Acknowledgement this side owes the peer. */
    bool ack_pending;
    uint32_t ack_counter;
    uint32_t ack_due_ms;
    /* The one reliable message this side has outstanding: the sealed datagram. */
    uint8_t* rt_datagram;
    // This and the fields below mean something only while rt_datagram is non-null; that pointer is
    // the flag for an outstanding message, and the exchange owns its buffer.
    size_t rt_len;
    uint32_t rt_counter;
    // Counts the first transmission too, so it is 1 right after matter_exchange_send.
    uint8_t rt_sends;
    uint32_t rt_due_ms;
    /* When the peer was last heard from (active or idle interval). */
    bool peer_heard;
    // Zero is a valid time, hence the separate peer_heard flag.
    uint32_t peer_heard_ms;
};

struct MatterExchangeMgr {
    MatterExchangeDelegate delegate;
    MatterMrpConfig config;
    uint16_t next_id;
    MatterExchange exchanges[MATTER_EXCHANGE_MAX];
};

namespace {

// The signed difference keeps this right when the millisecond clock wraps: deadline 0xFFFFFFF0 and
// now 0x10 differ by 32, so it is due. It holds only while the two are less than 2^31 ms apart.
bool due(uint32_t deadline, uint32_t now) {
    return (int32_t)(now - deadline) >= 0;
}

uint32_t until(uint32_t deadline, uint32_t now) {
    return due(deadline, now) ? 0 : deadline - now;
}

// Zeroing clears `used` and the datagram pointer together, so a second release of the same slot
// does no harm.
void release(MatterExchange* ex) {
    free(ex->rt_datagram);
    memset(ex, 0, sizeof *ex);
}

// The role is part of the key because both sides number their exchanges independently: the same id
// can name two exchanges on one session. Closed exchanges are found as well.
MatterExchange* find(MatterExchangeMgr* mgr, uint16_t session, uint16_t id, bool initiator) {
    for(MatterExchange& ex : mgr->exchanges) {
        if(ex.used && ex.session == session && ex.id == id && ex.initiator == initiator) return &ex;
    }
    return nullptr;
}

// The slot comes back zeroed except for `used`; the caller must fill in role, session, id and
// protocol.
MatterExchange* take(MatterExchangeMgr* mgr) {
    for(MatterExchange& ex : mgr->exchanges) {
        if(!ex.used) {
            memset(&ex, 0, sizeof ex);
            ex.used = true;
            return &ex;
        }
    }
    return nullptr;
}

/* The interval before transmission number `sends` + 1: the peer's base interval with a 10 %
 * margin, growing 1.6 times per retransmission after the first, plus up to 25 % jitter. */
uint32_t backoff_ms(MatterExchangeMgr* mgr, const MatterExchange* ex, uint32_t now) {
    // With a threshold of 4000, a peer heard at 1000 counts as active through 4999 and as idle
    // from 5000.
    const bool active = ex->peer_heard && !due(ex->peer_heard_ms + mgr->config.active_threshold_ms, now);
    uint64_t num = (uint64_t)(active ? mgr->config.active_retrans_ms : mgr->config.idle_retrans_ms) * 11;
    uint64_t den = 10;
    // Numerator and denominator grow apart so that rounding happens once, at the division: from
    // 500 ms this gives 550, 880, 1408, 2252 and 3604 for rt_sends 1 to 5. 64 bits are ample for
    // at most four rounds.
    for(unsigned i = 1; i < ex->rt_sends; i++) {
        num *= 8;
        den *= 5;
    }
    uint64_t t = num / den;
    uint8_t r = 0;
    // Without random bytes the message still goes out on schedule, just without jitter.
    if(mgr->delegate.random(mgr->delegate.context, &r, 1) != 0) r = 0;
    t += t * r / 1024; /* r/256 of a quarter */
    // The cap keeps a deadline within the half range that due() can compare.
    return (uint32_t)(t > UINT32_MAX / 2 ? UINT32_MAX / 2 : t);
}

/* Seals and sends `plain`; keeps it for retransmission when reliable. */
MatterExchangeStatus seal_and_send(MatterExchangeMgr* mgr, MatterExchange* ex, const uint8_t* plain,
                                   size_t plain_len, bool reliable, uint32_t now) {
    uint8_t* datagram = (uint8_t*)malloc(MATTER_MSG_MAX_SIZE);
    uint32_t counter = 0;
    const size_t len = mgr->delegate.seal(mgr->delegate.context, ex->session, plain, plain_len, datagram,
                                          MATTER_MSG_MAX_SIZE, &counter);
    // Nothing in the exchange has changed yet, so after a failed seal the caller may try again.
    if(len == 0 || len > MATTER_MSG_MAX_SIZE) {
        free(datagram);
        return MatterExchangeStatusErrorSeal;
    }
    mgr->delegate.send(mgr->delegate.context, ex->session, datagram, len);
    if(!reliable) {
        free(datagram);
        return MatterExchangeStatusOk;
    }
    // The buffer was sized for the largest message; only the sealed bytes are kept while waiting
    // for the acknowledgement.
    ex->rt_datagram = (uint8_t*)realloc(datagram, len);
    ex->rt_len = len;
    ex->rt_counter = counter;
    // Must be set before backoff_ms, which reads it to choose the interval.
    ex->rt_sends = 1;
    ex->rt_due_ms = now + backoff_ms(mgr, ex, now);
    return MatterExchangeStatusOk;
}

/* A standalone acknowledgement of `counter` on exchange `id` (our role: `initiator`). */
void send_standalone_ack(MatterExchangeMgr* mgr, uint16_t session, uint16_t id, bool initiator,
                         uint32_t counter) {
    // needs_ack stays false, so an acknowledgement never asks for one itself. Session, id and role
    // come as arguments because the exchange may no longer exist.
    MatterProtocolHeader h = {};
    h.initiator = initiator;
    h.has_ack = true;
    h.ack_counter = counter;
    h.opcode = MATTER_SC_STANDALONE_ACK;
    h.exchange_id = id;
    h.protocol_id = MATTER_PROTOCOL_SECURE_CHANNEL;
    uint8_t plain[MATTER_MSG_PROTOCOL_HEADER_MAX];
    size_t len = 0;
    kelo_check(matter_protocol_header_encode(&h, plain, sizeof plain, &len) == MatterMsgStatusOk);
    uint8_t datagram[MATTER_MSG_HEADER_MAX + MATTER_MSG_PROTOCOL_HEADER_MAX + MATTER_MSG_MIC_SIZE + 16];
    uint32_t used = 0;
    const size_t n = mgr->delegate.seal(mgr->delegate.context, session, plain, len, datagram,
                                        sizeof datagram, &used);
    if(n) mgr->delegate.send(mgr->delegate.context, session, datagram, n);
}

// The flag is cleared before sending, so an acknowledgement that cannot be sealed is not tried
// again from here.
void flush_ack(MatterExchangeMgr* mgr, MatterExchange* ex) {
    if(!ex->ack_pending) return;
    ex->ack_pending = false;
    send_standalone_ack(mgr, ex->session, ex->id, ex->initiator, ex->ack_counter);
}

/* A closed exchange goes once nothing is left to send or to wait for. */
void release_if_done(MatterExchange* ex) {
    // The slot may be zeroed on return, so callers must not rely on `ex` afterwards without
    // checking `used`.
    if(ex->closed && !ex->ack_pending && !ex->rt_datagram) release(ex);
}

}  // namespace

extern "C" {

MatterExchangeMgr* matter_exchange_mgr_alloc(const MatterExchangeDelegate* delegate,
                                             const MatterMrpConfig* config) {
    // on_send_failed is left out because it is optional; matter_exchange_poll tests it before the
    // call.
    kelo_check(delegate != nullptr && delegate->seal != nullptr && delegate->send != nullptr &&
               delegate->on_message != nullptr && delegate->random != nullptr);
    MatterExchangeMgr* mgr = (MatterExchangeMgr*)calloc(1, sizeof *mgr);
    mgr->delegate = *delegate;
    mgr->config = config ? *config : MatterMrpConfig{500, 300, 4000};
    // An interval of zero would stay zero through every backoff step and make each retransmission
    // due at once.
    kelo_check(mgr->config.idle_retrans_ms > 0 && mgr->config.active_retrans_ms > 0);
    uint8_t id[2] = {};
    if(delegate->random(delegate->context, id, 2) != 0) id[0] = id[1] = 0;
    // The first id is random and later ones count up, wrapping from 65535 to 0. Bytes 0x34, 0x12
    // give 0x1234.
    mgr->next_id = (uint16_t)(id[0] | id[1] << 8);
    return mgr;
}

// Makes no callbacks and sends nothing, not even acknowledgements still owed; every exchange
// handle becomes invalid.
void matter_exchange_mgr_free(MatterExchangeMgr* mgr) {
    if(!mgr) return;
    for(MatterExchange& ex : mgr->exchanges) free(ex.rt_datagram);
    free(mgr);
}

// Only reserves a slot and an id; the peer learns of the exchange with the first
// matter_exchange_send.
MatterExchange* matter_exchange_open(MatterExchangeMgr* mgr, uint16_t session, uint16_t protocol_id) {
    kelo_check(mgr != nullptr);
    MatterExchange* ex = take(mgr);
    if(!ex) {
        KELO_LOG_W(TAG, "No free exchange for session %u", (unsigned)session);
        return nullptr;
    }
    ex->initiator = true;
    ex->session = session;
    ex->id = mgr->next_id++;
    ex->protocol_id = protocol_id;
    return ex;
}

MatterExchangeStatus matter_exchange_send(MatterExchangeMgr* mgr, MatterExchange* ex, uint8_t opcode,
                                          const uint8_t* payload, size_t len, bool reliable,
                                          uint32_t now_ms) {
    kelo_check(mgr != nullptr && ex != nullptr && ex->used && !ex->closed, "exchange: send on a closed exchange");
    kelo_check(payload != nullptr || len == 0);
    // Only a second reliable message is refused; an unreliable one may go out while another awaits
    // its acknowledgement.
    if(reliable && ex->rt_datagram) return MatterExchangeStatusErrorBusy;
    // Uses the largest possible headers, so the limit on the payload does not depend on which
    // optional fields this message carries.
    if(len > MATTER_MSG_MAX_SIZE - MATTER_MSG_HEADER_MAX - MATTER_MSG_PROTOCOL_HEADER_MAX - MATTER_MSG_MIC_SIZE) {
        return MatterExchangeStatusErrorTooLarge;
    }
    MatterProtocolHeader h = {};
    h.initiator = ex->initiator;
    h.needs_ack = reliable;
    h.has_ack = ex->ack_pending;
    h.ack_counter = ex->ack_counter;
    h.opcode = opcode;
    h.exchange_id = ex->id;
    h.protocol_id = ex->protocol_id;
    uint8_t* plain = (uint8_t*)malloc(MATTER_MSG_PROTOCOL_HEADER_MAX + len);
    size_t hlen = 0;
    kelo_check(matter_protocol_header_encode(&h, plain, MATTER_MSG_PROTOCOL_HEADER_MAX, &hlen) == MatterMsgStatusOk);
    // The payload starts right behind the encoded header, whose length varies, not at the reserved
    // maximum.
    if(len) memcpy(plain + hlen, payload, len);
    MatterExchangeStatus st = seal_and_send(mgr, ex, plain, hlen + len, reliable, now_ms);
    free(plain);
    // Cleared only once the message has gone out: after a failed seal the acknowledgement is still
    // owed and matter_exchange_poll sends it on its own.
    if(st == MatterExchangeStatusOk) ex->ack_pending = false;
    return st;
}

void matter_exchange_close(MatterExchangeMgr* mgr, MatterExchange* ex, uint32_t now_ms) {
    (void)now_ms;
    kelo_check(mgr != nullptr && ex != nullptr && ex->used && !ex->closed, "exchange: closed twice");
    ex->closed = true;
    ex->user = nullptr;
    // Must come before release_if_done, which keeps an exchange that still owes an
    // acknowledgement. With no reliable message outstanding the slot is freed here.
    flush_ack(mgr, ex);
    release_if_done(ex);
}

void matter_exchange_receive(MatterExchangeMgr* mgr, uint16_t session, uint32_t counter,
                             bool duplicate, const uint8_t* plain, size_t len, uint32_t now_ms) {
    kelo_check(mgr != nullptr && (plain != nullptr || len == 0));
    MatterProtocolHeader h;
    size_t hlen = 0;
    if(matter_protocol_header_decode(plain, len, &h, &hlen) != MatterMsgStatusOk) {
        KELO_LOG_W(TAG, "Dropped a message with a truncated protocol header");
        return;
    }
    /* The peer's initiator flag set: this side is the responder of the exchange. */
    MatterExchange* ex = find(mgr, session, h.exchange_id, !h.initiator);
    // Handled before any state changes: a duplicate neither marks the peer as active nor has its
    // acknowledgement field applied.
    if(duplicate) {
        /* Our acknowledgement was lost: acknowledge again, act on nothing. */
        if(h.needs_ack) send_standalone_ack(mgr, session, h.exchange_id, !h.initiator, counter);
        return;
    }
    if(ex) {
        ex->peer_heard = true;
        ex->peer_heard_ms = now_ms;
    }
    // The counter must match exactly, so a late acknowledgement of an earlier message does not
    // stop the current one's retransmission.
    if(h.has_ack && ex && ex->rt_datagram && h.ack_counter == ex->rt_counter) {
        free(ex->rt_datagram);
        ex->rt_datagram = nullptr;
        ex->rt_len = 0;
    }
    const bool standalone_ack = h.protocol_id == MATTER_PROTOCOL_SECURE_CHANNEL &&
                                h.opcode == MATTER_SC_STANDALONE_ACK && !h.has_vendor;
    // Returning here keeps a stray acknowledgement from taking a slot as a new exchange. A closed
    // exchange that waited only for this one is released.
    if(standalone_ack) {
        if(ex) release_if_done(ex);
        return;
    }
    if(!ex || ex->closed) {
        // Only a message from the side that begins exchanges may open one; a response to an
        // unknown exchange, or anything for a closed one, takes the other branch.
        if(!ex && h.initiator) {
            ex = take(mgr);
            if(!ex) {
                /* No acknowledgement: the peer sends again when an exchange may be free. */
                KELO_LOG_W(TAG, "No free exchange: dropped a message of protocol 0x%04x", (unsigned)h.protocol_id);
                return;
            }
            ex->initiator = false;
            ex->session = session;
            ex->id = h.exchange_id;
            ex->protocol_id = h.protocol_id;
            ex->peer_heard = true;
            ex->peer_heard_ms = now_ms;
        } else {
            /* A late message of an exchange that is gone: acknowledge it so the peer stops. */
            if(h.needs_ack) send_standalone_ack(mgr, session, h.exchange_id, !h.initiator, counter);
            // This message may have carried the acknowledgement a closed exchange was waiting for.
            if(ex) release_if_done(ex);
            return;
        }
    }
    if(h.needs_ack) {
        /* A newer one replaces an older pending acknowledgement: flush the older first. */
        flush_ack(mgr, ex);
        ex->ack_pending = true;
        ex->ack_counter = counter;
        // Set before on_message so that a reply sent from within the callback carries the
        // acknowledgement; otherwise matter_exchange_poll sends it alone, for a message received
        // at 1000 from 1200 on.
        ex->ack_due_ms = now_ms + MATTER_MRP_STANDALONE_ACK_MS;
    }
    // Last on purpose: the callback may close the exchange and so release the slot, after which
    // `ex` must not be touched.
    mgr->delegate.on_message(mgr->delegate.context, ex, &h, plain + hlen, len - hlen);
}

uint32_t matter_exchange_poll(MatterExchangeMgr* mgr, uint32_t now_ms) {
    kelo_check(mgr != nullptr);
    uint32_t next = MATTER_EXCHANGE_NO_DEADLINE;
    for(MatterExchange& ex : mgr->exchanges) {
        if(!ex.used) continue;
        if(ex.ack_pending && due(ex.ack_due_ms, now_ms)) flush_ack(mgr, &ex);
        if(ex.rt_datagram && due(ex.rt_due_ms, now_ms)) {
            // The fifth transmission gets its full interval too: unjittered at 500 ms, sends fall
            // at 0, 550, 1430, 2838 and 5090, and the failure at 8694.
            if(ex.rt_sends >= MATTER_MRP_MAX_TRANSMISSIONS) {
                KELO_LOG_W(TAG, "Exchange %u: no acknowledgement after %u transmissions", (unsigned)ex.id,
                           (unsigned)ex.rt_sends);
                free(ex.rt_datagram);
                // Cleared before the callback, so closing the exchange from there finds nothing
                // outstanding and the buffer is not freed twice.
                ex.rt_datagram = nullptr;
                if(!ex.closed && mgr->delegate.on_send_failed) mgr->delegate.on_send_failed(mgr->delegate.context, &ex);
                release(&ex);
                continue;
            }
            // The same sealed bytes go out again, so the counter is unchanged and an
            // acknowledgement of any of the copies matches rt_counter.
            mgr->delegate.send(mgr->delegate.context, ex.session, ex.rt_datagram, ex.rt_len);
            ex.rt_sends++;
            // Counted from now, not from the missed deadline, so a late poll shifts the rest of
            // the schedule instead of bunching sends.
            ex.rt_due_ms = now_ms + backoff_ms(mgr, &ex, now_ms);
        }
        // A closed exchange may have just sent the last thing it owed; the slot is then zeroed,
        // hence the second test of `used`.
        release_if_done(&ex);
        if(!ex.used) continue;
        if(ex.ack_pending && until(ex.ack_due_ms, now_ms) < next) next = until(ex.ack_due_ms, now_ms);
        if(ex.rt_datagram && until(ex.rt_due_ms, now_ms) < next) next = until(ex.rt_due_ms, now_ms);
    }
    return next;
}

// Acknowledgements owed and messages outstanding are discarded unsent, and on_send_failed is not
// called, so users must drop their handles themselves.
void matter_exchange_session_closed(MatterExchangeMgr* mgr, uint16_t session) {
    kelo_check(mgr != nullptr);
    for(MatterExchange& ex : mgr->exchanges) {
        if(ex.used && ex.session == session) release(&ex);
    }
}

uint16_t matter_exchange_id(const MatterExchange* ex) {
    kelo_check(ex != nullptr);
    return ex->id;
}

uint16_t matter_exchange_session(const MatterExchange* ex) {
    kelo_check(ex != nullptr);
    return ex->session;
}

bool matter_exchange_is_initiator(const MatterExchange* ex) {
    kelo_check(ex != nullptr);
    return ex->initiator;
}

void matter_exchange_set_user(MatterExchange* ex, void* user) {
    kelo_check(ex != nullptr);
    ex->user = user;
}

void* matter_exchange_user(const MatterExchange* ex) {
    kelo_check(ex != nullptr);
    return ex->user;
}

size_t matter_exchange_count(const MatterExchangeMgr* mgr) {
    kelo_check(mgr != nullptr);
    size_t n = 0;
    for(const MatterExchange& ex : mgr->exchanges) n += ex.used;
    return n;
}

}  // extern "C"
