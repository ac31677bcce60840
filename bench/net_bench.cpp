/* The Wi-Fi data path.
 *
 * In device time (the whole firmware on the simulated board, the simulated host on USART0,
 * one boot for all of these), with the station joined to an open access point:
 *   AirToHost      ARP-sized and full 1014-byte non-IPv6 frames from the access point's
 *                  wired side to the host's data channel
 *   HostToAir      1019-byte frames from the host to the wired side
 *   EchoThroughLwip ICMPv6 echo requests to the station's link-local address, answered by
 *                  lwIP on the wired side (a peer there answers lwIP's neighbour solicitations)
 * Counters: frames_per_device_s (frames per second of simulated time), wall_us_per_frame (what
 * the simulation costs). The host link (11.25 Mbaud, one frame per 1024 bytes) bounds the
 * first two at about 1,099 frames per second. lwIP's own work is not charged in virtual time
 * (only cycle-counter reads and interrupts are), so the echo has only its wall figure.
 *
 * In real time through q73-sim (IperfThroughTheDevice): TCP from a host network namespace
 * through `hostlink net --tap`, channel 2, the station and `--air-tap` to an air namespace,
 * measured by iperf3 for 5 s: payload_Bps, and of_line_limit, its share of the 1,119,507
 * payload bytes per second that 1019-byte payloads in 1024-byte frames at 11,250,000 baud
 * allow. Needs root (namespaces and TAP devices, made and removed here); skipped otherwise. */
// bench-deps: sim_host_board sim_air si91x_wifi wifi_protocol e2e_process
#include <benchmark/benchmark.h>
#include <sim_board.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "sim_air.h"
#include "sim_host_board.h"
#include "sl_wifi_sim.h"
#include "wifi/wifi_protocol.h"

namespace {

using WallClock = std::chrono::steady_clock;

constexpr uint8_t kControl = IntercomChannelIdWifiControl;
constexpr uint8_t kData = IntercomChannelIdWifiData;
constexpr double kLineLimit = 11250000.0 / 10.0 * INTERCOM_FRAME_DATA_SIZE_MAX / INTERCOM_FRAME_SIZE;
constexpr size_t kBatch = 60;  // within the access point's queue of 64 frames for the station
constexpr uint8_t kStationMac[6] = {0x02, 0x17, 0x91, 0x00, 0x00, 0x01};
constexpr uint8_t kPeerMac[6] = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01};
constexpr uint8_t kPeerLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0xaa, 0xbb, 0xff, 0xfe, 0xcc, 0xdd, 0x01};
constexpr uint8_t kStationLinkLocal[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x17, 0x91, 0xff, 0xfe, 0x00, 0x00, 0x01};

// The Internet checksum over the IPv6 pseudo-header and an ICMPv6 message.
uint16_t icmp6_checksum(const uint8_t* src, const uint8_t* dst, const std::vector<uint8_t>& message) {
    uint32_t sum = 0;
    auto add = [&](const uint8_t* p, size_t n) {
        for(size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t)(p[i] << 8 | p[i + 1]);
        if(n % 2) sum += (uint32_t)(p[n - 1] << 8);
    };
    add(src, 16);
    add(dst, 16);
    sum += (uint32_t)message.size() + 58;
    add(message.data(), message.size());
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}


// An Ethernet frame from the peer to the station with one IPv6 packet carrying `icmp` to `dst`
// (checksum filled in), hop limit 255.
std::vector<uint8_t> icmp6_frame(const uint8_t* dst, std::vector<uint8_t> icmp) {
    uint16_t sum = icmp6_checksum(kPeerLinkLocal, dst, icmp);
    icmp[2] = (uint8_t)(sum >> 8);
    icmp[3] = (uint8_t)sum;
    std::vector<uint8_t> frame(kStationMac, kStationMac + 6);
    frame.insert(frame.end(), kPeerMac, kPeerMac + 6);
    frame.insert(frame.end(), {0x86, 0xDD, 0x60, 0, 0, 0, (uint8_t)(icmp.size() >> 8), (uint8_t)icmp.size(), 58, 255});
    frame.insert(frame.end(), kPeerLinkLocal, kPeerLinkLocal + 16);
    frame.insert(frame.end(), dst, dst + 16);
    frame.insert(frame.end(), icmp.begin(), icmp.end());
    return frame;
}

/* ---- Device time ---------------------------------------------------------------------- */

struct Wired {
    size_t frames = 0;
    size_t echo_replies = 0;
};

struct Device {
    Device() {
        sim_air::clear();
        sl_wifi_sim::reset();
        sim_fixtures::FirmwareOptions o;
        o.host.open_channels = {kControl, kData};
        firmware = std::make_unique<sim_fixtures::FirmwareWithHost>(o);
        ok = firmware->run_until_ready(kData);
        sim_air::AccessPoint ap;
        ap.ssid = "home";
        ap.security = sim_air::Security::Open;
        sim_air::add(ap);
        sim_air::set_wired_side([this](const std::string&, const uint8_t* frame, size_t size) {
            wired.frames++;
            bool icmp6 = size > 54 && frame[12] == 0x86 && frame[13] == 0xDD && frame[20] == 58;
            if(icmp6 && frame[54] == 129) wired.echo_replies++;
            if(icmp6 && frame[54] == 135 && size >= 78) answer_solicitation(frame);
        });
        WifiRequest r;
        std::memset(&r, 0, sizeof(r));
        r.type = WifiRequestTypeConnect;
        std::memcpy(r.connect.ssid, "home", 4);
        r.connect.security_mode = WifiSecurityModeOpen;
        firmware->send(kControl, &r, sizeof(r));
        ok = ok && firmware->run_until([&] { return firmware->log().find("IPv6 link-local addr") != std::string::npos; },
                                       20000);
        firmware->run(100);
        firmware->host().forget_frames();
    }
    /* The peer behind the access point answers the station's neighbour solicitations for
     * its address, so lwIP can send its replies. */
    static void answer_solicitation(const uint8_t* solicitation) {
        if(std::memcmp(solicitation + 62, kPeerLinkLocal, 16) != 0) return;
        std::vector<uint8_t> icmp = {136, 0, 0, 0, 0x60, 0, 0, 0};  // solicited, override
        icmp.insert(icmp.end(), kPeerLinkLocal, kPeerLinkLocal + 16);
        icmp.insert(icmp.end(), {2, 1});
        icmp.insert(icmp.end(), kPeerMac, kPeerMac + 6);
        std::vector<uint8_t> frame = icmp6_frame(solicitation + 22, icmp);
        sim_air::wired_send("home", frame.data(), frame.size());
    }
    size_t host_frames() const {
        size_t n = 0;
        for(const sim_fixtures::ReceivedFrame& f : firmware->host().frames()) n += f.frame.channel_id == kData;
        return n;
    }
    std::unique_ptr<sim_fixtures::FirmwareWithHost> firmware;
    Wired wired;
    bool ok = false;
};

Device& device() {
    static Device d;
    return d;
}

struct Measure {
    WallClock::time_point wall_start = WallClock::now();
    uint64_t device_start = sim_fixtures::FirmwareWithHost::now();
    double wall_s = 0, device_s = 0;
    void stop() {
        wall_s = std::chrono::duration<double>(WallClock::now() - wall_start).count();
        device_s = (double)(sim_fixtures::FirmwareWithHost::now() - device_start) / 1000.0;
    }
};

void report(benchmark::State& state, size_t frames, double device_s, double wall_s) {
    state.counters["frames_per_device_s"] = device_s > 0 ? (double)frames / device_s : 0;
    state.counters["wall_us_per_frame"] = frames ? wall_s * 1e6 / (double)frames : 0;
}

void AirToHost(benchmark::State& state) {
    Device& d = device();
    if(!d.ok) {
        state.SkipWithError("the station did not join");
        return;
    }
    std::vector<uint8_t> frame((size_t)state.range(0), 0x11);
    std::memcpy(frame.data(), kStationMac, 6);
    std::memcpy(frame.data() + 6, kPeerMac, 6);
    frame[12] = 0x08;  // IPv4: the host's
    frame[13] = 0x00;
    size_t frames = 0;
    double device_s = 0, wall_s = 0;
    for(auto _ : state) {
        d.firmware->host().forget_frames();
        Measure m;
        for(size_t i = 0; i < kBatch; i++) sim_air::wired_send("home", frame.data(), frame.size());
        d.firmware->run_until([&] { return d.host_frames() >= kBatch; }, 10000);
        m.stop();
        frames += d.host_frames();
        device_s += m.device_s;
        wall_s += m.wall_s;
    }
    report(state, frames, device_s, wall_s);
}
BENCHMARK(AirToHost)->Arg(42)->Arg(1014)->Iterations(20)->Unit(benchmark::kMillisecond);

void HostToAir(benchmark::State& state) {
    Device& d = device();
    if(!d.ok) {
        state.SkipWithError("the station did not join");
        return;
    }
    std::vector<uint8_t> frame(INTERCOM_FRAME_DATA_SIZE_MAX, 0x22);
    frame[12] = 0x08;
    frame[13] = 0x00;
    size_t frames = 0;
    double device_s = 0, wall_s = 0;
    for(auto _ : state) {
        size_t before = d.wired.frames;
        Measure m;
        for(size_t i = 0; i < kBatch; i++) d.firmware->send(kData, frame.data(), frame.size());
        d.firmware->run_until([&] { return d.wired.frames - before >= kBatch; }, 10000);
        m.stop();
        frames += d.wired.frames - before;
        device_s += m.device_s;
        wall_s += m.wall_s;
    }
    report(state, frames, device_s, wall_s);
}
BENCHMARK(HostToAir)->Iterations(20)->Unit(benchmark::kMillisecond);

void EchoThroughLwip(benchmark::State& state) {
    Device& d = device();
    if(!d.ok) {
        state.SkipWithError("the station did not join");
        return;
    }
    std::vector<uint8_t> icmp = {128, 0, 0, 0, 0x12, 0x34, 0, 1};
    icmp.resize(8 + 56, 0x5A);
    std::vector<uint8_t> frame = icmp6_frame(kStationLinkLocal, icmp);
    constexpr size_t kEchoBatch = 8;  // within lwIP's pool of receive buffers
    size_t frames = 0;
    double wall_s = 0;
    for(auto _ : state) {
        size_t before = d.wired.echo_replies;
        Measure m;
        for(size_t i = 0; i < kEchoBatch; i++) sim_air::wired_send("home", frame.data(), frame.size());
        d.firmware->run_until([&] { return d.wired.echo_replies - before >= kEchoBatch; }, 10000);
        m.stop();
        frames += d.wired.echo_replies - before;
        wall_s += m.wall_s;
    }
    state.counters["wall_us_per_frame"] = frames ? wall_s * 1e6 / (double)frames : 0;
    if(frames < kEchoBatch * state.iterations()) state.SkipWithError("lwIP did not answer every echo");
}
BENCHMARK(EchoThroughLwip)->Iterations(50)->Unit(benchmark::kMillisecond);

/* ---- Real time: iperf3 through q73-sim ------------------------------------------------- */

std::string bin_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The number after `"key":` from `at` on in iperf3's JSON, or -1.
double json_number(const std::string& text, size_t at, const std::string& key) {
    size_t k = text.find("\"" + key + "\":", at);
    if(k == std::string::npos) return -1;
    return std::strtod(text.c_str() + k + key.size() + 3, nullptr);
}

void IperfThroughTheDevice(benchmark::State& state) {
    if(geteuid() != 0 || !e2e::path_exists("/dev/net/tun") || !e2e::path_exists("/usr/bin/iperf3")) {
        state.SkipWithError("needs root, /dev/net/tun and iperf3 (tools/bootstrap.sh) for its network namespaces");
        return;
    }
    const std::string ip = "/usr/sbin/ip";
    const std::string tag = std::to_string(getpid());
    const std::string air = "q73-bench-air-" + tag, host = "q73-bench-host-" + tag;
    if(e2e::shell_output(ip + " netns add " + air).second != 0 || e2e::shell_output(ip + " netns add " + host).second != 0) {
        e2e::shell_output(ip + " netns del " + air);
        state.SkipWithError("the machine refuses network namespaces");
        return;
    }
    double bytes_per_s = 0;
    {
        e2e::TempDir dir;
        auto path = [&](const char* name) { return dir.path() + "/" + name; };
        auto in = [&](const std::string& ns, std::vector<std::string> command) {
            std::vector<std::string> argv = {ip, "netns", "exec", ns};
            argv.insert(argv.end(), command.begin(), command.end());
            return argv;
        };
        std::ofstream(path("air.txt")) << "ap add home --security open\n";
        const std::string sim = bin_dir() + "/q73-sim", hostlink = bin_dir() + "/hostlink";
        const std::string socket = path("h.sock");
        e2e::Process device(in(air, {sim, "--air-tap", "q73air", "--air", path("air.txt"), "--host-link", socket,
                                     "--log", path("log.txt")}),
                            path("sim"));
        e2e::eventually([&] { return e2e::path_exists(socket); }, 10000);
        e2e::Process serve({hostlink, "--socket", socket, "serve"}, path("serve"));
        e2e::eventually([&] { return e2e::path_exists(socket + ".hold"); }, 10000);
        e2e::Process wifi({hostlink, "--socket", socket, "wifi", "connect", "home", "--security", "open", "--hold"},
                          path("wifi"));
        e2e::eventually([&] { return e2e::read_file(path("log.txt")).find("IPv6 address is valid") != std::string::npos; },
                        15000);
        e2e::Process net(in(host, {hostlink, "--socket", socket, "net", "--tap", "q73host"}), path("net"));
        e2e::eventually([&] { return net.err().find("Ctrl+C ends") != std::string::npos; }, 10000);
        e2e::shell_output(ip + " netns exec " + air + " " + ip + " addr add 192.168.73.1/24 dev q73air");
        e2e::shell_output(ip + " netns exec " + host + " " + ip + " addr add 192.168.73.2/24 dev q73host");
        e2e::Process server(in(air, {"/usr/bin/iperf3", "-s", "-1", "-B", "192.168.73.1"}), path("iperf-server"));
        e2e::eventually([&] { return e2e::shell_output(ip + " netns exec " + host + " ping -c 1 -W 1 192.168.73.1").second == 0; },
                        10000);
        for(auto _ : state) {
            auto [out, status] =
                e2e::shell_output(ip + " netns exec " + host + " /usr/bin/iperf3 -c 192.168.73.1 -t 5 -J");
            size_t received = out.find("\"sum_received\"");
            double bytes = json_number(out, received, "bytes"), seconds = json_number(out, received, "seconds");
            if(status != 0 || received == std::string::npos || bytes <= 0 || seconds <= 0) {
                state.SkipWithError(("iperf3 failed: " + out.substr(0, 400)).c_str());
                break;
            }
            bytes_per_s = bytes / seconds;
            state.SetIterationTime(seconds);
        }
        for(e2e::Process* p : {&server, &net, &wifi, &serve, &device}) p->stop();
    }
    e2e::shell_output(ip + " netns del " + host);
    e2e::shell_output(ip + " netns del " + air);
    state.counters["payload_Bps"] = bytes_per_s;
    state.counters["of_line_limit"] = bytes_per_s / kLineLimit;
}
BENCHMARK(IperfThroughTheDevice)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
