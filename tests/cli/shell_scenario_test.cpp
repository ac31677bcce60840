/* The device's command line as the host sees it: the firmware image boots on the simulated
 * board, the simulated host synchronises on USART0, opens the command-line channel and talks
 * to the shell with Spawn, Data and Disconnect messages, all in virtual time. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "entry.h"
#include "intercom/intercom_frame.h"
#include "sim_board.h"
#include "sim_host.h"

namespace {

using sim_fixtures::SimHost;
using sim_fixtures::SimHostConfig;

constexpr uint8_t kCli = IntercomChannelIdCli;
// The prompt brings its own line break, so output that already ends in \r\n (echo) is followed by
// a blank line, while output without one (uptime) still gets a prompt on a fresh line.
const std::string kPrompt = "\r\n917>: ";
const std::string kGreetingStart = "\033[38;2;255;130;0m\r\n\033[97mWelcome to TAVO Bar \033[93m917\033[97m Command Line Interface!";

// Derived from the simulated CPU's cycle counter, so the host's deadlines advance only as
// simulated time does, however fast the test itself runs.
hostlink::Millis now_ms() {
    return static_cast<hostlink::Millis>(sim_cpu_now() / SIM_CYCLES_PER_TICK);
}

/* The simulated host on the board's USART0. The board calls the peer methods on the simulated
 * CPU; the test calls pump() only while the CPU is paused, so the host is never used by both
 * at once. */
class BoardHost final : public sim_board::HostLinkPeer {
public:
    explicit BoardHost(SimHostConfig config) : host(std::move(config)) {}

    void on_device_bytes(const uint8_t* data, size_t size) override { host.receive(data, size, now_ms()); }
    bool ready_to_receive() override { return host.rts_asserted(now_ms()); }
    size_t available() override { return host.output_size(); }
    // Hands over at most `max` bytes and consumes just those, leaving the rest for the next call.
    // The copy comes first because the pointer refers to the host's own output.
    size_t read(uint8_t* data, size_t max) override {
        size_t n = std::min(max, host.output_size());
        memcpy(data, host.output_data(), n);
        host.consume_output(n);
        return n;
    }

    // Ticks the host only once its deadline has come, but notifies the board on every call, so
    // output queued by send() is announced even when no tick was due.
    void pump() {
        // The start waits for the first pump, which Device makes only after boot, so the host's
        // first timestamp comes from the booted board's clock.
        if(!started_) {
            host.start(now_ms());
            started_ = true;
        }
        if(now_ms() >= host.next_deadline()) host.tick(now_ms());
        sim_board::host_link_notify();
    }

    SimHost host;

private:
    bool started_ = false;
};

/* What arrived on the command-line channel. */
struct Received {
    std::string text;
    int disconnects = 0;
    bool malformed = false;
};

class Device {
public:
    // Settings, seed and host link are in place before boot, because the firmware may use them
    // from its first cycle. A failed start is recorded by EXPECT, and the test body still runs.
    explicit Device(uint32_t start_tick = 0) : peer_(config()) {
        sim_board::reset_settings();
        sim_board::set_seed(0x5eed);
        sim_board::attach_host_link(&peer_);
        sim_board::boot(q73_firmware_boot, nullptr, {SimTimeVirtual, start_tick, false});
        EXPECT_TRUE(run_until([&] { return peer_.host.status().ok() && peer_.host.device_channel_ready(kCli); }, 5000))
            << "the device did not open its command-line channel";
    }

    ~Device() {
        // The board stops before its peer is detached, and peer_ is destroyed only after this
        // body, so no simulated code can call a dead peer.
        sim_board::shutdown();
        sim_board::attach_host_link(nullptr);
    }

    // Checks before each millisecond and once more after the last, so a condition that becomes
    // true exactly at the limit still counts.
    bool run_until(const std::function<bool()>& done, uint32_t limit_ms) {
        for(uint32_t t = 0; t < limit_ms; t++) {
            if(done()) return true;
            step();
        }
        return done();
    }

    void run(uint32_t ms) {
        for(uint32_t t = 0; t < ms; t++) step();
    }

    void send(const std::string& message) {
        EXPECT_EQ(peer_.host.send(kCli, message.data(), message.size(), now_ms()), message.size());
        peer_.pump();
    }
    // The first byte of a message holds the type in its top two bits and the payload length in the
    // low six: 0x00 is Spawn, 0x40 Disconnect, 0x80 plus a length Data. The count constructor is
    // needed because a "\x00" literal would convert to an empty string.
    void spawn() { send(std::string(1, '\x00')); }
    void disconnect() { send(std::string(1, '\x40')); }
    void type(const std::string& keys) {
        // Six length bits allow at most 63 keys per message. 100 keys go out as 63 and 37, with
        // first bytes 0xBF and 0xA5; an empty string sends nothing.
        for(size_t at = 0; at < keys.size(); at += 63) {
            std::string part = keys.substr(at, 63);
            send(std::string(1, static_cast<char>(0x80 | part.size())) + part);
        }
    }

    /* Messages since the last call, after `ms` more simulated milliseconds. */
    Received receive(uint32_t ms = 300) {
        run(ms);
        Received r;
        auto payloads = peer_.host.payloads(kCli);
        // seen_ carries over between calls, so each message is reported once. This relies on
        // payloads() returning the whole history, not just the new messages.
        for(; seen_ < payloads.size(); seen_++) {
            const std::vector<uint8_t>& m = payloads[seen_];
            uint8_t type = m.empty() ? 0xFF : m[0] >> 6;
            size_t length = m.empty() ? 0 : (m[0] & 0x3F);
            // The length in the first byte must match the message exactly: 0x85 needs six bytes in
            // all. Data without keys, or a Disconnect with a payload, also ends up as malformed
            // below.
            if(m.empty() || m.size() != 1 + length) {
                r.malformed = true;
            } else if(type == 2 && length >= 1) {
                r.text.append(m.begin() + 1, m.end());
            } else if(type == 1 && length == 0) {
                r.disconnects++;
            } else {
                r.malformed = true;
            }
        }
        return r;
    }

    /* Runs until the shell printed its prompt again after `text`, at most `limit_ms`. */
    Received command(const std::string& line, uint32_t limit_ms = 2000) {
        type(line + "\r");
        Received all;
        // Collects in slices of 50 ms to stop soon after the prompt. On a timeout it returns what
        // has arrived, and the caller's comparison has to catch the failure.
        for(uint32_t t = 0; t < limit_ms; t += 50) {
            Received r = receive(50);
            all.text += r.text;
            all.disconnects += r.disconnects;
            all.malformed |= r.malformed;
            // The text must end in the prompt and be longer than the line plus the prompt, so a
            // bare prompt never counts as an answer: "help" needs more than 4 + 8 characters.
            if(all.text.size() >= kPrompt.size() && all.text.compare(all.text.size() - kPrompt.size(), kPrompt.size(), kPrompt) == 0 &&
               all.text.size() > line.size() + kPrompt.size()) {
                break;
            }
        }
        return all;
    }

private:
    static SimHostConfig config() {
        SimHostConfig c;
        c.open_channels = {kCli};
        return c;
    }

    // The device runs first and the host reacts afterwards, with the CPU paused, so the two
    // exchange bytes at a granularity of one simulated millisecond.
    void step() {
        sim_board::run_ms(1);
        peer_.pump();
    }

    BoardHost peer_;
    size_t seen_ = 0;
};

TEST(ShellScenario, SpawnAndHelpGiveGreetingPromptListingAndPrompt) {
    Device device;
    device.spawn();
    Received r = device.command("help");
    EXPECT_FALSE(r.malformed);
    // rfind with position 0 is a prefix test: nothing may come before the greeting.
    EXPECT_EQ(r.text.rfind(kGreetingStart, 0), 0u) << r.text;
    EXPECT_NE(r.text.find("Firmware version: "), std::string::npos) << r.text;
    size_t listing = r.text.find(kPrompt + "help\r\nAvailable commands:\r\n\033[32m");
    ASSERT_NE(listing, std::string::npos) << r.text;
    for(const char* name : {"echo", "free_blocks", "log", "top", "uptime", "free", "help", "?", "exit"}) {
        EXPECT_NE(r.text.find(std::string(name) + " "), std::string::npos) << name;
    }
    EXPECT_NE(r.text.find("\033[0m\r\nFind out more: "), std::string::npos);
    EXPECT_EQ(r.text.substr(r.text.size() - kPrompt.size()), kPrompt);
}

TEST(ShellScenario, EchoPrintsItsArguments) {
    Device device;
    device.spawn();
    device.receive();
    EXPECT_EQ(device.command("echo hello").text, "echo hello\r\nhello\r\n" + kPrompt);
}

TEST(ShellScenario, UptimeAfterOneDayOneHourOneMinuteOneSecond) {
    // 25 h is 1500 min, plus 1 is 1501 min, or 90060000 ms; the last second makes 90061000.
    // Synchronising, the 300 ms of receive() and the command must together stay under one second,
    // or uptime would show 02s.
    Device device(((24 + 1) * 60 + 1) * 60 * 1000 + 1000);
    device.spawn();
    device.receive();
    EXPECT_EQ(device.command("uptime").text, "uptime\r\nUptime: 01d 01h 01m 01s" + kPrompt);
}

TEST(ShellScenario, TopZeroPrintsOneReport) {
    Device device;
    device.spawn();
    device.receive();
    Received r = device.command("top 0");
    EXPECT_NE(r.text.find("Threads: "), std::string::npos) << r.text;
    // Searches again from one past the first match, so a second report would be found.
    EXPECT_EQ(r.text.find("Threads: ", r.text.find("Threads: ") + 1), std::string::npos) << "one report";
    EXPECT_EQ(r.text.find("\033[1;1H"), std::string::npos);
    EXPECT_NE(r.text.find(" CliIntercomSrv "), std::string::npos) << r.text;
    EXPECT_EQ(r.text.substr(r.text.size() - kPrompt.size()), kPrompt);
}

TEST(ShellScenario, LogStreamsAtTheGivenLevelAndCtrlCRestoresTheLevel) {
    Device device;
    device.spawn();
    device.receive();

    device.type("log info\r");
    Received r = device.receive();
    EXPECT_NE(r.text.find("Current log level: info\r\n"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("Press CTRL+C to stop...\r\n"), std::string::npos) << r.text;
    device.spawn(); /* a second Spawn is dropped with a warning, which the terminal shows */
    r = device.receive();
    EXPECT_NE(r.text.find("[W][CliIntercom] \x1b[0mSpawn while a connection exists dropped"), std::string::npos)
        << r.text;
    device.type("\x03");
    r = device.receive();
    // The comparison is exact: after Ctrl+C no further log line may reach the terminal.
    EXPECT_EQ(r.text, kPrompt);

    /* The start-up level (debug) is back. */
    device.type("log\r");
    r = device.receive();
    EXPECT_NE(r.text.find("Current log level: debug\r\n"), std::string::npos) << r.text;
    device.type("\x03");
    device.receive();
}

TEST(ShellScenario, UpRecallsTheLastCommandAndTabCompletesHelp) {
    Device device;
    device.spawn();
    device.receive();
    device.command("echo again");
    device.type("\033[A");
    Received r = device.receive(100);
    // The recalled line is redrawn in place: cursor to column 1, prompt and command, then erase to
    // the end of the line.
    EXPECT_EQ(r.text, "\033[1G917>: echo again\033[0K");
    // An empty command sends only Enter, which runs the line already in the editor.
    r = device.command("");
    EXPECT_NE(r.text.find("again\r\n"), std::string::npos) << r.text;

    device.type("he\t");
    r = device.receive(100);
    // The typed "he" is echoed first. The prompt fills columns 1 to 6, so completion moves to
    // column 7 and rewrites the whole word.
    EXPECT_EQ(r.text, "he\033[7Ghelp\033[0K");
    r = device.command("");
    EXPECT_NE(r.text.find("Available commands:"), std::string::npos) << r.text;
}

TEST(ShellScenario, ExitSendsDisconnectAndALaterSpawnGreetsAgain) {
    Device device;
    device.spawn();
    device.receive();
    // Uses type() because no prompt follows exit; command() would wait out its full limit.
    device.type("exit\r");
    Received r = device.receive();
    EXPECT_EQ(r.disconnects, 1);
    device.spawn();
    r = device.receive();
    EXPECT_EQ(r.text.rfind(kGreetingStart, 0), 0u) << r.text;
}

TEST(ShellScenario, DisconnectDuringTopEndsIt) {
    Device device;
    device.spawn();
    device.receive();
    device.type("top\r");
    device.receive(1500);
    device.disconnect();
    Received r = device.receive(1500);
    EXPECT_EQ(r.disconnects, 1);
    device.spawn();
    r = device.receive();
    EXPECT_EQ(r.text.rfind(kGreetingStart, 0), 0u) << r.text;
    // A working echo shows that the earlier top no longer occupies the shell.
    EXPECT_EQ(device.command("echo after").text, "echo after\r\nafter\r\n" + kPrompt);
}

TEST(ShellScenario, KeysSentBeforeSpawnReachTheNewShell) {
    Device device;
    device.type("echo early\r");
    device.receive(50);
    device.spawn();
    Received r = device.receive();
    EXPECT_EQ(r.text.rfind(kGreetingStart, 0), 0u) << r.text;
    // The early keys are echoed after the first prompt, so they were kept until the shell existed
    // and then run as a normal line.
    EXPECT_NE(r.text.find(kPrompt + "echo early\r\nearly\r\n" + kPrompt), std::string::npos) << r.text;
}

}  // namespace
