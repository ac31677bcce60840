/* lwIP with one test interface beneath it, for the tests of the Matter UDP transports: the
 * interface records every IPv6 packet the stack sends and takes packets a test makes (UDP over
 * IPv6, with their checksums) as if they came from the link. Firmware threads only. */
#pragma once

#include <cstdint>
#include <vector>

struct netif;

namespace matter_udp_testing {

using Bytes = std::vector<uint8_t>;

/* The device's link-local address on the test interface, and a peer's. */
extern const uint8_t kDevice[16];
extern const uint8_t kPeer[16];

/* Starts lwIP (once per run) with the test interface up at kDevice; its interface index. */
uint8_t start_stack();
struct netif* test_netif();

/* Every IPv6 packet the stack sent since the last call, oldest first. */
std::vector<Bytes> take_sent();

/* An IPv6 packet with a UDP datagram from `src`:`src_port` to `dst`:`dst_port`. */
Bytes udp_packet(const uint8_t src[16], uint16_t src_port, const uint8_t dst[16], uint16_t dst_port,
                 const Bytes& payload);
/* Gives a packet to the stack as received on the test interface, and lets it run. */
void receive(const Bytes& packet);

}  // namespace matter_udp_testing
