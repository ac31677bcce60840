// ATT requests from the simulated phone to the whole firmware: the image boots once on the
// simulated board with the simulated host on channel 5 (Init, the six services' values,
// Enable), and the phone pairs once. For every input the phone connects (encrypted with its
// bond); the input is a sequence of ATT PDUs, each a length byte then that many bytes (at most
// the 240 of the MTU), sent as the phone's own, 5 ms of device time apart: random opcodes,
// handles and lengths; the host acknowledges what the phone wrote. Then the phone leaves, the
// device runs until it is quiet, and the firmware heap must be back to its figure.
#include <sim_phone.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostlink/ble_protocol.h"
#include "kelo/core/memmgr.h"
#include "sim_host_board.h"

namespace {

namespace ble = hostlink::ble;
constexpr uint8_t kBle = ble::kChannel;

struct World {
    sim_fixtures::FirmwareWithHost device{options()};
    std::unique_ptr<sim_phone::Phone> phone;
    size_t seen = 0;
    size_t heap = 0;

    static sim_fixtures::FirmwareOptions options() {
        sim_fixtures::FirmwareOptions o;
        o.host.open_channels = {kBle};
        return o;
    }

    void send(const ble::Frame& frame) {
        std::vector<uint8_t> payload = ble::encode(frame);
        device.send(kBle, payload.data(), payload.size());
    }

    /* The host's part: it acknowledges every value the phone wrote, as a real host does, so
     * that the phone's writes complete. */
    void serve_host() {
        std::vector<std::vector<uint8_t>> all = device.host().payloads(kBle);
        for(; seen < all.size(); seen++) {
            std::optional<ble::Frame> frame = ble::decode(all[seen]);
            if(!frame || frame->header.source != BleIntercomFrameSourceService ||
               frame->header.frame_type != BleIntercomFrameTypeRequest) {
                continue;
            }
            std::vector<ble::Entry> entries, acks;
            if(!ble::decode_entries(frame->data, entries)) continue;
            for(const ble::Entry& e : entries) {
                if(e.frame_type == BleIntercomFrameTypeRequest) acks.push_back({e.index, BleIntercomFrameTypeResponse, e.seq_num, {}});
            }
            if(acks.empty()) continue;
            send(ble::service_frame(frame->header.service_index, BleServiceCommandUpdate, BleIntercomFrameTypeResponse,
                                    0, acks));
        }
    }

    void run(uint32_t ms) {
        for(uint32_t i = 0; i < ms; i += 5) {
            device.run(5);
            serve_host();
        }
    }

    bool connect() {
        if(phone->connected()) return true;
        sim_phone::Result r = phone->connect();
        return r.ok;
    }
};

World* world = nullptr;

std::vector<uint8_t> text(const char* value) {
    return std::vector<uint8_t>(value, value + std::strlen(value) + 1);
}

void fail(const std::string& what) {
    std::fprintf(stderr, "fuzz_ble_att: %s\n%s\n", what.c_str(), world ? world->device.log().c_str() : "");
    std::abort();
}

World& set_up() {
    if(world) return *world;
    world = new World();
    World& w = *world;
    if(!w.device.run_until_ready(kBle)) fail("the host link did not come up");
    sim_phone::Options o;
    o.driver = sim_phone::Driver::PausedCpu;
    o.run_until = [&w](const std::function<bool()>& done, uint32_t limit_ms) {
        for(uint32_t i = 0; i < limit_ms; i += 5) {
            if(done()) return true;
            w.run(5);
        }
        return done();
    };
    w.phone = std::make_unique<sim_phone::Phone>(o);

    w.send(ble::system_request(BleCommandInit));
    w.run(50);
    const std::vector<std::vector<std::vector<uint8_t>>> values = {
        {text("TAVO Bar"), {0x80, 0x08}},
        {{0, 0, 0, 0}},
        {text("SN-0001"), text("HW 2"), text("SW 1.4")},
        {{100}, {1, 2, 3}},
        {std::vector<uint8_t>(237, 'r'), std::vector<uint8_t>(237, 't'), {0, 0, 0, 0}},
        {std::vector<uint8_t>(237, 'h'), std::vector<uint8_t>(237, 'm')},
    };
    for(uint16_t s = 0; s < values.size(); s++) {
        std::vector<ble::Entry> entries;
        for(size_t i = 0; i < values[s].size(); i++) {
            entries.push_back({static_cast<uint16_t>(i), BleIntercomFrameTypeRequest, 0, values[s][i]});
        }
        w.send(ble::service_frame(s, BleServiceCommandInit, BleIntercomFrameTypeRequest, 0, entries));
        w.run(50);
    }
    w.send(ble::system_request(BleCommandEnable));
    w.run(100);
    if(!w.connect()) fail("the phone could not connect");
    if(!w.phone->pair().ok) fail("the phone could not pair");
    /* what lives as long as the firmware grows to its size here: every value read and
     * written once at its longest, every subscription switched */
    for(const sim_phone::Service& s : w.phone->services()) {
        for(const sim_phone::Characteristic& c : s.characteristics) {
            if(c.properties & 0x02) w.phone->read_handle(c.handle);
            if(c.properties & 0x08) w.phone->write_handle(c.handle, std::vector<uint8_t>(237, 'x'));
            if(c.cccd) {
                w.phone->write_handle(c.cccd, {1, 0});
                w.phone->write_handle(c.cccd, {0, 0});
            }
        }
    }
    w.phone->disconnect();
    w.run(2000);
    w.heap = memmgr_get_free_heap();
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = set_up();
    if(!w.connect()) fail("the phone could not connect");
    for(size_t at = 0; at < size && w.phone->connected();) {
        size_t length = data[at];
        at++;
        length = std::min(length, size - at);
        std::vector<uint8_t> pdu(data + at, data + at + std::min<size_t>(length, 240));
        at += length;
        if(pdu.empty()) continue;
        w.phone->raw_att(pdu, false);
        w.run(5);
    }
    w.run(300);
    if(w.phone->connected()) w.phone->disconnect();
    w.run(500);
    size_t heap = memmgr_get_free_heap();
    if(heap != w.heap) {
        fail("the firmware heap did not come back: " + std::to_string(heap) + " bytes free, " +
             std::to_string(w.heap) + " before the input");
    }
    return 0;
}
