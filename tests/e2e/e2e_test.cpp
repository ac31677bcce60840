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
#include <sstream>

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

// One simulated device in real time, its state, log and sockets in a fresh directory.
class Device {
public:
    bool start() {
        if(!executable(kSim)) {
            error_ = "q73-sim is not built: " + kSim + " is missing";
            return false;
        }
        sim_ = std::make_unique<Process>(
            std::vector<std::string>{kSim, "--host-link", socket(), "--control", control(), "--state",
                                     dir_.path() + "/state", "--log", log()},
            dir_.path() + "/q73-sim");
        if(!eventually([&] { return (exists(socket()) && exists(control())) || !sim_->running(); }, kStartMs) ||
           !sim_->running()) {
            error_ = "q73-sim did not open its sockets:\n" + describe();
            return false;
        }
        return true;
    }

    std::string socket() const { return dir_.path() + "/host-link.sock"; }
    std::string control() const { return dir_.path() + "/control.sock"; }
    std::string log() const { return dir_.path() + "/device.log"; }
    const std::string& dir() const { return dir_.path(); }
    const std::string& error() const { return error_; }
    std::string describe() const {
        return sim_ ? sim_->describe() + "\n--- device log ---\n" + read_file(log()) : error_;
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
    auto refused = device_.hostlink({"--revision", "zzzzzzzz", "sync"});
    EXPECT_EQ(refused->wait(kRunMs), 1) << refused->describe();
    EXPECT_NE(refused->err().find("revision mismatch: device has "), std::string::npos) << refused->describe();
}

TEST_F(EndToEnd, ExecPrintsTheCommandsOutput) {
    auto exec = device_.hostlink({"exec", "echo hello"});
    ASSERT_EQ(exec->wait(kRunMs), 0) << exec->describe() << "\n" << device_.describe();
    EXPECT_EQ(exec->out(), "hello\n") << exec->describe();
}

TEST_F(EndToEnd, ButtonPressReachesTheHost) {
    auto input = device_.hostlink({"input"});
    ASSERT_TRUE(eventually([&] { return input->err().find("Listening") != std::string::npos || !input->running(); },
                           kRunMs) &&
                input->running())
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
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, device_.socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << strerror(errno);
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
                           4000))
        << "a host that stopped reading went unnoticed\n" << device_.describe();
    auto noticed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - synced).count();
    EXPECT_GE(noticed_ms, 1000) << "the link ended before its transmit timer could run out";
}

TEST(Hostlink, WithoutASocketIsAWrongCommandLine) {
    TempDir dir;
    Process sync({kHostlink, "sync"}, dir.path() + "/hostlink");
    EXPECT_EQ(sync.wait(kRunMs), 2) << sync.describe();
    EXPECT_NE(sync.err().find("no device given: add --socket PATH"), std::string::npos) << sync.describe();
}

// make run in a terminal: type a command at the prompt and see its output and the next prompt.
TEST(MakeRun, ShellAnswersInATerminal) {
    std::string tmux = find_on_path("tmux");
    if(tmux.empty()) GTEST_SKIP() << "tmux is not installed; this test drives make run in a tmux terminal";
    ASSERT_TRUE(executable(kSim)) << "q73-sim is not built: " << kSim << " is missing";
    TempDir dir;
    // A private tmux server for this test alone, ended at the end.
    const std::string server = "q73-e2e-" + std::to_string(getpid());
    auto run_tmux = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {tmux, "-L", server, "-f", "/dev/null"});
        auto process = std::make_unique<Process>(args, dir.path() + "/tmux");
        process->wait(kStartMs);
        return process;
    };
    struct ServerGuard {
        std::function<void()> end;
        ~ServerGuard() { end(); }
    } guard{[&] { run_tmux({"kill-server"}); }};

    const std::string command = "env Q73_BIN_DIR=" + kBinDir + " Q73_RUN_STATE=" + dir.path() + "/state bash " +
                                kSourceDir + "/tools/run.sh; sleep 10";
    auto created = run_tmux({"new-session", "-d", "-s", "run", "-x", "160", "-y", "50", command});
    ASSERT_EQ(created->wait(0), 0) << created->describe();
    std::string screen;
    auto pane = [&] {
        screen = run_tmux({"capture-pane", "-p", "-J", "-t", "run"})->out();
        return screen;
    };
    ASSERT_TRUE(eventually([&] { return pane().find("917>: ") != std::string::npos; }, kRunMs))
        << "no prompt; the terminal shows:\n" << screen << "\n--- device log ---\n"
        << read_file(dir.path() + "/state/device.log");
    EXPECT_NE(screen.find("device.log"), std::string::npos) << "it says where the log goes:\n" << screen;
    EXPECT_NE(screen.find("Ctrl+]"), std::string::npos) << "it says how to leave:\n" << screen;

    ASSERT_EQ(run_tmux({"send-keys", "-t", "run", "echo hi", "Enter"})->wait(0), 0);
    EXPECT_TRUE(eventually([&] { return answered(pane(), "echo hi", "hi"); }, kStartMs))
        << "no answer; the terminal shows:\n" << screen;

    ASSERT_EQ(run_tmux({"send-keys", "-t", "run", "C-]"})->wait(0), 0);
    EXPECT_TRUE(eventually([&] { return pane().find("Disconnected.") != std::string::npos; }, kStartMs))
        << "Ctrl+] did not leave; the terminal shows:\n" << screen;
}

}  // namespace
}  // namespace e2e
