// A Matter commissioner on the access point's wired side of the simulated air, for
// whole-firmware tests: IPv6 over Ethernet frames with their checksums, the station's frames
// collected as UDP datagrams, mDNS queries, and PASE written from the protocol (the
// commissioner's half: PBKDF parameters, Pake1, Pake3).
//
// Frames from the station arrive in whichever firmware thread sends them; the collection is
// guarded by a host mutex held only for copies. The PASE half allocates from the firmware
// heap and waits with kelo_delay_ms: run it in a firmware thread (matter_controller.h).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim_host_board.h"

typedef struct MatterSessions MatterSessions;

namespace matter_fixtures {

using Bytes = std::vector<uint8_t>;

extern const uint8_t kStationMac[6];        // the processor model's default
extern const uint8_t kStationLinkLocal[16];  // fe80::17:91ff:fe00:1
extern const uint8_t kPeerMac[6];
extern const uint8_t kPeerLinkLocal[16];
extern const uint8_t kMdnsGroup[16];  // ff02::fb

struct Datagram {
    uint8_t src[16];
    uint8_t dst[16];
    uint16_t src_port;
    uint16_t dst_port;
    Bytes payload;
};

// An Ethernet frame with an IPv6 packet carrying UDP (checksum filled in).
Bytes udp_frame(const uint8_t dst_mac[6], const uint8_t src[16], const uint8_t dst[16], uint16_t src_port,
                uint16_t dst_port, const Bytes& payload, uint8_t hop_limit = 64);
// The UDP datagram in an IPv6 frame without extension headers, if it is one.
std::optional<Datagram> datagram_of(const Bytes& frame);
// A neighbour solicitation for `target` carrying the peer's link-layer address, so the station
// knows where to send without asking.
Bytes neighbour_solicitation(const uint8_t target[16]);
// An mDNS query (class IN, QU bit clear) for `name` ("_matterc._udp.local") of `type` (12 PTR).
Bytes mdns_query(const std::string& name, uint16_t type);
// True when the DNS message holds the name's labels (compression aside: the first occurrence).
bool dns_mentions(const Bytes& message, const std::string& label);

class AirPeer {
public:
    // Plays the wired side of `ssid`'s access point from now until destroyed.
    explicit AirPeer(std::string ssid);
    ~AirPeer();

    bool send(const Bytes& frame);
    bool send_udp(uint16_t src_port, const uint8_t dst[16], uint16_t dst_port, const Bytes& payload);
    // Datagrams the station sent to `dst_port` (0: any) since the last call.
    std::vector<Datagram> take(uint16_t dst_port = 0);

private:
    std::string ssid_;
    std::mutex mutex_;
    std::vector<Bytes> frames_;
};

// The commissioner's side of PASE with the device at kStationLinkLocal:5540, from port 5541,
// and requests on the session it makes. Firmware thread only (its session table is on the
// firmware heap): create, use and destroy it there.
class PaseCommissioner {
public:
    explicit PaseCommissioner(AirPeer& peer);
    ~PaseCommissioner();
    PaseCommissioner(const PaseCommissioner&) = delete;
    PaseCommissioner& operator=(const PaseCommissioner&) = delete;

    // "" when the device answered the last message with success, else the step that failed.
    std::string pair(uint32_t passcode, const Bytes& salt, uint32_t iterations);
    // An interaction-model message on the PASE session; the device's answer (acknowledged), or
    // false when none came within two simulated seconds.
    bool request(uint8_t opcode, const Bytes& payload, uint8_t* reply_opcode, Bytes* reply);
    // A message of `protocol` on the PASE session on a new exchange, without waiting for anything.
    bool send(uint16_t protocol, uint8_t opcode, const Bytes& payload);

private:
    bool send_unsecured(uint8_t opcode, const Bytes& payload, bool needs_ack = true);
    bool receive(bool secure, uint8_t opcode, Bytes* payload);
    bool send_secure(uint16_t protocol, uint8_t opcode, const Bytes& payload, bool needs_ack);

    AirPeer& peer_;
    MatterSessions* sessions_ = nullptr;
    uint16_t secure_ = 0;
    uint32_t counter_ = 0x10203040;
    uint16_t exchange_ = 0x7A00;
    bool has_ack_ = false;
    uint32_t ack_ = 0;
};

// PASE alone (PaseCommissioner::pair).
std::string pase_pair(AirPeer& peer, uint32_t passcode, const Bytes& salt, uint32_t iterations);

// ---- The rig: the whole firmware with Matter up and the station on the peer's network ----

// The air before the power-on: one open access point "home".
void air_rig_world();
// The host on the Wi-Fi control and Matter channels; the test device's factory data (passcode
// 20202021, SPAKE2+ salt 16 x 0x53, 1000 iterations).
sim_fixtures::FirmwareOptions air_rig_options();
extern const Bytes kTestSalt;
// Runs the device until the Matter stack is up and the station joined "home" with its
// link-local address, the peer introduced; "" then, else what did not happen.
std::string air_rig_bring_up(sim_fixtures::FirmwareWithHost& device, AirPeer& peer);

}  // namespace matter_fixtures
