/* The Matter UDP transport on the real lwIP, with a test interface underneath that records
 * what the stack sends and takes IPv6 packets made here (with their checksums): datagrams to
 * both ports arrive with their sender, replies leave for the sender's link-local address by
 * the interface it came in on, and oversized datagrams are refused both ways. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kelo_test.h"
#include "matter_udp.h"
#include "udp/testing/matter_udp_testing.h"

extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    static std::mt19937 gen(5);
    for(size_t i = 0; i < length; i++) buffer[i] = static_cast<uint8_t>(gen());
}

namespace {

using namespace matter_udp_testing;

struct Got {
    uint16_t port;
    MatterPeerAddress from;
    Bytes data;
};
std::vector<Got> received;

void on_receive(void*, uint16_t port, const MatterPeerAddress* from, const uint8_t* data, size_t len) {
    received.push_back({port, *from, Bytes(data, data + len)});
}

TEST(MatterUdp, DatagramsBothWaysOnBothPorts) {
    kelo_test::BootOptions options;
    options.check_heap = false; /* lwIP's thread lives for the rest of the run */
    kelo_test::run_firmware(
        [] {
            const uint8_t index = start_stack();

            MatterUdp* udp = matter_udp_alloc(on_receive, nullptr);
            ASSERT_NE(udp, nullptr);
            EXPECT_EQ(matter_udp_alloc(on_receive, nullptr), nullptr) << "the ports are taken";

            struct Case {
                uint16_t port;
                size_t size;
                bool delivered;
            };
            const Case cases[] = {{5540, 40, true}, {5550, 12, true}, {5540, MATTER_MSG_MAX_SIZE, true},
                                  {5540, MATTER_MSG_MAX_SIZE + 1, false}, {5541, 10, false}};
            for(const Case& c : cases) {
                SCOPED_TRACE(c.port);
                received.clear();
                Bytes payload(c.size);
                for(size_t i = 0; i < c.size; i++) payload[i] = (uint8_t)(i * 7);
                receive(udp_packet(kPeer, 5541, kDevice, c.port, payload));
                ASSERT_EQ(received.size(), c.delivered ? 1u : 0u);
                if(!c.delivered) continue;
                EXPECT_EQ(received[0].port, c.port);
                EXPECT_EQ(0, memcmp(received[0].from.addr, kPeer, 16));
                EXPECT_EQ(received[0].from.port, 5541);
                EXPECT_EQ(received[0].from.netif, index);
                EXPECT_EQ(received[0].data, payload);
            }

            /* A reply to the sender: out of the interface it came in on, from the port asked for. */
            take_sent();
            MatterPeerAddress peer = {};
            memcpy(peer.addr, kPeer, 16);
            peer.port = 5541;
            peer.netif = index;
            const Bytes answer = {1, 2, 3, 4, 5};
            ASSERT_TRUE(matter_udp_send(udp, 5550, &peer, answer.data(), answer.size()));
            const std::vector<Bytes> sent = take_sent();
            ASSERT_EQ(sent.size(), 1u);
            const Bytes& out = sent[0];
            ASSERT_EQ(out.size(), 40u + 8 + answer.size());
            EXPECT_EQ(out[6], 17);
            EXPECT_EQ(0, memcmp(out.data() + 8, kDevice, 16));
            EXPECT_EQ(0, memcmp(out.data() + 24, kPeer, 16));
            EXPECT_EQ(out[40] << 8 | out[41], 5550);
            EXPECT_EQ(out[42] << 8 | out[43], 5541);
            EXPECT_EQ(Bytes(out.begin() + 48, out.end()), answer);
            const Bytes big(MATTER_MSG_MAX_SIZE + 1, 0);
            EXPECT_FALSE(matter_udp_send(udp, 5540, &peer, big.data(), big.size()));
            EXPECT_TRUE(take_sent().empty());

            matter_udp_free(udp);
            udp = matter_udp_alloc(on_receive, nullptr);
            EXPECT_NE(udp, nullptr) << "freed ports can be bound again";
            matter_udp_free(udp);
        },
        options);
}

}  // namespace
