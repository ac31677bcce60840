/* The node's message path with a commissioner written here from the protocol: datagrams in and
 * out, PASE over unsecured sessions with acknowledgements, then an interaction-model request on
 * the new secure session and its answer; CASE with the test initiator over fabrics a matter.js
 * authority issued, its failures, and the end of a removed fabric's sessions; and what the
 * node refuses. Virtual time, firmware heap back at its figure. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "case/testing/matter_case_testing.h"
#include "tlv/testing/matter_tlv_testing.h"
#include "kelo/core/log.h"
#include "kelo_test.h"
#include "matter_node.h"
#include "matter_pase.h"
#include "matter_tlv.h"

// mbedTLS calls this hook for entropy. It reports the full length as delivered and fills it with
// one constant byte, so nothing drawn through it differs from run to run.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x33, len);
    *olen = len;
    return 0;
}

namespace {

using Bytes = std::vector<uint8_t>;

// Advances a linear congruential generator held in the 32-bit word that context points to, one
// step per output byte, so equal seeds give equal bytes. It has no failure path and returns 0.
int rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator modulo 2^32 repeat after
        // short periods. From the seed 42 the first state is 1083814273, which yields 0x40; from 7
        // it is 1025555898, which yields 0x3D.
        out[i] = (unsigned char)(*s >> 24);
    }
    return 0;
}

// The text is 16 characters and the array holds a 17th, the terminator. Calls pass 16 explicitly
// so that the terminator stays out of the key derivation.
const uint8_t kSalt[] = "SPAKE2P Key Salt";
// The node never sees this number: make_node() hands it a verifier computed from it, while pair()
// derives the prover's values from whichever passcode the test chooses.
constexpr uint32_t kPasscode = 20202021;
// One link-local address serves both directions. The node is told that datagrams come from it, and
// the commissioner's own session table is given the same address for what it opens, so both tables
// are consistent with a single peer.
const MatterPeerAddress kCommissioner = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 5541, 1};

// Everything the node's callbacks need or record. Its address is the context in the node's
// delegate, so a World has to stay in place and outlive its node.
struct World {
    // Has to stay the first member. The delegate has a single context, a World pointer, and rng()
    // reads that same pointer as a uint32_t pointer, so it lands on this word and would overwrite
    // whatever else stood here.
    uint32_t seed = 42;
    // Datagrams the node sent and the commissioner has not yet taken, oldest first: send_to()
    // appends and Commissioner::receive() takes from the front.
    std::deque<Bytes> to_commissioner;
    std::vector<MatterNodeEvent> events;
    std::vector<Bytes> im_requests;
    // Runs parallel to events: entry i is the session that events[i] was reported for, so both are
    // appended together in on_event().
    std::vector<MatterSessionHandle> event_sessions;
    matter_testing::CaseDeviceFabrics fabrics;
    MatterNode* node = nullptr;
};

// Stands in for the network. The bytes are copied into the queue, so they no longer depend on the
// node's buffer when a test reads them after the call has returned.
void send_to(void* ctx, const MatterPeerAddress* to, const uint8_t* d, size_t len) {
    World* w = (World*)ctx;
    // Answers have to go to exactly the address that came in with the request. The whole structure
    // is compared, not just the IP address.
    EXPECT_EQ(0, memcmp(to, &kCommissioner, sizeof *to));
    w->to_commissioner.emplace_back(d, d + len);
}

void on_event(void* ctx, MatterNodeEvent e, MatterSessionHandle s) {
    ((World*)ctx)->events.push_back(e);
    ((World*)ctx)->event_sessions.push_back(s);
}

// Passes the node's question on to the World's list of fabrics, which a test fills before the node
// is made. An empty list means that no CASE attempt can find a fabric.
bool case_fabric(void* ctx, const uint8_t destination_id[32], const uint8_t initiator_random[32], MatterCaseFabric* out) {
    return matter_testing::case_device_fabric(&((World*)ctx)->fabrics, destination_id, initiator_random, out);
}

bool case_sign(void* ctx, uint8_t fabric_index, const uint8_t* msg, size_t len, uint8_t signature[64]) {
    return matter_testing::case_device_sign(&((World*)ctx)->fabrics, fabric_index, msg, len, signature);
}

/* The interaction model above, as a fake: records requests, answers 0x05 with "ok". */
void on_im(void* ctx, MatterNode* node, MatterExchange* ex, const MatterProtocolHeader* h, const uint8_t* p, size_t len,
           uint32_t now) {
    // The vector copies the payload, because tests compare it long after this callback has
    // returned.
    World* w = (World*)ctx;
    w->im_requests.emplace_back(p, p + len);
    EXPECT_EQ(h->protocol_id, MATTER_PROTOCOL_INTERACTION_MODEL);
    // The answer goes out before the close. The exchange can outlast the close while the answer
    // waits for its acknowledgement, which is why tests run the node's timers before they expect a
    // count of zero exchanges.
    matter_exchange_send(matter_node_exchanges(node), ex, 0x05, (const uint8_t*)"ok", 2, true, now);
    matter_exchange_close(matter_node_exchanges(node), ex, now);
}

/* The commissioner: its own session table, hand-made protocol headers. */
struct Commissioner {
    // A different seed from the World's 42, so the two sides do not draw the same random stream.
    uint32_t seed = 7;
    // Owned: allocated in the constructor and freed in the destructor. The table also receives the
    // address of seed, so a Commissioner has to be passed by reference; a copy would free the same
    // table twice.
    MatterSessions* sessions;
    MatterSessionHandle unsecured = MATTER_SESSION_NONE;
    MatterSessionHandle secure = MATTER_SESSION_NONE;
    // Goes into the header of each message that plain() builds. Tests set a new number to start a
    // new exchange and put an old one back to continue it.
    uint16_t exchange = 0x6000;
    MatterSessionKeys keys = {}; /* of the PASE session, once paired */
    // Message counter of the last datagram from the node that asked for an acknowledgement. There
    // is room for one: a later such datagram replaces it, so a test that juggles exchanges saves
    // it and puts it back.
    uint32_t ack = 0;
    bool has_ack = false;
    World* world;

    explicit Commissioner(World* w) : world(w) { sessions = matter_sessions_alloc(rng, &seed); }
    ~Commissioner() { matter_sessions_free(sessions); }

    // Builds a protocol header followed by the payload, without the message header or encryption
    // that first() and sealed() add. The commissioner is marked as the initiator and asks for an
    // acknowledgement, and an owed acknowledgement rides along.
    Bytes plain(uint16_t protocol, uint8_t opcode, const Bytes& payload) {
        MatterProtocolHeader h = {};
        h.initiator = true;
        h.needs_ack = true;
        h.has_ack = has_ack;
        h.ack_counter = ack;
        h.opcode = opcode;
        h.exchange_id = exchange;
        h.protocol_id = protocol;
        uint8_t b[16];
        size_t n;
        EXPECT_EQ(matter_protocol_header_encode(&h, b, sizeof b, &n), MatterMsgStatusOk);
        Bytes out(b, b + n);
        out.insert(out.end(), payload.begin(), payload.end());
        // The owed acknowledgement has now been used. The next message carries none unless
        // receive() records a new one or the test sets the flag by hand.
        has_ack = false;
        return out;
    }
    /* The commissioner's unsecured session to the device (its own table's view), for a secure
     * session to be established over. */
    MatterSessionHandle unsecured_to_device() {
        // Nothing is sent here. A bare message header, as if it had come from the device, is
        // opened in the commissioner's own table, which yields an unsecured session to the
        // device's address. matter_sessions_add_secure() needs that handle.
        MatterMsgHeader mh = {};
        mh.counter = 1;
        mh.has_source = true;
        mh.source_node_id = 0xDE;
        uint8_t b[32];
        size_t n;
        matter_msg_header_encode(&mh, b, sizeof b, &n);
        uint8_t buf[32];
        MatterReceived got;
        EXPECT_EQ(matter_sessions_open(sessions, &kCommissioner, b, n, buf, sizeof buf, &got), MatterSessionStatusOk);
        return got.session;
    }
    /* First datagram: unsecured, from the ephemeral node id. */
    Bytes first(const Bytes& p, uint32_t counter) {
        // Used for every unsecured datagram and not just the opening one. The session id stays 0,
        // which marks the message as unsecured, and the source node id is the one that receive()
        // expects the node's answers to be addressed to.
        MatterMsgHeader h = {};
        h.counter = counter;
        h.has_source = true;
        h.source_node_id = 0xC0FFEE;
        uint8_t b[32];
        size_t n;
        EXPECT_EQ(matter_msg_header_encode(&h, b, sizeof b, &n), MatterMsgStatusOk);
        Bytes out(b, b + n);
        out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // Encrypts with the commissioner's table, which also picks the message counter. Sealing the
    // same payload again therefore makes a new message; to produce a duplicate, a test delivers
    // the same returned bytes a second time.
    Bytes sealed(MatterSessionHandle s, const Bytes& p) {
        uint8_t out[1280];
        size_t n;
        uint32_t c;
        EXPECT_EQ(matter_sessions_seal(sessions, s, p.data(), p.size(), out, sizeof out, &n, &c), MatterSessionStatusOk);
        return Bytes(out, out + n);
    }
    /* Sends on the unsecured session (the very first time with an explicit source). */
    void send_unsecured(uint8_t opcode, const Bytes& payload, uint32_t now) {
        const Bytes p = plain(MATTER_PROTOCOL_SECURE_CHANNEL, opcode, payload);
        // Static, so that the counter keeps rising across all commissioners in the process: a
        // first run uses 1000, 1001, 1002 and the next one goes on from 1003. A repeated counter
        // from the same source would look like a duplicate to the node.
        static uint32_t counter = 1000;
        const Bytes d = first(p, counter++);
        matter_node_receive(world->node, &kCommissioner, d.data(), d.size(), now);
    }
    /* Takes the node's next datagram; its protocol header and payload. */
    bool receive(MatterProtocolHeader* h, Bytes* payload) {
        // An empty queue means the node has said nothing more. That is an ordinary result, which
        // callers use to detect silence or to end a loop.
        if(world->to_commissioner.empty()) return false;
        const Bytes d = world->to_commissioner.front();
        world->to_commissioner.pop_front();
        MatterMsgHeader mh;
        size_t hlen;
        EXPECT_EQ(matter_msg_header_decode(d.data(), d.size(), &mh, &hlen), MatterMsgStatusOk);
        Bytes p;
        // Session id 0 means the rest of the datagram is in the clear and starts right after the
        // message header. With any other id the commissioner's table has to find the session and
        // decrypt it.
        if(mh.session_id == 0) {
            EXPECT_EQ(mh.dest, MatterMsgDestNode);
            EXPECT_EQ(mh.dest_node_id, 0xC0FFEEu);
            p.assign(d.begin() + hlen, d.end());
        } else {
            uint8_t buf[1280];
            MatterReceived got;
            EXPECT_EQ(matter_sessions_open(sessions, &kCommissioner, d.data(), d.size(), buf, sizeof buf, &got),
                      MatterSessionStatusOk);
            // Copied out before buf goes out of scope.
            p.assign(got.plain, got.plain + got.plain_len);
        }
        size_t plen;
        EXPECT_EQ(matter_protocol_header_decode(p.data(), p.size(), h, &plen), MatterMsgStatusOk);
        payload->assign(p.begin() + plen, p.end());
        // The counter to acknowledge is the one in the message header, not in the protocol header.
        // A message that asks for no acknowledgement, such as a standalone one, leaves an earlier
        // owed acknowledgement in place.
        if(h->needs_ack) {
            has_ack = true;
            ack = mh.counter;
        }
        return true;
    }
};

using matter_testing::tlv_struct;

// Returns the value under a context tag of the outermost structure: a byte string as it is, an
// unsigned integer as two bytes with the low one first, and empty Bytes when the tag is absent or
// of another type.
Bytes field(const Bytes& msg, uint8_t tag) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, msg.data(), msg.size());
    // The reader starts before the first element, so it has to step onto the outer structure
    // before it can enter it.
    matter_tlv_next(&r);
    matter_tlv_enter_container(&r);
    if(matter_tlv_find(&r, matter_tlv_tag_context(tag)) != MatterTlvStatusOk) return {};
    const uint8_t* d;
    size_t n;
    uint64_t v;
    if(matter_tlv_get_bytes(&r, &d, &n) == MatterTlvStatusOk) return Bytes(d, d + n);
    // Keeps the low 16 bits, enough for the session ids read this way. For example 0x1234 becomes
    // {0x34, 0x12}, which pair() joins again.
    if(matter_tlv_get_uint(&r, &v) == MatterTlvStatusOk) return Bytes{(uint8_t)v, (uint8_t)(v >> 8)};
    return {};
}

// Creates the node with the World as the context of its callbacks and also stores it there. The
// caller has to free it with matter_node_free(); World has no destructor that would do so.
MatterNode* make_node(World* w, bool open) {
    const MatterNodeDelegate d = {w, send_to, rng, on_im, on_event, case_fabric, case_sign};
    w->node = matter_node_alloc(&d);
    if(open) {
        uint8_t verifier[97];
        // Salt, salt length and iteration count have to equal those that pair() uses for w0 and
        // w1. With any difference even the right passcode would fail its confirmation.
        EXPECT_EQ(matter_spake2p_verifier(kPasscode, kSalt, 16, 1000, verifier), MatterCryptoStatusOk);
        matter_node_open_commissioning(w->node, verifier, kSalt, 16, 1000);
    }
    return w->node;
}

/* The commissioner's PBKDFParamRequest (session id 0x2222, no parameters known). */
Bytes pbkdf_request() {
    return tlv_struct([](MatterTlvWriter* t) {
        // Fixed bytes, a 9 and then zeros, keep the handshake repeatable.
        const uint8_t random[32] = {9};
        matter_tlv_put_bytes(t, matter_tlv_tag_context(1), random, 32);
        // The session id the commissioner asks the node to use towards it. pair() registers its
        // secure session under the same 0x2222; otherwise its table could not match the node's
        // encrypted datagrams.
        matter_tlv_put_uint(t, matter_tlv_tag_context(2), 0x2222);
        matter_tlv_put_uint(t, matter_tlv_tag_context(3), 0);
        matter_tlv_put_bool(t, matter_tlv_tag_context(4), false);
    });
}

/* PASE from the commissioner's side, up to the secure session; false where it stopped. */
bool pair(Commissioner& c, uint32_t passcode) {
    // The exact request bytes are kept because they are hashed into the SPAKE2+ context further
    // down. Encoding the request a second time would risk a different transcript.
    const Bytes req = pbkdf_request();
    c.send_unsecured(MATTER_SC_PBKDF_PARAM_REQUEST, req, 0);
    MatterProtocolHeader h;
    Bytes resp;
    // A node that is not open for commissioning stops the pairing here, before any SPAKE2+ state
    // has been allocated.
    if(!c.receive(&h, &resp) || h.opcode != MATTER_SC_PBKDF_PARAM_RESPONSE) return false;
    EXPECT_TRUE(h.has_ack) << "the response acknowledges the request";
    const std::string prefix = "CHIP PAKE V1 Commissioning";
    Bytes ctx(prefix.begin(), prefix.end());
    ctx.insert(ctx.end(), req.begin(), req.end());
    ctx.insert(ctx.end(), resp.begin(), resp.end());
    uint8_t context[32], w0[32], w1[32], x[65];
    // Context = SHA-256 of prefix, request and response, in that order and byte for byte as sent.
    // The node hashes its own view of the same messages, so a change to either one in transit
    // makes the confirmations disagree.
    matter_sha256(ctx.data(), ctx.size(), context);
    EXPECT_EQ(matter_spake2p_w0w1(passcode, kSalt, 16, 1000, w0, w1), MatterCryptoStatusOk);
    // No statement returns between here and the free at the end; failures are carried in ok
    // instead. An early return or an ASSERT_ added in between would leak this object.
    MatterSpake2p* p = matter_spake2p_alloc();
    EXPECT_EQ(matter_spake2p_begin_prover(p, context, 32, nullptr, 0, nullptr, 0, w0, w1), MatterCryptoStatusOk);
    EXPECT_EQ(matter_spake2p_compute_share(p, rng, &c.seed, x), MatterCryptoStatusOk);
    c.send_unsecured(MATTER_SC_PASE_PAKE1,
                     tlv_struct([&](MatterTlvWriter* t) { matter_tlv_put_bytes(t, matter_tlv_tag_context(1), x, 65); }), 10);
    Bytes pake2;
    bool ok = c.receive(&h, &pake2) && h.opcode == MATTER_SC_PASE_PAKE2;
    uint8_t ca[32] = {};
    if(ok) {
        const Bytes y = field(pake2, 1), cb = field(pake2, 2);
        EXPECT_EQ(matter_spake2p_compute_keys(p, y.data(), y.size()), MatterCryptoStatusOk);
        // With a wrong passcode the node's confirmation does not match and ca keeps its initial
        // zeros. Pake3 is sent all the same, so that the node itself gets to reject the
        // commissioner and report PaseFailed, instead of being left waiting.
        if(matter_spake2p_check_peer_confirmation(p, cb.data(), cb.size()) == MatterCryptoStatusOk) {
            matter_spake2p_confirmation(p, ca);
        }
        c.send_unsecured(MATTER_SC_PASE_PAKE3,
                         tlv_struct([&](MatterTlvWriter* t) { matter_tlv_put_bytes(t, matter_tlv_tag_context(1), ca, 32); }),
                         20);
        Bytes report;
        ok = c.receive(&h, &report) && h.opcode == MATTER_SC_STATUS_REPORT;
        MatterStatusReport rep = {};
        // A readable report is not enough, since a refusal is a well-formed status report too.
        // Only the success code lets the session be set up.
        ok = ok && matter_status_report_decode(report.data(), report.size(), &rep) == MatterMsgStatusOk &&
             rep.general_code == MATTER_GENERAL_SUCCESS;
        if(ok) {
            uint8_t ke[16];
            matter_spake2p_shared_key(p, ke);
            MatterSecureSessionParams sp = {};
            // PASE derives its session keys without a salt, hence the null pointer and zero
            // length.
            EXPECT_EQ(matter_session_keys_derive(ke, 16, nullptr, 0, "SessionKeys", &sp.keys), MatterCryptoStatusOk);
            sp.initiator = true;
            sp.is_pase = true;
            sp.local_session_id = 0x2222;
            // Tag 3 of the response is the id the node chose for itself. The two bytes are joined
            // low one first: {0x34, 0x12} gives 0x1234.
            sp.peer_session_id = (uint16_t)(field(resp, 3)[0] | field(resp, 3)[1] << 8);
            c.secure = matter_sessions_add_secure(c.sessions, &sp, c.unsecured_to_device());
            // Kept so that the log test can search for the real key bytes after the commissioner
            // is gone.
            c.keys = sp.keys;
        }
    }
    matter_spake2p_free(p);
    return ok;
}

// Follows one commissioner from pairing to an answered request, then through a duplicate and an
// answer that is never acknowledged, on one virtual clock.
TEST(MatterNode, CommissionerPairsThenTalksOnTheSecureSession) {
    kelo_test::run_firmware([] {
        World w;
        make_node(&w, true);
        {
            Commissioner c(&w);
            ASSERT_TRUE(pair(c, kPasscode));
            ASSERT_EQ(w.events.size(), 1u);
            EXPECT_EQ(w.events[0], MatterNodeEventPaseEstablished);
            EXPECT_EQ(matter_sessions_secure_count(matter_node_sessions(w.node)), 1u);

            /* An interaction-model request on the secure session reaches the layer above, and its
             * answer comes back sealed, acknowledging the request. */
            c.exchange = 0x6001;
            // Kept as bytes rather than sealed on the spot, because the duplicate check below has
            // to deliver this very datagram again with the same message counter.
            const Bytes im = c.sealed(c.secure, c.plain(MATTER_PROTOCOL_INTERACTION_MODEL, 0x02, {0x15, 0x18}));
            matter_node_receive(w.node, &kCommissioner, im.data(), im.size(), 100);
            ASSERT_EQ(w.im_requests.size(), 1u);
            EXPECT_EQ(w.im_requests[0], (Bytes{0x15, 0x18}));
            MatterProtocolHeader h;
            Bytes answer;
            ASSERT_TRUE(c.receive(&h, &answer));
            EXPECT_EQ(h.opcode, 0x05);
            EXPECT_TRUE(h.has_ack);
            EXPECT_EQ(answer, (Bytes{'o', 'k'}));
            /* The same datagram again is a duplicate: acknowledged, not handed up. */
            matter_node_receive(w.node, &kCommissioner, im.data(), im.size(), 110);
            EXPECT_EQ(w.im_requests.size(), 1u);
            ASSERT_TRUE(c.receive(&h, &answer));
            EXPECT_EQ(h.opcode, MATTER_SC_STANDALONE_ACK);
            /* The commissioner never acknowledges the answer: the node gives up after its
             * retransmissions, in virtual time. */
            uint32_t now = 110;
            // Each round jumps straight to the node's next deadline. The limit of 50 turns a node
            // that never runs out of deadlines into a failed check instead of a hang.
            for(int i = 0; i < 50; i++) {
                const uint32_t wait = matter_node_poll(w.node, now);
                if(wait == MATTER_EXCHANGE_NO_DEADLINE) break;
                now += wait;
            }
            EXPECT_EQ(matter_exchange_count(matter_node_exchanges(w.node)), 0u);
        }
        matter_node_free(w.node);
    });
}

TEST(MatterNode, WhatTheNodeRefuses) {
    enum Case { WrongPasscode, Closed, ImOnUnsecured, Garbage };
    // Each case gets its own firmware run and its own node, so a failed pairing cannot influence
    // the case after it.
    for(Case c : {WrongPasscode, Closed, ImOnUnsecured, Garbage}) {
        SCOPED_TRACE(c);
        kelo_test::run_firmware([&] {
            World w;
            make_node(&w, c != Closed);
            {
                Commissioner com(&w);
                if(c == WrongPasscode) {
                    // The passcode is one too high, so the exchange runs to the end: the node has
                    // to report exactly one failure and keep no secure session.
                    EXPECT_FALSE(pair(com, kPasscode + 1));
                    ASSERT_EQ(w.events.size(), 1u);
                    EXPECT_EQ(w.events[0], MatterNodeEventPaseFailed);
                    EXPECT_EQ(matter_sessions_secure_count(matter_node_sessions(w.node)), 0u);
                } else if(c == Closed) {
                    EXPECT_FALSE(pair(com, kPasscode));
                    // Refusing while closed is not a failed pairing: no attempt began, so the
                    // layers above hear nothing.
                    EXPECT_TRUE(w.events.empty());
                } else if(c == ImOnUnsecured) {
                    // The message is well formed and differs from an acceptable request in one
                    // respect, that it is not on a secure session. That alone has to keep it from
                    // the layer above.
                    const Bytes d = com.first(com.plain(MATTER_PROTOCOL_INTERACTION_MODEL, 0x02, {0x15, 0x18}), 5);
                    matter_node_receive(w.node, &kCommissioner, d.data(), d.size(), 0);
                    EXPECT_TRUE(w.im_requests.empty());
                } else {
                    // Lengths 0 to 39, filled with 0x5A up to 0x81, so that the input ends at many
                    // different points of a header, starting with an empty datagram.
                    for(size_t n = 0; n < 40; n++) {
                        Bytes d(n, (uint8_t)(0x5A + n));
                        matter_node_receive(w.node, &kCommissioner, d.data(), d.size(), 0);
                    }
                    // Longer than the 1280-byte buffers used for whole datagrams elsewhere here,
                    // to show that an oversized input is dropped as well.
                    const Bytes huge(2000, 0);
                    matter_node_receive(w.node, &kCommissioner, huge.data(), huge.size(), 0);
                    EXPECT_TRUE(w.im_requests.empty());
                    EXPECT_TRUE(w.events.empty());
                }
            }
            matter_node_free(w.node);
        });
    }
}

// Two digits per byte, high half first, without separators: 0x5A becomes 5a, or 5A when upper is
// set.
std::string to_hex(const uint8_t* p, size_t n, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for(size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

/* Secrets never reach the log, at its most talkative level: neither the passcode nor the
 * verifier nor the session keys, as text, hexadecimal or raw bytes. */
TEST(MatterNode, NoSecretInTheLog) {
    // Both outcomes are scanned, since a refused pairing goes through different code, and so
    // different log lines, than a successful one.
    for(uint32_t passcode : {kPasscode, kPasscode + 1}) {
        SCOPED_TRACE(passcode);
        kelo_test::run_firmware([&] {
            // The log level is global. It is saved here and put back right after the capture,
            // before any check can leave the lambda.
            const KeloLogLevel level = kelo_log_get_level();
            kelo_log_set_level(KeloLogLevelTrace);
            std::string log;
            MatterSessionKeys keys = {};
            {
                kelo_test::LogCapture capture;
                World w;
                make_node(&w, true);
                {
                    Commissioner c(&w);
                    EXPECT_EQ(pair(c, passcode), passcode == kPasscode);
                    keys = c.keys;
                    const Bytes garbage(30, 0xEE);
                    matter_node_receive(w.node, &kCommissioner, garbage.data(), garbage.size(), 50);
                }
                matter_node_free(w.node);
                // The text has to be taken while the capture still exists and after the node is
                // freed, so that whatever is logged on the way down is scanned too.
                log = capture.text();
            }
            kelo_log_set_level(level);
            uint8_t verifier[97];
            ASSERT_EQ(matter_spake2p_verifier(kPasscode, kSalt, 16, 1000, verifier), MatterCryptoStatusOk);
            // The passcode as a little-endian integer in memory: 20202021 is 0x01344225, so the
            // bytes are 25 42 34 01 and the text searched for is 25423401.
            const uint8_t pin[4] = {(uint8_t)kPasscode, (uint8_t)(kPasscode >> 8), (uint8_t)(kPasscode >> 16),
                                    (uint8_t)(kPasscode >> 24)};
            std::vector<std::string> secrets = {std::to_string(kPasscode), std::to_string(passcode),
                                                std::string((const char*)pin, 4)};
            for(bool upper : {false, true}) {
                secrets.push_back(to_hex(pin, 4, upper));
                // The first 8 bytes are enough: a full dump contains them, and so does one cut
                // short after them.
                secrets.push_back(to_hex(verifier, 8, upper));
                // keys is filled only by a pairing that succeeded, so with the wrong passcode
                // there are no session keys to look for.
                if(passcode == kPasscode) {
                    secrets.push_back(to_hex(keys.i2r, 8, upper));
                    secrets.push_back(to_hex(keys.r2i, 8, upper));
                }
            }
            // Built with an explicit length, because raw key material may contain a zero byte that
            // would otherwise end the string early.
            secrets.push_back(std::string((const char*)verifier, 8));
            if(passcode == kPasscode) secrets.push_back(std::string((const char*)keys.i2r, 8));
            for(const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << log;
            // A search in an empty text finds nothing and would pass every check above, for
            // instance if the capture had stopped working.
            EXPECT_FALSE(log.empty()) << "the scan looked at nothing";
        });
    }
}

/* ---- CASE ---- */

/* CASE from the controller's side through the node, up to the controller's secure session;
 * the device's last secure-channel status report goes to `report`. */
bool case_pair(Commissioner& c, matter_testing::CaseInitiator& ini, MatterStatusReport* report, uint32_t now = 0) {
    *report = {};
    // Each attempt starts on an exchange of its own, so a retry is not taken for a continuation of
    // the attempt before it.
    c.exchange++;
    c.send_unsecured(MATTER_SC_CASE_SIGMA1, ini.sigma1(), now);
    MatterProtocolHeader h;
    Bytes reply;
    // Silence leaves the report zeroed; a refusal fills it. Callers that expect a particular
    // refusal check the codes as well as the false result.
    if(!c.receive(&h, &reply)) return false;
    // The node may refuse at Sigma1 already, for example when it knows no fabric for the
    // destination. Then there is no Sigma2, and the report explains why.
    if(h.opcode == MATTER_SC_STATUS_REPORT) {
        EXPECT_EQ(matter_status_report_decode(reply.data(), reply.size(), report), MatterMsgStatusOk);
        return false;
    }
    EXPECT_EQ(h.opcode, MATTER_SC_CASE_SIGMA2);
    EXPECT_TRUE(h.has_ack) << "Sigma2 acknowledges Sigma1";
    std::string why;
    if(!ini.sigma2(reply, &why)) {
        ADD_FAILURE() << why;
        return false;
    }
    // Faults that the test chose for Sigma3 take effect here; the node answers with a status
    // report either way.
    c.send_unsecured(MATTER_SC_CASE_SIGMA3, ini.sigma3(), now + 10);
    if(!c.receive(&h, &reply) || h.opcode != MATTER_SC_STATUS_REPORT) return false;
    EXPECT_EQ(matter_status_report_decode(reply.data(), reply.size(), report), MatterMsgStatusOk);
    if(report->general_code != MATTER_GENERAL_SUCCESS) return false;
    // The controller's mirror image of the node's session: local is the controller and peer is the
    // device, the reverse of what matter_sessions_info() shows on the node. is_pase stays false.
    MatterSecureSessionParams sp = {};
    sp.keys = ini.keys();
    sp.initiator = true;
    sp.local_session_id = ini.session_id();
    sp.peer_session_id = ini.peer_session_id();
    sp.local_node_id = 0x1B669;
    sp.peer_node_id = 0xABCD0001;
    sp.fabric_index = 1;
    c.secure = matter_sessions_add_secure(c.sessions, &sp, c.unsecured_to_device());
    c.keys = sp.keys;
    return true;
}

/* Runs the node's timers until nothing is left to do (or `until`). */
uint32_t settle(World& w, uint32_t now, uint32_t until = UINT32_MAX) {
    for(int i = 0; i < 100; i++) {
        const uint32_t wait = matter_node_poll(w.node, now);
        // The no-deadline value is tested before it could be added to the clock. With the default
        // limit the second condition cannot hold; a smaller one stops the clock before the first
        // deadline beyond it.
        if(wait == MATTER_EXCHANGE_NO_DEADLINE || now + wait > until) break;
        now += wait;
    }
    return now;
}

/* A node of the test fabrics `fabrics` (commissioning open or not) and a controller, for one
 * body; the node goes afterwards whatever the body did. */
void with_case_node(std::vector<const matter_testing::CaseTestFabric*> fabrics, bool open,
                    const std::function<void(World&, Commissioner&)>& body) {
    kelo_test::run_firmware([&] {
        World w;
        // Filled in before the node exists, so its first lookup already finds them. The tests see
        // the first entry as fabric index 1.
        w.fabrics.fabrics = fabrics;
        make_node(&w, open);
        {
            Commissioner c(&w);
            // An ASSERT_ that fails inside the body returns from the body alone, so the
            // matter_node_free() below is still reached.
            body(w, c);
        }
        matter_node_free(w.node);
    });
}

/* A controller of the device's fabric opens CASE while commissioning is closed; the session
 * carries messages both ways, tells the layers above who the peer is, and ends with its fabric. */
TEST(MatterNode, ControllerOpensCaseAndTalksUntilItsFabricGoes) {
    const std::vector<const matter_testing::CaseTestFabric*> both = {&matter_testing::case_fabric_a(),
                                                                     &matter_testing::case_fabric_b()};
    with_case_node(both, false, [&](World& w, Commissioner& c) {
        matter_testing::CaseInitiator ini(matter_testing::case_fabric_a(), 0x3000);
        MatterStatusReport rep;
        ASSERT_TRUE(case_pair(c, ini, &rep));
        EXPECT_EQ(rep.protocol_code, MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS);
        ASSERT_EQ(w.events, std::vector<MatterNodeEvent>{MatterNodeEventCaseEstablished});
        MatterSessions* sessions = matter_node_sessions(w.node);
        // The handle comes from the event and not from a search of the table, which is how the
        // layers above learn which session was established.
        const MatterSessionHandle s = w.event_sessions[0];
        MatterSessionInfo info;
        ASSERT_TRUE(matter_sessions_info(sessions, s, &info));
        EXPECT_FALSE(info.is_pase);
        EXPECT_EQ(info.fabric_index, 1);
        EXPECT_EQ(info.peer_node_id, 0x1B669u);
        EXPECT_EQ(info.local_node_id, 0xABCD0001u);
        // CASE authenticated tags carry an identifier in the upper 16 bits and a version in the
        // lower: 0x00010002 is tag 1, version 2. The slot after the last tag reads as zero.
        EXPECT_EQ(info.peer_cats[0], 0x00010002u);
        EXPECT_EQ(info.peer_cats[1], 0x00030001u);
        EXPECT_EQ(info.peer_cats[2], 0u);
        uint8_t challenge[16];
        ASSERT_TRUE(matter_sessions_attestation_challenge(sessions, s, challenge));
        // The challenge is derived on each side and never sent, so equal bytes show that node and
        // controller ran the same key derivation.
        EXPECT_EQ(0, memcmp(challenge, c.keys.attestation_challenge, 16));

        c.exchange = 0x7001;
        const Bytes im = c.sealed(c.secure, c.plain(MATTER_PROTOCOL_INTERACTION_MODEL, 0x02, {0x15, 0x18}));
        matter_node_receive(w.node, &kCommissioner, im.data(), im.size(), 100);
        ASSERT_EQ(w.im_requests.size(), 1u);
        MatterProtocolHeader h;
        Bytes answer;
        ASSERT_TRUE(c.receive(&h, &answer));
        EXPECT_EQ(h.opcode, 0x05);
        EXPECT_EQ(answer, (Bytes{'o', 'k'}));

        /* Another fabric's removal leaves it; its own ends it, and what follows is dropped. */
        matter_node_remove_fabric(w.node, 2);
        EXPECT_TRUE(matter_sessions_info(sessions, s, &info));
        matter_node_remove_fabric(w.node, 1);
        EXPECT_FALSE(matter_sessions_info(sessions, s, &info));
        EXPECT_FALSE(matter_sessions_attestation_challenge(sessions, s, challenge));
        EXPECT_EQ(matter_sessions_secure_count(sessions), 0u);
        c.exchange = 0x7002;
        // The controller's own table still holds the session, so sealing works and the datagram is
        // valid. It is the node that no longer has a session to match it to.
        const Bytes late = c.sealed(c.secure, c.plain(MATTER_PROTOCOL_INTERACTION_MODEL, 0x02, {0x15, 0x18}));
        matter_node_receive(w.node, &kCommissioner, late.data(), late.size(), 200);
        EXPECT_EQ(w.im_requests.size(), 1u);
        settle(w, 200);
        // The exchange that carried the earlier answer must not linger after its session has been
        // removed.
        EXPECT_EQ(matter_exchange_count(matter_node_exchanges(w.node)), 0u);
    });
}

TEST(MatterNode, CaseFailuresThroughTheNode) {
    using Fault = matter_testing::CaseInitiator::Fault;
    struct Case {
        const char* name;
        Fault fault;
        uint16_t code;
    };
    // The first fault is refused in reply to Sigma1. The other three get a Sigma2 and fail at
    // Sigma3, where one common code is reported whichever check failed.
    const Case cases[] = {
        {"unknown destination", Fault::WrongDestination, MATTER_SC_CODE_NO_SHARED_TRUST_ROOTS},
        {"tampered Sigma3", Fault::TamperedSigma3, MATTER_SC_CODE_INVALID_PARAMETER},
        {"NOC of another root", Fault::ForeignNoc, MATTER_SC_CODE_INVALID_PARAMETER},
        {"bad signature", Fault::BadSignature, MATTER_SC_CODE_INVALID_PARAMETER},
    };
    for(const Case& k : cases) {
        SCOPED_TRACE(k.name);
        with_case_node({&matter_testing::case_fabric_a()}, true, [&](World& w, Commissioner& c) {
            matter_testing::CaseInitiator ini(matter_testing::case_fabric_a(), 0x3001, 4,
                                              &matter_testing::case_fabric_c());
            ini.fault = k.fault;
            MatterStatusReport rep;
            EXPECT_FALSE(case_pair(c, ini, &rep));
            EXPECT_EQ(rep.general_code, MATTER_GENERAL_FAILURE);
            EXPECT_EQ(rep.protocol_code, k.code);
            // Comparing the whole list also rules out extra events: one failure is reported, and
            // no session was announced before it.
            EXPECT_EQ(w.events, std::vector<MatterNodeEvent>{MatterNodeEventCaseFailed});
            EXPECT_EQ(matter_sessions_secure_count(matter_node_sessions(w.node)), 0u);
            /* The next attempt, done right, succeeds: nothing of the failed one stays. */
            matter_testing::CaseInitiator again(matter_testing::case_fabric_a(), 0x3002, 8);
            EXPECT_TRUE(case_pair(c, again, &rep, 100));
            EXPECT_EQ(matter_sessions_secure_count(matter_node_sessions(w.node)), 1u);
        });
    }
}

/* Two attempts at once are served; a third is told the node is busy until one of them has
 * waited for its Sigma3 too long; a CASE attempt does not disturb a pairing in progress. */
TEST(MatterNode, CaseAttemptsAtOnce) {
    with_case_node({&matter_testing::case_fabric_a()}, true, [&](World& w, Commissioner& c) {
        matter_testing::CaseInitiator one(matter_testing::case_fabric_a(), 0x10, 1),
            two(matter_testing::case_fabric_a(), 0x20, 2), three(matter_testing::case_fabric_a(), 0x30, 3),
            four(matter_testing::case_fabric_a(), 0x40, 4);
        MatterProtocolHeader h;
        Bytes reply;
        std::string why;
        /* The next message of the node, past standalone acknowledgements. */
        auto next = [&] {
            // Acknowledgements are skipped, while h, reply and the counter in c.ack are left
            // describing the message that ended the search.
            while(c.receive(&h, &reply)) {
                if(h.opcode != MATTER_SC_STANDALONE_ACK) return true;
            }
            return false;
        };
        c.exchange = 0x100;
        c.send_unsecured(MATTER_SC_CASE_SIGMA1, one.sigma1(), 0);
        ASSERT_TRUE(next());
        ASSERT_EQ(h.opcode, MATTER_SC_CASE_SIGMA2);
        ASSERT_TRUE(one.sigma2(reply, &why)) << why;
        // Saved because the next Sigma2 overwrites c.ack. plain() also clears has_ack after use,
        // so both are put back by hand before the first attempt's Sigma3.
        const uint32_t one_sigma2 = c.ack; /* Sigma3 acknowledges it, on its exchange */
        c.exchange = 0x200;
        c.send_unsecured(MATTER_SC_CASE_SIGMA1, two.sigma1(), 1);
        ASSERT_TRUE(next());
        ASSERT_EQ(h.opcode, MATTER_SC_CASE_SIGMA2);
        ASSERT_TRUE(two.sigma2(reply, &why)) << why;
        c.exchange = 0x300;
        // Two attempts are open, begun at 0 ms and 1 ms, so this one at 2 ms finds no free place.
        c.send_unsecured(MATTER_SC_CASE_SIGMA1, three.sigma1(), 2);
        ASSERT_TRUE(next());
        ASSERT_EQ(h.opcode, MATTER_SC_STATUS_REPORT);
        MatterStatusReport rep;
        ASSERT_EQ(matter_status_report_decode(reply.data(), reply.size(), &rep), MatterMsgStatusOk);
        EXPECT_EQ(rep.general_code, MATTER_GENERAL_BUSY);
        EXPECT_EQ(rep.protocol_code, MATTER_SC_CODE_BUSY);
        /* The least wait: until the first attempt (at 0 ms) gives way, 30 s after it began. */
        ASSERT_EQ(reply.size(), (size_t)MATTER_STATUS_REPORT_SIZE + 2);
        // The wait follows the status report as 16 bits, low byte first. The oldest attempt began
        // at 0 and this request came at 2, so 30000 - 2 = 29998 ms remain, sent as 0x2E 0x75.
        EXPECT_EQ(reply[8] | reply[9] << 8, MATTER_NODE_CASE_STALE_MS - 2);

        /* The first finishes; the second never sends Sigma3. */
        c.exchange = 0x100;
        c.has_ack = true;
        c.ack = one_sigma2;
        c.send_unsecured(MATTER_SC_CASE_SIGMA3, one.sigma3(), 5);
        ASSERT_TRUE(next());
        ASSERT_EQ(h.opcode, MATTER_SC_STATUS_REPORT);
        EXPECT_EQ(matter_sessions_secure_count(matter_node_sessions(w.node)), 1u);

        /* A pairing runs beside the stalled attempt. */
        c.exchange = 0x500;
        EXPECT_TRUE(pair(c, kPasscode));
        EXPECT_EQ(matter_sessions_secure_count(matter_node_sessions(w.node)), 2u);
        /* Commissioning completes: the PASE session ends, the CASE one stays. */
        const size_t closed = std::count(w.events.begin(), w.events.end(), MatterNodeEventSessionClosed);
        matter_node_close_pase_sessions(w.node);
        // Compared with the count taken just before, so the check concerns this call alone and not
        // sessions closed earlier.
        EXPECT_EQ(std::count(w.events.begin(), w.events.end(), MatterNodeEventSessionClosed), (long)closed + 1);
        EXPECT_EQ(matter_sessions_secure_count(matter_node_sessions(w.node)), 1u);
        EXPECT_EQ(matter_sessions_first_pase(matter_node_sessions(w.node)), MATTER_SESSION_NONE);
        matter_node_close_session(w.node, 1); /* an unsecured one: left alone */

        /* The third's retry takes the free place; then the fourth is told busy until the
         * second has waited too long for its Sigma3. */
        matter_testing::CaseInitiator three_again(matter_testing::case_fabric_a(), 0x31, 5);
        c.exchange = 0x301;
        c.send_unsecured(MATTER_SC_CASE_SIGMA1, three_again.sigma1(), 50);
        ASSERT_TRUE(next());
        EXPECT_EQ(h.opcode, MATTER_SC_CASE_SIGMA2);
        c.exchange = 0x400;
        c.send_unsecured(MATTER_SC_CASE_SIGMA1, four.sigma1(), 60);
        ASSERT_TRUE(next());
        EXPECT_EQ(h.opcode, MATTER_SC_STATUS_REPORT) << "still busy";
        c.exchange = 0x401;
        // The second attempt began at 1 ms and turns stale at exactly this moment. The third's
        // retry began at 50 ms and still has 49 ms left, so one place becomes free, not two.
        c.send_unsecured(MATTER_SC_CASE_SIGMA1, four.sigma1(), 1 + MATTER_NODE_CASE_STALE_MS);
        ASSERT_TRUE(next());
        EXPECT_EQ(h.opcode, MATTER_SC_CASE_SIGMA2);
        const uint32_t four_sigma2 = c.ack;
        ASSERT_TRUE(four.sigma2(reply, &why)) << why;
        c.has_ack = true;
        c.ack = four_sigma2;
        c.send_unsecured(MATTER_SC_CASE_SIGMA3, four.sigma3(), 2 + MATTER_NODE_CASE_STALE_MS);
        ASSERT_TRUE(next());
        EXPECT_EQ(h.opcode, MATTER_SC_STATUS_REPORT);
        // These are the first and the fourth controller's sessions; the PASE session was closed
        // earlier.
        EXPECT_EQ(matter_sessions_secure_count(matter_node_sessions(w.node)), 2u);
        EXPECT_EQ(std::count(w.events.begin(), w.events.end(), MatterNodeEventCaseEstablished), 2);
        // Counted before settle() moves the clock on, while the third's retry is still waiting for
        // its Sigma3.
        EXPECT_EQ(std::count(w.events.begin(), w.events.end(), MatterNodeEventCaseFailed), 1) << "the stale one";
        settle(w, 2 + MATTER_NODE_CASE_STALE_MS);
    });
}

/* Neither the session keys nor the fabric's operational key reach the log of a CASE attempt,
 * at the most talkative level. */
TEST(MatterNode, NoCaseSecretInTheLog) {
    kelo_test::run_firmware([] {
        const KeloLogLevel level = kelo_log_get_level();
        kelo_log_set_level(KeloLogLevelTrace);
        std::string log;
        MatterSessionKeys keys = {};
        {
            kelo_test::LogCapture capture;
            World w;
            w.fabrics.fabrics = {&matter_testing::case_fabric_b()};
            make_node(&w, false);
            {
                Commissioner c(&w);
                matter_testing::CaseInitiator ini(matter_testing::case_fabric_b(), 0x3003);
                MatterStatusReport rep;
                EXPECT_TRUE(case_pair(c, ini, &rep));
                // Taken right after the successful attempt, so these are the keys of a session
                // that really existed.
                keys = c.keys;
                matter_testing::CaseInitiator bad(matter_testing::case_fabric_b(), 0x3004, 6);
                // A second attempt fails on purpose, so that log lines written while refusing a
                // Sigma3 are in the scanned text as well.
                bad.fault = matter_testing::CaseInitiator::Fault::TamperedSigma3;
                EXPECT_FALSE(case_pair(c, bad, &rep, 50));
            }
            matter_node_free(w.node);
            log = capture.text();
        }
        kelo_log_set_level(level);
        const Bytes& op_key = matter_testing::case_fabric_b().device_key;
        std::vector<std::string> secrets;
        for(bool upper : {false, true}) {
            secrets.push_back(to_hex(keys.i2r, 8, upper));
            secrets.push_back(to_hex(keys.r2i, 8, upper));
            secrets.push_back(to_hex(keys.attestation_challenge, 8, upper));
            secrets.push_back(to_hex(op_key.data(), 8, upper));
        }
        secrets.push_back(std::string((const char*)keys.i2r, 8));
        for(const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << log;
        // Shows that the capture saw the successful handshake. Without this, a log that had missed
        // it would pass the search for secrets.
        EXPECT_NE(log.find("CASE session established"), std::string::npos) << log;
    });
}

/* A controller that had a session resumes it (Sigma2_Resume, its success report), talks on the
 * resumed session, and after its fabric is removed can only start afresh. */
TEST(MatterNode, ControllerResumesItsSession) {
    with_case_node({&matter_testing::case_fabric_a()}, false, [&](World& w, Commissioner& c) {
        matter_testing::CaseInitiator first(matter_testing::case_fabric_a(), 0x3100);
        MatterStatusReport rep;
        ASSERT_TRUE(case_pair(c, first, &rep));
        /* The controller lost its session (say it restarted); it resumes. */
        matter_testing::CaseInitiator ini(matter_testing::case_fabric_a(), 0x3101, 17);
        // Resuming needs both values of the earlier handshake: the id tells the node which session
        // is meant, and the shared secret proves that the controller took part in it.
        ini.resume(first.shared_secret(), first.responder_resumption_id());
        c.exchange = 0x3200;
        c.send_unsecured(MATTER_SC_CASE_SIGMA1, ini.sigma1(), 100);
        MatterProtocolHeader h;
        Bytes reply;
        ASSERT_TRUE(c.receive(&h, &reply));
        ASSERT_EQ(h.opcode, MATTER_SC_CASE_SIGMA2_RESUME);
        std::string why;
        ASSERT_TRUE(ini.sigma2_resume(reply, &why)) << why;
        uint8_t success[MATTER_STATUS_REPORT_SIZE];
        const MatterStatusReport ok = {MATTER_GENERAL_SUCCESS, MATTER_PROTOCOL_SECURE_CHANNEL,
                                       MATTER_SC_CODE_SESSION_ESTABLISHMENT_SUCCESS};
        matter_status_report_encode(&ok, success);
        // The roles at the end are reversed from a full handshake: after Sigma2_Resume it is the
        // controller that sends the success report, and the node establishes the session on
        // receiving it.
        c.send_unsecured(MATTER_SC_STATUS_REPORT, Bytes(success, success + sizeof success), 110);
        // Two establishments and no close: the node does not end the earlier session when a
        // controller resumes.
        ASSERT_EQ(w.events.size(), 2u);
        EXPECT_EQ(w.events[1], MatterNodeEventCaseEstablished);
        MatterSessionInfo info;
        ASSERT_TRUE(matter_sessions_info(matter_node_sessions(w.node), w.event_sessions[1], &info));
        EXPECT_EQ(info.peer_node_id, 0x1B669u);
        EXPECT_EQ(info.fabric_index, 1);
        // No certificates are exchanged on resumption, so the node has to restore the peer's id,
        // fabric and tags from what it kept of the first session.
        EXPECT_EQ(info.peer_cats[1], 0x00030001u);

        MatterSecureSessionParams sp = {};
        // Resumption derives fresh keys; those of the first session would not open anything on
        // this one.
        sp.keys = ini.resumed_keys();
        sp.initiator = true;
        sp.local_session_id = 0x3101;
        sp.peer_session_id = ini.peer_session_id();
        sp.local_node_id = 0x1B669;
        sp.peer_node_id = 0xABCD0001;
        const MatterSessionHandle resumed = matter_sessions_add_secure(c.sessions, &sp, c.unsecured_to_device());
        c.exchange = 0x7003;
        c.has_ack = false;
        const Bytes im = c.sealed(resumed, c.plain(MATTER_PROTOCOL_INTERACTION_MODEL, 0x02, {0x15, 0x18}));
        matter_node_receive(w.node, &kCommissioner, im.data(), im.size(), 120);
        ASSERT_EQ(w.im_requests.size(), 1u);
        // The node's acknowledgement of the success report may be queued ahead of the answer. The
        // loop leaves h and reply holding the first message that is something else.
        while(c.receive(&h, &reply) && h.opcode == MATTER_SC_STANDALONE_ACK) {
        }
        EXPECT_EQ(h.opcode, 0x05);
        EXPECT_EQ(reply, (Bytes{'o', 'k'}));

        /* The fabric goes, and with it what could be resumed: a full Sigma2 now. */
        matter_node_remove_fabric(w.node, 1);
        matter_testing::CaseInitiator late(matter_testing::case_fabric_a(), 0x3102, 19);
        // The id comes from the resumed handshake, which issued a new one, while the secret is
        // still the first session's. The removal is thus the only reason for the node not to
        // resume.
        late.resume(first.shared_secret(), ini.responder_resumption_id());
        c.exchange = 0x3300;
        c.send_unsecured(MATTER_SC_CASE_SIGMA1, late.sigma1(), 200);
        while(c.receive(&h, &reply) && h.opcode == MATTER_SC_STANDALONE_ACK) {
        }
        // A full Sigma2 and not a refusal: the removal cleared the node's own state, while
        // w.fabrics still lists the fabric, so its lookup succeeds.
        EXPECT_EQ(h.opcode, MATTER_SC_CASE_SIGMA2);
        settle(w, 200);
    });
}

/* Controllers that go away without closing their sessions do not lock the next one out: a full
 * table gives up the session whose peer has been silent longest (the layers above are told),
 * and a peer's CloseSession ends its session the same way. */
TEST(MatterNode, AFullSessionTableGivesWay) {
    with_case_node({&matter_testing::case_fabric_a()}, false, [&](World& w, Commissioner& c) {
        MatterStatusReport rep;
        std::vector<MatterSessionHandle> mine;
        uint32_t now = 0;
        // Runs once more than the table has places. The rounds before the last fill it, and the
        // last one forces a session out.
        for(int i = 0; i <= MATTER_SECURE_SESSION_MAX; i++) {
            if(i == MATTER_SECURE_SESSION_MAX) {
                /* The first one talks, so the second is the one silent longest; its controller
                 * has forgotten it (and the test controller's own table needs the room). */
                c.exchange = 0x7100;
                c.has_ack = false;
                const Bytes im = c.sealed(mine[0], c.plain(MATTER_PROTOCOL_INTERACTION_MODEL, 0x02, {0x15, 0x18}));
                matter_node_receive(w.node, &kCommissioner, im.data(), im.size(), now);
                MatterProtocolHeader h;
                Bytes answer;
                EXPECT_TRUE(c.receive(&h, &answer));
                EXPECT_EQ(answer, (Bytes{'o', 'k'}));
                c.has_ack = false;
                // The controller's table has the same number of places, so without this there
                // would be no room for the new session on this side.
                matter_sessions_remove(c.sessions, mine[1]);
            }
            matter_testing::CaseInitiator ini(matter_testing::case_fabric_a(), (uint16_t)(0x4000 + i), 50 + i);
            // The clock moves 100 ms per round, so the sessions differ in how long their peers
            // have been silent and the choice of the one to give up is unambiguous.
            ASSERT_TRUE(case_pair(c, ini, &rep, now)) << i;
            mine.push_back(c.secure);
            now += 100;
        }
        MatterSessions* sessions = matter_node_sessions(w.node);
        EXPECT_EQ(matter_sessions_secure_count(sessions), (size_t)MATTER_SECURE_SESSION_MAX);
        const size_t closed = std::count(w.events.begin(), w.events.end(), MatterNodeEventSessionClosed);
        ASSERT_EQ(closed, 1u);
        /* The second session gave way, before the new one took its place. */
        const auto at = std::find(w.events.begin(), w.events.end(), MatterNodeEventSessionClosed);
        // Establishments fill indexes 0 to MATTER_SECURE_SESSION_MAX - 1, so the close falls on
        // index MATTER_SECURE_SESSION_MAX and the newcomer's event comes right after it.
        ASSERT_EQ(at - w.events.begin(), MATTER_SECURE_SESSION_MAX);
        // Handles in event_sessions line up with events: entry 1 is the second establishment, and
        // the close has to name that same session.
        EXPECT_EQ(w.event_sessions[MATTER_SECURE_SESSION_MAX], w.event_sessions[1]);
        EXPECT_EQ(w.events.back(), MatterNodeEventCaseEstablished);
        /* The first still talks. */
        c.exchange = 0x7101;
        const Bytes im = c.sealed(mine[0], c.plain(MATTER_PROTOCOL_INTERACTION_MODEL, 0x02, {0x15, 0x18}));
        matter_node_receive(w.node, &kCommissioner, im.data(), im.size(), now);
        // One request before the table overflowed and this one after it, both on the first
        // session.
        EXPECT_EQ(w.im_requests.size(), 2u);

        /* CloseSession from the newest one's controller. */
        uint8_t close[MATTER_STATUS_REPORT_SIZE];
        const MatterStatusReport cr = {MATTER_GENERAL_SUCCESS, MATTER_PROTOCOL_SECURE_CHANNEL,
                                       MATTER_SC_CODE_CLOSE_SESSION};
        matter_status_report_encode(&cr, close);
        c.exchange = 0x7200;
        c.has_ack = false;
        // The close is sent inside the session it ends, so it is encrypted with that session's
        // keys. An unsecured report could not say which session it means.
        const Bytes d = c.sealed(mine.back(), c.plain(MATTER_PROTOCOL_SECURE_CHANNEL, MATTER_SC_STATUS_REPORT,
                                                      Bytes(close, close + sizeof close)));
        matter_node_receive(w.node, &kCommissioner, d.data(), d.size(), now);
        EXPECT_EQ(std::count(w.events.begin(), w.events.end(), MatterNodeEventSessionClosed), 2);
        EXPECT_EQ(matter_sessions_secure_count(sessions), (size_t)MATTER_SECURE_SESSION_MAX - 1);
        settle(w, now);
    });
}

TEST(MatterNodeDeathTest, MisuseIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          World w;
                          // Fabrics can be looked up but the last callback, which signs, is null.
                          // The node has to stop at allocation and not in the middle of a later
                          // handshake.
                          const MatterNodeDelegate d = {&w, send_to, rng, nullptr, nullptr, case_fabric, nullptr};
                          matter_node_alloc(&d);
                      }),
                      "\\[CRASH\\]\\[Test\\] node: CASE fabrics without a way to sign");
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          uint32_t seed = 1;
                          MatterSessions* s = matter_sessions_alloc(rng, &seed);
                          // Fabric indexes start at 1, so 0 is a caller's mistake and must crash
                          // instead of quietly matching sessions that have no fabric.
                          matter_sessions_remove_fabric(s, 0);
                      }),
                      "\\[CRASH\\]\\[Test\\] session: fabric index 0 names no fabric");
}

/* A Sigma1 on the exchange of a pairing in progress ends that pairing; it starts no CASE
 * attempt that would share the pairing's exchange. */
TEST(MatterNode, Sigma1InsideAPairingEndsIt) {
    with_case_node({&matter_testing::case_fabric_a()}, true, [&](World& w, Commissioner& c) {
        c.exchange = 0x900;
        c.send_unsecured(MATTER_SC_PBKDF_PARAM_REQUEST, pbkdf_request(), 0);
        MatterProtocolHeader h;
        Bytes reply;
        ASSERT_TRUE(c.receive(&h, &reply));
        ASSERT_EQ(h.opcode, MATTER_SC_PBKDF_PARAM_RESPONSE);
        matter_testing::CaseInitiator ini(matter_testing::case_fabric_a(), 0x901);
        // c.exchange is deliberately left at 0x900, so the Sigma1 arrives on the pairing's own
        // exchange. case_pair() could not be used here, because it moves to a new one.
        c.send_unsecured(MATTER_SC_CASE_SIGMA1, ini.sigma1(), 10);
        ASSERT_TRUE(c.receive(&h, &reply));
        EXPECT_EQ(h.opcode, MATTER_SC_STATUS_REPORT);
        // One PaseFailed and no CaseFailed: the Sigma1 was treated as a wrong message within the
        // pairing, not as an attempt of its own.
        EXPECT_EQ(w.events, std::vector<MatterNodeEvent>{MatterNodeEventPaseFailed});
        /* Both kinds work afterwards. */
        matter_testing::CaseInitiator next(matter_testing::case_fabric_a(), 0x902, 3);
        MatterStatusReport rep;
        EXPECT_TRUE(case_pair(c, next, &rep, 20));
        c.exchange = 0x950;
        // Also shows that commissioning stayed open after the failed pairing, since it is not
        // opened again in between.
        EXPECT_TRUE(pair(c, kPasscode));
        settle(w, 100);
    });
}

}  // namespace
