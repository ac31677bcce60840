// The device and a real Matter controller on one network, as processes: q73-sim in a network
// namespace of its own with the access points' wired side on a TAP device there, the test
// device's factory data in its state folder, hostlink serve holding the link, the station
// joined to an open access point, and matter.js (tests/matter_peer/controller.mjs) in the same
// namespace reaching the device over IPv6 on that TAP. Shared by the process tests and
// bench_matter. Everything it starts ends, and the namespace goes, when the rig goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "matter_factory_data.h"
#include "process.h"

namespace matter_net {

// The TAP device in the rig's namespace and the device's link-local address on it.
constexpr const char* kTap = "q73air";
constexpr const char* kDeviceLinkLocal = "fe80::17:91ff:fe00:1";

// A finished run of a program: exit status (-1 when it had to be stopped at its time limit),
// standard output and error.
struct Outcome {
    int status = -1;
    std::string out, err;
    bool ok() const { return status == 0; }
    std::string describe() const;
    // The first line of standard output that starts with `prefix`, or "".
    std::string line(const std::string& prefix) const;
};

class Rig {
public:
    // A device with `records` as its factory data (by default the test device's).
    explicit Rig(const std::vector<matter_fixtures::Record>& records = matter_fixtures::test_device_records());
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Why this machine cannot run the rig (no root, no TAP devices, no Node.js or matter.js
    // peer and no way to install it), or "" when it can.
    const std::string& refusal() const { return refusal_; }

    // One boot of the device: q73-sim on the state folder, hostlink serve, the Matter stack
    // started (`matter init` with the test certification declaration), with `trace_log` the log
    // raised to Trace for the boot (a `log trace` shell command held open, so the command line is
    // busy), the station joined with its IPv6 address valid. False with error() saying which
    // step failed.
    bool power_on(bool trace_log = true);
    // Ends the boot's processes (the state folder stays).
    void power_off();

    // `hostlink --socket S ARGS...` to its end (at most `timeout_ms`).
    Outcome hostlink(const std::vector<std::string>& args, int timeout_ms = 20000);
    std::unique_ptr<e2e::Process> hostlink_started(const std::vector<std::string>& args);
    // `node controller.mjs ARGS... --storage DIR --interface q73air` inside the namespace; every
    // secure session it opens leaves its keys for session_keys().
    Outcome controller(const std::vector<std::string>& args, int timeout_ms = 60000);
    std::unique_ptr<e2e::Process> controller_started(const std::vector<std::string>& args);

    // `node noise.mjs`: `count` datagrams of random bytes to the device's ports 5540 and 5550.
    Outcome noise(int count, int seed);

    // Opens the commissioning window (`hostlink matter commission`); its manual pairing code,
    // or "" with error() set.
    std::string open_commissioning();

    // The keys (I2R, R2I, attestation challenge) of every secure session the controller opened.
    std::vector<std::vector<uint8_t>> session_keys() const;

    // The device's log UART over all boots so far.
    std::string device_log() const;
    // What went wrong last, with the programs' output.
    const std::string& error() const { return error_; }
    const std::string& dir() const { return dir_.path(); }

    // The device's heap figures from the shell's `free` (needs power_on(false)).
    struct Heap {
        size_t total = 0;
        size_t free = 0;
        size_t minimum_free = 0;  // the lowest free figure since boot
    };
    // False with error() set when they cannot be read.
    bool heap(Heap* figures);

private:
    std::vector<std::string> in_namespace(std::vector<std::string> argv) const;
    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
    Outcome finish(std::unique_ptr<e2e::Process> process, int timeout_ms);
    bool fail(const std::string& what);

    std::string refusal_, error_, namespace_;
    e2e::TempDir dir_;
    std::unique_ptr<e2e::Process> sim_, serve_, wifi_, trace_;
    int runs_ = 0;
};

// matter.js's own On/Off light (tests/matter_peer/reference_device.mjs) commissioned by the same
// controller, in two namespaces of its own joined by a veth pair: the figures the device is
// compared with. False with `error` set when it cannot run here.
struct ReferenceFigures {
    double commissioning_ms = 0;
    double round_trip_ms = 0;  // a Toggle's invoke on an open session
};
bool reference_commissioning(ReferenceFigures* figures, std::string* error);

// The mean of the "ms=" figures of the lines of `out` that start with `prefix`, skipping the
// first `skip` of them (0 when there are none left).
double mean_ms(const std::string& out, const std::string& prefix, size_t skip);

}  // namespace matter_net
