/* The Matter UDP transport on the real lwIP, with a test interface underneath that records
 * what the stack sends and takes IPv6 packets made here (with their checksums): datagrams to
 * both ports arrive with their sender, replies leave for the sender's link-local address by
 * the interface it came in on, and oversized datagrams are refused both ways. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kelo/core/kernel.h"
#include "kelo_test.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "matter_udp.h"

extern "C" void kelo_hal_random_fill_buf(uint8_t* buffer, size_t length) {
    static std::mt19937 gen(5);
    for(size_t i = 0; i < length; i++) buffer[i] = static_cast<uint8_t>(gen());
}

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kDevice[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const uint8_t kPeer[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

std::vector<Bytes> sent_packets;

err_t capture(struct netif*, struct pbuf* p, const ip6_addr_t*) {
    Bytes b(p->tot_len);
    pbuf_copy_partial(p, b.data(), p->tot_len, 0);
    sent_packets.push_back(b);
    return ERR_OK;
}

err_t test_netif_init(struct netif* n) {
    n->output_ip6 = capture;
    n->mtu = 1500;
    n->name[0] = 't';
    n->name[1] = 'n';
    n->flags = NETIF_FLAG_MLD6;
    return ERR_OK;
}

uint16_t checksum(const uint8_t* src, const uint8_t* dst, const Bytes& udp) {
    uint32_t sum = 0;
    auto add = [&](const uint8_t* p, size_t n) {
        for(size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
        if(n & 1) sum += (uint32_t)(p[n - 1] << 8);
    };
    add(src, 16);
    add(dst, 16);
    sum += (uint32_t)udp.size();
    sum += 17;
    add(udp.data(), udp.size());
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t c = (uint16_t)~sum;
    return c ? c : 0xFFFF;
}

/* An IPv6 packet with a UDP datagram from the peer. */
Bytes packet(uint16_t src_port, uint16_t dst_port, const Bytes& payload) {
    Bytes udp = {(uint8_t)(src_port >> 8), (uint8_t)src_port, (uint8_t)(dst_port >> 8), (uint8_t)dst_port,
                 (uint8_t)((payload.size() + 8) >> 8), (uint8_t)(payload.size() + 8), 0, 0};
    udp.insert(udp.end(), payload.begin(), payload.end());
    const uint16_t c = checksum(kPeer, kDevice, udp);
    udp[6] = (uint8_t)(c >> 8);
    udp[7] = (uint8_t)c;
    Bytes ip = {0x60, 0, 0, 0, (uint8_t)(udp.size() >> 8), (uint8_t)udp.size(), 17, 64};
    ip.insert(ip.end(), kPeer, kPeer + 16);
    ip.insert(ip.end(), kDevice, kDevice + 16);
    ip.insert(ip.end(), udp.begin(), udp.end());
    return ip;
}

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
            tcpip_init(nullptr, nullptr);
            static struct netif tn;
            LOCK_TCPIP_CORE();
            ASSERT_NE(netif_add_noaddr(&tn, nullptr, test_netif_init, tcpip_input), nullptr);
            ip6_addr_t a;
            memcpy(a.addr, kDevice, 16);
            netif_ip6_addr_set(&tn, 0, &a);
            netif_ip6_addr_set_state(&tn, 0, IP6_ADDR_PREFERRED);
            netif_set_up(&tn);
            netif_set_link_up(&tn);
            UNLOCK_TCPIP_CORE();
            const uint8_t index = netif_get_index(&tn);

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
                const Bytes ip = packet(5541, c.port, payload);
                struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)ip.size(), PBUF_POOL);
                ASSERT_NE(p, nullptr);
                pbuf_take(p, ip.data(), (u16_t)ip.size());
                ASSERT_EQ(tn.input(p, &tn), ERR_OK);
                kelo_delay_ms(10);
                ASSERT_EQ(received.size(), c.delivered ? 1u : 0u);
                if(!c.delivered) continue;
                EXPECT_EQ(received[0].port, c.port);
                EXPECT_EQ(0, memcmp(received[0].from.addr, kPeer, 16));
                EXPECT_EQ(received[0].from.port, 5541);
                EXPECT_EQ(received[0].from.netif, index);
                EXPECT_EQ(received[0].data, payload);
            }

            /* A reply to the sender: out of the interface it came in on, from the port asked for. */
            sent_packets.clear();
            MatterPeerAddress peer = {};
            memcpy(peer.addr, kPeer, 16);
            peer.port = 5541;
            peer.netif = index;
            const Bytes answer = {1, 2, 3, 4, 5};
            ASSERT_TRUE(matter_udp_send(udp, 5550, &peer, answer.data(), answer.size()));
            ASSERT_EQ(sent_packets.size(), 1u);
            const Bytes& out = sent_packets[0];
            ASSERT_EQ(out.size(), 40u + 8 + answer.size());
            EXPECT_EQ(out[6], 17);
            EXPECT_EQ(0, memcmp(out.data() + 8, kDevice, 16));
            EXPECT_EQ(0, memcmp(out.data() + 24, kPeer, 16));
            EXPECT_EQ(out[40] << 8 | out[41], 5550);
            EXPECT_EQ(out[42] << 8 | out[43], 5541);
            EXPECT_EQ(Bytes(out.begin() + 48, out.end()), answer);
            const Bytes big(MATTER_MSG_MAX_SIZE + 1, 0);
            EXPECT_FALSE(matter_udp_send(udp, 5540, &peer, big.data(), big.size()));
            EXPECT_EQ(sent_packets.size(), 1u);

            matter_udp_free(udp);
            udp = matter_udp_alloc(on_receive, nullptr);
            EXPECT_NE(udp, nullptr) << "freed ports can be bound again";
            matter_udp_free(udp);
        },
        options);
}

}  // namespace
