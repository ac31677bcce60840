/*
 * Plays both partners of the simulated firmware: a host on the BLE channel and a phone whose
 * blocking calls sit on a second thread. run(), phone() and ask() let the device run and meanwhile
 * poll serve_host(), which sorts what the device sent into states, replies and written and sends
 * the acknowledgements that the phone's writes wait for. start() comes first, because enable()
 * already talks over the host link; phone operations follow. seen_ and next_seq_ carry the host's
 * position from one call to the next.
 */
#include "ble_phone_rig.h"

#include <sim_ble_controller.h>

#include <atomic>
#include <thread>

namespace ble_rig {

namespace ble = hostlink::ble;

namespace {

constexpr uint8_t kBle = ble::kChannel;

sim_fixtures::FirmwareOptions with_ble_host() {
    sim_fixtures::FirmwareOptions options;
    options.host.open_channels = {kBle};
    return options;
}

}  // namespace

std::vector<uint8_t> bytes(const std::string& text, bool terminator) {
    std::vector<uint8_t> out(text.begin(), text.end());
    if(terminator) out.push_back(0);
    return out;
}

sim_phone::Options BlePhoneRig::default_phone() {
    sim_phone::Options options;
    // the phone's calls wait on a thread of their own while the rig runs the device
    options.driver = sim_phone::Driver::OtherThread;
    return options;
}

BlePhoneRig::BlePhoneRig(sim_phone::Options phone_options)
    : device(with_ble_host()), handset(std::move(phone_options)) {}

BlePhoneRig::~BlePhoneRig() { sim_board::ble_reset_settings(); }

bool BlePhoneRig::start() { return device.run_until_ready(kBle); }

// payloads() returns the whole list again, so seen_ outlives the call: a payload is handled once,
// however often this is polled. Frames that do not decode are passed over.
void BlePhoneRig::serve_host() {
    std::vector<std::vector<uint8_t>> all = device.host().payloads(kBle);
    for(; seen_ < all.size(); seen_++) {
        std::optional<ble::Frame> frame = ble::decode(all[seen_]);
        if(!frame) continue;
        const BleIntercomFrameHeader& h = frame->header;
        if(h.source == BleIntercomFrameSourceSystem) {
            if(h.command == BleCommandSetStatus) {
                if(std::optional<ble::State> state = ble::decode_state(frame->data)) states.push_back(*state);
            } else if(h.frame_type == BleIntercomFrameTypeResponse) {
                replies.push_back(*frame);
            }
            continue;
        }
        std::vector<ble::Entry> entries;
        if(!ble::decode_entries(frame->data, entries)) continue;
        if(h.frame_type == BleIntercomFrameTypeResponse && h.command == BleServiceCommandUpdate) update_responses_++;
        std::vector<ble::Entry> acks;
        for(const ble::Entry& e : entries) {
            // Learnt from Requests and Responses alike: once the device has acknowledged an Init
            // entry with number 0, host_set() sends the next value of that characteristic with
            // number 1.
            next_seq_[{h.service_index, e.index}] = e.seq_num + 1;
            // Both the frame and the entry must be Requests; an acknowledgement from the device is
            // neither recorded as a write nor acknowledged in turn.
            if(h.frame_type != BleIntercomFrameTypeRequest || e.frame_type != BleIntercomFrameTypeRequest) continue;
            written.push_back({h.service_index, e.index, e.data});
            acks.push_back({e.index, BleIntercomFrameTypeResponse, e.seq_num, {}});
        }
        if(!acks.empty()) {
            ble::Frame ack = ble::service_frame(h.service_index, BleServiceCommandUpdate, BleIntercomFrameTypeResponse, 0, acks);
            if(acknowledge) {
                send(ack);
            } else {
                held_.push_back(ack);
            }
        }
    }
}

// Switches acknowledging back on for later writes too, then sends the held frames in the order
// they were built.
void BlePhoneRig::acknowledge_held() {
    acknowledge = true;
    for(const ble::Frame& ack : held_) send(ack);
    held_.clear();
}

void BlePhoneRig::send(const ble::Frame& frame) {
    std::vector<uint8_t> payload = ble::encode(frame);
    device.send(kBle, payload.data(), payload.size());
}

void BlePhoneRig::run(uint32_t ms) {
    // The condition is there for its side effect: it serves the host and returns false, so the
    // device runs for the full time.
    device.run_until([&] {
        serve_host();
        return false;
    }, ms);
}

sim_phone::Result BlePhoneRig::phone(const std::function<sim_phone::Result(sim_phone::Phone&)>& operation,
                                     uint32_t limit_ms) {
    std::atomic<bool> done{false};
    sim_phone::Result result;
    std::thread caller([&] {
        result = operation(handset);
        // Set after result is stored, so the device loop cannot stop on an unfinished result.
        done = true;
    });
    device.run_until([&] {
        serve_host();
        return done.load();
    }, limit_ms);
    // The join comes before result is read; the serve_host() after it takes what arrived after the
    // last poll.
    caller.join();
    serve_host();
    return result;
}

ble::Frame BlePhoneRig::ask(BleSystemCommand command) {
    size_t before = replies.size();
    send(ble::system_request(command));
    device.run_until([&] {
        serve_host();
        return replies.size() > before;
    }, 10000);
    return replies.size() > before ? replies.back() : ble::Frame{};
}

void BlePhoneRig::host_set(uint16_t service, uint16_t index, const std::vector<uint8_t>& value) {
    // A characteristic not seen so far starts at 0, the value the map creates for a new key.
    uint32_t seq = next_seq_[{service, index}];
    send(ble::service_frame(service, BleServiceCommandUpdate, BleIntercomFrameTypeRequest, 0,
                            {{index, BleIntercomFrameTypeRequest, seq, value}}));
}

bool BlePhoneRig::enable() {
    if(ask(BleCommandInit).header.command != BleCommandInit) return false;
    // The outer position is the service index and the inner one the characteristic index; the loop
    // below turns them into entries.
    const std::vector<std::vector<std::vector<uint8_t>>> values = {
        {bytes("TAVO Bar", true), {0x80, 0x08}},
        {{0, 0, 0, 0}},
        {bytes("SN-0001", true), bytes("HW 2", true), bytes("SW 1.4", true)},
        {{100}, {1, 2, 3}},
        {bytes("rx"), bytes("tx"), {0, 0, 0, 0}},
        {bytes("hm rx"), bytes(std::string(237, 't'))},
    };
    for(uint16_t s = 0; s < BleServiceIndexCount; s++) {
        std::vector<ble::Entry> entries;
        for(size_t i = 0; i < values[s].size(); i++) {
            entries.push_back({static_cast<uint16_t>(i), BleIntercomFrameTypeRequest, 0, values[s][i]});
        }
        send(ble::service_frame(s, BleServiceCommandInit, BleIntercomFrameTypeRequest, 0, entries));
        run(50);
    }
    ble::Frame reply = ask(BleCommandEnable);
    return reply.header.command == BleCommandEnable && reply.header.result == 1;
}

size_t BlePhoneRig::state_count(BleServiceStatus status) const {
    size_t n = 0;
    for(const ble::State& s : states) n += s.status == status;
    return n;
}

}  // namespace ble_rig
