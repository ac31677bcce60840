/* Exchanges and reliable messaging in virtual time: the retransmission schedule of the
 * Matter standard (1.1 × the peer's interval, × 1.6 per retry, five transmissions), piggybacked
 * and standalone acknowledgements, duplicates, strays and a full exchange table. Every
 * scenario runs on the firmware heap and ends with it back at its figure. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kelo_test.h"
#include "matter_exchange.h"

namespace {

using Bytes = std::vector<uint8_t>;

/* The session layer beneath, as a fake: a datagram is the counter (4 bytes) and the plain
 * message; every datagram is recorded with the time it was sent. */
struct Wire {
    // Virtual time in milliseconds; it moves only when a test or run_until changes it.
    uint32_t now = 0;
    // Each seal takes the next value, so equal counters in `sent` mean the same sealed message
    // went out again.
    uint32_t next_counter = 100;
    struct Sent {
        uint32_t at;
        uint32_t counter;
        MatterProtocolHeader h;
        Bytes payload;
    };
    std::vector<Sent> sent;
    struct Got {
        // A handle into the manager's table, usable only while that exchange lasts.
        MatterExchange* ex;
        uint8_t opcode;
        Bytes payload;
    };
    std::vector<Got> got;
    // Calls of on_send_failed, over all exchanges.
    int failures = 0;
    /* Answer every request at once (piggybacking the acknowledgement). */
    bool respond = false;
    MatterExchangeMgr* mgr = nullptr;
    bool no_random_jitter = true;
};

size_t seal(void* ctx, uint16_t, const uint8_t* plain, size_t len, uint8_t* out, size_t size, uint32_t* counter) {
    Wire* w = (Wire*)ctx;
    // Zero is the delegate's way of saying that the message cannot be sealed.
    if(len + 4 > size) return 0;
    *counter = w->next_counter++;
    // The counter is copied in host byte order, and send() reads it back the same way.
    memcpy(out, counter, 4);
    memcpy(out + 4, plain, len);
    return len + 4;
}

void send(void* ctx, uint16_t, const uint8_t* d, size_t len) {
    Wire* w = (Wire*)ctx;
    Wire::Sent s;
    s.at = w->now;
    memcpy(&s.counter, d, 4);
    size_t hlen = 0;
    EXPECT_EQ(matter_protocol_header_decode(d + 4, len - 4, &s.h, &hlen), MatterMsgStatusOk);
    // The record outlives the datagram, so a pointer that may lead into those bytes is not kept.
    s.h.secured_extensions = nullptr;
    s.payload.assign(d + 4 + hlen, d + len);
    w->sent.push_back(s);
}

void on_message(void* ctx, MatterExchange* ex, const MatterProtocolHeader* h, const uint8_t* p, size_t len) {
    Wire* w = (Wire*)ctx;
    w->got.push_back({ex, h->opcode, Bytes(p, p + len)});
    if(w->respond) {
        const uint8_t answer[] = {0xA5};
        // Sent from inside the callback, while the acknowledgement is still pending, so it is
        // piggybacked. The answer is reliable itself and takes the request's opcode plus one: 0x08
        // is answered with 0x09.
        EXPECT_EQ(matter_exchange_send(w->mgr, ex, (uint8_t)(h->opcode + 1), answer, 1, true, w->now),
                  MatterExchangeStatusOk);
    }
}

void on_failed(void* ctx, MatterExchange*) { ((Wire*)ctx)->failures++; }

// Zero bytes mean no jitter and a first exchange id of 0, which lets the tests expect exact send
// times.
int zero_random(void*, unsigned char* out, size_t len) {
    memset(out, 0, len);
    return 0;
}

MatterExchangeMgr* make(Wire* w) {
    // The manager copies the delegate but keeps `w` as its context, so the Wire must outlive it.
    // The null config below selects 500, 300 and 4000 ms.
    MatterExchangeDelegate d = {w, seal, send, on_message, on_failed, zero_random};
    w->mgr = matter_exchange_mgr_alloc(&d, nullptr);
    return w->mgr;
}

/* A message from the peer: its protocol header and payload. */
Bytes peer_message(uint16_t exchange, bool initiator, bool reliable, uint8_t opcode, bool ack = false,
                   uint32_t ack_counter = 0, uint16_t protocol = MATTER_PROTOCOL_INTERACTION_MODEL) {
    MatterProtocolHeader h = {};
    h.initiator = initiator;
    h.needs_ack = reliable;
    h.has_ack = ack;
    h.ack_counter = ack_counter;
    h.opcode = opcode;
    h.exchange_id = exchange;
    h.protocol_id = protocol;
    uint8_t buf[32];
    size_t len = 0;
    EXPECT_EQ(matter_protocol_header_encode(&h, buf, sizeof buf, &len), MatterMsgStatusOk);
    Bytes b(buf, buf + len);
    // Each message carries this one payload byte, standalone acknowledgements included.
    b.push_back(0x42);
    return b;
}

// Everything arrives on session 1, so tests that open an exchange themselves must use that session
// too.
void deliver(Wire& w, uint32_t counter, const Bytes& m, bool duplicate = false) {
    matter_exchange_receive(w.mgr, 1, counter, duplicate, m.data(), m.size(), w.now);
}

/* Runs the layer's timers up to `until`, moving virtual time from deadline to deadline. */
void run_until(Wire& w, uint32_t until) {
    for(;;) {
        const uint32_t wait = matter_exchange_poll(w.mgr, w.now);
        // A deadline exactly at `until` still runs: time moves onto it and the next poll fires it.
        // One just past it is left for a later call, as with 199 against an acknowledgement due at
        // 200.
        if(wait == MATTER_EXCHANGE_NO_DEADLINE || w.now + wait > until) break;
        w.now += wait;
    }
    w.now = until;
}

TEST(MatterExchange, UnacknowledgedMessageFollowsTheBackoffThenFails) {
    kelo_test::run_firmware([] {
        Wire w;
        make(&w);
        MatterExchange* ex = matter_exchange_open(w.mgr, 1, MATTER_PROTOCOL_INTERACTION_MODEL);
        ASSERT_NE(ex, nullptr);
        ASSERT_EQ(matter_exchange_send(w.mgr, ex, 0x02, (const uint8_t*)"r", 1, true, 0), MatterExchangeStatusOk);
        // Refused before anything is sealed, so it adds no datagram and uses no counter.
        EXPECT_EQ(matter_exchange_send(w.mgr, ex, 0x02, (const uint8_t*)"r", 1, true, 0),
                  MatterExchangeStatusErrorBusy);
        // Long enough for the last wait as well, which ends in failure at 5090 + 3604 = 8694.
        run_until(w, 20000);
        /* Idle peer, 500 ms: 550, 880, 1408, 2252.8 and 3604.48 ms between transmissions. */
        const uint32_t expected[] = {0, 550, 1430, 2838, 5090};
        ASSERT_EQ(w.sent.size(), 5u);
        for(size_t i = 0; i < 5; i++) {
            EXPECT_EQ(w.sent[i].at, expected[i]) << "transmission " << i;
            EXPECT_EQ(w.sent[i].counter, w.sent[0].counter) << "a retransmission is the same message";
            EXPECT_TRUE(w.sent[i].h.needs_ack);
        }
        EXPECT_EQ(w.failures, 1);
        // The failed exchange was released without a close by its user.
        EXPECT_EQ(matter_exchange_count(w.mgr), 0u);
        matter_exchange_mgr_free(w.mgr);
    });
}

TEST(MatterExchange, AcknowledgementStopsRetransmission) {
    kelo_test::run_firmware([] {
        Wire w;
        make(&w);
        MatterExchange* ex = matter_exchange_open(w.mgr, 1, MATTER_PROTOCOL_INTERACTION_MODEL);
        ASSERT_EQ(matter_exchange_send(w.mgr, ex, 0x02, nullptr, 0, true, 0), MatterExchangeStatusOk);
        const uint32_t counter = w.sent[0].counter;
        // The retransmission is the one at 550; the next would be due at 1430.
        run_until(w, 600); /* one retransmission */
        ASSERT_EQ(w.sent.size(), 2u);
        /* An acknowledgement of another counter changes nothing. */
        deliver(w, 7, peer_message(matter_exchange_id(ex), false, false, MATTER_SC_STANDALONE_ACK, true,
                                   counter + 1, MATTER_PROTOCOL_SECURE_CHANNEL));
        // The first message is still waiting, with its next deadline 830 ms away.
        EXPECT_NE(matter_exchange_poll(w.mgr, w.now), MATTER_EXCHANGE_NO_DEADLINE);
        deliver(w, 8, peer_message(matter_exchange_id(ex), false, false, MATTER_SC_STANDALONE_ACK, true,
                                   counter, MATTER_PROTOCOL_SECURE_CHANNEL));
        // The exchange itself stays open and usable; it just has no timer left.
        EXPECT_EQ(matter_exchange_poll(w.mgr, w.now), MATTER_EXCHANGE_NO_DEADLINE);
        run_until(w, 20000);
        EXPECT_EQ(w.sent.size(), 2u);
        EXPECT_EQ(w.failures, 0);
        EXPECT_TRUE(w.got.empty()) << "a standalone acknowledgement is not a message for the user";

        /* The peer was just heard: its active interval (300 ms) applies to the next message. */
        w.now = 20000;
        // Not reliable, so no acknowledgement is owed that could add a datagram to the count
        // below. It only renews the time the peer was last heard.
        deliver(w, 9, peer_message(matter_exchange_id(ex), false, false, 0x05));
        ASSERT_EQ(matter_exchange_send(w.mgr, ex, 0x02, nullptr, 0, true, w.now), MatterExchangeStatusOk);
        run_until(w, 20400);
        ASSERT_EQ(w.sent.size(), 4u);
        // 300 × 1.1 = 330 after the send at 20000. The following one, 528 ms later at 20858, lies
        // beyond the 20400 run above.
        EXPECT_EQ(w.sent[3].at, 20330u);
        matter_exchange_close(w.mgr, ex, w.now);
        EXPECT_EQ(matter_exchange_count(w.mgr), 1u) << "closed, but its message is still unacknowledged";
        // sent[2] and sent[3] are copies of one message with one counter, so acknowledging either
        // settles both.
        deliver(w, 10, peer_message(matter_exchange_id(ex), false, false, MATTER_SC_STANDALONE_ACK, true,
                                    w.sent[2].counter, MATTER_PROTOCOL_SECURE_CHANNEL));
        EXPECT_EQ(matter_exchange_count(w.mgr), 0u);
        matter_exchange_mgr_free(w.mgr);
    });
}

TEST(MatterExchange, RequestsAreAcknowledgedOnceEachWay) {
    struct Case {
        const char* name;
        bool respond;
        // Datagrams up to 250 ms. The reliable answer of the first case would be repeated only at
        // 330, the active interval, so it counts once.
        size_t expected_sends;
        bool ack_piggybacked;
    };
    const Case cases[] = {
        {"answered at once: the acknowledgement rides on the response", true, 1, true},
        {"not answered: a standalone acknowledgement after 200 ms", false, 1, false},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kelo_test::run_firmware([&] {
            Wire w;
            make(&w);
            w.respond = c.respond;
            // Arrives at time 0 on an unknown id with the initiator flag set, which makes the
            // manager open an exchange as responder.
            deliver(w, 555, peer_message(0x4000, true, true, 0x08));
            ASSERT_EQ(w.got.size(), 1u);
            EXPECT_FALSE(matter_exchange_is_initiator(w.got[0].ex));
            EXPECT_EQ(matter_exchange_id(w.got[0].ex), 0x4000);
            EXPECT_EQ(w.got[0].payload, Bytes{0x42});
            // One millisecond before the standalone acknowledgement is due, to show that it is not
            // sent early.
            run_until(w, 199);
            EXPECT_EQ(w.sent.size(), c.respond ? 1u : 0u);
            run_until(w, 250);
            ASSERT_EQ(w.sent.size(), c.expected_sends);
            const Wire::Sent& s = w.sent[0];
            EXPECT_TRUE(s.h.has_ack);
            EXPECT_EQ(s.h.ack_counter, 555u);
            EXPECT_FALSE(s.h.initiator);
            EXPECT_EQ(s.h.exchange_id, 0x4000);
            EXPECT_EQ(s.h.opcode, c.ack_piggybacked ? 0x09 : MATTER_SC_STANDALONE_ACK);
            if(!c.ack_piggybacked) {
                EXPECT_EQ(s.at, 200u);
            }

            /* The peer's acknowledgement was lost: its retransmission is acknowledged again at
             * once and not handed up twice. */
            const size_t before = w.sent.size();
            // Same counter, flagged as a duplicate the way the session layer would do it. Even
            // with the answer still outstanding, the reply is a bare acknowledgement.
            deliver(w, 555, peer_message(0x4000, true, true, 0x08), true);
            ASSERT_EQ(w.sent.size(), before + 1);
            EXPECT_EQ(w.sent.back().h.opcode, MATTER_SC_STANDALONE_ACK);
            EXPECT_EQ(w.sent.back().h.ack_counter, 555u);
            EXPECT_EQ(w.got.size(), 1u);
            matter_exchange_mgr_free(w.mgr);
        });
    }
}

TEST(MatterExchange, StraysAndOverflowAreDropped) {
    kelo_test::run_firmware([] {
        Wire w;
        make(&w);
        /* A response on an exchange this side never began: acknowledged, not handed up. */
        deliver(w, 1, peer_message(0x1111, false, true, 0x05));
        ASSERT_EQ(w.sent.size(), 1u);
        EXPECT_EQ(w.sent[0].h.opcode, MATTER_SC_STANDALONE_ACK);
        EXPECT_TRUE(w.sent[0].h.initiator) << "acknowledged in the role the peer addressed";
        EXPECT_TRUE(w.got.empty());
        /* A truncated protocol header. */
        const uint8_t cut[] = {0x05, 0x02, 0x00};
        // Three bytes end inside the exchange id, so there is not even an exchange to acknowledge
        // on.
        matter_exchange_receive(w.mgr, 1, 2, false, cut, sizeof cut, 0);
        EXPECT_TRUE(w.got.empty());
        /* The table fills: the next new exchange is dropped without an acknowledgement, so the
         * peer tries again later. */
        for(uint16_t i = 0; i < MATTER_EXCHANGE_MAX; i++) deliver(w, 10 + i, peer_message(0x2000 + i, true, false, 0x02));
        // The messages were not reliable, yet their exchanges stay in use because nobody closes
        // them.
        EXPECT_EQ(matter_exchange_count(w.mgr), (size_t)MATTER_EXCHANGE_MAX);
        const size_t sends = w.sent.size();
        deliver(w, 99, peer_message(0x3000, true, true, 0x02));
        EXPECT_EQ(w.got.size(), (size_t)MATTER_EXCHANGE_MAX);
        EXPECT_EQ(w.sent.size(), sends);
        // Both directions draw on the same table, so this side cannot begin an exchange either.
        EXPECT_EQ(matter_exchange_open(w.mgr, 1, MATTER_PROTOCOL_INTERACTION_MODEL), nullptr);
        /* The session ends: every exchange goes. */
        matter_exchange_session_closed(w.mgr, 1);
        EXPECT_EQ(matter_exchange_count(w.mgr), 0u);
        matter_exchange_mgr_free(w.mgr);
    });
}

TEST(MatterExchangeDeathTest, SendingOnAClosedExchangeIsACheckFailure) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
                          Wire w;
                          make(&w);
                          MatterExchange* ex = matter_exchange_open(w.mgr, 1, 1);
                          // With nothing owed or outstanding, closing releases the slot at once,
                          // so the send below fails on `used` being false as well; the check
                          // covers both cases with one message.
                          matter_exchange_close(w.mgr, ex, 0);
                          matter_exchange_send(w.mgr, ex, 1, nullptr, 0, false, 0);
                      }),
                      "\\[CRASH\\]\\[Test\\] exchange: send on a closed exchange");
}

}  // namespace
