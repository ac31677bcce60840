// The simulator and the host tool as processes, in real time, as people use them:
// q73-sim with its host link on a Unix socket, hostlink against it, and make run's script in a
// terminal (tmux). Every wait polls for what it expects and gives up after a few seconds.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "key_image.h"
#include "process.h"
#include "version/build_info.h"

namespace e2e {
namespace {

const std::string kSim = Q73_SIM_PATH;
const std::string kHostlink = Q73_HOSTLINK_PATH;
const std::string kBinDir = Q73_TOOL_BIN_DIR;
const std::string kSourceDir = Q73_SOURCE_DIR;
constexpr int kStartMs = 5000;  // a process's first answer
constexpr int kRunMs = 8000;    // a whole hostlink run

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool executable(const std::string& path) {
    return access(path.c_str(), X_OK) == 0;
}

std::string find_on_path(const std::string& name) {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for(std::string dir; std::getline(dirs, dir, ':');) {
        std::string candidate = dir + "/" + name;
        if(!dir.empty() && executable(candidate)) return candidate;
    }
    return "";
}

// True when `screen` shows the prompt with `command`, then the line `answer`, then a new prompt
// (blank lines between them allowed).
bool answered(const std::string& screen, const std::string& command, const std::string& answer) {
    std::vector<std::string> lines;
    std::stringstream text(screen);
    for(std::string line; std::getline(text, line);) {
        while(!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if(!line.empty()) lines.push_back(line);
    }
    for(size_t i = 0; i + 2 < lines.size(); i++) {
        if(lines[i] == "917>: " + command && lines[i + 1] == answer && lines[i + 2].rfind("917>:", 0) == 0) return true;
    }
    return false;
}

// A connection of our own to a Unix socket; -1 (errno set) when refused.
int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) return -1;
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int why = errno;
        close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

// Waits until `input` (hostlink input) says it listens; false when it ended instead.
bool listening(Process& input) {
    return eventually([&] { return input.err().find("Listening") != std::string::npos || !input.running(); }, kRunMs) &&
           input.running();
}

// Every "Uptime: DDd HHh MMm SSs" in `text`, in seconds, in order.
std::vector<long> uptimes(const std::string& text) {
    std::vector<long> seconds;
    static const std::regex pattern("Uptime: (\\d+)d (\\d+)h (\\d+)m (\\d+)s");
    for(auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        seconds.push_back(((std::stol(m[1]) * 24 + std::stol(m[2])) * 60 + std::stol(m[3])) * 60 + std::stol(m[4]));
    }
    return seconds;
}

// One simulated device in real time, its state, log and sockets in a fresh directory.
class Device {
public:
    // `extra`: more options of q73-sim (for example --air FILE).
    bool start(const std::vector<std::string>& extra = {}) {
        if(!executable(kSim)) {
            error_ = "q73-sim is not built: " + kSim + " is missing";
            return false;
        }
        std::vector<std::string> argv{kSim,    "--host-link", socket(), "--control", control(), "--state",
                                      dir_.path() + "/state", "--log", log()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<Process>(argv, dir_.path() + "/q73-sim");
        if(!eventually([&] { return (exists(socket()) && exists(control())) || !sim_->running(); }, kStartMs) ||
           !sim_->running()) {
            error_ = "q73-sim did not open its sockets:\n" + describe();
            return false;
        }
        return true;
    }

    // Ends q73-sim (and a holder) and starts it again over the same state folder.
    bool restart(const std::vector<std::string>& extra = {}) {
        if(holder_) holder_->stop();
        if(sim_ && sim_->stop() != 0) {
            error_ = "q73-sim did not end with status 0 on SIGTERM:\n" + describe();
            return false;
        }
        unlink(socket().c_str());
        unlink(control().c_str());
        return start(extra);
    }

    std::string socket() const { return dir_.path() + "/host-link.sock"; }
    std::string control() const { return dir_.path() + "/control.sock"; }
    std::string log() const { return dir_.path() + "/device.log"; }
    const std::string& dir() const { return dir_.path(); }
    const std::string& error() const { return error_; }
    std::string describe() const {
        return sim_ ? sim_->describe() + "\n--- device log ---\n" + read_file(log()) : error_;
    }

    // `hostlink --socket S serve`, holding the link once it listens beside the socket.
    bool hold() {
        holder_ = hostlink({"serve"});
        if(!eventually([&] { return exists(socket() + ".hold") || !holder_->running(); }, kRunMs) ||
           !holder_->running()) {
            error_ = "hostlink serve did not hold the link:\n" + holder_->describe() + "\n" + describe();
            return false;
        }
        return true;
    }
    Process* holder() { return holder_.get(); }

    // The boot count of the board's state line ("boot=N").
    std::string boots() {
        std::string state = board({"state"})->out();
        size_t at = state.find("boot=");
        return at == std::string::npos ? "?" : state.substr(at, state.find_first_of(" \n", at) - at);
    }

    // `hostlink --socket S ARGS...`, started.
    std::unique_ptr<Process> hostlink(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kHostlink, "--socket", socket()};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, dir_.path() + "/hostlink" + std::to_string(runs_++));
    }

    // `q73-sim board --control C ARGS...`, run to its end.
    std::unique_ptr<Process> board(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kSim, "board", "--control", control()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto process = std::make_unique<Process>(argv, dir_.path() + "/board" + std::to_string(runs_++));
        process->wait(kStartMs);
        return process;
    }

private:
    TempDir dir_;
    std::unique_ptr<Process> sim_;
    std::unique_ptr<Process> holder_;
    std::string error_;
    int runs_ = 0;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(device_.start()) << device_.error(); }
    Device device_;
};

TEST_F(EndToEnd, SyncNamesTheRevision) {
    auto sync = device_.hostlink({"sync", "--settle", "300"});
    ASSERT_EQ(sync->wait(kRunMs), 0) << sync->describe() << "\n" << device_.describe();
    EXPECT_NE(sync->out().find(std::string("revision ") + VERSION_BUILD_GIT_HASH), std::string::npos)
        << sync->describe();
    EXPECT_NE(sync->out().find("Channels the device opened: "), std::string::npos) << sync->describe();
}

TEST_F(EndToEnd, OtherRevisionIsRefused) {
    auto refused = device_.hostlink({"--revision", "0badc0de", "sync"});
    EXPECT_EQ(refused->wait(kRunMs), 1) << refused->describe();
    EXPECT_NE(refused->err().find("revision mismatch: device has "), std::string::npos) << refused->describe();
}

// A prefix of the device's revision would end the handshake before the device's (which still
// waits for the rest) and send frames it reads out of line; a control byte would go on the
// line. Neither is a revision: the command line is wrong and nothing reaches the device.
TEST_F(EndToEnd, RevisionThatIsNotTheDevicesFormatIsAWrongCommandLine) {
    const std::string cases[] = {std::string(VERSION_BUILD_GIT_HASH).substr(0, 6),
                                 std::string(VERSION_BUILD_GIT_HASH).substr(0, 7) + "\x01",
                                 std::string(VERSION_BUILD_GIT_HASH) + "0", ""};
    for(const std::string& revision : cases) {
        auto refused = device_.hostlink({"--revision", revision, "sync"});
        EXPECT_EQ(refused->wait(kRunMs), 2) << refused->describe();
        EXPECT_NE(refused->err().find("is not a revision: the device's is 8 hexadecimal digits"), std::string::npos)
            << refused->describe();
        EXPECT_EQ(refused->out().find("Synchronised"), std::string::npos) << refused->describe();
    }
}

TEST_F(EndToEnd, ExecPrintsTheCommandsOutput) {
    auto exec = device_.hostlink({"exec", "echo hello"});
    ASSERT_EQ(exec->wait(kRunMs), 0) << exec->describe() << "\n" << device_.describe();
    EXPECT_EQ(exec->out(), "hello\n") << exec->describe();
}

TEST_F(EndToEnd, ButtonPressReachesTheHost) {
    auto input = device_.hostlink({"input"});
    ASSERT_TRUE(listening(*input))
        << input->describe() << "\n" << device_.describe();
    auto press = device_.board({"press", "ok"});
    EXPECT_EQ(press->wait(0), 0) << press->describe();
    ASSERT_TRUE(eventually([&] { return input->out().find("button Ok Press\n") != std::string::npos; }, kStartMs))
        << input->describe() << "\n" << device_.describe();
    auto release = device_.board({"release", "ok"});
    EXPECT_EQ(release->wait(0), 0) << release->describe();
    ASSERT_TRUE(eventually([&] { return input->out().find("button Ok Release\n") != std::string::npos; }, kStartMs))
        << input->describe() << "\n" << device_.describe();
    EXPECT_LT(input->out().find("button Ok Press\n"), input->out().find("button Ok Release\n"));
}

TEST_F(EndToEnd, LightsPresetTurnsTheLedRed) {
    auto lights = device_.hostlink({"lights", "preset", "static", "--color", "ff0000", "--hold"});
    ASSERT_TRUE(eventually([&] { return lights->out().find("LED: ") != std::string::npos || !lights->running(); },
                           kRunMs) &&
                lights->running())
        << lights->describe() << "\n" << device_.describe();
    std::string shown;
    // Full red at full brightness: the board reads the LED as on and #ff0000.
    EXPECT_TRUE(eventually(
        [&] {
            shown = device_.board({"led"})->out();
            return shown.find("led on #ff0000 ") != std::string::npos;
        },
        kStartMs))
        << "board shows: " << shown << "\n" << device_.describe();
}

// A host that leaves resets the device, as a power cut does: a watcher sees the LED go dark.
TEST_F(EndToEnd, WatchedLedGoesDarkWhenTheHostResetsTheDevice) {
    Process watch({kSim, "board", "--control", device_.control(), "led", "--watch"}, device_.dir() + "/watch");
    auto lights = device_.hostlink({"lights", "preset", "static", "--color", "ff0000", "--hold"});
    ASSERT_TRUE(eventually([&] { return watch.out().find("led on #ff0000 ") != std::string::npos; }, kRunMs))
        << watch.describe() << "\n" << lights->describe() << "\n" << device_.describe();
    lights->stop();
    EXPECT_TRUE(eventually(
        [&] {
            std::string out = watch.out();
            return out.find("led off ", out.find("led on #ff0000 ")) != std::string::npos;
        },
        kStartMs))
        << watch.describe();
}

// A host that synchronises and then stops reading: its RTS drops as its receiver fills, the
// device's first frame stalls and its transmit timer ends the link about a second later. The
// socket must not hide that by buffering the device's frames.
TEST_F(EndToEnd, HostThatStopsReadingIsNoticedWithinTheTransmitTimeout) {
    int fd = connect_to(device_.socket());
    ASSERT_GE(fd, 0) << strerror(errno);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    timeval limit = {kStartMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    // The handshake: echo each character of the revision as the device sends it.
    const std::string revision = VERSION_BUILD_GIT_HASH;
    for(char expected : revision) {
        char c = 0;
        do {
            ASSERT_EQ(read(fd, &c, 1), 1) << "the device stopped sending its revision\n" << device_.describe();
        } while(c != expected);
        ASSERT_EQ(write(fd, &c, 1), 1);
    }
    const auto synced = std::chrono::steady_clock::now();

    // From here on nothing is read. The transmit timer is 1000 ms; a heartbeat is due at once
    // and channel announcements follow, so the first frame stalls right away.
    ASSERT_TRUE(eventually([&] { return read_file(device_.log()).find("Other side is not responding") !=
                                        std::string::npos; },
                           kRunMs))
        << "a host that stopped reading went unnoticed\n" << device_.describe();
    auto noticed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - synced).count();
    EXPECT_GE(noticed_ms, 1000) << "the link ended before its transmit timer could run out";
}

// hostlink serve holds the one link; every other run attaches through it, so the device is
// never powered on again and what one run sets outlives it.
class HeldLink : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        ASSERT_TRUE(device_.hold()) << device_.error();
    }
};

TEST_F(HeldLink, ToolsShareTheLinkWithoutResettingTheDevice) {
    const std::string boots = device_.boots();
    auto first = device_.hostlink({"exec", "uptime"});
    ASSERT_EQ(first->wait(kRunMs), 0) << first->describe() << "\n" << device_.holder()->describe();
    const auto first_at = std::chrono::steady_clock::now();
    ASSERT_EQ(uptimes(first->out()).size(), 1u) << first->describe();

    // A colour set by a run that has ended stays: nobody powered the device on again.
    auto lights = device_.hostlink({"lights", "preset", "static", "--color", "00ff00"});
    ASSERT_EQ(lights->wait(kRunMs), 0) << lights->describe();
    std::string shown;
    EXPECT_TRUE(eventually(
        [&] {
            shown = device_.board({"led"})->out();
            return shown.find("led on #00ff00 ") != std::string::npos;
        },
        kStartMs))
        << "board shows: " << shown << "\n" << device_.holder()->describe();

    // One listener per channel: a second one is told who has it.
    auto input = device_.hostlink({"input"});
    ASSERT_TRUE(listening(*input))
        << input->describe();
    auto second = device_.hostlink({"--wait", "200", "input"});
    EXPECT_EQ(second->wait(kRunMs), 1) << second->describe();
    EXPECT_NE(second->err().find("channel Input is in use by hostlink input (pid "), std::string::npos)
        << second->describe();
    EXPECT_EQ(device_.board({"tap", "ok"})->wait(0), 0);
    EXPECT_TRUE(eventually([&] { return input->out().find("button Ok Press\n") != std::string::npos; }, kStartMs))
        << input->describe();
    input->stop();

    // The command line serves runs in turn.
    auto one = device_.hostlink({"exec", "echo one"});
    auto two = device_.hostlink({"exec", "echo two"});
    ASSERT_EQ(one->wait(kRunMs), 0) << one->describe();
    ASSERT_EQ(two->wait(kRunMs), 0) << two->describe();
    EXPECT_EQ(one->out(), "one\n");
    EXPECT_EQ(two->out(), "two\n");

    std::this_thread::sleep_until(first_at + std::chrono::milliseconds(1100));
    auto last = device_.hostlink({"exec", "uptime"});
    ASSERT_EQ(last->wait(kRunMs), 0) << last->describe();
    ASSERT_EQ(uptimes(last->out()).size(), 1u) << last->describe();
    EXPECT_GT(uptimes(last->out())[0], uptimes(first->out())[0]) << "uptime went on counting";
    EXPECT_EQ(device_.boots(), boots) << "no run powered the device on";
    EXPECT_TRUE(device_.holder()->running()) << device_.holder()->describe();
}

// The BLE peripheral driven run by run through the holder: its state outlives each run.
TEST_F(HeldLink, BleRunsInitialiseEnableSetAndDisableThePeripheral) {
    auto run = [&](const std::vector<std::string>& args) {
        std::vector<std::string> full{"ble"};
        full.insert(full.end(), args.begin(), args.end());
        auto process = device_.hostlink(full);
        EXPECT_EQ(process->wait(kRunMs), 0) << process->describe() << "\n" << device_.describe();
        return process->out();
    };
    EXPECT_EQ(run({"status"}), "status Reset\n");
    EXPECT_EQ(run({"init", "--name", "Desk Bar"}), "BLE initialised: 6 services, device name \"Desk Bar\", status Ready\n");
    EXPECT_EQ(run({"enable"}), "BLE enabled: Advertising\n");
    EXPECT_EQ(run({"set", "battery", "Battery Level", "0x4b"}), "Battery Service / Battery Level = 0x4b\n");
    EXPECT_EQ(run({"set", "Nordic UART", "Uart Tx", "hello"}), "Nordic UART / Uart Tx = \"hello\"\n");
    EXPECT_EQ(run({"status"}), "status Advertising\n");
    EXPECT_EQ(run({"disable"}), "BLE disabled\n");
    EXPECT_EQ(run({"status"}), "status Ready\n");
    std::string log = read_file(device_.log());
    EXPECT_NE(log.find("New device name: Desk Bar, size: 8"), std::string::npos) << log;
    EXPECT_EQ(log.find("sequence mismatch"), std::string::npos) << "the runs kept the numbering\n" << log;

    auto wrong = device_.hostlink({"ble", "set", "battery", "Battery Level", "0x0102"});
    EXPECT_EQ(wrong->wait(kRunMs), 2) << wrong->describe();
    EXPECT_NE(wrong->err().find("Battery Service / Battery Level holds at most 1 bytes, not 2"), std::string::npos)
        << wrong->describe();
}

// The simulated phone through the board control and the host through hostlink, the bond of
// both kept in the state folder: a pairing outlives a power-on, ForgetPairing ends it.
TEST_F(HeldLink, BlePhonePairsWritesIsNotifiedAndReconnectsEncryptedAfterAPowerOn) {
    auto ble = [&](const std::vector<std::string>& args) {
        std::vector<std::string> full{"ble"};
        full.insert(full.end(), args.begin(), args.end());
        auto process = device_.hostlink(full);
        EXPECT_EQ(process->wait(kRunMs), 0) << process->describe() << "\n" << device_.describe();
        return process->out();
    };
    // `q73-sim board ... phone ARGS`: its last line ("ok ..." or "error: ...").
    auto phone = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{kSim, "board", "--control", device_.control(), "phone"};
        argv.insert(argv.end(), args.begin(), args.end());
        Process process(argv, device_.dir() + "/phone");
        process.wait(30000);
        std::string out = process.out();
        while(!out.empty() && out.back() == '\n') out.pop_back();
        size_t last = out.rfind('\n');
        return last == std::string::npos ? out : out.substr(last + 1);
    };
    auto starts_ok = [](const std::string& line) { return line.rfind("ok", 0) == 0; };

    ble({"init"});
    EXPECT_EQ(ble({"enable"}), "BLE enabled: Advertising\n");
    auto watch = device_.hostlink({"ble", "watch"});
    ASSERT_TRUE(starts_ok(phone({"connect"}))) << device_.describe();
    ASSERT_TRUE(starts_ok(phone({"pair"}))) << device_.describe();
    EXPECT_TRUE(eventually([&] { return watch->out().find("status Connected ") != std::string::npos; }, kRunMs))
        << watch->describe();

    std::string line = phone({"write", "nordic-uart", "uart-rx", "hello"});
    EXPECT_TRUE(starts_ok(line)) << line;
    EXPECT_TRUE(eventually([&] { return watch->out().find("Uart Rx written: \"hello\"") != std::string::npos; },
                           kRunMs))
        << watch->describe();
    watch->stop();  // the channel has one run at a time

    ASSERT_TRUE(starts_ok(phone({"subscribe", "hm10-uart", "hm10-tx"})));
    ble({"set", "HM10 UART", "HM10 Tx", "to phone"});
    line = phone({"wait"});
    EXPECT_NE(line.find("notification"), std::string::npos) << line;
    EXPECT_NE(line.find("\"to phone\""), std::string::npos) << line;
    ASSERT_TRUE(starts_ok(phone({"subscribe", "nordic-uart", "uart-tx", "--indicate"})));
    ble({"set", "Nordic UART", "Uart Tx", "confirmed"});
    line = phone({"wait"});
    EXPECT_NE(line.find("indication"), std::string::npos) << line;

    // A power-on with the same state folder: the phone comes back encrypted with its bond.
    device_.holder()->stop();
    ASSERT_TRUE(device_.hold()) << device_.error();
    ble({"init"});
    EXPECT_EQ(ble({"enable"}), "BLE enabled: Connectable\n");
    watch = device_.hostlink({"ble", "watch"});
    line = phone({"connect"});
    ASSERT_TRUE(starts_ok(line)) << line << "\n" << device_.describe();
    EXPECT_TRUE(eventually([&] { return watch->out().find("status Connected ") != std::string::npos; }, kRunMs))
        << watch->describe() << "\n" << device_.describe();
    EXPECT_NE(read_file(device_.log()).find("Encryption start with previously paired device"), std::string::npos);

    // ForgetPairing: the phone is let go and must pair again.
    watch->stop();
    EXPECT_EQ(ble({"forget"}), "Bond forgotten\n");
    EXPECT_EQ(ble({"status"}), "status Advertising\n");
    phone({"connect"});  // with the bond the device no longer has: not encrypted
    line = phone({"pair"});
    EXPECT_TRUE(starts_ok(line)) << line << "\n" << device_.describe();
}

// Another host that connects to the device's socket itself powers the device on again: the
// holder's link is gone with that boot, and it says so.
// Key/value lines: `hostlink info`'s table ("KEY  VALUE") or device_info's ("KEY   : VALUE").
std::vector<std::pair<std::string, std::string>> properties(const std::string& text, const std::regex& line) {
    std::vector<std::pair<std::string, std::string>> found;
    for(std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        found.emplace_back((*it)[1], (*it)[2]);
    }
    return found;
}

TEST_F(HeldLink, InfoAndTheShellsDeviceInfoListTheSameProperties) {
    auto info = device_.hostlink({"info"});
    ASSERT_EQ(info->wait(kRunMs), 0) << info->describe() << "\n" << device_.describe();
    auto exec = device_.hostlink({"exec", "device_info"});
    ASSERT_EQ(exec->wait(kRunMs), 0) << exec->describe();
    auto reported = properties(info->out(), std::regex("(sl_\\w+) +([^\n]*)\n"));
    auto listed = properties(exec->out(), std::regex("(sl_\\w+) *: ([^\n]*)\n"));
    EXPECT_EQ(reported.size(), 27u) << info->describe();
    EXPECT_EQ(reported, listed) << info->describe() << exec->describe();
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported[0], std::make_pair(std::string("sl_firmware_commit"), std::string(VERSION_BUILD_GIT_HASH)));

    // The commit is the revision the handshake agrees on.
    auto sync = device_.hostlink({"sync", "--settle", "100"});
    ASSERT_EQ(sync->wait(kRunMs), 0) << sync->describe();
    EXPECT_NE(sync->out().find("revision " + reported[0].second + "\n"), std::string::npos) << sync->describe();

    // The device reports once per boot; the holder gives its copy to the next run.
    auto again = device_.hostlink({"info", "--timeout", "1000"});
    ASSERT_EQ(again->wait(kRunMs), 0) << again->describe() << "\n" << device_.holder()->describe();
    EXPECT_EQ(again->out(), info->out());
}

TEST_F(HeldLink, HolderEndsWhenAnotherHostResetsTheDevice) {
    int direct = connect_to(device_.socket());
    ASSERT_GE(direct, 0) << strerror(errno);
    EXPECT_EQ(device_.holder()->wait(kRunMs), 1) << device_.holder()->describe();
    close(direct);
    EXPECT_NE(device_.holder()->err().find("hostlink serve: the held link ended: device stopped answering"),
              std::string::npos)
        << device_.holder()->describe();
    EXPECT_FALSE(exists(device_.socket() + ".hold")) << "the holder removes its socket";
}

TEST_F(HeldLink, HolderSocketIsPrivateAndASecondHolderIsRefused) {
    struct stat st;
    ASSERT_EQ(stat((device_.socket() + ".hold").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "whoever reaches the holder drives the device";
    auto again = device_.hostlink({"serve"});
    EXPECT_EQ(again->wait(kRunMs), 1) << again->describe();
    EXPECT_NE(again->err().find("another hostlink serve already holds the link on " + device_.socket()),
              std::string::npos)
        << again->describe();
    EXPECT_TRUE(device_.holder()->running());
}

// Two access points from an air file: a WPA2 one with a passphrase in a file, an open one.
class WifiEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        write(pass_, "correct horse\n");
        write(wrong_, "battery staple\n");
        write(air_, "# the air at power-on\nap add home --security wpa2 --passphrase-file pass.txt --rssi -48 --channel 6\n"
                    "ap add cafe --security open --rssi -71 --channel 1\n");
        ASSERT_TRUE(device_.start({"--air", air_})) << device_.error();
    }
    static void write(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    TempDir files_;
    std::string air_ = files_.path() + "/air.txt";
    std::string pass_ = files_.path() + "/pass.txt";
    std::string wrong_ = files_.path() + "/wrong.txt";
    Device device_;
};

TEST_F(WifiEndToEnd, ScanListsBothAccessPoints) {
    auto scan = device_.hostlink({"wifi", "scan"});
    ASSERT_EQ(scan->wait(kRunMs), 0) << scan->describe() << "\n" << device_.describe();
    EXPECT_NE(scan->out().find("home  wpa2             -48 dBm"), std::string::npos) << scan->describe();
    EXPECT_NE(scan->out().find("cafe  open             -71 dBm"), std::string::npos) << scan->describe();
}

TEST_F(WifiEndToEnd, ConnectWithTheRightPassphraseAndRefusedWithTheWrongOne) {
    auto wrong = device_.hostlink({"wifi", "connect", "home", "--passphrase-file", wrong_});
    EXPECT_EQ(wrong->wait(kRunMs), 1) << wrong->describe();
    EXPECT_NE(wrong->err().find("authentication failed"), std::string::npos) << wrong->describe();
    auto right = device_.hostlink({"wifi", "connect", "home", "--passphrase-file", pass_});
    ASSERT_EQ(right->wait(kRunMs), 0) << right->describe() << "\n" << device_.describe();
    EXPECT_NE(right->out().find("Connected to home"), std::string::npos) << right->describe();
    std::string log = read_file(device_.log());
    EXPECT_EQ(log.find("correct horse"), std::string::npos) << "no passphrase in the device's log";
    EXPECT_EQ(log.find("battery staple"), std::string::npos);
}

TEST_F(WifiEndToEnd, WatchShowsReconnectingWhenTheAccessPointIsRemoved) {
    auto watch = device_.hostlink({"wifi", "watch", "home", "--passphrase-file", pass_});
    ASSERT_TRUE(eventually([&] { return watch->out().find("Connected to 02:") != std::string::npos; }, kRunMs))
        << watch->describe() << "\n" << device_.describe();
    auto remove = device_.board({"ap", "remove", "home"});
    ASSERT_EQ(remove->wait(kStartMs), 0) << remove->describe();
    // the station misses 40 beacons (4 s) before it counts the link as lost
    EXPECT_TRUE(eventually([&] { return watch->out().find("state Connected -> Reconnecting") != std::string::npos; },
                           kRunMs))
        << watch->describe() << "\n" << device_.describe();
    watch->stop();
    auto list = device_.board({"ap", "list"});
    ASSERT_EQ(list->wait(kStartMs), 0) << list->describe();
    EXPECT_EQ(list->out().find("home"), std::string::npos) << list->describe();
    EXPECT_NE(list->out().find("ap cafe open ch 1 -71 dBm"), std::string::npos) << list->describe();
}

TEST(Hostlink, WithoutASocketIsAWrongCommandLine) {
    TempDir dir;
    Process sync({kHostlink, "sync"}, dir.path() + "/hostlink");
    EXPECT_EQ(sync.wait(kRunMs), 2) << sync.describe();
    EXPECT_NE(sync.err().find("no device given: add --socket PATH"), std::string::npos) << sync.describe();
}

// make run's script in a terminal of a private tmux server, ended with it.
class MakeRunTerminal {
public:
    explicit MakeRunTerminal(const std::string& tmux) : tmux_(tmux), server_("q73-e2e-" + std::to_string(getpid())) {}
    ~MakeRunTerminal() { tmux({"kill-server"}); }

    bool start() {
        const std::string command = "env Q73_BIN_DIR=" + kBinDir + " Q73_RUN_STATE=" + state() + " bash " + kSourceDir +
                                    "/tools/run.sh; sleep 10";
        return tmux({"new-session", "-d", "-s", "run", "-x", "160", "-y", "50", command})->wait(0) == 0;
    }
    std::string pane() {
        screen_ = tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "run"})->out();
        return screen_;
    }
    const std::string& screen() const { return screen_; }
    bool keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args{"send-keys", "-t", "run"};
        args.insert(args.end(), keys.begin(), keys.end());
        return tmux(args)->wait(0) == 0;
    }
    std::string state() const { return dir_.path() + "/state"; }
    std::string log() const { return read_file(state() + "/device.log"); }

    // `hostlink --socket (make run's socket) ARGS...`, started.
    std::unique_ptr<Process> hostlink(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kHostlink, "--socket", state() + "/host-link.sock"};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<Process>(argv, dir_.path() + "/hostlink" + std::to_string(runs_++));
    }
    std::unique_ptr<Process> board(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kSim, "board", "--control", state() + "/control.sock"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto process = std::make_unique<Process>(argv, dir_.path() + "/board" + std::to_string(runs_++));
        process->wait(kStartMs);
        return process;
    }

private:
    std::unique_ptr<Process> tmux(std::vector<std::string> args) {
        args.insert(args.begin(), {tmux_, "-L", server_, "-f", "/dev/null"});
        auto process = std::make_unique<Process>(args, dir_.path() + "/tmux");
        process->wait(kStartMs);
        return process;
    }

    TempDir dir_;
    std::string tmux_, server_, screen_;
    int runs_ = 0;
};

class MakeRun : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmux = find_on_path("tmux");
        if(tmux.empty()) GTEST_SKIP() << "tmux is not installed; this test drives make run in a tmux terminal";
        ASSERT_TRUE(executable(kSim)) << "q73-sim is not built: " << kSim << " is missing";
        run_ = std::make_unique<MakeRunTerminal>(tmux);
        ASSERT_TRUE(run_->start());
        ASSERT_TRUE(eventually([&] { return run_->pane().find("917>: ") != std::string::npos; }, kRunMs))
            << "no prompt; the terminal shows:\n" << run_->screen() << "\n--- device log ---\n" << run_->log();
    }
    std::unique_ptr<MakeRunTerminal> run_;
};

// make run in a terminal: type a command at the prompt and see its output and the next prompt.
TEST_F(MakeRun, ShellAnswersInATerminal) {
    const std::string screen = run_->screen();
    EXPECT_NE(screen.find("device.log"), std::string::npos) << "it says where the log goes:\n" << screen;
    EXPECT_NE(screen.find("Ctrl+]"), std::string::npos) << "it says how to leave:\n" << screen;

    ASSERT_TRUE(run_->keys({"echo hi", "Enter"}));
    EXPECT_TRUE(eventually([&] { return answered(run_->pane(), "echo hi", "hi"); }, kStartMs))
        << "no answer; the terminal shows:\n" << run_->screen();

    ASSERT_TRUE(run_->keys({"C-]"}));
    EXPECT_TRUE(eventually([&] { return run_->pane().find("Disconnected.") != std::string::npos; }, kStartMs))
        << "Ctrl+] left the shell; the terminal shows:\n" << run_->screen();
}

// The shell stays open while other host tools use the device beside it: none of them resets
// it, and the command line, which has one terminal, is refused to them while the shell has it.
TEST_F(MakeRun, OtherToolsRunBesideTheShell) {
    ASSERT_TRUE(run_->keys({"uptime", "Enter"}));
    ASSERT_TRUE(eventually([&] { return uptimes(run_->pane()).size() == 1; }, kStartMs)) << run_->screen();
    const auto first_at = std::chrono::steady_clock::now();
    const long first = uptimes(run_->screen())[0];
    const std::string boots = run_->board({"state"})->out();

    auto lights = run_->hostlink({"lights", "preset", "static", "--color", "0000ff"});
    EXPECT_EQ(lights->wait(kRunMs), 0) << lights->describe();
    std::string shown;
    EXPECT_TRUE(eventually(
        [&] {
            shown = run_->board({"led"})->out();
            return shown.find("led on #0000ff ") != std::string::npos;
        },
        kStartMs))
        << "board shows: " << shown;

    auto input = run_->hostlink({"input"});
    ASSERT_TRUE(listening(*input))
        << input->describe();
    EXPECT_EQ(run_->board({"tap", "back"})->wait(0), 0);
    EXPECT_TRUE(eventually([&] { return input->out().find("button Back Press\n") != std::string::npos; }, kStartMs))
        << input->describe();

    auto exec = run_->hostlink({"--wait", "300", "exec", "uptime"});
    EXPECT_EQ(exec->wait(kRunMs), 1) << exec->describe();
    EXPECT_NE(exec->err().find("channel Cli is in use by hostlink shell (pid "), std::string::npos) << exec->describe();
    input->stop();

    std::this_thread::sleep_until(first_at + std::chrono::milliseconds(1100));
    ASSERT_TRUE(run_->keys({"uptime", "Enter"}));
    ASSERT_TRUE(eventually([&] { return uptimes(run_->pane()).size() == 2; }, kStartMs)) << run_->screen();
    EXPECT_GT(uptimes(run_->screen())[1], first) << "uptime went on counting:\n" << run_->screen();
    EXPECT_EQ(run_->board({"state"})->out(), boots) << "nothing powered the device on";
}


// The persistent state of --state DIR outlives the process: a key in key storage (the network
// processor's common flash) and an NVM record (the store's access mode, set by crypto protect).
TEST_F(EndToEnd, KeyAndNvmRecordSurviveARestartWithTheSameStateFolder) {
    auto run = [&](const std::string& line) {
        auto p = device_.hostlink({"exec", "--timeout", "20000", line});
        EXPECT_EQ(p->wait(30000), 0) << p->describe() << "\n" << device_.describe();
        return p->out();
    };
    EXPECT_NE(run("crypto write 0 15 7 0 4 c0ffee42").find("Key 0:15:7 write SUCCESS"), std::string::npos);
    EXPECT_NE(run("crypto protect 1").find("Storage access mode is: read-only"), std::string::npos);
    ASSERT_TRUE(device_.restart()) << device_.error();
    EXPECT_NE(run("crypto protect").find("Storage access mode is: read-only"), std::string::npos) << "the NVM record";
    const std::string shown = run("crypto read 0 15 7");
    EXPECT_NE(shown.find("00000000: c0 ff ee 42 "), std::string::npos) << "the key\n" << shown;
    EXPECT_NE(run("crypto write 0 15 8 0 1 00").find("Access denied"), std::string::npos);

    // the backup works on a protected store: the host restores a repaired device with it
    auto read = device_.hostlink({"backup", "read", "-o", device_.dir() + "/keys.bin"});
    EXPECT_EQ(read->wait(30000), 0) << read->describe();
    auto wipe = device_.hostlink({"backup", "wipe-user"});
    EXPECT_EQ(wipe->wait(30000), 0) << wipe->describe();
    EXPECT_NE(run("crypto read 0 15 7").find("Key not found"), std::string::npos);
    auto write = device_.hostlink({"backup", "write", device_.dir() + "/keys.bin"});
    EXPECT_EQ(write->wait(30000), 0) << write->describe();
    EXPECT_NE(run("crypto read 0 15 7").find("00000000: c0 ff ee 42 "), std::string::npos);
}

// ---- TLS signing and key backup, against openssl -----------------------------------------

// The bytes of a key that `crypto read` shows, from its data lines ("00000000: 30 81 ...").
std::vector<uint8_t> shown_key_data(const std::string& read) {
    std::vector<uint8_t> bytes;
    const std::regex line("^[0-9a-f]{8}: ((?:[0-9a-f]{2} )+)");
    std::istringstream lines(read);
    for(std::string text; std::getline(lines, text);) {
        std::smatch m;
        if(!std::regex_search(text, m, line)) continue;
        std::istringstream row(m[1].str());
        for(std::string byte; row >> byte;) bytes.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return bytes;
}

class CryptoEndToEnd : public HeldLink {
protected:
    // `hostlink ARGS...` run to its end; its output is kept for the scan for secrets.
    std::string run(const std::vector<std::string>& args, int expected_status = 0) {
        auto p = device_.hostlink(args);
        int status = p->wait(60000);
        EXPECT_EQ(status, expected_status) << p->describe() << "\n" << device_.describe();
        outputs_ += p->out() + p->err();
        return p->out();
    }
    std::string exec(const std::string& line) {
        std::string out = run({"exec", "--timeout", "30000", line});
        EXPECT_NE(out.find("RET: 0"), std::string::npos) << line << "\n" << out;
        return out;
    }
    std::string path(const std::string& name) const { return device_.dir() + "/" + name; }

    // openssl accepts `tls sign KEY_ID` of `message` with the public key of `cert_pem`.
    void expect_signature_verifies(const std::string& cert_pem, const std::string& message) {
        key_image::write_file(path("msg"), std::vector<uint8_t>(message.begin(), message.end()));
        run({"tls", "sign", "1", path("msg"), "-o", path("msg.sig")});
        std::string hex = run({"tls", "sign", "device", path("msg")});
        EXPECT_TRUE(std::regex_match(hex, std::regex("30[0-9a-f]{12,142}\n"))) << hex;
        auto [out, status] = key_image::run("openssl x509 -in " + cert_pem + " -pubkey -noout > " + path("dev.pub") +
                                            " && openssl dgst -sha256 -verify " + path("dev.pub") + " -signature " +
                                            path("msg.sig") + " " + path("msg"));
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
    }

    std::string outputs_;
};

// The device makes its key and request; a test CA made by openssl signs the request; the
// certificate goes into key storage through a backup image; the host then gets it and
// signatures from the device, which openssl verifies. A backup read, wiped, written back and
// read again is the same image, and the key still signs. Neither the device's log nor any
// output of the tools holds the bytes of a private key or of the device's wrapping key.
TEST_F(CryptoEndToEnd, DeviceKeySignsForTheHostAndBackupsRoundTrip) {
    // a raw key the test knows, stored wrapped: its bytes must show up nowhere
    auto [rand_out, rand_status] = key_image::run("openssl rand -hex 32");
    ASSERT_EQ(rand_status, 0);
    const std::string known_hex = rand_out.substr(0, 64);
    std::vector<uint8_t> known_key;
    for(size_t i = 0; i < 64; i += 2) known_key.push_back(static_cast<uint8_t>(std::stoul(known_hex.substr(i, 2), nullptr, 16)));
    EXPECT_NE(run({"exec", "crypto write 0 8 10 1 32 " + known_hex}).find("Key 0:8:10 write SUCCESS"), std::string::npos);

    std::string made = exec("crypto gen_csr 0 11 0 CN=q73 device, O=Test");
    EXPECT_NE(made.find("Key 0:8:11 write private key SUCCESS"), std::string::npos) << made;
    std::vector<uint8_t> csr = shown_key_data(exec("crypto read 0 11 11"));
    ASSERT_GT(csr.size(), 100u);
    key_image::write_file(path("dev.csr"), csr);

    auto [ca_out, ca_status] = key_image::run(
        "cd " + device_.dir() + " && openssl ecparam -name prime256v1 -genkey -noout -out ca.key && "
        "openssl req -new -x509 -key ca.key -subj /CN=q73-test-ca -days 2 -out ca.pem && "
        "openssl x509 -req -inform DER -in dev.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-outform DER -out dev.der && openssl x509 -inform DER -in dev.der -out dev.pem");
    ASSERT_EQ(ca_status, 0) << ca_out;
    std::vector<uint8_t> cert = key_image::read_file(path("dev.der"));
    ASSERT_GT(cert.size(), 100u);
    ASSERT_LE(cert.size(), 800u);

    run({"backup", "read", "-o", path("before.bin")});
    key_image::Image image(key_image::read_file(path("before.bin")));
    image.add(0, 12, 0x11, cert);
    key_image::write_file(path("provisioned.bin"), image.bytes());
    run({"backup", "write", path("provisioned.bin")});

    run({"tls", "cert", "1", "-o", path("got.der")});
    EXPECT_EQ(key_image::read_file(path("got.der")), cert);
    run({"tls", "cert", "device", "--pem", "-o", path("got.pem")});
    EXPECT_EQ(key_image::read_file(path("got.pem")), key_image::read_file(path("dev.pem")));
    expect_signature_verifies(path("dev.pem"), "the host's TLS handshake");
    run({"tls", "cert", "0", "-o", path("none.der")}, 1);  // no intermediate certificate stored

    // backup: read (checked against the dump), wipe, write back, read again
    run({"backup", "read", "-o", path("a.bin"), "--check"});
    EXPECT_EQ(key_image::read_file(path("a.bin")), image.bytes());
    struct stat st;
    ASSERT_EQ(stat(path("a.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the image holds the device's keys";
    const std::string listed = exec("crypto list 0");
    run({"backup", "wipe-user"});
    EXPECT_EQ(exec("crypto list 0"), "\t<part>\t<type>\t<id>\nRET: 0\n");
    run({"tls", "sign", "1", path("msg")}, 1);
    run({"backup", "write", path("a.bin")});
    run({"backup", "read", "-o", path("b.bin")});
    EXPECT_EQ(key_image::read_file(path("b.bin")), key_image::read_file(path("a.bin")));
    EXPECT_EQ(exec("crypto list 0"), listed);
    expect_signature_verifies(path("dev.pem"), "after the restore");

    // the scan: the log and every output, for the known private key and the wrapping key
    std::vector<uint8_t> wrapping_key = key_image::read_file(device_.dir() + "/state/nwp/device-key.bin");
    ASSERT_FALSE(wrapping_key.empty());
    std::string images;
    for(const char* name : {"a.bin", "b.bin", "before.bin"}) {
        std::vector<uint8_t> b = key_image::read_file(path(name));
        images.append(b.begin(), b.end());
    }
    const std::string everything = read_file(device_.log()) + outputs_ + device_.holder()->err() + images;
    ASSERT_TRUE(key_image::contains(everything, cert)) << "the scan finds what is there";
    EXPECT_FALSE(key_image::contains(everything, known_key)) << "the private key written wrapped appears";
    EXPECT_FALSE(key_image::contains(everything, wrapping_key)) << "the device's wrapping key appears";
    EXPECT_FALSE(key_image::contains(read_file(device_.log()), cert)) << "the log holds no frame dump";
    EXPECT_EQ(read_file(device_.log()).find("Using unwrapped private key"), std::string::npos)
        << "the device key was stored wrapped, so it signs without the warning";
}

}  // namespace
}  // namespace e2e
