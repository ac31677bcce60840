/* The node's message path with a commissioner written here from the protocol: datagrams in and
 * out, PASE over unsecured sessions with acknowledgements, then an interaction-model request on
 * the new secure session and its answer; and what the node refuses. Virtual time, firmware
 * heap back at its figure. */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "kelo/core/log.h"
#include "kelo_test.h"
#include "matter_node.h"
#include "matter_pase.h"
#include "matter_tlv.h"

extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x33, len);
    *olen = len;
    return 0;
}

namespace {

using Bytes = std::vector<uint8_t>;

int rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1664525u + 1013904223u;
        out[i] = (unsigned char)(*s >> 24);
    }
    return 0;
}

const uint8_t kSalt[] = "SPAKE2P Key Salt";
constexpr uint32_t kPasscode = 20202021;
const MatterPeerAddress kCommissioner = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}, 5541, 1};

struct World {
    uint32_t seed = 42;
    std::deque<Bytes> to_commissioner;
    std::vector<MatterNodeEvent> events;
    std::vector<Bytes> im_requests;
    MatterNode* node = nullptr;
};

void send_to(void* ctx, const MatterPeerAddress* to, const uint8_t* d, size_t len) {
    World* w = (World*)ctx;
    EXPECT_EQ(0, memcmp(to, &kCommissioner, sizeof *to));
    w->to_commissioner.emplace_back(d, d + len);
}

void on_event(void* ctx, MatterNodeEvent e, MatterSessionHandle) { ((World*)ctx)->events.push_back(e); }

/* The interaction model above, as a fake: records requests, answers 0x05 with "ok". */
void on_im(void* ctx, MatterNode* node, MatterExchange* ex, const MatterProtocolHeader* h, const uint8_t* p, size_t len,
           uint32_t now) {
    World* w = (World*)ctx;
    w->im_requests.emplace_back(p, p + len);
    EXPECT_EQ(h->protocol_id, MATTER_PROTOCOL_INTERACTION_MODEL);
    matter_exchange_send(matter_node_exchanges(node), ex, 0x05, (const uint8_t*)"ok", 2, true, now);
    matter_exchange_close(matter_node_exchanges(node), ex, now);
}

/* The commissioner: its own session table, hand-made protocol headers. */
struct Commissioner {
    uint32_t seed = 7;
    MatterSessions* sessions;
    MatterSessionHandle unsecured = MATTER_SESSION_NONE;
    MatterSessionHandle secure = MATTER_SESSION_NONE;
    uint16_t exchange = 0x6000;
    MatterSessionKeys keys = {}; /* of the PASE session, once paired */
    uint32_t ack = 0;
    bool has_ack = false;
    World* world;

    explicit Commissioner(World* w) : world(w) { sessions = matter_sessions_alloc(rng, &seed); }
    ~Commissioner() { matter_sessions_free(sessions); }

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
        has_ack = false;
        return out;
    }
    /* First datagram: unsecured, from the ephemeral node id. */
    Bytes first(const Bytes& p, uint32_t counter) {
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
        static uint32_t counter = 1000;
        const Bytes d = first(p, counter++);
        matter_node_receive(world->node, &kCommissioner, d.data(), d.size(), now);
    }
    /* Takes the node's next datagram; its protocol header and payload. */
    bool receive(MatterProtocolHeader* h, Bytes* payload) {
        if(world->to_commissioner.empty()) return false;
        const Bytes d = world->to_commissioner.front();
        world->to_commissioner.pop_front();
        MatterMsgHeader mh;
        size_t hlen;
        EXPECT_EQ(matter_msg_header_decode(d.data(), d.size(), &mh, &hlen), MatterMsgStatusOk);
        Bytes p;
        if(mh.session_id == 0) {
            EXPECT_EQ(mh.dest, MatterMsgDestNode);
            EXPECT_EQ(mh.dest_node_id, 0xC0FFEEu);
            p.assign(d.begin() + hlen, d.end());
        } else {
            uint8_t buf[1280];
            MatterReceived got;
            EXPECT_EQ(matter_sessions_open(sessions, &kCommissioner, d.data(), d.size(), buf, sizeof buf, &got),
                      MatterSessionStatusOk);
            p.assign(got.plain, got.plain + got.plain_len);
        }
        size_t plen;
        EXPECT_EQ(matter_protocol_header_decode(p.data(), p.size(), h, &plen), MatterMsgStatusOk);
        payload->assign(p.begin() + plen, p.end());
        if(h->needs_ack) {
            has_ack = true;
            ack = mh.counter;
        }
        return true;
    }
};

Bytes tlv_struct(const std::function<void(MatterTlvWriter*)>& body) {
    uint8_t buf[256];
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, buf, sizeof buf);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    body(&w);
    matter_tlv_end_container(&w);
    size_t n;
    EXPECT_EQ(matter_tlv_writer_finish(&w, &n), MatterTlvStatusOk);
    return Bytes(buf, buf + n);
}

Bytes field(const Bytes& msg, uint8_t tag) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, msg.data(), msg.size());
    matter_tlv_next(&r);
    matter_tlv_enter_container(&r);
    if(matter_tlv_find(&r, matter_tlv_tag_context(tag)) != MatterTlvStatusOk) return {};
    const uint8_t* d;
    size_t n;
    uint64_t v;
    if(matter_tlv_get_bytes(&r, &d, &n) == MatterTlvStatusOk) return Bytes(d, d + n);
    if(matter_tlv_get_uint(&r, &v) == MatterTlvStatusOk) return Bytes{(uint8_t)v, (uint8_t)(v >> 8)};
    return {};
}

MatterNode* make_node(World* w, bool open) {
    const MatterNodeDelegate d = {w, send_to, rng, on_im, on_event};
    w->node = matter_node_alloc(&d);
    if(open) {
        uint8_t verifier[97];
        EXPECT_EQ(matter_spake2p_verifier(kPasscode, kSalt, 16, 1000, verifier), MatterCryptoStatusOk);
        matter_node_open_commissioning(w->node, verifier, kSalt, 16, 1000);
    }
    return w->node;
}

/* PASE from the commissioner's side, up to the secure session; false where it stopped. */
bool pair(Commissioner& c, uint32_t passcode) {
    const Bytes req = tlv_struct([](MatterTlvWriter* t) {
        const uint8_t random[32] = {9};
        matter_tlv_put_bytes(t, matter_tlv_tag_context(1), random, 32);
        matter_tlv_put_uint(t, matter_tlv_tag_context(2), 0x2222);
        matter_tlv_put_uint(t, matter_tlv_tag_context(3), 0);
        matter_tlv_put_bool(t, matter_tlv_tag_context(4), false);
    });
    c.send_unsecured(MATTER_SC_PBKDF_PARAM_REQUEST, req, 0);
    MatterProtocolHeader h;
    Bytes resp;
    if(!c.receive(&h, &resp) || h.opcode != MATTER_SC_PBKDF_PARAM_RESPONSE) return false;
    EXPECT_TRUE(h.has_ack) << "the response acknowledges the request";
    const std::string prefix = "CHIP PAKE V1 Commissioning";
    Bytes ctx(prefix.begin(), prefix.end());
    ctx.insert(ctx.end(), req.begin(), req.end());
    ctx.insert(ctx.end(), resp.begin(), resp.end());
    uint8_t context[32], w0[32], w1[32], x[65];
    matter_sha256(ctx.data(), ctx.size(), context);
    EXPECT_EQ(matter_spake2p_w0w1(passcode, kSalt, 16, 1000, w0, w1), MatterCryptoStatusOk);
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
        if(matter_spake2p_check_peer_confirmation(p, cb.data(), cb.size()) == MatterCryptoStatusOk) {
            matter_spake2p_confirmation(p, ca);
        }
        c.send_unsecured(MATTER_SC_PASE_PAKE3,
                         tlv_struct([&](MatterTlvWriter* t) { matter_tlv_put_bytes(t, matter_tlv_tag_context(1), ca, 32); }),
                         20);
        Bytes report;
        ok = c.receive(&h, &report) && h.opcode == MATTER_SC_STATUS_REPORT;
        MatterStatusReport rep = {};
        ok = ok && matter_status_report_decode(report.data(), report.size(), &rep) == MatterMsgStatusOk &&
             rep.general_code == MATTER_GENERAL_SUCCESS;
        if(ok) {
            uint8_t ke[16];
            matter_spake2p_shared_key(p, ke);
            MatterSecureSessionParams sp = {};
            EXPECT_EQ(matter_session_keys_derive(ke, 16, nullptr, 0, "SessionKeys", &sp.keys), MatterCryptoStatusOk);
            sp.initiator = true;
            sp.is_pase = true;
            sp.local_session_id = 0x2222;
            sp.peer_session_id = (uint16_t)(field(resp, 3)[0] | field(resp, 3)[1] << 8);
            /* The commissioner's unsecured session to the device (its own table's view). */
            MatterMsgHeader mh = {};
            mh.counter = 1;
            mh.has_source = true;
            mh.source_node_id = 0xDE;
            uint8_t b[32];
            size_t n;
            matter_msg_header_encode(&mh, b, sizeof b, &n);
            uint8_t buf[32];
            MatterReceived got;
            EXPECT_EQ(matter_sessions_open(c.sessions, &kCommissioner, b, n, buf, sizeof buf, &got), MatterSessionStatusOk);
            c.secure = matter_sessions_add_secure(c.sessions, &sp, got.session);
            c.keys = sp.keys;
        }
    }
    matter_spake2p_free(p);
    return ok;
}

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
    for(Case c : {WrongPasscode, Closed, ImOnUnsecured, Garbage}) {
        SCOPED_TRACE(c);
        kelo_test::run_firmware([&] {
            World w;
            make_node(&w, c != Closed);
            {
                Commissioner com(&w);
                if(c == WrongPasscode) {
                    EXPECT_FALSE(pair(com, kPasscode + 1));
                    ASSERT_EQ(w.events.size(), 1u);
                    EXPECT_EQ(w.events[0], MatterNodeEventPaseFailed);
                    EXPECT_EQ(matter_sessions_secure_count(matter_node_sessions(w.node)), 0u);
                } else if(c == Closed) {
                    EXPECT_FALSE(pair(com, kPasscode));
                    EXPECT_TRUE(w.events.empty());
                } else if(c == ImOnUnsecured) {
                    const Bytes d = com.first(com.plain(MATTER_PROTOCOL_INTERACTION_MODEL, 0x02, {0x15, 0x18}), 5);
                    matter_node_receive(w.node, &kCommissioner, d.data(), d.size(), 0);
                    EXPECT_TRUE(w.im_requests.empty());
                } else {
                    for(size_t n = 0; n < 40; n++) {
                        Bytes d(n, (uint8_t)(0x5A + n));
                        matter_node_receive(w.node, &kCommissioner, d.data(), d.size(), 0);
                    }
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
    for(uint32_t passcode : {kPasscode, kPasscode + 1}) {
        SCOPED_TRACE(passcode);
        kelo_test::run_firmware([&] {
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
                log = capture.text();
            }
            kelo_log_set_level(level);
            uint8_t verifier[97];
            ASSERT_EQ(matter_spake2p_verifier(kPasscode, kSalt, 16, 1000, verifier), MatterCryptoStatusOk);
            const uint8_t pin[4] = {(uint8_t)kPasscode, (uint8_t)(kPasscode >> 8), (uint8_t)(kPasscode >> 16),
                                    (uint8_t)(kPasscode >> 24)};
            std::vector<std::string> secrets = {std::to_string(kPasscode), std::to_string(passcode),
                                                std::string((const char*)pin, 4)};
            for(bool upper : {false, true}) {
                secrets.push_back(to_hex(pin, 4, upper));
                secrets.push_back(to_hex(verifier, 8, upper));
                if(passcode == kPasscode) {
                    secrets.push_back(to_hex(keys.i2r, 8, upper));
                    secrets.push_back(to_hex(keys.r2i, 8, upper));
                }
            }
            secrets.push_back(std::string((const char*)verifier, 8));
            if(passcode == kPasscode) secrets.push_back(std::string((const char*)keys.i2r, 8));
            for(const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << log;
            EXPECT_FALSE(log.empty()) << "the scan looked at nothing";
        });
    }
}

}  // namespace
