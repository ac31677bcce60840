/* A Matter node's message path: sessions, exchanges, PASE. */
#include "matter_node.h"

#include <stdlib.h>
#include <string.h>

#include "kelo/core/check.h"
#include "kelo/core/log.h"
#include "matter_le.h"
#include "matter_pase.h"

// Turns each datagram into plaintext, hands it to the exchange layer, and takes the resulting
// messages back through on_message, which separates session establishment from traffic for the
// delegate. Establishment runs in a PASE responder, at most one at a time, or in one of a few CASE
// slots, each tied to the exchange that started it. When a responder finishes, its keys go into
// the session table, the responder and exchange are released, and the delegate hears of it last.
// The exchange layer calls back with the node as context, so matter_node_receive and
// matter_node_poll store the time in the node before calling it.
#define TAG "MatterNode"

namespace {

// One CASE attempt. The responder pointer alone marks the slot as taken; on_case fills all three
// fields together and end_case clears the two pointers.
struct CaseSlot {
    MatterCaseResponder* responder; /* null: free */
    // Matches later messages to this attempt. It is set to null before end_case when the exchange
    // itself has failed, so that it is not closed.
    MatterExchange* exchange;
    // Set once when the attempt starts and not refreshed by later messages, so staleness counts
    // from the first one.
    uint32_t started_ms;
};

}  // namespace

// The pointers to sessions and exchanges are owned by the node and live exactly as long as it
// does.
struct MatterNode {
    MatterNodeDelegate delegate;
    MatterSessions* sessions;
    MatterExchangeMgr* exchanges;
    /* Commissioning parameters while open. */
    bool commissioning;
    // Meaningful while commissioning is true; wiped when commissioning closes.
    uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE];
    uint8_t salt[MATTER_PBKDF2_MAX_SALT];
    // Only the first salt_len bytes of salt belong to the current parameters; a shorter salt
    // leaves older bytes behind it.
    size_t salt_len;
    uint32_t iterations;
    /* The one pairing in progress, and its exchange. */
    MatterPaseResponder* pase;
    // Set and cleared together with pase. Comparing an exchange with it is how a message is
    // recognised as part of the pairing.
    MatterExchange* pase_exchange;
    CaseSlot cases[MATTER_NODE_CASE_MAX]; /* CASE attempts in progress */
    /* Sessions that may be resumed (secrets: wiped when they go). */
    struct {
        bool used;
        // A value of resumption_clock, not a time: the smallest one marks the record that gives
        // way first.
        uint32_t last_use;
        MatterCaseResumption record;
    } resumptions[MATTER_NODE_RESUMPTION_MAX];
    // Counts uses, going up by one at each lookup that hits and each record kept, so no two uses
    // share a value until it wraps.
    uint32_t resumption_clock;
    uint32_t now_ms; /* of the datagram being handled */
};

namespace {

// Callback for the exchange layer: encrypts through the session table. Any status but Ok is
// reported as length 0, whatever was written to out.
size_t seal(void* ctx, uint16_t session, const uint8_t* plain, size_t plain_len, uint8_t* out, size_t out_size,
            uint32_t* counter) {
    MatterNode* node = (MatterNode*)ctx;
    size_t len = 0;
    if(matter_sessions_seal(node->sessions, session, plain, plain_len, out, out_size, &len, counter) !=
       MatterSessionStatusOk) {
        return 0;
    }
    return len;
}

// Finds the address by session at the moment of sending. If the table has no peer for the session,
// the datagram is silently not sent.
void send(void* ctx, uint16_t session, const uint8_t* datagram, size_t len) {
    MatterNode* node = (MatterNode*)ctx;
    MatterPeerAddress peer;
    if(matter_sessions_peer(node->sessions, session, &peer)) {
        node->delegate.send_to(node->delegate.context, &peer, datagram, len);
    }
}

void event(MatterNode* node, MatterNodeEvent e, MatterSessionHandle session) {
    if(node->delegate.on_event) node->delegate.on_event(node->delegate.context, e, session);
}

// Frees the pairing's responder and closes its exchange if it still has one. Both pointers must
// become null: a non-null pase makes every further pairing request get a busy answer, and a stale
// exchange pointer could match a later exchange.
void end_pase(MatterNode* node) {
    matter_pase_responder_free(node->pase);
    node->pase = nullptr;
    if(node->pase_exchange) matter_exchange_close(node->exchanges, node->pase_exchange, node->now_ms);
    node->pase_exchange = nullptr;
}

// The order matters: the exchanges end while their session is still in the table, then the session
// goes, and the delegate is told last, when the handle no longer stands for anything.
void close_session(MatterNode* node, MatterSessionHandle session) {
    matter_exchange_session_closed(node->exchanges, session);
    matter_sessions_remove(node->sessions, session);
    event(node, MatterNodeEventSessionClosed, session);
}

/* Room for one more secure session: a full table gives up its least recently used one (a
 * controller that went away without closing its sessions must not lock the others out). */
void make_room(MatterNode* node) {
    // Callers add one session right after this call, so giving up a single session is enough. They
    // call it only once a handshake has succeeded, so a failed attempt costs nobody a session.
    if(matter_sessions_secure_count(node->sessions) < MATTER_SECURE_SESSION_MAX) return;
    const MatterSessionHandle victim = matter_sessions_least_recent(node->sessions);
    KELO_LOG_I(TAG, "Secure sessions full: the least recently used one (%u) gives way", (unsigned)victim);
    close_session(node, victim);
}

// Sends a bare status report with no protocol data. The CASE busy answer builds its own instead,
// because it appends a wait time.
void send_status(MatterNode* node, MatterExchange* ex, uint16_t general, uint16_t code) {
    const MatterStatusReport rep = {general, MATTER_PROTOCOL_SECURE_CHANNEL, code};
    uint8_t b[MATTER_STATUS_REPORT_SIZE];
    matter_status_report_encode(&rep, b);
    matter_exchange_send(node->exchanges, ex, MATTER_SC_STATUS_REPORT, b, sizeof b, true, node->now_ms);
}

// Null means that no running attempt owns this exchange. The responder is tested first so that a
// free slot can't match.
CaseSlot* case_of(MatterNode* node, const MatterExchange* ex) {
    for(CaseSlot& c : node->cases) {
        if(c.responder && c.exchange == ex) return &c;
    }
    return nullptr;
}

// Gives the slot back. Anything still needed from the responder or the exchange, such as the
// fabric index or the session, must be read before this call.
void end_case(MatterNode* node, CaseSlot* c) {
    matter_case_responder_free(c->responder);
    c->responder = nullptr;
    if(c->exchange) matter_exchange_close(node->exchanges, c->exchange, node->now_ms);
    c->exchange = nullptr;
}

// Callback for the CASE responder, with the node as context. A hit copies the record out and
// counts as a use, which protects it from being replaced soon, even if the attempt then fails.
bool find_resumption(void* ctx, const uint8_t resumption_id[16], MatterCaseResumption* out) {
    MatterNode* node = (MatterNode*)ctx;
    for(auto& r : node->resumptions) {
        if(r.used && matter_equal_ct(r.record.resumption_id, resumption_id, 16)) {
            *out = r.record;
            r.last_use = ++node->resumption_clock;
            return true;
        }
    }
    return false;
}

/* Keeps what an establishment leaves for the next resumption: in place of the record it
 * resumed, else of the same controller's on the fabric, else a free or the least used place. */
void keep_resumption(MatterNode* node, const MatterCaseSession& cs) {
    // Slot 0 is the starting candidate for the least-used search below; it is kept only if no
    // match, no free place and no smaller last_use turns up.
    auto* slot = &node->resumptions[0];
    bool found = false;
    for(auto& r : node->resumptions) {
        if(r.used && ((cs.resumed && memcmp(r.record.resumption_id, cs.resumed_id, 16) == 0) ||
                      (r.record.fabric_index == cs.fabric_index && r.record.peer_node_id == cs.peer_node_id))) {
            slot = &r;
            found = true;
            break;
        }
    }
    // Takes the first free place, else the smallest last_use. With four used records at 7, 3, 9
    // and 5, the candidate moves from the first to the second and stays there, so the record at 3
    // is replaced.
    for(auto& r : node->resumptions) {
        if(found) break;
        if(!r.used) {
            slot = &r;
            break;
        }
        if(r.last_use < slot->last_use) slot = &r;
    }
    slot->used = true;
    slot->last_use = ++node->resumption_clock;
    slot->record = cs.resumption;
}

/* A place for a new CASE attempt: a free one, else one that waited too long. */
CaseSlot* case_slot(MatterNode* node) {
    for(CaseSlot& c : node->cases) {
        if(!c.responder) return &c;
    }
    for(CaseSlot& c : node->cases) {
        // Unsigned subtraction stays right when the millisecond counter wraps: started at
        // 4294967290 and now at 10 gives 16 ms. An attempt started at 1000 is stale from 31000 on.
        // The test runs only when a new attempt finds no free slot, so a stale attempt may
        // otherwise live on.
        if(node->now_ms - c.started_ms >= MATTER_NODE_CASE_STALE_MS) {
            KELO_LOG_I(TAG, "CASE attempt without Sigma3 for %u ms given up", (unsigned)(node->now_ms - c.started_ms));
            // Read before end_case closes the exchange, since the event needs the session.
            const MatterSessionHandle session = matter_exchange_session(c.exchange);
            end_case(node, &c);
            event(node, MatterNodeEventCaseFailed, session);
            return &c;
        }
    }
    return nullptr;
}

// Runs one message of a CASE attempt. A null slot means a new attempt, which first needs a place.
// The responder's action then decides: Reply keeps the slot for the next message, and anything
// else ends the attempt as established or failed.
void on_case(MatterNode* node, MatterExchange* ex, CaseSlot* c, const MatterProtocolHeader* h, const uint8_t* payload,
             size_t len) {
    const MatterSessionHandle session = matter_exchange_session(ex);
    if(!c) {
        c = case_slot(node);
        if(!c) {
            /* Busy, with the time until the oldest attempt gives way as the least wait (the
             * status report's protocol data, a 16-bit count of milliseconds). */
            uint32_t wait = MATTER_NODE_CASE_STALE_MS;
            for(const CaseSlot& o : node->cases) {
                // Can't go below zero: case_slot just found every attempt younger than the limit.
                // With attempts started at 1000 and 5000 and now at 21000, 10000 and 14000 ms are
                // left, so the answer says 10000.
                const uint32_t left = MATTER_NODE_CASE_STALE_MS - (node->now_ms - o.started_ms);
                if(left < wait) wait = left;
            }
            KELO_LOG_W(TAG, "CASE request while %u are in progress: busy for %u ms", (unsigned)MATTER_NODE_CASE_MAX,
                       (unsigned)wait);
            const MatterStatusReport rep = {MATTER_GENERAL_BUSY, MATTER_PROTOCOL_SECURE_CHANNEL, MATTER_SC_CODE_BUSY};
            uint8_t b[MATTER_STATUS_REPORT_SIZE + 2];
            matter_status_report_encode(&rep, b);
            // The wait is at most MATTER_NODE_CASE_STALE_MS, 30000, which fits the two bytes.
            matter_put_le(b + MATTER_STATUS_REPORT_SIZE, wait, 2);
            matter_exchange_send(node->exchanges, ex, MATTER_SC_STATUS_REPORT, b, sizeof b, true, node->now_ms);
            matter_exchange_close(node->exchanges, ex, node->now_ms);
            return;
        }
        // Two contexts are in play: the delegate's functions get the delegate's context, while
        // find_resumption gets the node.
        const MatterCaseConfig config = {matter_sessions_new_id(node->sessions), node->delegate.random,
                                         node->delegate.context, node->delegate.case_fabric, node->delegate.sign,
                                         node->delegate.context, 500, 300, find_resumption, node};
        c->responder = matter_case_responder_alloc(&config);
        c->exchange = ex;
        c->started_ms = node->now_ms;
    }
    uint8_t op = 0;
    uint8_t* reply = (uint8_t*)malloc(MATTER_CASE_REPLY_MAX);
    size_t reply_len = 0;
    const MatterCaseAction a = matter_case_responder_handle(c->responder, h->opcode, payload, len, &op, reply,
                                                            MATTER_CASE_REPLY_MAX, &reply_len);
    // None and Resumed carry nothing to send. A failure does send its reply, so the peer learns of
    // it before the exchange closes.
    if(a != MatterCaseActionNone && a != MatterCaseActionResumed) {
        matter_exchange_send(node->exchanges, ex, op, reply, reply_len, true, node->now_ms);
    }
    free(reply);
    // The handshake goes on: responder, exchange and start time stay in the slot for the next
    // message.
    if(a == MatterCaseActionReply) return;
    MatterSessionHandle s = MATTER_SESSION_NONE;
    MatterPeerAddress via;
    bool resumed = false;
    // The secure session is added on the basis of the unsecured one the handshake used, so that
    // one must still be in the table. If it isn't, s stays MATTER_SESSION_NONE and the attempt is
    // reported as failed.
    if((a == MatterCaseActionEstablished || a == MatterCaseActionResumed) &&
       matter_sessions_peer(node->sessions, session, &via)) {
        MatterCaseSession cs;
        kelo_check(matter_case_responder_session(c->responder, &cs));
        // Must come before cs is wiped below, as it copies the resumption record out of it.
        keep_resumption(node, cs);
        resumed = cs.resumed;
        MatterSecureSessionParams p = {};
        p.local_session_id = cs.local_session_id;
        p.peer_session_id = cs.peer_session_id;
        p.keys = cs.keys;
        p.local_node_id = cs.local_node_id;
        p.peer_node_id = cs.peer_node_id;
        p.fabric_index = cs.fabric_index;
        memcpy(p.peer_cats, cs.peer_cats, sizeof p.peer_cats);
        make_room(node);
        s = matter_sessions_add_secure(node->sessions, &p, session);
        // Both structures hold copies of the session keys on the stack, so they are wiped once the
        // table has been given them.
        matter_secure_zero(&cs, sizeof cs);
        matter_secure_zero(&p, sizeof p);
    }
    // Taken now because end_case frees the responder, and the log line below still needs it.
    const uint8_t fabric_index = matter_case_responder_fabric_index(c->responder);
    // Done before the event, so the slot is already free when the delegate runs.
    end_case(node, c);
    if(s != MATTER_SESSION_NONE) {
        KELO_LOG_I(TAG, "CASE session %s (fabric %u)", resumed ? "resumed" : "established", (unsigned)fabric_index);
        event(node, MatterNodeEventCaseEstablished, s);
    } else {
        event(node, MatterNodeEventCaseFailed, session);
    }
}

// Sorts a secure channel message by what it belongs to, and the order of tests counts: secure
// session first, then a running CASE attempt, then a new Sigma1, and only then PASE. What passes
// all the tests reaches the PASE responder at the bottom.
void on_secure_channel(MatterNode* node, MatterExchange* ex, const MatterProtocolHeader* h, const uint8_t* payload,
                       size_t len) {
    const MatterSessionHandle session = matter_exchange_session(ex);
    if(matter_sessions_is_secure(node->sessions, session)) {
        /* On a secure session only a status report (the peer closing it) concerns this layer. */
        MatterStatusReport rep;
        if(h->opcode == MATTER_SC_STATUS_REPORT && matter_status_report_decode(payload, len, &rep) == MatterMsgStatusOk &&
           rep.protocol_code == MATTER_SC_CODE_CLOSE_SESSION) {
            // This message's own exchange is closed first, while its session still exists;
            // close_session then ends the rest.
            matter_exchange_close(node->exchanges, ex, node->now_ms);
            close_session(node, session);
            return;
        }
        matter_exchange_close(node->exchanges, ex, node->now_ms);
        return;
    }
    // An exchange that already has a CASE attempt sends every opcode to its responder, which
    // judges whether the step is in order.
    if(CaseSlot* c = case_of(node, ex)) {
        on_case(node, ex, c, h, payload, len);
        return;
    }
    if(h->opcode == MATTER_SC_CASE_SIGMA1 && ex != node->pase_exchange) {
        /* (A Sigma1 inside a pairing is that pairing's fault: the PASE responder ends it.) */
        on_case(node, ex, nullptr, h, payload, len);
        return;
    }
    if(ex != node->pase_exchange) {
        if(h->opcode != MATTER_SC_PBKDF_PARAM_REQUEST) {
            /* A stray step of a pairing that is not this one. */
            matter_exchange_close(node->exchanges, ex, node->now_ms);
            return;
        }
        if(!node->commissioning) {
            KELO_LOG_W(TAG, "PASE request while commissioning is closed: dropped");
            matter_exchange_close(node->exchanges, ex, node->now_ms);
            return;
        }
        // One pairing at a time: a second commissioner is told busy, and the running pairing is
        // not disturbed.
        if(node->pase) {
            send_status(node, ex, MATTER_GENERAL_BUSY, MATTER_SC_CODE_BUSY);
            matter_exchange_close(node->exchanges, ex, node->now_ms);
            return;
        }
        // Verifier and salt are passed as pointers to the node's own copies, not to the buffers
        // given to matter_node_open_commissioning.
        MatterPaseConfig config = {node->verifier, node->salt, node->salt_len, node->iterations,
                                   matter_sessions_new_id(node->sessions), node->delegate.random,
                                   node->delegate.context, 500, 300};
        node->pase = matter_pase_responder_alloc(&config);
        // From here on, messages on this exchange skip the checks above and go straight to the
        // responder.
        node->pase_exchange = ex;
    }
    uint8_t op = 0;
    uint8_t reply[MATTER_PASE_REPLY_MAX];
    size_t reply_len = 0;
    const MatterPaseAction a = matter_pase_responder_handle(node->pase, h->opcode, payload, len, &op, reply,
                                                            sizeof reply, &reply_len);
    if(a != MatterPaseActionNone) matter_exchange_send(node->exchanges, ex, op, reply, reply_len, true, node->now_ms);
    if(a == MatterPaseActionEstablished) {
        MatterPaseSession ps;
        kelo_check(matter_pase_responder_session(node->pase, &ps));
        MatterSecureSessionParams p = {};
        p.local_session_id = ps.local_session_id;
        p.peer_session_id = ps.peer_session_id;
        p.keys = ps.keys;
        p.is_pase = true;
        // Before the add, as the table may be full. The session given up is reported to the
        // delegate ahead of the new one.
        make_room(node);
        const MatterSessionHandle s = matter_sessions_add_secure(node->sessions, &p, session);
        matter_secure_zero(&ps, sizeof ps);
        matter_secure_zero(&p, sizeof p);
        // The pairing is released before the event, so a delegate that closes commissioning from
        // the callback finds no pairing left to end.
        end_pase(node);
        if(s != MATTER_SESSION_NONE) {
            KELO_LOG_I(TAG, "PASE session established");
            event(node, MatterNodeEventPaseEstablished, s);
        }
    } else if(a == MatterPaseActionFailed || a == MatterPaseActionNone) {
        // An unanswered message ends the pairing just as a failure does. Any other action leaves
        // it waiting for its next message.
        end_pase(node);
        event(node, MatterNodeEventPaseFailed, session);
    }
}

// Callback for each message the exchange layer delivers. A vendor's protocol with the same number
// as the secure channel is not session establishment, hence the has_vendor test.
void on_message(void* ctx, MatterExchange* ex, const MatterProtocolHeader* h, const uint8_t* payload, size_t len) {
    MatterNode* node = (MatterNode*)ctx;
    if(h->protocol_id == MATTER_PROTOCOL_SECURE_CHANNEL && !h->has_vendor) {
        on_secure_channel(node, ex, h, payload, len);
        return;
    }
    if(!matter_sessions_is_secure(node->sessions, matter_exchange_session(ex)) || !node->delegate.on_message) {
        /* Only session establishment runs without a secure session. */
        matter_exchange_close(node->exchanges, ex, node->now_ms);
        return;
    }
    // The exchange is left open here: the delegate answers on it and closes it.
    node->delegate.on_message(node->delegate.context, node, ex, h, payload, len, node->now_ms);
}

// Callback for an exchange whose sending was given up. The node's pointer to it is dropped rather
// than closed, and the attempt that used it, PASE or CASE, is freed and reported as failed.
// Exchanges of the delegate's own messages match neither test and pass without effect.
void on_send_failed(void* ctx, MatterExchange* ex) {
    MatterNode* node = (MatterNode*)ctx;
    if(ex == node->pase_exchange) {
        /* The commissioner went away in the middle of pairing. */
        node->pase_exchange = nullptr;
        matter_pase_responder_free(node->pase);
        node->pase = nullptr;
        event(node, MatterNodeEventPaseFailed, matter_exchange_session(ex));
    }
    if(CaseSlot* c = case_of(node, ex)) {
        /* The controller went away after Sigma1. */
        c->exchange = nullptr;
        end_case(node, c);
        event(node, MatterNodeEventCaseFailed, matter_exchange_session(ex));
    }
}

// The exchange layer passes the node as context, so this swaps in the delegate's context before
// asking for random bytes.
int node_random(void* ctx, unsigned char* out, size_t len) {
    MatterNode* node = (MatterNode*)ctx;
    return node->delegate.random(node->delegate.context, out, len);
}

}  // namespace

extern "C" {

MatterNode* matter_node_alloc(const MatterNodeDelegate* delegate) {
    kelo_check(delegate != nullptr && delegate->send_to != nullptr && delegate->random != nullptr);
    kelo_check(!delegate->case_fabric || delegate->sign, "node: CASE fabrics without a way to sign");
    // Zeroed memory is the valid starting state: commissioning closed, no pairing, all CASE slots
    // and resumption places free.
    MatterNode* node = (MatterNode*)calloc(1, sizeof *node);
    node->delegate = *delegate;
    node->sessions = matter_sessions_alloc(delegate->random, delegate->context);
    // The node must exist before the exchange manager, which keeps it as the context for these
    // callbacks.
    const MatterExchangeDelegate ed = {node, seal, send, on_message, on_send_failed, node_random};
    node->exchanges = matter_exchange_mgr_alloc(&ed, nullptr);
    return node;
}

// Accepts null. Responders are freed without closing their exchanges, since the whole manager goes
// next, and the sessions its callbacks use go after it. No events are sent.
void matter_node_free(MatterNode* node) {
    if(!node) return;
    matter_pase_responder_free(node->pase);
    for(CaseSlot& c : node->cases) matter_case_responder_free(c.responder);
    matter_exchange_mgr_free(node->exchanges);
    matter_sessions_free(node->sessions);
    // The node holds the verifier and the resumption secrets, so its memory is wiped before it is
    // released.
    matter_secure_zero(node, sizeof *node);
    free(node);
}

void matter_node_open_commissioning(MatterNode* node, const uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE],
                                    const uint8_t* salt, size_t salt_len, uint32_t iterations) {
    kelo_check(node != nullptr && verifier != nullptr && salt != nullptr);
    kelo_check(salt_len >= MATTER_PBKDF2_MIN_SALT && salt_len <= MATTER_PBKDF2_MAX_SALT, "node: salt of 16 to 32 bytes");
    kelo_check(iterations >= MATTER_PBKDF2_MIN_ITERATIONS && iterations <= MATTER_PBKDF2_MAX_ITERATIONS,
               "node: iteration count out of range");
    memcpy(node->verifier, verifier, sizeof node->verifier);
    memcpy(node->salt, salt, salt_len);
    node->salt_len = salt_len;
    node->iterations = iterations;
    node->commissioning = true;
}

// Stops new pairings and ends a running one without a PaseFailed event. PASE sessions already
// established stay; matter_node_close_pase_sessions ends those.
void matter_node_close_commissioning(MatterNode* node) {
    kelo_check(node != nullptr);
    node->commissioning = false;
    matter_secure_zero(node->verifier, sizeof node->verifier);
    if(node->pase) end_pase(node);
}

bool matter_node_commissioning_open(const MatterNode* node) {
    kelo_check(node != nullptr);
    return node->commissioning;
}

void matter_node_receive(MatterNode* node, const MatterPeerAddress* from, const uint8_t* datagram, size_t len,
                         uint32_t now_ms) {
    kelo_check(node != nullptr && from != nullptr && (datagram != nullptr || len == 0));
    // Refused before any memory is taken, so the buffer below never exceeds MATTER_MSG_MAX_SIZE.
    if(len > MATTER_MSG_MAX_SIZE) {
        KELO_LOG_W(TAG, "Dropped a datagram of %u bytes", (unsigned)len);
        return;
    }
    node->now_ms = now_ms;
    // At least one byte, because malloc(0) may return null.
    uint8_t* buf = (uint8_t*)malloc(len ? len : 1);
    MatterReceived got;
    const MatterSessionStatus st = matter_sessions_open(node->sessions, from, datagram, len, buf, len ? len : 1, &got);
    if(st == MatterSessionStatusOk) {
        // Duplicates are passed on with their flag rather than dropped here, since the exchange
        // layer deals with them. The buffer holding the plaintext is freed after this call, so
        // handlers must copy what they want to keep.
        matter_exchange_receive(node->exchanges, got.session, got.counter, got.duplicate, got.plain, got.plain_len,
                                now_ms);
    } else if(st != MatterSessionStatusErrorAuthentication) {
        /* A forged datagram is not worth a line each; the rest is a peer's fault worth knowing. */
        KELO_LOG_D(TAG, "Dropped a datagram (%d)", (int)st);
    }
    free(buf);
}

uint32_t matter_node_poll(MatterNode* node, uint32_t now_ms) {
    kelo_check(node != nullptr);
    // Set first, because callbacks run from the poll read the time from the node.
    node->now_ms = now_ms;
    return matter_exchange_poll(node->exchanges, now_ms);
}

void matter_node_close_session(MatterNode* node, MatterSessionHandle session) {
    kelo_check(node != nullptr);
    if(matter_sessions_is_secure(node->sessions, session)) close_session(node, session);
}

void matter_node_close_pase_sessions(MatterNode* node) {
    kelo_check(node != nullptr);
    MatterSessionHandle h;
    while((h = matter_sessions_first_pase(node->sessions)) != MATTER_SESSION_NONE) close_session(node, h);
}

// Ends attempts first, then records, then sessions. Unlike close_session it sends no events, so
// the caller must itself forget the handles of this fabric. Index 0 is refused; PASE sessions are
// added with that index.
void matter_node_remove_fabric(MatterNode* node, uint8_t fabric_index) {
    kelo_check(node != nullptr && fabric_index != 0);
    for(CaseSlot& c : node->cases) {
        if(c.responder && matter_case_responder_fabric_index(c.responder) == fabric_index) end_case(node, &c);
    }
    for(auto& r : node->resumptions) {
        // Wiping the whole entry also clears its used flag, which frees the place.
        if(r.used && r.record.fabric_index == fabric_index) matter_secure_zero(&r, sizeof r);
    }
    // Sized for a full table, so one call gathers every handle before the first removal changes
    // the table.
    MatterSessionHandle handles[MATTER_SECURE_SESSION_MAX];
    const size_t n = matter_sessions_of_fabric(node->sessions, fabric_index, handles, MATTER_SECURE_SESSION_MAX);
    for(size_t i = 0; i < n; i++) {
        matter_exchange_session_closed(node->exchanges, handles[i]);
        matter_sessions_remove(node->sessions, handles[i]);
    }
    if(n) KELO_LOG_I(TAG, "Fabric %u removed: %u sessions closed", (unsigned)fabric_index, (unsigned)n);
}

// The node keeps ownership: the pointer is valid until matter_node_free and must not be freed by
// the caller.
MatterExchangeMgr* matter_node_exchanges(MatterNode* node) {
    kelo_check(node != nullptr);
    return node->exchanges;
}

MatterSessions* matter_node_sessions(MatterNode* node) {
    kelo_check(node != nullptr);
    return node->sessions;
}

}  // extern "C"
