/*
 * Puts an in-memory IPv6 link under lwIP. The interface's output hook copies each outgoing packet
 * into a list that take_sent empties, while receive feeds a packet, usually built by udp_packet,
 * to the interface's input hook. start_stack has to run first, because it fills in the interface
 * that receive uses.
 */
#include "matter_udp_testing.h"

#include <cstring>

#include "kelo/core/kernel.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

namespace matter_udp_testing {

const uint8_t kDevice[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const uint8_t kPeer[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55};

namespace {

std::vector<Bytes> sent;
struct netif tn;

// Hooked in at the IPv6 output, so no neighbour discovery is needed before a packet to the peer
// shows up. The pbuf stays the stack's; only its bytes are copied.
err_t capture(struct netif*, struct pbuf* p, const ip6_addr_t*) {
    Bytes b(p->tot_len);
    pbuf_copy_partial(p, b.data(), p->tot_len, 0);
    sent.push_back(b);
    return ERR_OK;
}

err_t init(struct netif* n) {
    n->output_ip6 = capture;
    n->mtu = 1500;
    n->name[0] = 't';
    n->name[1] = 'n';
    n->flags = NETIF_FLAG_MLD6;
    return ERR_OK;
}

// One's complement sum over the pseudo-header (addresses, length, protocol 17) and the datagram,
// whose checksum field must still be zero. An odd last byte counts as the high half of a word:
// 0x05 adds 0x0500.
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
    // In UDP a checksum of 0 means "none", which IPv6 does not normally allow, so 0 is sent as
    // 0xFFFF.
    return c ? c : 0xFFFF;
}

}  // namespace

uint8_t start_stack() {
    tcpip_init(nullptr, nullptr);
    LOCK_TCPIP_CORE();
    memset(&tn, 0, sizeof tn);
    netif_add_noaddr(&tn, nullptr, init, tcpip_input);
    ip6_addr_t a;
    memset(&a, 0, sizeof a);
    memcpy(a.addr, kDevice, 16);
    netif_ip6_addr_set(&tn, 0, &a);
    // Set directly to preferred, so the address is usable without waiting for duplicate address
    // detection.
    netif_ip6_addr_set_state(&tn, 0, IP6_ADDR_PREFERRED);
    netif_set_up(&tn);
    netif_set_link_up(&tn);
    UNLOCK_TCPIP_CORE();
    sent.clear();
    return netif_get_index(&tn);
}

struct netif* test_netif() { return &tn; }

std::vector<Bytes> take_sent() {
    std::vector<Bytes> out;
    out.swap(sent);
    return out;
}

Bytes udp_packet(const uint8_t src[16], uint16_t src_port, const uint8_t dst[16], uint16_t dst_port,
                 const Bytes& payload) {
    Bytes udp = {(uint8_t)(src_port >> 8), (uint8_t)src_port, (uint8_t)(dst_port >> 8), (uint8_t)dst_port,
                 (uint8_t)((payload.size() + 8) >> 8), (uint8_t)(payload.size() + 8), 0, 0};
    udp.insert(udp.end(), payload.begin(), payload.end());
    const uint16_t c = checksum(src, dst, udp);
    udp[6] = (uint8_t)(c >> 8);
    udp[7] = (uint8_t)c;
    // Version 6, then the payload length without this 40-byte header (13 for 5 bytes of data),
    // next header UDP and hop limit 255.
    Bytes ip = {0x60, 0, 0, 0, (uint8_t)(udp.size() >> 8), (uint8_t)udp.size(), 17, 255};
    ip.insert(ip.end(), src, src + 16);
    ip.insert(ip.end(), dst, dst + 16);
    ip.insert(ip.end(), udp.begin(), udp.end());
    return ip;
}

void receive(const Bytes& packet) {
    struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)packet.size(), PBUF_POOL);
    if(!p) return;
    pbuf_take(p, packet.data(), (u16_t)packet.size());
    // The input function takes over the pbuf only when it returns ERR_OK.
    if(tn.input(p, &tn) != ERR_OK) pbuf_free(p);
    // tcpip_input only queues the packet; the pause lets lwIP's thread process it before the
    // caller looks at the results.
    kelo_delay_ms(10);
}

}  // namespace matter_udp_testing
