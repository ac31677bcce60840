// Datagrams to the Matter ports through the whole firmware: the image boots once on the
// simulated board, the Matter stack comes up with the host's Initialization, the station joins
// the peer's access point, the commissioning window is opened and a commissioner pairs (PASE).
// Each input is a sequence of messages, each a flags byte, a 16-bit little-endian length (at
// most 1280) and that many bytes, sent from the peer's link-local address 5 ms of device time
// apart. Flags bit 2 clear: the bytes are a whole datagram (bit 0: to port 5550 instead of
// 5540; bit 1: from a second peer port). Bit 2 set: the first byte is an opcode, the rest its
// payload, sealed on the commissioner's PASE session (bit 0: of the secure channel instead of
// the interaction model), so the interaction server behind the node sees it. Then the device
// runs until its reliable messaging has given up on whatever it began, and the firmware heap
// must be back to its figure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <atomic>
#include <functional>
#include <memory>

#include "hostlink/matter_protocol.h"
#include "kelo/core/memmgr.h"
#include "matter_air_peer.h"
#include "matter_controller.h"
#include "sim_host_board.h"

namespace {

using matter_fixtures::Bytes;

/* Longer than the reliable messaging's five transmissions at their longest backoff. */
constexpr uint32_t kQuietMs = 16000;
constexpr size_t kMaxDatagram = 1280;

struct World {
    World() { matter_fixtures::air_rig_world(); }
};

struct Rig {
    World world;
    sim_fixtures::FirmwareWithHost device{matter_fixtures::air_rig_options()};
    matter_fixtures::AirPeer peer{"home"};
    matter_fixtures::PaseCommissioner* commissioner = nullptr;  // lives in the firmware heap's world
    size_t heap = 0;

    // `action` in a firmware thread (the commissioner's crypto allocates from the firmware heap).
    bool in_firmware(std::function<void()> action, uint32_t limit_ms = 20000) {
        std::atomic<bool> done{false};
        matter_fixtures::start_controller_action(std::move(action), &done);
        return device.run_until([&] { return done.load(); }, limit_ms);
    }
};

Rig* rig = nullptr;

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_matter_image_datagrams: %s\n%s\n", what.c_str(), rig ? rig->device.log().c_str() : "");
    std::abort();
}

Rig& set_up() {
    if(rig) return *rig;
    rig = new Rig();
    std::string failed = matter_fixtures::air_rig_bring_up(rig->device, rig->peer);
    if(!failed.empty()) fail(failed);
    std::vector<uint8_t> commission = hostlink::matter::encode(MatterIntercomFrameTypeCommission);
    rig->device.send(IntercomChannelIdMatter, commission.data(), commission.size());
    if(!rig->device.run_until([] { return rig->device.log().find("DNS-SD: commissionable") != std::string::npos; },
                              1000)) {
        fail("the commissioning window did not open");
    }
    std::string paired = "not run";
    if(!rig->in_firmware([&] {
           rig->commissioner = new matter_fixtures::PaseCommissioner(rig->peer);
           paired = rig->commissioner->pair(20202021, matter_fixtures::kTestSalt, 1000);
       }) ||
       !paired.empty()) {
        fail("the commissioner did not pair: " + paired);
    }
    rig->device.run(kQuietMs);
    rig->peer.take();
    rig->heap = memmgr_get_free_heap();
    return *rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = set_up();
    for(size_t at = 0; at + 3 <= size;) {
        uint8_t flags = data[at];
        size_t length = static_cast<size_t>(data[at + 1] | data[at + 2] << 8);
        at += 3;
        length = std::min({length, size - at, kMaxDatagram});
        Bytes bytes(data + at, data + at + length);
        at += length;
        if(flags & 4) {
            if(bytes.empty()) continue;
            uint8_t opcode = bytes[0];
            Bytes payload(bytes.begin() + 1, bytes.end());
            uint16_t protocol = flags & 1 ? 0x0000 : 0x0001;
            if(!r.in_firmware([&] { r.commissioner->send(protocol, opcode, payload); })) fail("the commissioner hung");
        } else {
            r.peer.send_udp(flags & 2 ? 5542 : 5541, matter_fixtures::kStationLinkLocal, flags & 1 ? 5550 : 5540, bytes);
        }
        r.device.run(5);
    }
    r.device.run(kQuietMs);
    r.peer.take();
    size_t heap = memmgr_get_free_heap();
    if(heap != r.heap) {
        fail("the firmware heap did not come back: " + std::to_string(heap) + " bytes free, " + std::to_string(r.heap) +
             " before the input");
    }
    return 0;
}
