/* The session table: unsecured datagrams in and out, a secure session sealed by one side and
 * opened by the other (and every damage refused before it moves the counter window), replays,
 * unknown sessions and a full table; what a session tells of its peer, and a fabric's CASE
 * sessions ending with it. Runs on the firmware heap, which ends where it began. */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kelo_test.h"
#include "matter_session.h"

// Feeds mbedTLS constant entropy and drives session tables through whole conversations, so each
// run sees the same bytes. The helper `unsecured` builds the datagrams a peer would send, and rng
// gives each table a repeatable stream from its seed. A secure session needs a live unsecured one
// to take its address from, so the tests open such a datagram before they add any. The secure
// exchange uses two tables with mirrored parameters, one sealing what the other opens. Each test
// runs inside kelo_test::run_firmware and frees its tables before leaving.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x22, len);
    *olen = len;
    return 0;
}

namespace {

using Bytes = std::vector<uint8_t>;

// A linear congruential generator whose state lives in the caller's seed, so the seed must outlast
// the table. Seed 3 steps to 1018897798, and its top byte, 60, is the first byte out. It never
// fails, so the fallback for a failing source is not exercised here.
int rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1664525u + 1013904223u;
        out[i] = (unsigned char)(*s >> 24);
    }
    return 0;
}

// A link-local address, which is why it carries an interface index. Every peer in these tests
// shares it, so sessions can be told apart only by node id or session id.
const MatterPeerAddress kPeer = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 5541, 1};

/* An unsecured datagram from a commissioner with ephemeral node id `node`. */
Bytes unsecured(uint64_t node, uint32_t counter, const Bytes& plain) {
    // The zeroed header leaves session id 0, which sends the datagram down the unsecured path of
    // matter_sessions_open.
    MatterMsgHeader h = {};
    h.counter = counter;
    h.has_source = true;
    h.source_node_id = node;
    uint8_t buf[64];
    size_t len = 0;
    EXPECT_EQ(matter_msg_header_encode(&h, buf, sizeof buf, &len), MatterMsgStatusOk);
    Bytes b(buf, buf + len);
    // The plain bytes follow the header as they are, with no integrity tag, as an unsecured
    // message has none.
    b.insert(b.end(), plain.begin(), plain.end());
    return b;
}

TEST(MatterSession, UnsecuredSessionsPerPeer) {
    kelo_test::run_firmware([] {
        uint32_t seed = 3;
        MatterSessions* s = matter_sessions_alloc(rng, &seed);
        uint8_t buf[256];
        MatterReceived got;
        const Bytes plain = {0x05, 0x20, 0x01, 0x00, 0x00, 0x00, 0x15, 0x18};
        // The helper runs twice, once for the pointer and once for the size. Both results are
        // equal, and both temporaries live until the whole call is done.
        ASSERT_EQ(matter_sessions_open(s, &kPeer, unsecured(0xAAAA, 10, plain).data(), unsecured(0xAAAA, 10, plain).size(),
                                       buf, sizeof buf, &got),
                  MatterSessionStatusOk);
        EXPECT_EQ(Bytes(got.plain, got.plain + got.plain_len), plain);
        EXPECT_FALSE(got.duplicate);
        EXPECT_FALSE(matter_sessions_is_secure(s, got.session));
        // Saved now because each later open overwrites `got`.
        const MatterSessionHandle first = got.session;
        // The same node and counter again: still opened with status Ok, but flagged, and it must
        // land in the same slot.
        const Bytes again = unsecured(0xAAAA, 10, plain);
        ASSERT_EQ(matter_sessions_open(s, &kPeer, again.data(), again.size(), buf, sizeof buf, &got), MatterSessionStatusOk);
        EXPECT_TRUE(got.duplicate);
        EXPECT_EQ(got.session, first);
        // Counter 10 is new here although the first peer has used it, since every slot has its own
        // window.
        const Bytes other = unsecured(0xBBBB, 10, plain);
        ASSERT_EQ(matter_sessions_open(s, &kPeer, other.data(), other.size(), buf, sizeof buf, &got), MatterSessionStatusOk);
        EXPECT_NE(got.session, first);
        EXPECT_FALSE(got.duplicate);

        /* Replies go to the peer's ephemeral node id with this node's counter, which grows. */
        uint8_t out[64];
        size_t len = 0;
        uint32_t c1 = 0, c2 = 0;
        ASSERT_EQ(matter_sessions_seal(s, first, plain.data(), plain.size(), out, sizeof out, &len, &c1), MatterSessionStatusOk);
        MatterMsgHeader h;
        size_t hlen;
        ASSERT_EQ(matter_msg_header_decode(out, len, &h, &hlen), MatterMsgStatusOk);
        EXPECT_EQ(h.dest, MatterMsgDestNode);
        EXPECT_EQ(h.dest_node_id, 0xAAAAu);
        EXPECT_EQ(h.session_id, 0);
        EXPECT_EQ(h.counter, c1);
        EXPECT_EQ(Bytes(out + hlen, out + len), plain);
        ASSERT_EQ(matter_sessions_seal(s, first, plain.data(), plain.size(), out, sizeof out, &len, &c2), MatterSessionStatusOk);
        // Exactly one more, because the counter moves only when a message is sealed and nothing
        // else was sealed in between.
        EXPECT_EQ(c2, c1 + 1);
        // The header takes 8 bytes plus 8 for the destination node id, so 20 - 16 leaves 4, too
        // few for the 8 plain bytes.
        EXPECT_EQ(matter_sessions_seal(s, first, plain.data(), plain.size(), out, 20, &len, &c2),
                  MatterSessionStatusErrorBufferTooSmall);

        /* Unsecured datagrams without a source, group and privacy messages are refused. */
        struct Bad {
            Bytes datagram;
            MatterSessionStatus expected;
        };
        // In order: session 0 without a source; a group session with a group destination; the
        // privacy flag; two bytes, too short for a header; and session id 0x7777, which nobody
        // holds. The privacy row names session 1, also unknown, yet gives Unsupported because the
        // flags are tested before the lookup. The last row is also too short for a tag, but the
        // lookup comes first.
        const Bad bad[] = {
            {{0x00, 0x00, 0x00, 0x00, 0x01, 0, 0, 0, 0x05}, MatterSessionStatusErrorMalformed},
            {{0x06, 0x01, 0x00, 0x01, 0x01, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12}, MatterSessionStatusErrorUnsupported},
            {{0x00, 0x01, 0x00, 0x80, 0x01, 0, 0, 0}, MatterSessionStatusErrorUnsupported},
            {{0x00, 0x01}, MatterSessionStatusErrorMalformed},
            {{0x00, 0x77, 0x77, 0x00, 0x01, 0, 0, 0, 1, 2, 3}, MatterSessionStatusErrorUnknownSession},
        };
        for(const Bad& b : bad) {
            EXPECT_EQ(matter_sessions_open(s, &kPeer, b.datagram.data(), b.datagram.size(), buf, sizeof buf, &got),
                      b.expected);
        }
        matter_sessions_free(s);
    });
}

TEST(MatterSession, SecureSessionBothWays) {
    kelo_test::run_firmware([] {
        // Different seeds give the two tables different starting counters and ids.
        uint32_t seed_a = 1, seed_b = 2;
        MatterSessions* device = matter_sessions_alloc(rng, &seed_a);
        MatterSessions* commissioner = matter_sessions_alloc(rng, &seed_b);
        uint8_t buf[256];
        MatterReceived got;
        /* Each side needs the unsecured session the establishment ran on. */
        const Bytes hello = unsecured(0x77, 1, {0x01, 0x02});
        ASSERT_EQ(matter_sessions_open(device, &kPeer, hello.data(), hello.size(), buf, sizeof buf, &got),
                  MatterSessionStatusOk);
        const MatterSessionHandle dev_unsecured = got.session;
        const Bytes hello_back = unsecured(0x88, 1, {0x01, 0x02});
        ASSERT_EQ(matter_sessions_open(commissioner, &kPeer, hello_back.data(), hello_back.size(), buf, sizeof buf, &got),
                  MatterSessionStatusOk);

        // The two keys share no byte, 0x00 to 0x0F against 0x80 to 0x8F, so using the wrong
        // direction's key would fail authentication. Node ids stay 0 on both sides, so both build
        // the same nonce.
        MatterSecureSessionParams p = {};
        for(int i = 0; i < 16; i++) {
            p.keys.i2r[i] = (uint8_t)i;
            p.keys.r2i[i] = (uint8_t)(0x80 + i);
        }
        p.is_pase = true;
        p.local_session_id = matter_sessions_new_id(device);
        p.peer_session_id = 0x4444;
        const MatterSessionHandle dev = matter_sessions_add_secure(device, &p, dev_unsecured);
        ASSERT_NE(dev, MATTER_SESSION_NONE);
        EXPECT_TRUE(matter_sessions_is_pase(device, dev));
        // The commissioner's view of the same session: the same keys, the opposite role and the
        // two session ids swapped. Each side's local id must be the other's peer id, or the lookup
        // fails.
        MatterSecureSessionParams q = p;
        q.initiator = true;
        q.local_session_id = 0x4444;
        q.peer_session_id = p.local_session_id;
        // `got` was last filled by the commissioner's table, so this handle belongs to it and not
        // to the device.
        const MatterSessionHandle com = matter_sessions_add_secure(commissioner, &q, got.session);
        ASSERT_NE(com, MATTER_SESSION_NONE);

        const Bytes plain = {0x05, 0x08, 0x10, 0x00, 0x01, 0x00, 0x15, 0x18};
        uint8_t sealed[128];
        size_t len = 0;
        uint32_t counter = 0;
        ASSERT_EQ(matter_sessions_seal(commissioner, com, plain.data(), plain.size(), sealed, sizeof sealed, &len, &counter),
                  MatterSessionStatusOk);
        // A secure header carries no node ids: 8 bytes of header, 8 plain and 16 of tag make 32.
        EXPECT_EQ(len, 8 + plain.size() + 16);

        /* Damage anywhere is refused, and does not spoil the genuine datagram after it. */
        for(size_t at : {(size_t)1, (size_t)4, (size_t)8, len - 1}) {
            Bytes bad(sealed, sealed + len);
            // Flips one bit in a fresh copy each round, so the damages do not add up and `sealed`
            // stays genuine for later.
            bad[at] ^= 0x01;
            const MatterSessionStatus st = matter_sessions_open(device, &kPeer, bad.data(), bad.size(), buf, sizeof buf, &got);
            // Byte 1 is the low byte of the session id, so the lookup finds nothing. Bytes 4, 8
            // and 31 hit the counter, the ciphertext and the tag, which the integrity check
            // catches.
            EXPECT_TRUE(st == MatterSessionStatusErrorAuthentication || st == MatterSessionStatusErrorUnknownSession)
                << "byte " << at;
        }
        // 23 bytes are one short of the smallest sealed datagram, a header and a tag around an
        // empty message.
        EXPECT_EQ(matter_sessions_open(device, &kPeer, sealed, 8 + 15, buf, sizeof buf, &got), MatterSessionStatusErrorMalformed);
        ASSERT_EQ(matter_sessions_open(device, &kPeer, sealed, len, buf, sizeof buf, &got), MatterSessionStatusOk);
        EXPECT_EQ(got.session, dev);
        // Shows that the damaged copies left the window alone: had one of them moved it with this
        // counter, the genuine datagram would count as seen.
        EXPECT_FALSE(got.duplicate);
        EXPECT_EQ(got.counter, counter);
        EXPECT_EQ(Bytes(got.plain, got.plain + got.plain_len), plain);
        ASSERT_EQ(matter_sessions_open(device, &kPeer, sealed, len, buf, sizeof buf, &got), MatterSessionStatusOk);
        EXPECT_TRUE(got.duplicate) << "a replay is reported as a duplicate";

        /* And the other way. */
        ASSERT_EQ(matter_sessions_seal(device, dev, plain.data(), plain.size(), sealed, sizeof sealed, &len, &counter),
                  MatterSessionStatusOk);
        // The device is the responder and seals with r2i, the key an initiator opens with.
        ASSERT_EQ(matter_sessions_open(commissioner, &kPeer, sealed, len, buf, sizeof buf, &got), MatterSessionStatusOk);
        EXPECT_EQ(Bytes(got.plain, got.plain + got.plain_len), plain);

        /* The session ends: its datagrams are unknown. */
        matter_sessions_remove(device, dev);
        // The commissioner's table knows nothing of the removal, so sealing still works there; the
        // refusal comes from the device.
        ASSERT_EQ(matter_sessions_seal(commissioner, com, plain.data(), plain.size(), sealed, sizeof sealed, &len, &counter),
                  MatterSessionStatusOk);
        EXPECT_EQ(matter_sessions_open(device, &kPeer, sealed, len, buf, sizeof buf, &got),
                  MatterSessionStatusErrorUnknownSession);

        /* The table fills. */
        for(size_t i = 0; i < MATTER_SECURE_SESSION_MAX; i++) {
            // A fresh id for each round, since the device finds a session by its local id and two
            // alike could not be told apart. All eight fit because the session removed above gave
            // its slot back.
            p.local_session_id = matter_sessions_new_id(device);
            EXPECT_NE(matter_sessions_add_secure(device, &p, dev_unsecured), MATTER_SESSION_NONE);
        }
        p.local_session_id = matter_sessions_new_id(device);
        // A full table refuses the newcomer and gives up no session by itself, so the count below
        // stays at eight.
        EXPECT_EQ(matter_sessions_add_secure(device, &p, dev_unsecured), MATTER_SESSION_NONE);
        EXPECT_EQ(matter_sessions_secure_count(device), (size_t)MATTER_SECURE_SESSION_MAX);
        matter_sessions_free(device);
        matter_sessions_free(commissioner);
    });
}

TEST(MatterSession, InfoAndTheEndOfAFabric) {
    kelo_test::run_firmware([] {
        uint32_t seed = 3;
        MatterSessions* device = matter_sessions_alloc(rng, &seed);
        uint8_t buf[64];
        MatterReceived got;
        const Bytes hello = unsecured(0x99, 1, {0x01});
        ASSERT_EQ(matter_sessions_open(device, &kPeer, hello.data(), hello.size(), buf, sizeof buf, &got),
                  MatterSessionStatusOk);
        const MatterSessionHandle via = got.session;
        struct Kind {
            bool pase;
            uint8_t fabric;
            uint64_t peer;
        };
        // Fabric 1 appears twice with fabric 2 between, so the results below show that sessions
        // are picked by fabric and not by position.
        const Kind kinds[] = {{true, 0, 0}, {false, 1, 0x1B669}, {false, 2, 0x55}, {false, 1, 0x77}};
        MatterSessionHandle handles[4];
        for(size_t i = 0; i < 4; i++) {
            MatterSecureSessionParams p = {};
            p.is_pase = kinds[i].pase;
            p.fabric_index = kinds[i].fabric;
            p.peer_node_id = kinds[i].peer;
            p.local_node_id = kinds[i].pase ? 0 : 0xABCD0001;
            p.peer_cats[0] = kinds[i].pase ? 0 : 0x00010002;
            // Sets a different first byte per session, 0xA0 to 0xA3, so a challenge read from the
            // wrong slot would show.
            p.keys.attestation_challenge[0] = (uint8_t)(0xA0 + i);
            p.local_session_id = matter_sessions_new_id(device);
            handles[i] = matter_sessions_add_secure(device, &p, via);
            ASSERT_NE(handles[i], MATTER_SESSION_NONE);
        }
        MatterSessionInfo info;
        // `via` is a live session, yet the query is false: its handle lies below the secure range.
        EXPECT_FALSE(matter_sessions_info(device, via, &info)) << "an unsecured session has no subject";
        uint8_t challenge[16];
        EXPECT_FALSE(matter_sessions_attestation_challenge(device, via, challenge));
        for(size_t i = 0; i < 4; i++) {
            ASSERT_TRUE(matter_sessions_info(device, handles[i], &info));
            EXPECT_EQ(info.is_pase, kinds[i].pase);
            EXPECT_EQ(info.fabric_index, kinds[i].fabric);
            EXPECT_EQ(info.peer_node_id, kinds[i].peer);
            EXPECT_EQ(info.local_node_id, kinds[i].pase ? 0u : 0xABCD0001u);
            EXPECT_EQ(info.peer_cats[0], kinds[i].pase ? 0u : 0x00010002u);
            ASSERT_TRUE(matter_sessions_attestation_challenge(device, handles[i], challenge));
            EXPECT_EQ(challenge[0], 0xA0 + i);
        }
        MatterSessionHandle of_fabric[4];
        EXPECT_EQ(matter_sessions_of_fabric(device, 1, of_fabric, 4), 2u);
        // Handles come back in slot order, which here is the order of adding, as the table started
        // empty and each add takes the first free slot.
        EXPECT_EQ(of_fabric[0], handles[1]);
        EXPECT_EQ(of_fabric[1], handles[3]);
        /* Fabric 1 goes: its two CASE sessions end; the PASE session and fabric 2's stay. */
        EXPECT_EQ(matter_sessions_remove_fabric(device, 1), 2u);
        // A second removal finds nothing left and returns 0, so repeating it does no harm.
        EXPECT_EQ(matter_sessions_remove_fabric(device, 1), 0u);
        EXPECT_FALSE(matter_sessions_info(device, handles[1], &info));
        EXPECT_FALSE(matter_sessions_info(device, handles[3], &info));
        EXPECT_TRUE(matter_sessions_info(device, handles[0], &info));
        EXPECT_TRUE(matter_sessions_info(device, handles[2], &info));
        // Four were added and two ended with their fabric. The unsecured session is not part of
        // this count.
        EXPECT_EQ(matter_sessions_secure_count(device), 2u);
        /* Something still to send on an ended session is refused, not a crash. */
        uint8_t sealed[64];
        size_t len = 0;
        uint32_t counter = 0;
        const uint8_t plain[2] = {1, 2};
        // The old handle still lies in the secure range, but its slot is free. A session added in
        // between could have taken that slot and would answer to the same handle.
        EXPECT_EQ(matter_sessions_seal(device, handles[1], plain, sizeof plain, sealed, sizeof sealed, &len, &counter),
                  MatterSessionStatusErrorUnknownSession);
        matter_sessions_free(device);
    });
}

}  // namespace
