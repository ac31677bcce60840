/* The transport and the node together on the real lwIP: a commissioner's PBKDF parameter
 * request arrives on port 5540 as an IPv6 packet, goes (copied, as on the device, to the thread
 * that runs the node) into the node, and the PBKDF parameter response leaves for the
 * commissioner's address and port. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kelo_test.h"
#include "matter_message.h"
#include "matter_node.h"
#include "matter_tlv.h"
#include "matter_udp.h"
#include "udp/testing/matter_udp_testing.h"

// The fixed seed makes each run draw the same bytes; the generator is static, so successive calls
// continue one sequence.
extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    static std::mt19937 gen(7);
    for(size_t i = 0; i < length; i++) buffer[i] = static_cast<uint8_t>(gen());
}

// Entropy source for mbedTLS: reports the whole request as filled, with a constant byte, so that
// results repeat from run to run.
extern "C" int mbedtls_hardware_poll(void*, unsigned char* out, size_t len, size_t* olen) {
    memset(out, 0x99, len);
    *olen = len;
    return 0;
}

namespace {

using namespace matter_udp_testing;

// Holds the sender and the bytes by value, because the pointers given to on_datagram are valid
// only during the call.
struct Inbox {
    MatterPeerAddress from;
    Bytes data;
};
// Filled in lwIP's thread and read by the test after receive() has returned, which waits for the
// stack to run.
std::vector<Inbox> inbox;
// A global because the delegate's context is already taken by the seed for rng, so send_to ignores
// its context and finds the transport here.
MatterUdp* transport = nullptr;

/* In lwIP's thread: copy and hand over, as the device posts to the Matter thread. */
void on_datagram(void*, uint16_t, const MatterPeerAddress* from, const uint8_t* data, size_t len) {
    inbox.push_back({*from, Bytes(data, data + len)});
}

void send_to(void*, const MatterPeerAddress* to, const uint8_t* data, size_t len) {
    EXPECT_TRUE(matter_udp_send(transport, MATTER_UDP_PORT_OPERATIONAL, to, data, len));
}

// A linear congruential generator whose state lives in the context. It uses the top byte of each
// state, since the low bits of such a generator repeat after short periods.
int rng(void* context, unsigned char* out, size_t len) {
    uint32_t* s = (uint32_t*)context;
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1664525u + 1013904223u;
        out[i] = (unsigned char)(*s >> 24);
    }
    return 0;
}

// Lays the message header, the protocol header and the TLV body one after another in `b`. `n` is
// the offset where the next part starts, and `m` is the length of the part just written.
Bytes pbkdf_request() {
    MatterMsgHeader h = {};
    // The response is checked against these values: 77 must come back as the acknowledged counter,
    // and 0xC0FFEE as the destination node.
    h.counter = 77;
    h.has_source = true;
    h.source_node_id = 0xC0FFEE;
    uint8_t b[256];
    size_t n = 0;
    EXPECT_EQ(matter_msg_header_encode(&h, b, sizeof b, &n), MatterMsgStatusOk);
    MatterProtocolHeader p = {};
    p.initiator = true;
    p.needs_ack = true;
    p.opcode = MATTER_SC_PBKDF_PARAM_REQUEST;
    p.exchange_id = 0x5000;
    size_t m = 0;
    EXPECT_EQ(matter_protocol_header_encode(&p, b + n, sizeof b - n, &m), MatterMsgStatusOk);
    n += m;
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, b + n, sizeof b - n);
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    const uint8_t random[32] = {1};
    matter_tlv_put_bytes(&w, matter_tlv_tag_context(1), random, 32);
    matter_tlv_put_uint(&w, matter_tlv_tag_context(2), 0x2222);
    matter_tlv_put_uint(&w, matter_tlv_tag_context(3), 0);
    // False says that the commissioner does not yet have the PBKDF parameters, so the response has
    // to carry them.
    matter_tlv_put_bool(&w, matter_tlv_tag_context(4), false);
    matter_tlv_end_container(&w);
    EXPECT_EQ(matter_tlv_writer_finish(&w, &m), MatterTlvStatusOk);
    // `n` was not advanced past the TLV body, so the end of the message is n + m.
    return Bytes(b, b + n + m);
}

TEST(MatterUdpNode, CommissionerReachesTheNodeThroughLwip) {
    kelo_test::BootOptions options;
    options.check_heap = false; /* lwIP's thread lives for the rest of the run */
    kelo_test::run_firmware(
        [] {
            const uint8_t index = start_stack();
            transport = matter_udp_alloc(on_datagram, nullptr);
            ASSERT_NE(transport, nullptr);
            uint32_t seed = 3;
            const MatterNodeDelegate d = {&seed, send_to, rng, nullptr, nullptr};
            MatterNode* node = matter_node_alloc(&d);
            const uint8_t salt[] = "SPAKE2P Key Salt";
            uint8_t verifier[MATTER_SPAKE2P_VERIFIER_SIZE];
            // The length 16 leaves out the string's terminating NUL. The salt and the 1000
            // iterations must be the same ones given to matter_node_open_commissioning, or the
            // verifier would not match what the node announces.
            ASSERT_EQ(matter_spake2p_verifier(20202021, salt, 16, 1000, verifier), MatterCryptoStatusOk);
            matter_node_open_commissioning(node, verifier, salt, 16, 1000);
            // Drops what the stack sent while starting, so that the later take_sent() holds only
            // packets from after this point.
            take_sent();

            // The peer's port 5541 differs from the node's 5540, so a reply with source and
            // destination ports mixed up would fail below.
            receive(udp_packet(kPeer, 5541, kDevice, MATTER_UDP_PORT_OPERATIONAL, pbkdf_request()));
            ASSERT_EQ(inbox.size(), 1u);
            EXPECT_EQ(inbox[0].from.netif, index);
            matter_node_receive(node, &inbox[0].from, inbox[0].data.data(), inbox[0].data.size(), 0);

            std::vector<Bytes> udp;
            for(const Bytes& p : take_sent()) {
                // The stack may send packets of its own, such as ICMPv6. Byte 6 of the IPv6 header
                // is the next header, 17 for UDP, and 48 is the 40-byte IPv6 header plus the
                // 8-byte UDP header.
                if(p.size() > 48 && p[6] == 17) udp.push_back(p);
            }
            ASSERT_EQ(udp.size(), 1u);
            const Bytes& out = udp[0];
            EXPECT_EQ(0, memcmp(out.data() + 24, kPeer, 16));
            // Ports are big-endian at the start of the UDP header: 5540 is 0x15, 0xA4 in bytes 40
            // and 41, and the destination port follows.
            EXPECT_EQ(out[40] << 8 | out[41], MATTER_UDP_PORT_OPERATIONAL);
            EXPECT_EQ(out[42] << 8 | out[43], 5541);
            MatterMsgHeader h;
            size_t hlen = 0;
            ASSERT_EQ(matter_msg_header_decode(out.data() + 48, out.size() - 48, &h, &hlen), MatterMsgStatusOk);
            EXPECT_EQ(h.dest_node_id, 0xC0FFEEu);
            MatterProtocolHeader p;
            size_t plen = 0;
            // Readable without decryption, because no session keys exist yet at this step; it
            // starts right after the `hlen` bytes of the message header.
            ASSERT_EQ(matter_protocol_header_decode(out.data() + 48 + hlen, out.size() - 48 - hlen, &p, &plen),
                      MatterMsgStatusOk);
            EXPECT_EQ(p.opcode, MATTER_SC_PBKDF_PARAM_RESPONSE);
            EXPECT_TRUE(p.has_ack);
            EXPECT_EQ(p.ack_counter, 77u);

            // The node goes first, as it sends through the transport.
            matter_node_free(node);
            matter_udp_free(transport);
            transport = nullptr;
        },
        options);
}

}  // namespace
