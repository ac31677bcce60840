// The device on real networks, as processes, inside network namespaces this test creates and
// removes again: q73-sim's access points wired to a TAP device in an "air" namespace, the
// host's data channel bridged by hostlink net to a TAP device in a "host" namespace. Linux's
// own ping, radvd and tshark are the peers. Traffic stays between these two namespaces.
// Without root, or where the machine refuses namespaces or TAP devices, the tests skip and
// say why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "process.h"

namespace e2e {
namespace {

const std::string kSim = Q73_SIM_PATH;
const std::string kHostlink = Q73_HOSTLINK_PATH;
const std::string kIp = "/usr/sbin/ip";
// the station's link-local address, from its MAC 02:17:91:00:00:01
const std::string kDeviceLinkLocal = "fe80::17:91ff:fe00:1";
constexpr int kWaitMs = 15000;  // generous: the machine may be loaded

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// Why this machine cannot run these tests, or "".
std::string refusal() {
    if(geteuid() != 0) return "network namespaces and TAP devices need root; run the tests as root";
    if(!path_exists("/dev/net/tun")) return "this machine has no /dev/net/tun (TUN/TAP support)";
    if(!path_exists(kIp)) return "iproute2 is not installed (tools/bootstrap.sh installs it)";
    return "";
}

// The two namespaces, removed (with their TAP devices) when this goes away.
class Namespaces {
public:
    Namespaces() {
        std::string tag = std::to_string(getpid());
        air_ = "q73-air-" + tag;
        host_ = "q73-host-" + tag;
        for(const std::string& ns : {air_, host_}) {
            auto [out, status] = shell_output(kIp + " netns add " + ns);
            if(status != 0) {
                problem_ = "the machine refuses network namespaces (ip netns add: " + out + ")";
                return;
            }
            made_.push_back(ns);
            shell_output(kIp + " netns exec " + ns + " " + kIp + " link set lo up");
        }
        // namespaces may work where TAP devices do not (a chroot without /dev/net/tun access)
        auto [out, status] = run_in(air_, kIp + " tuntap add dev q73probe mode tap");
        if(status != 0) {
            out.erase(out.find_last_not_of(" \n") + 1);
            problem_ = "the machine refuses TAP devices (ip tuntap add: " + out + ")";
            return;
        }
        run_in(air_, kIp + " link del q73probe");
    }
    ~Namespaces() {
        for(const std::string& ns : made_) shell_output(kIp + " netns del " + ns);
    }
    const std::string& problem() const { return problem_; }
    const std::string& air() const { return air_; }
    const std::string& host() const { return host_; }
    // argv that runs `command` in namespace `ns`
    std::vector<std::string> in(const std::string& ns, std::vector<std::string> command) const {
        std::vector<std::string> argv = {kIp, "netns", "exec", ns};
        argv.insert(argv.end(), command.begin(), command.end());
        return argv;
    }
    std::pair<std::string, int> run_in(const std::string& ns, const std::string& command) const {
        return shell_output(kIp + " netns exec " + ns + " " + command);
    }

private:
    std::string air_, host_, problem_;
    std::vector<std::string> made_;
};

class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = refusal();
        if(why.empty() && !ns_.problem().empty()) why = ns_.problem();
        if(!why.empty()) GTEST_SKIP() << why;
        for(const char* tool : {"/usr/bin/ping", "/usr/bin/tshark", "/usr/sbin/radvd"}) {
            ASSERT_TRUE(path_exists(tool)) << tool << " is missing: tools/bootstrap.sh installs it";
        }
        std::ofstream(dir_.path() + "/air.txt") << "ap add home --security open\n";
    }

    std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

    // q73-sim in the air namespace, its access points wired to TAP device q73air, frames
    // captured; then a host that joins "home" and holds the link.
    void start_device_and_join(bool hold_link_for_others) {
        sim_ = std::make_unique<Process>(
            ns_.in(ns_.air(), {kSim, "--air-tap", "q73air", "--pcap", path("air.pcap"), "--air", path("air.txt"),
                               "--host-link", path("h.sock"), "--log", path("log.txt")}),
            path("sim"));
        ASSERT_TRUE(eventually([&] { return path_exists(path("h.sock")); }, kWaitMs)) << sim_->describe();
        std::string socket = path("h.sock");
        if(hold_link_for_others) {
            serve_ = std::make_unique<Process>(std::vector<std::string>{kHostlink, "--socket", socket, "serve"},
                                               path("serve"));
            ASSERT_TRUE(eventually([&] { return path_exists(socket + ".hold"); }, kWaitMs)) << serve_->describe();
        }
        wifi_ = std::make_unique<Process>(
            std::vector<std::string>{kHostlink, "--socket", socket, "wifi", "connect", "home", "--security", "open",
                                     "--hold"},
            path("wifi"));
        ASSERT_TRUE(eventually([&] { return read_file(path("log.txt")).find("IPv6 address is valid") != std::string::npos; },
                               kWaitMs))
            << wifi_->describe() << "\n" << read_file(path("log.txt"));
    }

    // Ends the tools and the simulator, so the capture files are complete.
    void stop_all() {
        for(std::unique_ptr<Process>* p : {&net_, &wifi_, &serve_, &sim_}) {
            if(*p) (*p)->stop();
        }
    }

    // tshark's view of a capture: one line per frame that matches `filter`.
    std::string tshark(const std::string& file, const std::string& filter, const std::string& fields) {
        auto [out, status] = shell_output("tshark -r " + path(file) + " -Y '" + filter + "' -T fields " + fields);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    Namespaces ns_;  // first made, last removed: after every process in it has ended
    TempDir dir_;
    std::unique_ptr<Process> sim_, serve_, wifi_, net_;
};

TEST_F(NetTest, DeviceAnswersPing6OnItsLinkLocalAddressAndTheCaptureShowsTheEcho) {
    ASSERT_NO_FATAL_FAILURE(start_device_and_join(false));
    auto [out, status] = ns_.run_in(ns_.air(), "ping -6 -c 2 -i 0.2 -w 10 " + kDeviceLinkLocal + "%q73air");
    EXPECT_EQ(status, 0) << out << read_file(path("log.txt"));
    EXPECT_NE(out.find("2 received"), std::string::npos) << out;
    stop_all();
    std::string replies = tshark("air.pcap", "icmpv6.type == 129", "-e ipv6.src");
    EXPECT_EQ(count_of(replies, kDeviceLinkLocal), 2u) << "two echo replies from the device in the capture:\n" << replies;
}

TEST_F(NetTest, RouterAdvertisementGivesTheDeviceAGlobalAddress) {
    ASSERT_NO_FATAL_FAILURE(start_device_and_join(false));
    std::ofstream(path("radvd.conf")) << "interface q73air {\n  AdvSendAdvert on;\n  MinRtrAdvInterval 3;\n"
                                         "  MaxRtrAdvInterval 4;\n  prefix fd73::/64 { AdvOnLink on; AdvAutonomous on; };\n};\n";
    ns_.run_in(ns_.air(), "sysctl -qw net.ipv6.conf.all.forwarding=1");
    ns_.run_in(ns_.air(), kIp + " -6 addr add fd73::1/64 dev q73air nodad");
    Process radvd(ns_.in(ns_.air(), {"/usr/sbin/radvd", "-n", "-C", path("radvd.conf"), "-p", path("radvd.pid"),
                                     "-m", "stderr"}),
                  path("radvd"));
    // the address from the prefix and the station's interface identifier
    bool reached = eventually(
        [&] { return ns_.run_in(ns_.air(), "ping -6 -c 1 -W 1 fd73::17:91ff:fe00:1").second == 0; }, kWaitMs);
    EXPECT_TRUE(reached) << radvd.describe() << read_file(path("log.txt"));
    radvd.stop();
}

TEST_F(NetTest, HostNamespaceReachesTheAirOverIpv4ThroughHostlinkNet) {
    ASSERT_NO_FATAL_FAILURE(start_device_and_join(true));
    net_ = std::make_unique<Process>(
        ns_.in(ns_.host(), {kHostlink, "--socket", path("h.sock"), "net", "--tap", "q73host", "--pcap",
                            path("host.pcap")}),
        path("net"));
    ASSERT_TRUE(eventually([&] { return net_->err().find("Ctrl+C ends") != std::string::npos; }, kWaitMs))
        << net_->describe();
    ns_.run_in(ns_.air(), kIp + " addr add 192.168.73.1/24 dev q73air");
    ns_.run_in(ns_.host(), kIp + " addr add 192.168.73.2/24 dev q73host");
    auto [out, status] = ns_.run_in(ns_.host(), "ping -c 2 -i 0.2 -w 10 192.168.73.1");
    EXPECT_EQ(status, 0) << out << net_->describe();
    EXPECT_NE(out.find("2 received"), std::string::npos) << out;
    auto [mtu, ignored] = ns_.run_in(ns_.host(), kIp + " link show q73host");
    EXPECT_NE(mtu.find("mtu 1005"), std::string::npos) << "a frame fits one host-link payload: " << mtu;
    stop_all();
    EXPECT_NE(net_->err().find(" 0 dropped"), std::string::npos) << net_->describe();
    std::string replies = tshark("host.pcap", "icmp.type == 0", "-e ip.src");
    EXPECT_EQ(count_of(replies, "192.168.73.1"), 2u) << "both replies reached the host:\n" << replies;
    std::string on_air = tshark("air.pcap", "icmp.type == 8", "-e ip.src");
    EXPECT_EQ(count_of(on_air, "192.168.73.2"), 2u) << "the host's requests went out on the air:\n" << on_air;
}

// Without CAP_NET_ADMIN (dropped from the bounding set), neither program can create its device,
// and both say what it needs.
TEST_F(NetTest, WithoutNetAdminBothProgramsSayWhatTheyNeed) {
    const struct {
        const char* what;
        std::vector<std::string> command;
    } cases[] = {
        {"q73-sim", {kSim, "--air-tap", "q73nocap", "--virtual", "--run-for", "10"}},
        {"hostlink net", {kHostlink, "--socket", path("none.sock"), "net", "--tap", "q73nocap"}},
    };
    for(const auto& c : cases) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--bounding-set=-net_admin", "--inh-caps=-net_admin"};
        argv.insert(argv.end(), c.command.begin(), c.command.end());
        Process p(ns_.in(ns_.air(), argv), path("nocap"));
        EXPECT_EQ(p.wait(kWaitMs), 1) << c.what << ": " << p.describe();
        EXPECT_NE(p.err().find("needs root or CAP_NET_ADMIN"), std::string::npos) << c.what << ": " << p.describe();
    }
    auto [links, status] = ns_.run_in(ns_.air(), kIp + " link show q73nocap");
    EXPECT_NE(status, 0) << "no device was left behind: " << links;
}

}  // namespace
}  // namespace e2e
