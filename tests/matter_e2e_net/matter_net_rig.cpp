/*
 * Runs the simulated device, the host tool and a Node.js controller as child processes that share
 * a network namespace and a temporary folder. The Rig constructor probes what the machine allows
 * and writes the state, certification and access point files only once nothing is refused, so
 * refusal() has to be empty before power_on() is called. A boot goes in a fixed order: simulator,
 * link holder, stack start, optional log trace, station. Later runs pass through finish(), which
 * turns a process into an Outcome. The counter runs_ numbers boots and program runs alike, and
 * device_log() relies on it to find the boots' logs. The reference measurement at the end needs no
 * Rig and builds its own pair of namespaces.
 */
#include "matter_net_rig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>


namespace matter_net {
namespace {

const std::string kSim = Q73_SIM_PATH;
const std::string kHostlink = Q73_HOSTLINK_PATH;
const std::string kPeerDir = Q73_MATTER_PEER_DIR;
const std::string kBootstrap = Q73_BOOTSTRAP;
const std::string kIp = "/usr/sbin/ip";
const std::string kNode = "/usr/bin/node";
constexpr int kStartMs = 15000;  // generous: the machine may be loaded
constexpr int kJoinMs = 20000;

// For text that is all blanks, or empty, find_last_not_of gives npos; npos + 1 wraps to 0, so the
// erase clears the whole string.
std::string trimmed(std::string text) {
    text.erase(text.find_last_not_of(" \r\n") + 1);
    return text;
}

// Why the matter.js peer cannot run here, or "": Node.js and the pinned packages, installed by
// the bootstrap the first time (offline that fails, and the rig says so).
std::string peer_refusal() {
    auto [out, status] = e2e::shell_output(kBootstrap + " --matter-peer");
    // A zero exit status is not enough: the Node.js binary and the package's manifest must also be
    // at the paths used later.
    if(status != 0 || !e2e::path_exists(kNode) || !e2e::path_exists(kPeerDir + "/node_modules/@matter/main/package.json")) {
        return "Node.js and the matter.js peer are needed, and tools/bootstrap.sh --matter-peer could not "
               "install them (offline?): " + trimmed(out);
    }
    return "";
}

}  // namespace

std::string Outcome::describe() const {
    return "exit status " + std::to_string(status) + "\n--- standard output ---\n" + out +
           "\n--- standard error ---\n" + err;
}

// Matches only at the start of a line, so the same words further along a line do not count. A last
// line without a newline is still looked at, and the result never includes the newline.
std::string Outcome::line(const std::string& prefix) const {
    for(size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if(end == std::string::npos) end = out.size();
        if(out.compare(at, prefix.size(), prefix) == 0) return out.substr(at, end - at);
        at = end + 1;
    }
    return "";
}

// The checks go from cheap to costly, and the first one that fails sets refusal_ and returns.
// After a refusal no device files exist in the folder, but the namespace may already have been
// made; the destructor removes it.
Rig::Rig(const std::vector<matter_fixtures::Record>& records) {
    if(geteuid() != 0) {
        refusal_ = "network namespaces and TAP devices need root; run the tests as root";
        return;
    }
    if(!e2e::path_exists("/dev/net/tun")) {
        refusal_ = "this machine has no /dev/net/tun (TUN/TAP support)";
        return;
    }
    if(!e2e::path_exists(kIp)) {
        refusal_ = "iproute2 is not installed (tools/bootstrap.sh installs it)";
        return;
    }
    std::string ns = "q73-matter-" + std::to_string(getpid());
    auto [out, status] = e2e::shell_output(kIp + " netns add " + ns);
    if(status != 0) {
        refusal_ = "the machine refuses network namespaces (ip netns add: " + trimmed(out) + ")";
        return;
    }
    // Set only after the namespace exists, so the destructor deletes nothing that this rig did not
    // create.
    namespace_ = ns;
    e2e::shell_output(kIp + " netns exec " + ns + " " + kIp + " link set lo up");
    // namespaces may work where TAP devices do not
    auto [tap, tap_status] = e2e::shell_output(kIp + " netns exec " + ns + " " + kIp + " tuntap add dev q73probe mode tap");
    if(tap_status != 0) {
        refusal_ = "the machine refuses TAP devices (ip tuntap add: " + trimmed(tap) + ")";
        return;
    }
    // The probe device only shows that TAP devices can be made; the simulator is given kTap, a
    // different name.
    e2e::shell_output(kIp + " netns exec " + ns + " " + kIp + " link del q73probe");
    refusal_ = peer_refusal();
    if(!refusal_.empty()) return;

    mkdir(path("state").c_str(), 0700);
    mkdir(path("state/flash").c_str(), 0700);
    mkdir(path("controller").c_str(), 0700);
    std::vector<uint8_t> flash = matter_fixtures::common_flash_with(records);
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // any boot reads the file. The same holds for the two files below.
    std::ofstream(path("state/flash/nwp-common.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    std::vector<uint8_t> cd = matter_fixtures::test_certification_declaration();
    std::ofstream(path("cd.der"), std::ios::binary)
        .write(reinterpret_cast<const char*>(cd.data()), static_cast<std::streamsize>(cd.size()));
    // The network name and the open security must match the `wifi connect home --security open`
    // that power_on() runs.
    std::ofstream(path("air.txt")) << "ap add home --security open\n";
}

Rig::~Rig() {
    power_off();
    // the namespace goes last, after every process in it has ended (its TAP device with it)
    if(!namespace_.empty()) e2e::shell_output(kIp + " netns del " + namespace_);
}

// Works on its own copy of argv, so the caller's list stays as it was. hostlink is not wrapped in
// this: it reaches the simulator through a socket file, and a network namespace does not separate
// the file system.
std::vector<std::string> Rig::in_namespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {kIp, "netns", "exec", namespace_});
    return argv;
}

// Always returns false, so that a bool step can end with `return fail(...)`. The log is read at
// this moment, so error() shows the device as it was when the step failed.
bool Rig::fail(const std::string& what) {
    error_ = what + "\n--- device log ---\n" + device_log();
    return false;
}

// The boot takes its number from the counter the program runs use too, so boot numbers have gaps:
// the first boot is 0, its serve, init, log trace and wifi runs take 1 to 4, and a boot straight
// after that would be 5.
bool Rig::power_on(bool trace_log) {
    int boot = runs_++;
    std::string socket = path("h.sock");
    // A socket file left from an earlier boot would satisfy the wait below before the new
    // simulator had opened its own.
    unlink(socket.c_str());
    sim_ = std::make_unique<e2e::Process>(
        in_namespace({kSim, "--air-tap", kTap, "--air", path("air.txt"), "--host-link", socket, "--state", path("state"),
                      "--log", path("device" + std::to_string(boot) + ".log")}),
        path("q73-sim" + std::to_string(boot)));
    if(!e2e::eventually([&] { return e2e::path_exists(socket) || !sim_->running(); }, kStartMs)) {
        return fail("q73-sim did not open its host link:\n" + sim_->describe());
    }
    // The holder comes before every other hostlink run of the boot; the wait is for the .hold file
    // beside the socket.
    serve_ = hostlink_started({"serve"});
    if(!e2e::eventually([&] { return e2e::path_exists(socket + ".hold") || !serve_->running(); }, kStartMs)) {
        return fail("hostlink serve did not hold the link:\n" + serve_->describe());
    }
    // the device takes the Initialization within 5 s of the link's start
    Outcome init = hostlink({"matter", "init", "--cd", path("cd.der")});
    if(!init.ok()) return fail("hostlink matter init failed:\n" + init.describe());
    // `log trace` streams until Ctrl+C; the exec's time limit holds it for the whole boot
    if(trace_log) trace_ = hostlink_started({"exec", "--timeout", "3600000", "log trace"});
    wifi_ = hostlink_started({"wifi", "connect", "home", "--security", "open", "--hold"});
    std::string log = path("device" + std::to_string(boot) + ".log");
    // Reads this boot's log alone. device_log() joins all boots, so after a restart it would
    // already hold this message from the earlier boot.
    if(!e2e::eventually([&] { return e2e::read_file(log).find("IPv6 address is valid") != std::string::npos; },
                        kJoinMs)) {
        return fail("the station's IPv6 address did not become valid:\n" + wifi_->describe());
    }
    return true;
}

// Can be called at any time and more than once: processes never started, or already ended, are
// null and skipped. The destructor relies on this after a refusal or a boot that failed halfway.
void Rig::power_off() {
    // the holder before the `log trace` run, which then ends with its link instead of waiting for
    // the prompt that its Ctrl+C would bring
    for(std::unique_ptr<e2e::Process>* p : {&wifi_, &serve_, &trace_, &sim_}) {
        if(*p) (*p)->stop();
        p->reset();
    }
}

// Each run takes a fresh number for its output path, so a long-lived run such as serve_ and the
// short ones beside it do not write over each other.
std::unique_ptr<e2e::Process> Rig::hostlink_started(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kHostlink, "--socket", path("h.sock")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<e2e::Process>(argv, path("hostlink" + std::to_string(runs_++)));
}

Outcome Rig::hostlink(const std::vector<std::string>& args, int timeout_ms) {
    return finish(hostlink_started(args), timeout_ms);
}

// Every run gets the same storage folder, which is how a `read` in a new process can use the
// fabric an earlier `commission` made. They share the session-keys file too, which session_keys()
// reads.
std::unique_ptr<e2e::Process> Rig::controller_started(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kNode, kPeerDir + "/controller.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--storage", path("controller"), "--interface", kTap, "--session-keys", path("session-keys")});
    return std::make_unique<e2e::Process>(in_namespace(argv), path("controller" + std::to_string(runs_++)),
                                          std::vector<std::string>{"MATTER_LOG_LEVEL=info"});
}

Outcome Rig::controller(const std::vector<std::string>& args, int timeout_ms) {
    return finish(controller_started(args), timeout_ms);
}

Outcome Rig::noise(int count, int seed) {
    // A link-local address is only meaningful together with an interface, hence the zone suffix:
    // fe80::17:91ff:fe00:1%q73air.
    std::vector<std::string> argv{kNode, kPeerDir + "/noise.mjs", std::string(kDeviceLinkLocal) + "%" + kTap, "5540,5550",
                                  std::to_string(count), std::to_string(seed)};
    return finish(std::make_unique<e2e::Process>(in_namespace(argv), path("noise" + std::to_string(runs_++))), 30000);
}

// Takes over the process, which is gone when this returns. One that reaches its time limit is
// stopped before its output is read, so the Outcome also holds what it printed up to then, with
// status -1.
Outcome Rig::finish(std::unique_ptr<e2e::Process> process, int timeout_ms) {
    Outcome run;
    run.status = process->wait(timeout_ms);
    if(run.status == -1) process->stop();
    run.out = process->out();
    run.err = process->err();
    return run;
}

std::string Rig::open_commissioning() {
    Outcome run = hostlink({"matter", "commission", "--no-draw"});
    std::string line = run.line("Manual pairing code: ");
    if(!run.ok() || line.empty()) {
        // Called only to set error(); the failure itself is told by the empty string.
        fail("hostlink matter commission gave no pairing code:\n" + run.describe());
        return "";
    }
    // sizeof counts the literal's closing zero byte, so 22 - 1 = 21 is the length of the prefix,
    // and what follows it on the line is the code.
    return line.substr(sizeof("Manual pairing code: ") - 1);
}

// Expects lines of a name, '=' and hex digits: after the '=', "0aff" becomes the bytes 0x0a and
// 0xff. Text that is not hex makes std::stoi throw.
std::vector<std::vector<uint8_t>> Rig::session_keys() const {
    std::vector<std::vector<uint8_t>> keys;
    std::string text = e2e::read_file(path("session-keys"));
    for(size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if(end == std::string::npos) end = text.size();
        size_t equals = text.find('=', at);
        // The search for '=' runs on past the line's end, so without the second test a line that
        // has none would take the next line's key.
        if(equals != std::string::npos && equals < end) {
            std::vector<uint8_t> key;
            // Takes digits in pairs; a single digit left at the end is dropped.
            for(size_t i = equals + 1; i + 1 < end; i += 2) key.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
            keys.push_back(key);
        }
        at = end + 1;
    }
    return keys;
}

// Fills the fields one after the other, so after a failure some of them may already hold new
// values; use them only when this returns true.
bool Rig::heap(Heap* figures) {
    Outcome run = hostlink({"exec", "free"});
    const struct {
        const char* label;
        size_t* value;
    } lines[] = {
        {"Total heap size: ", &figures->total},
        {"Free heap size: ", &figures->free},
        {"Minimum heap size: ", &figures->minimum_free},
    };
    for(const auto& l : lines) {
        std::string line = run.line(l.label);
        if(!run.ok() || line.empty()) return fail("the shell's free gave no heap figures:\n" + run.describe());
        *l.value = std::stoul(line.substr(line.find(": ") + 2));
    }
    return true;
}

std::string Rig::device_log() const {
    std::string log;
    // runs_ also counts hostlink, controller and noise runs, so many numbers have no device log
    // and are passed over. Rising numbers keep the boots in time order.
    for(int i = 0; i < runs_; i++) {
        std::string name = path("device" + std::to_string(i) + ".log");
        if(e2e::path_exists(name)) log += e2e::read_file(name);
    }
    return log;
}

double mean_ms(const std::string& out, const std::string& prefix, size_t skip) {
    double sum = 0;
    size_t n = 0, seen = 0;
    for(size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        if(end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        size_t ms = line.find(" ms=");
        // seen++ comes last in the condition, so only lines with both the prefix and a figure use
        // up `skip`. With skip 1, matching lines of ms=30, ms=10 and ms=14 give (10 + 14) / 2 =
        // 12.
        if(line.compare(0, prefix.size(), prefix) == 0 && ms != std::string::npos && seen++ >= skip) {
            sum += std::stod(line.substr(ms + 4));
            n++;
        }
        at = end + 1;
    }
    return n ? sum / n : 0;
}

bool reference_commissioning(ReferenceFigures* figures, std::string* error) {
    std::string tag = std::to_string(getpid());
    std::string device_ns = "q73-mref-d-" + tag, controller_ns = "q73-mref-c-" + tag;
    std::string device_if = "q73rd" + tag, controller_if = "q73rc" + tag;
    // Linux allows 15 characters in an interface name. The min keeps a shorter name as it is,
    // since resize would otherwise pad it with zero bytes.
    device_if.resize(std::min<size_t>(device_if.size(), 15));
    controller_if.resize(std::min<size_t>(controller_if.size(), 15));
    // Holds just the namespaces that were really added, so cleanup() is right at whichever step
    // the setup stops. The veth pair needs no removal of its own, as it goes with its namespaces.
    std::vector<std::string> made;
    auto cleanup = [&] {
        for(const std::string& ns : made) e2e::shell_output(kIp + " netns del " + ns);
    };
    for(const std::string& ns : {device_ns, controller_ns}) {
        auto [out, status] = e2e::shell_output(kIp + " netns add " + ns);
        if(status != 0) {
            *error = "the machine refuses network namespaces: " + trimmed(out);
            cleanup();
            return false;
        }
        made.push_back(ns);
        e2e::shell_output(kIp + " netns exec " + ns + " " + kIp + " link set lo up");
    }
    auto [out, status] = e2e::shell_output(kIp + " link add " + device_if + " netns " + device_ns + " type veth peer name " +
                                           controller_if + " netns " + controller_ns);
    if(status != 0) {
        *error = "the machine refuses veth pairs: " + trimmed(out);
        cleanup();
        return false;
    }
    e2e::shell_output(kIp + " netns exec " + device_ns + " " + kIp + " link set " + device_if + " up");
    e2e::shell_output(kIp + " netns exec " + controller_ns + " " + kIp + " link set " + controller_if + " up");
    bool ok = false;
    {
        // The inner block makes the device process and then the folder go away before cleanup()
        // deletes the namespaces; the process is declared after the folder, so it is destroyed
        // first.
        e2e::TempDir dir;
        mkdir((dir.path() + "/device").c_str(), 0700);
        mkdir((dir.path() + "/controller").c_str(), 0700);
        e2e::Process device({kIp, "netns", "exec", device_ns, kNode, kPeerDir + "/reference_device.mjs", "--storage",
                             dir.path() + "/device", "--interface", device_if},
                            dir.path() + "/device");
        // Both calls use the same storage folder, so the toggle run finds the fabric that the
        // commission run made.
        auto controller = [&](std::vector<std::string> args) {
            std::vector<std::string> argv{kIp, "netns", "exec", controller_ns, kNode, kPeerDir + "/controller.mjs"};
            argv.insert(argv.end(), args.begin(), args.end());
            argv.insert(argv.end(), {"--storage", dir.path() + "/controller", "--interface", controller_if});
            e2e::Process run(argv, dir.path() + "/controller");
            Outcome outcome;
            outcome.status = run.wait(60000);
            outcome.out = run.out();
            outcome.err = run.err();
            return outcome;
        };
        if(!e2e::eventually([&] { return device.out().find("ready") != std::string::npos || !device.running(); }, kStartMs)) {
            *error = "matter.js's device did not start:\n" + device.describe();
        } else if(Outcome c = controller({"commission", "--code", "34970112332"}); !c.ok()) {
            *error = "the controller did not commission matter.js's device:\n" + c.describe();
        } else if(Outcome t = controller({"toggle", "--repeat", "21"}); !t.ok()) {
            *error = "the controller could not toggle matter.js's device:\n" + t.describe();
        } else {
            figures->commissioning_ms = mean_ms(c.out, "commissioned ", 0);
            // Skips the first of the 21 toggles, so the mean covers 20 made once the session is in
            // use.
            figures->round_trip_ms = mean_ms(t.out, "invoked toggle", 1);
            ok = true;
        }
    }
    cleanup();
    return ok;
}

}  // namespace matter_net
