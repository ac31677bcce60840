// The BLE peripheral's world for tests and benchmarks: the whole firmware with the simulated
// host on channel 5 and the simulated phone over the board's controller, in virtual time.
// The host answers as a real one does: it records the status reports and acknowledges each
// value the phone writes, so the phone's writes complete.
//
//   BlePhoneRig rig;
//   rig.enable();                                        // Init, the six services, Enable
//   rig.phone([](sim_phone::Phone& p) { return p.connect(); });
//
// One rig per process (the firmware boots once).
#pragma once

#include <sim_phone.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hostlink/ble_protocol.h"
#include "sim_host_board.h"

namespace ble_rig {

// A phone's write as the host saw it.
struct Written {
    uint16_t service;
    uint16_t index;
    std::vector<uint8_t> value;
};

std::vector<uint8_t> bytes(const std::string& text, bool terminator = false);

class BlePhoneRig {
public:
    explicit BlePhoneRig(sim_phone::Options phone_options = default_phone());
    ~BlePhoneRig();

    static sim_phone::Options default_phone();

    // Until the host link is up; false when it did not come.
    bool start();
    // Runs the device, the host serving, for `ms`.
    void run(uint32_t ms);
    // One phone operation, with the device and the host running meanwhile.
    sim_phone::Result phone(const std::function<sim_phone::Result(sim_phone::Phone&)>& operation,
                            uint32_t limit_ms = 40000);
    // One system request and its Response (an empty frame when none came within 10 s).
    hostlink::ble::Frame ask(BleSystemCommand command);
    // The host sets a value, as `hostlink ble set` does (the Response comes later).
    void host_set(uint16_t service, uint16_t index, const std::vector<uint8_t>& value);
    // Init, the six services' values, Enable; false when a step was not answered.
    bool enable();

    // The host takes what the device sent (status reports, values to acknowledge).
    void serve_host();
    size_t state_count(BleServiceStatus status) const;
    // Service Responses to the host's own updates so far.
    size_t update_responses() const { return update_responses_; }

    // false: the host records the phone's values but holds its acknowledgements back until
    // acknowledge_held() (a host that is slow to answer)
    bool acknowledge = true;
    void acknowledge_held();

    sim_fixtures::FirmwareWithHost device;
    sim_phone::Phone handset;
    std::vector<hostlink::ble::State> states;
    std::vector<hostlink::ble::Frame> replies;
    std::vector<Written> written;

private:
    void send(const hostlink::ble::Frame& frame);

    std::vector<hostlink::ble::Frame> held_;
    size_t seen_ = 0;
    size_t update_responses_ = 0;
    std::map<std::pair<uint16_t, uint16_t>, uint32_t> next_seq_;
};

}  // namespace ble_rig
