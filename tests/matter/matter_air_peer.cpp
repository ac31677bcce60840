/*
 * Plays a commissioner on the simulated network against the device firmware. Frames leaving the
 * access point on its wired side reach AirPeer, which answers solicitations for its own address at
 * once and queues the others until take() drains them. PaseCommissioner builds Matter messages on
 * top: pair() runs the unsecured password handshake and stores the agreed keys in its own session
 * table, and only then can send() and request() exchange encrypted messages. The rig functions set
 * up the access point and the flash, then bring the firmware up until it has an address on the
 * network.
 */
#include "matter_air_peer.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "hostlink/matter_protocol.h"
#include "ipv6_checksum.h"
#include "kelo/core/kernel.h"
#include "matter_crypto.h"
#include "matter_factory_data.h"
#include "matter_message.h"
#include "matter_session.h"
#include "tlv/testing/matter_tlv_testing.h"
#include "matter_tlv.h"
#include "sim_air.h"
#include "sl_wifi_sim.h"
#include "wifi/wifi_protocol.h"

namespace matter_fixtures {

const uint8_t kStationMac[6] = {0x02, 0x17, 0x91, 0x00, 0x00, 0x01};
// Follows from kStationMac by the EUI-64 rule: flip bit 0x02 of the first byte and put ff:fe in
// the middle, so 02:17:91:00:00:01 becomes 0017:91ff:fe00:0001. The two must be changed together,
// and so must the peer's pair below.
const uint8_t kStationLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x17, 0x91, 0xff, 0xfe, 0x00, 0x00, 0x01};
const uint8_t kPeerMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
const uint8_t kPeerLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0xaa, 0xbb, 0xff, 0xfe, 0xcc, 0xdd, 0x01};
const uint8_t kMdnsGroup[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

namespace {

using sim_fixtures::ipv6_checksum;

// Lays out 14 bytes of Ethernet and 40 bytes of IPv6 header. The fixed offsets used by the parsers
// here follow from that: source MAC at 6, EtherType at 12, next header at 20, addresses at 22 and
// 38, payload at 54.
Bytes ip6_frame(const uint8_t dst_mac[6], const uint8_t src[16], const uint8_t dst[16], uint8_t next_header,
                const Bytes& payload, uint8_t hop_limit) {
    Bytes f(dst_mac, dst_mac + 6);
    f.insert(f.end(), kPeerMac, kPeerMac + 6);
    f.insert(f.end(), {0x86, 0xDD, 0x60, 0, 0, 0, static_cast<uint8_t>(payload.size() >> 8),
                       static_cast<uint8_t>(payload.size()), next_header, hop_limit});
    f.insert(f.end(), src, src + 16);
    f.insert(f.end(), dst, dst + 16);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

}  // namespace

Bytes udp_frame(const uint8_t dst_mac[6], const uint8_t src[16], const uint8_t dst[16], uint16_t src_port,
                uint16_t dst_port, const Bytes& payload, uint8_t hop_limit) {
    // The UDP length counts its own 8-byte header, so an empty payload gives 8.
    uint16_t length = static_cast<uint16_t>(8 + payload.size());
    Bytes udp = {static_cast<uint8_t>(src_port >> 8), static_cast<uint8_t>(src_port), static_cast<uint8_t>(dst_port >> 8),
                 static_cast<uint8_t>(dst_port), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0, 0};
    udp.insert(udp.end(), payload.begin(), payload.end());
    // Computed while the two checksum bytes are still 0, then written into them.
    uint16_t sum = ipv6_checksum(src, dst, 17, udp);
    // A checksum of 0 means "none" in UDP, which IPv6 does not accept, so a computed 0 is sent as
    // its equivalent 0xFFFF.
    if(sum == 0) sum = 0xFFFF;
    udp[6] = static_cast<uint8_t>(sum >> 8);
    udp[7] = static_cast<uint8_t>(sum);
    return ip6_frame(dst_mac, src, dst, 17, udp, hop_limit);
}

std::optional<Datagram> datagram_of(const Bytes& f) {
    // 62 bytes are the 14 of Ethernet, 40 of IPv6 and 8 of UDP. UDP must follow the IPv6 header
    // directly; a frame with extension headers gives nothing.
    if(f.size() < 62 || f[12] != 0x86 || f[13] != 0xDD || f[20] != 17) return std::nullopt;
    size_t length = static_cast<size_t>(f[58] << 8 | f[59]);
    // The UDP length sets the end of the payload, not the frame size, so padding is left out. A
    // length of 12 gives the 4 bytes from offset 62 on.
    if(length < 8 || 54 + length > f.size()) return std::nullopt;
    Datagram d;
    std::memcpy(d.src, &f[22], 16);
    std::memcpy(d.dst, &f[38], 16);
    d.src_port = static_cast<uint16_t>(f[54] << 8 | f[55]);
    d.dst_port = static_cast<uint16_t>(f[56] << 8 | f[57]);
    d.payload.assign(f.begin() + 62, f.begin() + 54 + static_cast<long>(length));
    return d;
}

// Asks for the link address of `target` and passes on the peer's own in the source link-layer
// option, so the receiver can answer without asking back.
Bytes neighbour_solicitation(const uint8_t target[16]) {
    Bytes icmp = {135, 0, 0, 0, 0, 0, 0, 0};
    icmp.insert(icmp.end(), target, target + 16);
    icmp.insert(icmp.end(), {1, 1});
    icmp.insert(icmp.end(), kPeerMac, kPeerMac + 6);
    // The solicited-node group keeps only the last three bytes of the target. For
    // kStationLinkLocal that is ff02::1:ff00:1, with the group MAC 33:33:ff:00:00:01.
    const uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, target[13], target[14], target[15]};
    const uint8_t group_mac[6] = {0x33, 0x33, 0xff, target[13], target[14], target[15]};
    uint16_t sum = ipv6_checksum(kPeerLinkLocal, group, 58, icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    // Neighbour discovery requires a hop limit of 255; receivers discard anything lower.
    return ip6_frame(group_mac, kPeerLinkLocal, group, 58, icmp, 255);
}

Bytes mdns_query(const std::string& name, uint16_t type) {
    // A DNS header with everything zero except the question count of 1.
    Bytes q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    // Turns the dots into length bytes: "_tcp.local" becomes 4, "_tcp", 5, "local". A trailing dot
    // adds no empty label, since the loop ends there and the closing 0 follows once below.
    while(start < name.size()) {
        size_t dot = name.find('.', start);
        if(dot == std::string::npos) dot = name.size();
        q.push_back(static_cast<uint8_t>(dot - start));
        q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    // The 0 ends the name; the type and class 1 (Internet) follow, high byte first.
    q.insert(q.end(), {0, static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return q;
}

// Searches for the label together with its length byte, so "home" is not found inside "home2". The
// match is exact in case and may lie anywhere in the message.
bool dns_mentions(const Bytes& message, const std::string& label) {
    Bytes needle = {static_cast<uint8_t>(label.size())};
    needle.insert(needle.end(), label.begin(), label.end());
    return std::search(message.begin(), message.end(), needle.begin(), needle.end()) != message.end();
}

namespace {

// The answer to a neighbour solicitation for the peer's address, or nothing.
std::optional<Bytes> neighbour_advertisement(const uint8_t* f, size_t size) {
    // 78 bytes are the 54 of headers and the 24 of a solicitation without options; type 135 is the
    // solicitation and its target stands at offset 62.
    if(size < 78 || f[12] != 0x86 || f[13] != 0xDD || f[20] != 58 || f[54] != 135) return std::nullopt;
    if(std::memcmp(&f[62], kPeerLinkLocal, 16) != 0) return std::nullopt;
    Bytes icmp = {136, 0, 0, 0, 0x60, 0, 0, 0};  // solicited, override
    icmp.insert(icmp.end(), kPeerLinkLocal, kPeerLinkLocal + 16);
    icmp.insert(icmp.end(), {2, 1});
    icmp.insert(icmp.end(), kPeerMac, kPeerMac + 6);
    const uint8_t* asker = &f[22];
    uint16_t sum = ipv6_checksum(kPeerLinkLocal, asker, 58, icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    // Goes straight back to the asker, using the source MAC and source address of the frame it
    // sent.
    return ip6_frame(&f[6], kPeerLinkLocal, asker, 58, icmp, 255);
}

}  // namespace

AirPeer::AirPeer(std::string ssid) : ssid_(std::move(ssid)) {
    sim_air::set_wired_side([this](const std::string&, const uint8_t* frame, size_t size) {
        // the peer answers for its address, as any host on the link does
        if(std::optional<Bytes> answer = neighbour_advertisement(frame, size)) {
            send(*answer);
            return;
        }
        // The callback and take() both touch frames_, so each holds the mutex. Solicitations
        // answered above never get here, so tests do not see them.
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.emplace_back(frame, frame + size);
    });
}

// The callback holds `this`, so it has to be removed before the peer goes away.
AirPeer::~AirPeer() { sim_air::set_wired_side(nullptr); }

bool AirPeer::send(const Bytes& frame) { return sim_air::wired_send(ssid_, frame.data(), frame.size()); }

bool AirPeer::send_udp(uint16_t src_port, const uint8_t dst[16], uint16_t dst_port, const Bytes& payload) {
    uint8_t dst_mac[6];
    // A multicast address maps to 33:33 and its last four bytes: ff02::fb goes to
    // 33:33:00:00:00:fb. Any other destination is sent to the station's MAC, whatever the address.
    if(dst[0] == 0xff) {
        const uint8_t group_mac[6] = {0x33, 0x33, dst[12], dst[13], dst[14], dst[15]};
        std::memcpy(dst_mac, group_mac, 6);
    } else {
        std::memcpy(dst_mac, kStationMac, 6);
    }
    return send(udp_frame(dst_mac, kPeerLinkLocal, dst, src_port, dst_port, payload, dst[0] == 0xff ? 255 : 64));
}

// Empties the whole queue on every call. Datagrams for other ports and frames that are not UDP are
// dropped for good, not kept for a later call; port 0 accepts every port.
std::vector<Datagram> AirPeer::take(uint16_t dst_port) {
    std::vector<Bytes> frames;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping keeps the lock short; the frames are parsed after it is released.
        frames.swap(frames_);
    }
    std::vector<Datagram> out;
    for(const Bytes& f : frames) {
        std::optional<Datagram> d = datagram_of(f);
        if(d && (dst_port == 0 || d->dst_port == dst_port)) out.push_back(*d);
    }
    return out;
}

// ---- PASE, the commissioner's half ----

namespace {

constexpr uint16_t kCommissionerPort = 5541;
// The node id this side uses as its source while there is no session. receive() takes an unsecured
// answer only if it is addressed to this id.
constexpr uint64_t kEphemeralNodeId = 0xC0FFEE0012345678ull;

using matter_testing::tlv_struct;

// The octet string at context tag `tag` of an anonymous structure.
Bytes bytes_field(const Bytes& msg, uint8_t tag) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, msg.data(), msg.size());
    // The reader has to step into the structure before it can search by tag. Any failure, such as
    // an absent tag or another type, gives an empty result.
    if(matter_tlv_next(&r) != MatterTlvStatusOk || matter_tlv_enter_container(&r) != MatterTlvStatusOk) return {};
    if(matter_tlv_find(&r, matter_tlv_tag_context(tag)) != MatterTlvStatusOk) return {};
    const uint8_t* d = nullptr;
    size_t n = 0;
    if(matter_tlv_get_bytes(&r, &d, &n) != MatterTlvStatusOk) return {};
    return Bytes(d, d + n);
}

// The device as the session table knows it: the address in kStationLinkLocal and UDP port 5540.
// The same value is passed to every open, so all messages belong to one peer.
const MatterPeerAddress kDevice = {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x17, 0x91, 0xff, 0xfe, 0x00, 0x00, 0x01}, 5540, 0};

// A repeatable generator, so that a run gives the same keys each time. It advances the state
// behind `ctx` once per byte and hands out the top 8 bits, as the low bits of such a generator
// vary least.
int test_rng(void* ctx, unsigned char* out, size_t len) {
    uint32_t* s = static_cast<uint32_t*>(ctx);
    for(size_t i = 0; i < len; i++) {
        *s = *s * 1664525u + 1013904223u;
        out[i] = static_cast<unsigned char>(*s >> 24);
    }
    return 0;
}
// Shared by all commissioners in the process, so a second pairing continues the sequence instead
// of repeating the first one's values.
uint32_t g_seed = 99;

// Returns 0 when the field is absent or unreadable, which looks the same as a real 0; larger
// values are cut to 16 bits.
uint16_t uint_field(const Bytes& msg, uint8_t tag) {
    MatterTlvReader r;
    matter_tlv_reader_init(&r, msg.data(), msg.size());
    uint64_t v = 0;
    if(matter_tlv_next(&r) != MatterTlvStatusOk || matter_tlv_enter_container(&r) != MatterTlvStatusOk ||
       matter_tlv_find(&r, matter_tlv_tag_context(tag)) != MatterTlvStatusOk || matter_tlv_get_uint(&r, &v) != MatterTlvStatusOk) {
        return 0;
    }
    return static_cast<uint16_t>(v);
}

// The initiator flag is fixed because this side opens every exchange it uses. An encoding failure
// gives an empty header.
Bytes protocol_header(uint16_t protocol, uint8_t opcode, uint16_t exchange, bool needs_ack, bool has_ack, uint32_t ack) {
    MatterProtocolHeader ph = {};
    ph.initiator = true;
    ph.needs_ack = needs_ack;
    ph.has_ack = has_ack;
    ph.ack_counter = ack;
    ph.opcode = opcode;
    ph.exchange_id = exchange;
    ph.protocol_id = protocol;
    uint8_t b[32];
    size_t m = 0;
    if(matter_protocol_header_encode(&ph, b, sizeof b, &m) != MatterMsgStatusOk) return {};
    return Bytes(b, b + m);
}

}  // namespace

// The table belongs to this object alone and is freed with it, so the secure session does not
// outlive the commissioner.
PaseCommissioner::PaseCommissioner(AirPeer& peer) : peer_(peer) { sessions_ = matter_sessions_alloc(test_rng, &g_seed); }

PaseCommissioner::~PaseCommissioner() { matter_sessions_free(sessions_); }

// Sends in the clear on the current exchange without changing exchange_, which keeps the whole
// handshake in one exchange.
bool PaseCommissioner::send_unsecured(uint8_t opcode, const Bytes& payload, bool needs_ack) {
    MatterMsgHeader mh = {};
    // Every unsecured message takes a new counter; a repeated one would look like a duplicate to
    // the receiver.
    mh.counter = counter_++;
    mh.has_source = true;
    mh.source_node_id = kEphemeralNodeId;
    uint8_t b[32];
    size_t n = 0;
    if(matter_msg_header_encode(&mh, b, sizeof b, &n) != MatterMsgStatusOk) return false;
    Bytes d(b, b + n);
    Bytes ph = protocol_header(MATTER_PROTOCOL_SECURE_CHANNEL, opcode, exchange_, needs_ack, has_ack_, ack_);
    d.insert(d.end(), ph.begin(), ph.end());
    d.insert(d.end(), payload.begin(), payload.end());
    // The pending acknowledgement went out with this header, so it is cleared and not sent a
    // second time.
    has_ack_ = false;
    return peer_.send_udp(kCommissionerPort, kStationLinkLocal, 5540, d);
}

// The protocol header is joined to the payload before sealing, so opcode and exchange are
// encrypted as well. The session table supplies the message header and the counter.
bool PaseCommissioner::send_secure(uint16_t protocol, uint8_t opcode, const Bytes& payload, bool needs_ack) {
    Bytes plain = protocol_header(protocol, opcode, exchange_, needs_ack, has_ack_, ack_);
    plain.insert(plain.end(), payload.begin(), payload.end());
    has_ack_ = false;
    uint8_t out[1280];
    size_t n = 0;
    uint32_t counter = 0;
    if(matter_sessions_seal(sessions_, secure_, plain.data(), plain.size(), out, sizeof out, &n, &counter) !=
       MatterSessionStatusOk) {
        return false;
    }
    return peer_.send_udp(kCommissionerPort, kStationLinkLocal, 5540, Bytes(out, out + n));
}

// The device's next message of `opcode` to us; acknowledgements are noted for the next send.
bool PaseCommissioner::receive(bool secure, uint8_t opcode, Bytes* payload) {
    // Polls about once a millisecond, up to 2000 times, and the delay lets the firmware's tasks
    // run in between. Whatever does not fit is skipped, not treated as an error.
    for(int waited = 0; waited < 2000; waited++) {
        for(const Datagram& d : peer_.take(kCommissionerPort)) {
            Bytes plain;
            MatterMsgHeader mh;
            size_t hlen = 0;
            if(matter_msg_header_decode(d.payload.data(), d.payload.size(), &mh, &hlen) != MatterMsgStatusOk) continue;
            // Session id 0 marks an unsecured message, so this separates handshake messages from
            // encrypted ones.
            if(secure != (mh.session_id != 0)) continue;
            if(secure) {
                uint8_t buf[1280];
                MatterReceived got;
                if(matter_sessions_open(sessions_, &kDevice, d.payload.data(), d.payload.size(), buf, sizeof buf, &got) !=
                   MatterSessionStatusOk) {
                    continue;
                }
                plain.assign(got.plain, got.plain + got.plain_len);
            } else {
                if(mh.dest_node_id != kEphemeralNodeId) continue;
                plain.assign(d.payload.begin() + static_cast<long>(hlen), d.payload.end());
            }
            MatterProtocolHeader ph;
            size_t plen = 0;
            if(matter_protocol_header_decode(plain.data(), plain.size(), &ph, &plen) != MatterMsgStatusOk) continue;
            // Noted before the opcode is compared, so a message that is not the one awaited still
            // gets acknowledged by the next send.
            if(ph.needs_ack) {
                has_ack_ = true;
                ack_ = mh.counter;
            }
            if(ph.opcode != opcode) continue;
            payload->assign(plain.begin() + static_cast<long>(plen), plain.end());
            return true;
        }
        kelo_delay_ms(1);
    }
    return false;
}

// Needs a successful pair() first. Each call opens a new exchange and does not wait for an answer.
bool PaseCommissioner::send(uint16_t protocol, uint8_t opcode, const Bytes& payload) {
    if(secure_ == MATTER_SESSION_NONE) return false;
    exchange_++;
    return send_secure(protocol, opcode, payload, true);
}

bool PaseCommissioner::request(uint8_t opcode, const Bytes& payload, uint8_t* reply_opcode, Bytes* reply) {
    if(secure_ == MATTER_SESSION_NONE) return false;
    exchange_++;
    if(!send_secure(MATTER_PROTOCOL_INTERACTION_MODEL, opcode, payload, true)) return false;
    // the answer is the message of this exchange that is not a bare acknowledgement
    for(int waited = 0; waited < 2000; waited++) {
        for(const Datagram& d : peer_.take(kCommissionerPort)) {
            uint8_t buf[1280];
            MatterReceived got;
            if(matter_sessions_open(sessions_, &kDevice, d.payload.data(), d.payload.size(), buf, sizeof buf, &got) !=
               MatterSessionStatusOk) {
                continue;
            }
            MatterProtocolHeader ph;
            size_t plen = 0;
            if(matter_protocol_header_decode(got.plain, got.plain_len, &ph, &plen) != MatterMsgStatusOk) continue;
            // A bare acknowledgement belongs to the secure channel protocol and fails the first
            // test; a late answer to an earlier request fails the second, as its exchange id is
            // older.
            if(ph.protocol_id != MATTER_PROTOCOL_INTERACTION_MODEL || ph.exchange_id != exchange_) continue;
            *reply_opcode = ph.opcode;
            reply->assign(got.plain + plen, got.plain + got.plain_len);
            has_ack_ = ph.needs_ack;
            ack_ = got.counter;
            // Acknowledged right away, because the next request opens another exchange.
            if(has_ack_) send_secure(MATTER_PROTOCOL_SECURE_CHANNEL, MATTER_SC_STANDALONE_ACK, {}, false);
            return true;
        }
        kelo_delay_ms(1);
    }
    return false;
}

// Returns an empty string on success, otherwise the step that failed. Passcode, salt and
// iterations must match the device's; the response is used only for the transcript and for the
// device's session id.
std::string PaseCommissioner::pair(uint32_t passcode, const Bytes& salt, uint32_t iterations) {
    uint8_t random[32];
    for(size_t i = 0; i < sizeof random; i++) random[i] = static_cast<uint8_t>(0xA0 + i);
    constexpr uint16_t kLocalSession = 0x3333;
    const Bytes request = tlv_struct([&](MatterTlvWriter* t) {
        matter_tlv_put_bytes(t, matter_tlv_tag_context(1), random, sizeof random);
        matter_tlv_put_uint(t, matter_tlv_tag_context(2), kLocalSession);
        matter_tlv_put_uint(t, matter_tlv_tag_context(3), 0);
        matter_tlv_put_bool(t, matter_tlv_tag_context(4), false);
    });
    Bytes response;
    if(!send_unsecured(MATTER_SC_PBKDF_PARAM_REQUEST, request) || !receive(false, MATTER_SC_PBKDF_PARAM_RESPONSE, &response)) {
        return "PBKDFParamResponse";
    }
    const std::string prefix = "CHIP PAKE V1 Commissioning";
    // Both sides hash the same text: the prefix, then request and response byte for byte as they
    // were sent. A single differing byte gives other keys and fails the confirmation.
    Bytes transcript(prefix.begin(), prefix.end());
    transcript.insert(transcript.end(), request.begin(), request.end());
    transcript.insert(transcript.end(), response.begin(), response.end());
    uint8_t context[32], w0[32], w1[32], x[65], ca[32] = {};
    matter_sha256(transcript.data(), transcript.size(), context);
    if(matter_spake2p_w0w1(passcode, salt.data(), salt.size(), iterations, w0, w1) != MatterCryptoStatusOk) {
        return "w0 and w1";
    }
    MatterSpake2p* spake = matter_spake2p_alloc();
    std::string failed;
    Bytes pake2, report;
    if(matter_spake2p_begin_prover(spake, context, 32, nullptr, 0, nullptr, 0, w0, w1) != MatterCryptoStatusOk ||
       matter_spake2p_compute_share(spake, test_rng, &g_seed, x) != MatterCryptoStatusOk) {
        failed = "Pake1";
    } else if(!send_unsecured(MATTER_SC_PASE_PAKE1, tlv_struct([&](MatterTlvWriter* t) {
                  matter_tlv_put_bytes(t, matter_tlv_tag_context(1), x, sizeof x);
              })) ||
              !receive(false, MATTER_SC_PASE_PAKE2, &pake2)) {
        failed = "Pake2";
    } else {
        const Bytes y = bytes_field(pake2, 1), cb = bytes_field(pake2, 2);
        // The device proves itself first. With another passcode the shared secrets differ, so the
        // check fails here and Pake3 is never sent.
        if(matter_spake2p_compute_keys(spake, y.data(), y.size()) != MatterCryptoStatusOk ||
           matter_spake2p_check_peer_confirmation(spake, cb.data(), cb.size()) != MatterCryptoStatusOk) {
            failed = "the device's confirmation";
        } else {
            matter_spake2p_confirmation(spake, ca);
            MatterStatusReport status = {};
            if(!send_unsecured(MATTER_SC_PASE_PAKE3, tlv_struct([&](MatterTlvWriter* t) {
                   matter_tlv_put_bytes(t, matter_tlv_tag_context(1), ca, sizeof ca);
               })) ||
               !receive(false, MATTER_SC_STATUS_REPORT, &report)) {
                failed = "the status report";
            } else if(matter_status_report_decode(report.data(), report.size(), &status) != MatterMsgStatusOk ||
                      status.general_code != MATTER_GENERAL_SUCCESS) {
                failed = "a successful status report";
            }
            // acknowledged, so the device does not send it again
            send_unsecured(MATTER_SC_STANDALONE_ACK, {}, false);
        }
    }
    if(failed.empty()) {
        // the session the device now holds, from this side
        uint8_t ke[16];
        matter_spake2p_shared_key(spake, ke);
        MatterSecureSessionParams params = {};
        matter_session_keys_derive(ke, sizeof ke, nullptr, 0, "SessionKeys", &params.keys);
        std::memset(ke, 0, sizeof ke);
        // The roles decide which derived key is used for which direction, so this side has to be
        // the initiator.
        params.initiator = true;
        params.is_pase = true;
        params.local_session_id = kLocalSession;
        // Field 3 of the response is the id the device chose and expects on messages sent to it;
        // kLocalSession is the one it puts on its answers.
        params.peer_session_id = uint_field(response, 3);
        // an unsecured session to the device in this side's table carries it
        MatterMsgHeader mh = {};
        // Only a header with no payload, opened locally and never sent. Opening it creates the
        // session entry that add_secure() needs.
        mh.counter = 1;
        mh.has_source = true;
        mh.source_node_id = 0xDE;
        uint8_t b[32], plain[32];
        size_t n = 0;
        matter_msg_header_encode(&mh, b, sizeof b, &n);
        MatterReceived got;
        if(matter_sessions_open(sessions_, &kDevice, b, n, plain, sizeof plain, &got) != MatterSessionStatusOk) {
            failed = "this side's session";
        } else {
            secure_ = matter_sessions_add_secure(sessions_, &params, got.session);
        }
    }
    // Reached on every path after the allocation; the early returns above all come before it.
    matter_spake2p_free(spake);
    return failed;
}

// For tests that only need the outcome: the session ends with the local commissioner when this
// returns.
std::string pase_pair(AirPeer& peer, uint32_t passcode, const Bytes& salt, uint32_t iterations) {
    PaseCommissioner commissioner(peer);
    return commissioner.pair(passcode, salt, iterations);
}

// ---- the rig ----

namespace {

bool logged(const sim_fixtures::FirmwareWithHost& device, const char* text) {
    return device.log().find(text) != std::string::npos;
}

}  // namespace

const Bytes kTestSalt(16, 0x53);

// Clears what an earlier test left on the air, then adds one open network. Its name has to match
// the one air_rig_bring_up() joins and the one given to AirPeer.
void air_rig_world() {
    sim_air::clear();
    sl_wifi_sim::reset();
    sim_air::AccessPoint ap;
    ap.ssid = "home";
    ap.security = sim_air::Security::Open;
    sim_air::add(ap);
}

sim_fixtures::FirmwareOptions air_rig_options() {
    sim_fixtures::FirmwareOptions o;
    o.host.open_channels = {IntercomChannelIdWifiControl, IntercomChannelIdMatter};
    // Written at power-on, so the device's records are in flash before the firmware reads them.
    o.at_power_on = [] { sim_board::set_flash_contents(SimFlashCommon, common_flash_with(test_device_records())); };
    return o;
}

// Returns an empty string on success or the reason for the failure. Each step waits for a log line
// of the one before, so a change to those log texts makes this time out.
std::string air_rig_bring_up(sim_fixtures::FirmwareWithHost& device, AirPeer& peer) {
    if(!device.run_until_ready(IntercomChannelIdMatter, 5000)) return "the host link did not come up";
    std::vector<uint8_t> init;
    std::string error;
    if(!hostlink::matter::encode_initialization(2, "rev B", std::vector<uint8_t>(240, 0xCD), init, &error)) return error;
    device.send(IntercomChannelIdMatter, init.data(), init.size());
    if(!device.run_until([&] { return logged(device, "Matter transport on UDP ports 5540 and 5550"); }, 3000)) {
        return "the Matter stack did not start";
    }
    WifiRequest join;
    // Clears the whole request first, so the rest of the SSID field after "home" and all unset
    // fields are sent as zeros.
    std::memset(&join, 0, sizeof join);
    join.type = WifiRequestTypeConnect;
    std::memcpy(join.connect.ssid, "home", 4);
    join.connect.security_mode = WifiSecurityModeOpen;
    device.send(IntercomChannelIdWifiControl, &join, sizeof join);
    if(!device.run_until([&] { return logged(device, "DNS-SD: not commissionable, 0 operational, 1 addresses"); },
                         10000)) {
        return "the station's address did not reach DNS-SD";
    }
    // Shows that the peer can reach the network and gives the station the peer's link address
    // before a test sends anything.
    if(!peer.send(neighbour_solicitation(kStationLinkLocal))) return "the peer is not on the station's network";
    device.run(2500);  // the start's short-lived work (key-value table cleanup and save) is over
    // Discards what the start put on the air, so a test sees only the traffic it causes itself.
    peer.take();
    return "";
}

}  // namespace matter_fixtures
