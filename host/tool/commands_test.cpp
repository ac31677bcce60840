// The tool's subcommands end to end against a scripted device over a socketpair, in virtual
// time: what each one sends, what it prints, and its exit status.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "command.h"
#include "hostlink/ble_protocol.h"
#include "hostlink/fake_device.h"
#include "hostlink/matter_protocol.h"
#include "crypto_backup/crypto_backup_protocol.h"
#include "tls_crypto/tls_crypto_protocol.h"

namespace hostlink::tool {
namespace {

using hostlink::testing::FakeDevice;
namespace ble = hostlink::ble;

// Given both to the host through global_ and to the scripted handshake, so the two ends agree on
// the revision.
const std::string kRevision = "c0ffee42";

std::vector<uint8_t> payload_of(const IntercomFrame& frame) {
    return std::vector<uint8_t>(frame.data, frame.data + frame.data_size);
}

// Heartbeats and ChannelReady announcements travel on this channel number, apart from the channels
// that carry data.
bool is_meta(const IntercomFrame& frame) {
    return frame.channel_id == IntercomChannelIdMax;
}

// The next frame that is not on the meta channel.
std::optional<IntercomFrame> next_data_frame(FakeDevice& device) {
    for(;;) {
        std::optional<IntercomFrame> frame = device.read_frame();
        // An empty result means the line ended and is passed on, so callers check it before they
        // use the frame. Skipping meta frames keeps the tests independent of how many heartbeats
        // the host happens to send.
        if(!frame || !is_meta(*frame)) return frame;
    }
}

// Sends text the way the device's terminal does: a header byte with message type 2 in its top two
// bits and the length in the lower six, then the text. Six bits hold at most 63, hence the split:
// 130 characters go out as 63, 63 and 4. "hello" gets the header 0x85.
void send_terminal_text(FakeDevice& device, const std::string& text) {
    for(size_t offset = 0; offset < text.size(); offset += 63) {
        std::string part = text.substr(offset, 63);
        std::string message = std::string(1, static_cast<char>(0x80 | part.size())) + part;
        device.send_frame(IntercomChannelIdCli, message.data(), message.size());
    }
}

// Runs one subcommand against a scripted device. The command runs on the test's thread and the
// script on a second one, joined by a socketpair. Output, clock, stop flag and call counter belong
// to the fixture, so they carry over when a test calls run() more than once.
class CommandTest : public ::testing::Test {
protected:
    using Script = std::function<void(FakeDevice&)>;

    // Returns the subcommand's exit status. `words` starts with the subcommand's name, without the
    // global options, which come from global_.
    int run(std::vector<std::string> words, const Script& script) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto device = std::make_unique<FakeDevice>(fds[1]);
        int host_fd = fds[0];
        // The script starts before the command does, so the device can already be talking when the
        // link opens. The captured references stay valid because the thread is joined before this
        // function returns.
        std::thread device_thread([&] { script(*device); });
        // Stands in for the tool's own factory: it wraps the host's end of the socketpair in a
        // Link that runs on the test's clock. It uses the one descriptor of this run, so a
        // subcommand may connect once per run.
        LinkFactory factory = [&](const GlobalOptions& options, const LinkRequest&, std::string&) {
            factory_calls_++;
            LinkConfig config;
            config.engine.revision = options.revision;
            auto link = std::make_unique<Link>(std::make_unique<FdTransport>(host_fd), config, clock_);
            // Lets the script look at the host's link, for instance to wait until frames have
            // arrived. The subcommand owns the link, so a script may use this pointer only while
            // the command is still running.
            link_ = link.get();
            return link;
        };
        const Subcommand* subcommand = find_subcommand(words.at(0));
        EXPECT_NE(subcommand, nullptr);
        // Everything except the arguments and the factory refers to fixture members. Output is
        // therefore appended from run to run, and tests that loop clear the streams themselves.
        Invocation invocation{global_, {words.begin() + 1, words.end()}, out_, err_, stop_, factory};
        // Help is handled before the subcommand runs, so "--help" gives status 0 without opening a
        // link.
        int status = wants_help(invocation, *subcommand) ? kExitOk : subcommand->run(invocation);
        // The host's end is closed now (by the link, or here if none was made), so a script
        // that still waits for the host reads the end of the line and finishes.
        if(factory_calls_ == 0) close(host_fd);
        // After the join, whatever the script stored in the test's variables can be read without a
        // lock.
        device_thread.join();
        link_ = nullptr;
        return status;
    }

    // The device's side of synchronisation.
    static void handshake(FakeDevice& device) { ASSERT_TRUE(device.handshake(kRevision)); }

    // Virtual time: it starts at 0 and scripts move it with advance(), so time-outs can be tested
    // without waiting for them and printed times are predictable.
    ManualClock clock_{0};
    // Sets only the socket and the revision; the two waits keep their defaults of 3000 and 5000
    // ms. The socket path is not opened, because the factory in run() ignores it.
    GlobalOptions global_{"unused", kRevision};
    std::ostringstream out_, err_;
    // Plays the part of Ctrl+C. Scripts set it from the device's thread, and run() does not clear
    // it again.
    std::atomic<bool> stop_{false};
    // Atomic because the factory sets it on the command's thread while the script reads it on the
    // device's. Null until the link is made, so a script may have to wait for it.
    std::atomic<Link*> link_{nullptr};
    // Counts over all runs of a test; 0 at the end proves that none of them tried to connect.
    int factory_calls_ = 0;
};

// The command collects announcements until none has come for its settle time, so the script must
// first be sure that both were taken and only then move the clock.
TEST_F(CommandTest, SyncNamesTheRevisionAndTheDevicesChannels) {
    int status = run({"sync"}, [this](FakeDevice& device) {
        handshake(device);
        device.announce(IntercomChannelIdCli);
        device.announce(IntercomChannelIdInput);
        // Input is announced last, so once the host knows of it, it has Cli as well.
        ASSERT_TRUE(link_.load()->wait_device_channel(IntercomChannelIdInput, kNever));
        // The line has taken the host's heartbeat (time passing over output not taken would be a
        // stalled line), then the settle time passes without another announcement.
        ASSERT_TRUE(link_.load()->flush(kNever));
        clock_.advance(1000);
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    // Listed by channel number, Input (0) before Cli (4), although the device announced them the
    // other way round.
    EXPECT_EQ(out_.str(),
              "Synchronised with the device: revision c0ffee42\n"
              "Channels the device opened: Input, Cli\n");
}

// The device hangs up before any handshake, so the command fails while synchronising, and nothing
// may appear among the results.
TEST_F(CommandTest, SyncFailureIsExplainedWithExitStatus1) {
    int status = run({"sync"}, [](FakeDevice& device) { device.close_line(); });
    EXPECT_EQ(status, kExitFailed);
    EXPECT_NE(err_.str().find("hostlink sync: no presence"), std::string::npos) << err_.str();
    EXPECT_EQ(out_.str(), "");
}

// `command` is the whole expected payload and `printed` the whole expected output. `name` becomes
// the test's name, so it may hold only letters and digits.
struct LightsCase {
    const char* name;
    std::vector<std::string> words;
    std::vector<uint8_t> command;
    const char* printed;
};

class LightsCommandTest : public CommandTest, public ::testing::WithParamInterface<LightsCase> {};

// The device announces the channel first, since the command waits for that before it sends.
TEST_P(LightsCommandTest, SendsOneCommandOnTheStatusLightsChannel) {
    std::optional<IntercomFrame> sent;
    int status = run(GetParam().words, [&](FakeDevice& device) {
        handshake(device);
        device.announce(IntercomChannelIdStatusLights);
        sent = next_data_frame(device);
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    // ASSERT, because the lines below dereference the frame; it is empty when the host closed the
    // line without sending.
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->channel_id, IntercomChannelIdStatusLights);
    EXPECT_EQ(payload_of(*sent), GetParam().command);
    EXPECT_EQ(out_.str(), GetParam().printed);
}

// Without --color the colour is white. Off carries those white bytes too, but its printed line
// leaves the colour out. FadeColourFirst puts the option before the action and uses the '=' form
// with a '#': c86400 goes out as 00 64 C8.
INSTANTIATE_TEST_SUITE_P(
    Cases, LightsCommandTest,
    ::testing::Values(
        LightsCase{"StaticRed", {"lights", "preset", "static", "--color", "ff0000"}, {0, 1, 0, 0, 0xFF, 0xFF},
                   "LED: preset static, colour ff0000\n"},
        LightsCase{"BlinkDefaultWhite", {"lights", "preset", "blink"}, {0, 4, 0xFF, 0xFF, 0xFF, 0xFF},
                   "LED: preset blink, colour ffffff\n"},
        LightsCase{"FadeColourFirst", {"lights", "--color=#c86400", "preset", "fade"}, {0, 2, 0x00, 0x64, 0xC8, 0xFF},
                   "LED: preset fade, colour c86400\n"},
        LightsCase{"Off", {"lights", "preset", "off"}, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "LED: preset off\n"},
        LightsCase{"Brightness", {"lights", "brightness", "40"}, {1, 40, 0, 0, 0, 0}, "LED: brightness 40 %\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both frames are read by one script, and run() has a single socketpair, so they must share a
// connection. The order matters to the test: 30 % arrives before the preset, while the user sees
// one combined line.
TEST_F(CommandTest, PresetWithBrightnessSendsTheBrightnessFirstInTheSameConnection) {
    std::optional<IntercomFrame> first, second;
    int status = run({"lights", "preset", "static", "--color", "ff0000", "--brightness", "30"}, [&](FakeDevice& device) {
        handshake(device);
        device.announce(IntercomChannelIdStatusLights);
        first = next_data_frame(device);
        second = next_data_frame(device);
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(payload_of(*first), (std::vector<uint8_t>{1, 30, 0, 0, 0, 0}));
    EXPECT_EQ(payload_of(*second), (std::vector<uint8_t>{0, 1, 0, 0, 0xFF, 0xFF}));
    EXPECT_EQ(out_.str(), "LED: preset static, colour ff0000, brightness 30 %\n");
}

// Each mistake must be found before connecting: exit status 2, a message that starts with the
// subcommand's name, and no call of the factory.
TEST_F(CommandTest, WrongCommandLinesNeverReachTheDevice) {
    // Some rows depend on files: one that cannot be read and an empty one (/dev/null) are refused
    // as wrong command lines, so their contents are checked before the link is opened. The exec
    // row with a carriage return inside would otherwise type two lines into the terminal.
    const std::vector<std::vector<std::string>> cases = {
        {"lights"},
        {"lights", "brightness", "101"},
        {"lights", "brightness", "-1"},
        {"lights", "brightness", "50%"},
        {"lights", "preset", "sparkle"},
        {"lights", "preset", "static", "--color", "red"},
        {"lights", "preset", "static", "--color"},
        {"lights", "brightness", "5", "--color", "ff0000"},
        {"lights", "preset", "static", "--brightness", "101"},
        {"lights", "preset", "static", "--brightness"},
        {"lights", "brightness", "5", "--brightness", "6"},
        {"lights", "dim"},
        {"sync", "--settle", "soon"},
        {"input", "extra"},
        {"monitor", "--open", "Radio"},
        {"exec"},
        {"exec", "echo one\recho two"},
        {"shell", "now"},
        {"tls"},
        {"tls", "cert"},
        {"tls", "cert", "2"},
        {"tls", "cert", "1", "extra"},
        {"tls", "sign", "1"},
        {"tls", "sign", "device", "/nonexistent/message"},
        {"tls", "sign", "1", "/dev/null", "--pem"},
        {"tls", "verify", "1"},
        {"tls", "cert", "1", "--timeout", "0"},
        {"backup"},
        {"backup", "read"},
        {"backup", "write"},
        {"backup", "write", "/nonexistent/image"},
        {"backup", "write", "/dev/null"},
        {"backup", "wipe-user", "now"},
        {"backup", "restore", "x"},
    };
    for(const auto& words : cases) {
        // Cleared for each row, since the check below looks at the very start of the text.
        err_.str("");
        int status = run(words, [](FakeDevice&) {});
        EXPECT_EQ(status, kExitUsage) << words[0] << " " << (words.size() > 1 ? words[1] : "");
        // rfind with position 0 can match only at the start, so this means "begins with".
        EXPECT_EQ(err_.str().rfind("hostlink " + words[0] + ": ", 0), 0u) << err_.str();
    }
    EXPECT_EQ(factory_calls_, 0);
}

// Numbers beyond a long never wrap into the range: 4294967396 is 100 once cut to 32 bits.
TEST(ParseNumber, TakesWholeNumbersInTheRangeOnly) {
    struct Case {
        const char* text;
        bool ok;
        long value;
    };
    // The range in use is -10 to 100. 4294967297 would be 1 and -4294967296 would be 0 if cut to
    // 32 bits, both inside the range, so these rows catch a conversion that wraps. Leading zeros
    // and a plus sign are accepted; blanks on either side and a sign without digits are not.
    const Case cases[] = {
        {"0", true, 0},           {"100", true, 100},         {"+7", true, 7},
        {"-5", true, -5},         {"000000000000042", true, 42}, {"101", false, 0},
        {"4294967396", false, 0}, {"4294967297", false, 0},   {"-4294967296", false, 0},
        {"99999999999999999999999", false, 0}, {"", false, 0}, {"-", false, 0},
        {"1e3", false, 0},        {" 5", false, 0},           {"5 ", false, 0},
    };
    for(const Case& c : cases) {
        long value = -1;
        EXPECT_EQ(parse_number(c.text, -10, 100, value), c.ok) << c.text;
        // For a refused text only the return value is checked, so the 0 in those rows has no
        // meaning.
        if(c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// The same wrapping danger, seen through the options of real subcommands: a huge number must not
// quietly turn into a small valid one.
TEST_F(CommandTest, NumbersOutOfRangeAreAWrongCommandLineNamingTheOptionAndItsRange) {
    struct Case {
        std::vector<std::string> words;
        const char* message;
    };
    // Cut to 32 bits, these numbers would be accepted: 4294967396 becomes 100, 4294967297 and
    // -4294967295 become 1, and 4294967296 becomes 0. The last row is 2^64, which would be 0 in 64
    // bits.
    const Case cases[] = {
        {{"lights", "brightness", "4294967396"}, "brightness takes a percentage from 0 to 100"},
        {{"lights", "preset", "static", "--brightness", "4294967396"}, "--brightness takes a percentage from 0 to 100"},
        {{"input", "--count", "4294967297"}, "--count needs a number of events (0 to 1000000000)"},
        {{"monitor", "--count", "-4294967295"}, "--count needs a number of frames (0 to 1000000000)"},
        {{"exec", "--timeout", "4294967297", "echo"}, "--timeout needs a time in milliseconds (1 to 3600000)"},
        {{"sync", "--settle", "4294967296"}, "--settle needs a time in milliseconds (0 to 600000)"},
        {{"sync", "--timeout", "18446744073709551616"}, "--timeout needs a time in milliseconds (0 to 600000)"},
    };
    for(const Case& c : cases) {
        err_.str("");
        EXPECT_EQ(run(c.words, [](FakeDevice&) {}), kExitUsage) << c.words[0] << " " << c.words[1];
        // The line break is part of the comparison, so the first line has to match to its end,
        // range included.
        EXPECT_EQ(err_.str().rfind("hostlink " + c.words[0] + ": " + c.message + "\n", 0), 0u) << err_.str();
    }
    EXPECT_EQ(factory_calls_, 0);
}

// Goes through the registry rather than a fixed list, so a newly added subcommand is held to the
// same rules: the common usage line first, an example somewhere in the text, and no connection
// made for it.
TEST_F(CommandTest, EverySubcommandHasHelp) {
    for(const Subcommand* subcommand : subcommands()) {
        out_.str("");
        EXPECT_EQ(run({subcommand->name, "--help"}, [](FakeDevice&) {}), kExitOk);
        EXPECT_EQ(out_.str().rfind(std::string("Usage: hostlink --socket PATH [--revision REV] [--wait MS] ") + subcommand->name, 0), 0u)
            << out_.str();
        EXPECT_NE(out_.str().find("Example"), std::string::npos) << subcommand->name;
    }
    EXPECT_EQ(factory_calls_, 0);
}

// The handshake succeeds but no channel is announced, so each command must fail with status 1 and
// name both the channel and the firmware service behind it.
TEST_F(CommandTest, AChannelTheDeviceNeverOpensIsNamed) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"lights", "preset", "off"}, "StatusLights channel within 0 ms; check that the firmware's status_lights service runs\n"},
        {{"input"}, "Input channel within 0 ms; check that the firmware's input service runs\n"},
        {{"exec", "uptime"}, "Cli channel within 0 ms; check that the firmware's cli_intercom service runs\n"},
    };
    global_.channel_wait_ms = 0;  // (--wait 0) no waiting: the device has not opened it yet, and never will
    for(const auto& [words, message] : cases) {
        err_.str("");
        // The host gives up at once, possibly before the line took its last echo.
        int status = run(words, [](FakeDevice& device) { device.handshake(kRevision); });
        EXPECT_EQ(status, kExitFailed) << words[0];
        std::string expected = "hostlink " + words[0] + ": the device did not open its " + message;
        std::string said = err_.str();
        // Compares only the end of the text, because the progress line about synchronising comes
        // before it. The min keeps the start position from wrapping below zero when less was
        // printed than expected; substr would throw then.
        EXPECT_EQ(said.substr(said.size() - std::min(said.size(), expected.size())), expected) << said;
    }
}

// Covers a line closed after synchronisation, for two commands that wait without a limit. The
// message has to tell this apart from a device that was absent from the start.
TEST_F(CommandTest, ALinkLostMidwayEndsWithItsReason) {
    const std::vector<std::string> cases[] = {{"input"}, {"monitor"}};
    for(const auto& words : cases) {
        err_.str("");
        int status = run(words, [](FakeDevice& device) {
            handshake(device);
            // Lets `input` get past its wait for the channel, so that it is already listening when
            // the line closes.
            device.announce(IntercomChannelIdInput);
            device.read_frame();  // the host's first heartbeat: it is up
            device.close_line();
        });
        EXPECT_EQ(status, kExitFailed) << words[0];
        std::string expected = "hostlink " + words[0] +
                               ": device stopped answering: it closed the line; restart it and synchronise again\n";
        // As above, the end of the text is compared and the progress output before it ignored.
        std::string said = err_.str();
        EXPECT_EQ(said.substr(said.size() - std::min(said.size(), expected.size())), expected) << said;
    }
}

// The fourth event ends the command by itself through --count, so the script needs neither the
// stop flag nor the clock.
TEST_F(CommandTest, InputPrintsEachEventAsItArrives) {
    int status = run({"input", "--count", "4"}, [](FakeDevice& device) {
        handshake(device);
        // The host's announcement is read before the device answers with its own, which checks
        // that the host opens the channel without waiting for the device to do so.
        std::optional<IntercomFrame> ready = device.read_frame_skipping_heartbeats();
        ASSERT_TRUE(ready);
        EXPECT_EQ(payload_of(*ready), (std::vector<uint8_t>{IntercomMetaFrameTypeChannelReady, IntercomChannelIdInput}))
            << "the host opens the input channel, or the device never sends";
        device.announce(IntercomChannelIdInput);
        // The same button is sent as pressed and then released, so the action byte is told apart
        // from the button. FE FF is 0xFFFE, a signed -2.
        const std::vector<std::vector<uint8_t>> events = {{1, 0, 1, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}, {2, 0, 0xFE, 0xFF}};
        for(const auto& event : events) device.send_frame(IntercomChannelIdInput, event.data(), event.size());
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    EXPECT_EQ(out_.str(), "switch Status\nbutton Ok Press\nbutton Ok Release\nencoder -2\n");
    EXPECT_NE(err_.str().find("Listening for input events"), std::string::npos);
}

// Sends two frames, waits until both are in the file, stops the command as Ctrl+C would, and then
// takes the capture file apart byte by byte.
TEST_F(CommandTest, NetWritesTheDevicesFramesToACaptureFile) {
    // The process number keeps test processes that run at the same time from writing to one file.
    const std::string path = ::testing::TempDir() + "q73-net-" + std::to_string(getpid()) + ".pcap";
    // Different sizes and fill bytes, so swapped, merged or shortened records would show.
    std::vector<uint8_t> arp(60, 0xAA), ipv4(100, 0x45);
    int status = run({"net", "--pcap", path}, [&](FakeDevice& device) {
        handshake(device);
        device.announce(IntercomChannelIdWifiData);
        device.send_frame(IntercomChannelIdWifiData, arp.data(), arp.size());
        device.send_frame(IntercomChannelIdWifiData, ipv4.data(), ipv4.size());
        // A pcap file has a 24-byte header and 16 bytes before each frame: 24 + 16 + 60 + 16 + 100
        // = 216 bytes.
        const size_t whole = 24 + 16 + arp.size() + 16 + ipv4.size();
        // The file is written by the command's thread in real time, so it is polled about once a
        // millisecond, at most 5000 times. Stopping before it is complete could lose a frame. If
        // it does not get there, the loop simply ends and the size check after the run reports it.
        for(int i = 0; i < 5000; i++) {
            FILE* f = std::fopen(path.c_str(), "rb");
            // Stays -1 while the file does not exist yet, so that case is just another round.
            long size = -1;
            if(f && std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
            if(f) std::fclose(f);
            if(size == static_cast<long>(whole)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Set before the clock moves: the advance wakes the command from its wait, and it must
        // find the flag already set.
        stop_ = true;
        clock_.advance(200);  // the wait for the next frame ends
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    EXPECT_NE(err_.str().find("0 frames to the device, 2 from it, 0 dropped"), std::string::npos) << err_.str();
    std::vector<uint8_t> file;
    if(FILE* f = std::fopen(path.c_str(), "rb")) {
        for(int c; (c = std::fgetc(f)) != EOF;) file.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    // ASSERT, since the fixed offsets below would reach beyond a shorter file.
    ASSERT_EQ(file.size(), 24 + 16 + arp.size() + 16 + ipv4.size());
    // The pcap magic number a1b2c3d4 in little-endian order, which tells readers the byte order of
    // all the headers.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 4), (std::vector<uint8_t>{0xd4, 0xc3, 0xb2, 0xa1}));
    // The captured length is at offset 8 of a record's header, and the first record starts right
    // after the 24-byte file header. 60 fits into its lowest byte.
    EXPECT_EQ(file[24 + 8], 60) << "the first record holds 60 bytes";
    // The first frame's bytes run from 24 + 16 = 40 to 100. The second record's header takes 100
    // to 116, and its frame fills the rest of the file.
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 40, file.begin() + 100), arp);
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 116, file.end()), ipv4);
    std::remove(path.c_str());
}

// Checks the wording and that the status is not 0, but leaves open which failure status it is.
TEST_F(CommandTest, NetCommandLinesThatAreRefused) {
    // An option without a value and one with an empty value get different messages. 'a/b' is
    // refused because a Linux interface name cannot contain a slash.
    const struct {
        std::vector<std::string> words;
        const char* message;
    } cases[] = {
        {{"net"}, "say where the frames go: --tap IFNAME, --pcap FILE or both"},
        {{"net", "--tap"}, "--tap needs the name of a TAP device"},
        {{"net", "--pcap", ""}, "--pcap needs the path of the capture file to write"},
        {{"net", "--pcap", "x.pcap", "extra"}, "unexpected argument 'extra'"},
        {{"net", "--tap", "a/b"}, "'a/b' is not an interface name"},
    };
    for(const auto& c : cases) {
        err_.str("");
        int status = run(c.words, [](FakeDevice&) {});
        EXPECT_NE(status, kExitOk) << c.message;
        EXPECT_NE(err_.str().find(c.message), std::string::npos) << err_.str();
    }
}

// Meta frames are not filtered out here: the heartbeat counts towards --count 2 just like the Ble
// frame. With --open the host announces a channel that it would otherwise leave closed.
TEST_F(CommandTest, MonitorShowsEveryFrameIncludingMeta) {
    int status = run({"monitor", "--count", "2", "--open", "Ble"}, [](FakeDevice& device) {
        handshake(device);
        std::optional<IntercomFrame> ready = device.read_frame_skipping_heartbeats();
        ASSERT_TRUE(ready);
        EXPECT_EQ(payload_of(*ready), (std::vector<uint8_t>{IntercomMetaFrameTypeChannelReady, IntercomChannelIdBle}));
        device.heartbeat();
        device.send_frame(IntercomChannelIdBle, "abc", 3);
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    // Both times are 0 because the script leaves the clock alone.
    EXPECT_EQ(out_.str(),
              "       0 ms  Meta 2 bytes: 01 00 (Heartbeat)\n"
              "       0 ms  Ble 3 bytes: 61 62 63\n");
}

// Plays a whole terminal session. Of all that the device sends (banner, colour codes, prompts, the
// echo of the typed line), only the command's own output may reach the user.
TEST_F(CommandTest, ExecRunsOneLineInAFreshTerminalAndPrintsOnlyItsOutput) {
    std::vector<std::vector<uint8_t>> received;
    std::string typed;
    int status = run({"exec", "echo", "hello"}, [&](FakeDevice& device) {
        handshake(device);
        device.announce(IntercomChannelIdCli);
        for(int i = 0; i < 3; i++) {  // ChannelReady, Disconnect, Spawn
            std::optional<IntercomFrame> frame = device.read_frame_skipping_heartbeats();
            ASSERT_TRUE(frame);
            received.push_back(payload_of(*frame));
        }
        // The greeting a new terminal shows, ending in the prompt. It contains escape sequences
        // and blank lines, and none of it may be printed.
        send_terminal_text(device, "\033[97mWelcome to the device\r\nRead the manual\r\n\r\n\033[0m\r\n917>: ");
        // The typed line may arrive in any number of frames, so keys are gathered until the
        // carriage return that enters it.
        while(typed.find('\r') == std::string::npos) {
            std::optional<IntercomFrame> frame = next_data_frame(device);
            ASSERT_TRUE(frame);
            ASSERT_EQ(frame->data[0] >> 6, 2) << "keys come as Data messages";
            // The first byte is the message header; only the bytes after it are keys.
            typed.append(reinterpret_cast<const char*>(frame->data + 1), frame->data_size - 1u);
        }
        // The echo, one line of output, a blank line and the next prompt, which marks the end of
        // the command. Only "hello" is to be printed, with a plain line feed.
        send_terminal_text(device, "echo hello\r\nhello\r\n\r\n917>: ");
        // The host's last message, expected to be Disconnect, so that the terminal does not stay
        // open after the command.
        std::optional<IntercomFrame> bye = next_data_frame(device);
        ASSERT_TRUE(bye);
        received.push_back(payload_of(*bye));
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    EXPECT_EQ(out_.str(), "hello\n");
    EXPECT_EQ(typed, "echo hello\r");
    // Control messages are one byte with the type in the top two bits: 0x40 is type 1, Disconnect,
    // and 0x00 is type 0, Spawn. Disconnecting first ends any session left over, so the command
    // runs in a fresh one.
    const std::vector<std::vector<uint8_t>> expected = {
        {IntercomMetaFrameTypeChannelReady, IntercomChannelIdCli}, {0x40}, {0x00}, {0x40}};
    EXPECT_EQ(received, expected) << "channel, Disconnect before Spawn, then Disconnect at the end";
}


// The device reports its status and then a value written by the phone. The command has to print
// both and answer the second, or the device would not know that the value was received.
TEST_F(CommandTest, BleWatchPrintsStatusAndPhoneValuesAndAcknowledgesThem) {
    char dir[] = "/tmp/q73-ble-watch-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // A directory of its own, because the command keeps a file named after the socket path with
    // ".ble-seq" at the end. It is removed at the end of the test.
    global_.socket = std::string(dir) + "/link.sock";
    std::vector<uint8_t> ack;
    int status = run({"ble", "watch"}, [&](FakeDevice& device) {
        handshake(device);
        device.announce(IntercomChannelIdBle);
        BleState state{};
        state.status = BleServiceStatusConnected;
        std::strcpy(state.remote_device_address, "12:34:56:78:9A:BC");
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&state);
        // The status goes over the line as the raw bytes of the struct, which is why `state` was
        // zeroed before its fields were set.
        ble::Frame set_status = ble::system_request(BleCommandSetStatus, std::vector<uint8_t>(raw, raw + sizeof(state)));
        std::vector<uint8_t> payload = ble::encode(set_status);
        device.send_frame(IntercomChannelIdBle, payload.data(), payload.size());
        payload = ble::encode(ble::service_frame(BleServiceIndexNordicUart, BleServiceCommandUpdate,
                                                 BleIntercomFrameTypeRequest, 4,
                                                 {{0, BleIntercomFrameTypeRequest, 6, {'h', 'i'}}}));
        device.send_frame(IntercomChannelIdBle, payload.data(), payload.size());
        // The acknowledgement is awaited before the stop flag is set; otherwise the command could
        // end without having sent it.
        std::optional<IntercomFrame> reply = next_data_frame(device);
        if(reply) ack = payload_of(*reply);
        stop_ = true;
        clock_.advance(200);
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    EXPECT_EQ(out_.str(),
              "status Connected 12:34:56:78:9A:BC\n"
              "Nordic UART / Uart Rx written: \"hi\"\n");
    std::optional<ble::Frame> frame = ble::decode(ack);
    ASSERT_TRUE(frame) << "the phone's value is acknowledged";
    EXPECT_EQ(frame->header.source, BleIntercomFrameSourceService);
    EXPECT_EQ(frame->header.command, BleServiceCommandUpdate);
    EXPECT_EQ(frame->header.service_index, BleServiceIndexNordicUart);
    std::vector<ble::Entry> entries;
    // Header and entries are decoded separately: the frame's data is a list of entries, each with
    // its own type and number, and the acknowledgement is made per entry.
    ASSERT_TRUE(ble::decode_entries(frame->data, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].frame_type, BleIntercomFrameTypeResponse);
    EXPECT_EQ(entries[0].seq_num, 6u) << "with the number the device sent";
    // The file has to go first, since rmdir removes only an empty directory.
    std::remove((global_.socket + ".ble-seq").c_str());
    rmdir(dir);
}

// The device's side of the property report: each property one 259-byte frame.
void send_property(FakeDevice& device, const std::string& key, const std::string& value, bool last) {
    // Layout: key at 0 to 127, a zero byte, value at 129 to 256, a zero byte, and the "last" mark
    // at 258. Starting from zeros and copying at most 128 bytes keeps both texts terminated.
    std::vector<uint8_t> frame(259, 0);
    memcpy(frame.data(), key.data(), std::min<size_t>(key.size(), 128));
    memcpy(frame.data() + 129, value.data(), std::min<size_t>(value.size(), 128));
    frame[258] = last ? 1 : 0;
    device.send_frame(IntercomChannelIdSlInfo, frame.data(), frame.size());
}

// Until the host opens the device-information channel, then the device opens it too.
void open_info(FakeDevice& device) {
    // A failed ASSERT leaves only this helper; the script that called it goes on, and the failure
    // is still recorded.
    ASSERT_TRUE(device.handshake(kRevision));
    std::optional<IntercomFrame> ready = device.read_frame_skipping_heartbeats();
    ASSERT_TRUE(ready);
    EXPECT_EQ(payload_of(*ready), (std::vector<uint8_t>{IntercomMetaFrameTypeChannelReady, IntercomChannelIdSlInfo}));
    device.announce(IntercomChannelIdSlInfo);
}

TEST_F(CommandTest, InfoPrintsTheReportUpToItsLastProperty) {
    // Captures nothing, so the same script serves both runs; each run gets a new line and a new
    // device.
    const auto script = [](FakeDevice& device) {
        open_info(device);
        send_property(device, "sl_firmware_commit", "0123abcd", false);
        send_property(device, "sl_wifi_mac", "02:17:91:00:00:01", false);
        send_property(device, "sl_odd", "quote \" and back\\slash", false);
        // The mark on this property ends the report. The one sent after it must not be printed,
        // even though it arrives on the same channel.
        send_property(device, "sl_mbr_variant", "01", true);
        send_property(device, "sl_after_the_last", "never shown", false);
    };
    EXPECT_EQ(run({"info"}, script), kExitOk) << err_.str();
    // Values are aligned two blanks after the longest name, here the 18 characters of
    // sl_firmware_commit. Text output shows the quote and the backslash as they are.
    EXPECT_EQ(out_.str(),
              "sl_firmware_commit  0123abcd\n"
              "sl_wifi_mac         02:17:91:00:00:01\n"
              "sl_odd              quote \" and back\\slash\n"
              "sl_mbr_variant      01\n");
    out_.str("");
    EXPECT_EQ(run({"info", "--json"}, script), kExitOk) << err_.str();
    // JSON needs both characters escaped, and there must be no comma after the last property.
    EXPECT_EQ(out_.str(),
              "{\n"
              "  \"sl_firmware_commit\": \"0123abcd\",\n"
              "  \"sl_wifi_mac\": \"02:17:91:00:00:01\",\n"
              "  \"sl_odd\": \"quote \\\" and back\\\\slash\",\n"
              "  \"sl_mbr_variant\": \"01\"\n"
              "}\n");
}

TEST_F(CommandTest, InfoWithoutTheLastPropertySaysWhatArrivedBeforeTheTimeOut) {
    // The last property is missing, so the command must run into its time-out, still print what it
    // has, and fail.
    int status = run({"info", "--timeout", "500"}, [this](FakeDevice& device) {
        open_info(device);
        send_property(device, "sl_firmware_commit", "0123abcd", false);
        // 3 bytes instead of 259: to be reported on the error stream and skipped, without ending
        // the report or counting as a property.
        const uint8_t short_frame[] = {1, 2, 3};
        device.send_frame(IntercomChannelIdSlInfo, short_frame, sizeof short_frame);
        send_property(device, "sl_wifi_mac", "unknown", false);
        // Once the host holds all three (after the announcement), its time runs out, wherever
        // it took the start of its wait from.
        while(link_ == nullptr || link_.load()->stats().frames_received < 4) std::this_thread::yield();
        // 100 steps of 100 ms make 10000 ms of virtual time, 20 times the limit of 500. The short
        // real pause gives the command's thread a chance to notice each step.
        for(int i = 0; i < 100; i++) {
            clock_.advance(100);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        device.read_frame();  // until the host closes the line
    });
    EXPECT_EQ(status, kExitFailed);
    EXPECT_EQ(out_.str(), "sl_firmware_commit  0123abcd\nsl_wifi_mac         unknown\n");
    EXPECT_NE(err_.str().find("ignored a frame of 3 bytes on the SlInfo channel"), std::string::npos) << err_.str();
    // Two, not three: the malformed frame is left out of the count.
    EXPECT_NE(err_.str().find("hostlink info: 2 properties arrived, but not the last one within 500 ms"),
              std::string::npos)
        << err_.str();
}

// ---- hostlink matter -----------------------------------------------------------------------

namespace matter = hostlink::matter;

// Until the host opens the Matter channel, then the device opens it too.
void open_matter(FakeDevice& device) {
    // Same order as open_info: the host announces the channel first, and the device's own
    // announcement lets the command go on.
    ASSERT_TRUE(device.handshake(kRevision));
    std::optional<IntercomFrame> ready = device.read_frame_skipping_heartbeats();
    ASSERT_TRUE(ready);
    EXPECT_EQ(payload_of(*ready), (std::vector<uint8_t>{IntercomMetaFrameTypeChannelReady, IntercomChannelIdMatter}));
    device.announce(IntercomChannelIdMatter);
}

void send_matter(FakeDevice& device, MatterIntercomFrameType type, uint8_t value = 0) {
    // `value` is the single byte that the short reports carry; types that need none leave it at 0.
    std::vector<uint8_t> frame = matter::encode(type, value);
    device.send_frame(IntercomChannelIdMatter, frame.data(), frame.size());
}

// The host's next Matter frame.
std::optional<MatterIntercomFrame> read_matter(FakeDevice& device) {
    std::optional<IntercomFrame> frame = next_data_frame(device);
    // The host closed the line without sending anything; tests that expect a frame assert on the
    // result.
    if(!frame) return std::nullopt;
    EXPECT_EQ(frame->channel_id, IntercomChannelIdMatter);
    return matter::decode(payload_of(*frame));
}

// Writes the bytes to a new file and returns its path; the caller removes it. mkstemp replaces the
// X's in the array, so it cannot be a string constant. The checks are EXPECTs because ASSERT does
// not compile in a function that returns a value.
std::string temp_file(const std::vector<uint8_t>& bytes) {
    char path[] = "/tmp/q73-matter-cd-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    return path;
}

TEST_F(CommandTest, MatterInitSendsTheDeclarationAndWaitsForTheStack) {
    std::vector<uint8_t> declaration(237);
    // Falling from 255 to 19 without repeating a value, so a shifted or shortened copy would be
    // noticed.
    for(size_t i = 0; i < declaration.size(); i++) declaration[i] = static_cast<uint8_t>(255 - i);
    std::string cd = temp_file(declaration);
    std::optional<MatterIntercomFrame> sent;
    int status = run({"matter", "init", "--cd", cd, "--hw-version", "7", "--hw-version-string", "rev B"},
                     [&](FakeDevice& device) {
                         open_matter(device);
                         // The reports follow only after the host's initialisation was read.
                         // BackendReady comes last because it ends the command's wait; the switch
                         // state and the fabric count before it make up the printed summary.
                         sent = read_matter(device);
                         send_matter(device, MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn);
                         send_matter(device, MatterIntercomFrameTypeFabricCountUpdate, 1);
                         send_matter(device, MatterIntercomFrameTypeBackendReady);
                     });
    std::remove(cd.c_str());
    EXPECT_EQ(status, kExitOk) << err_.str();
    EXPECT_EQ(out_.str(), "Matter ready: switch On, 1 fabric\n");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type, MatterIntercomFrameTypeInitialization);
    EXPECT_EQ(sent->initialization.hardware_version_num, 7);
    EXPECT_STREQ(sent->initialization.hardware_version_str, "rev B");
    // The length is asserted first, so that the comparison below is made only between data of
    // equal size.
    ASSERT_EQ(sent->initialization.cd.length, declaration.size());
    EXPECT_TRUE(std::equal(declaration.begin(), declaration.end(), sent->initialization.cd.data));
}

// The word "BIG" in `words` stands for the path of an oversized file that the test creates;
// `message` has to appear somewhere in the error text.
struct MatterUsageCase {
    const char* name;
    std::vector<std::string> words;
    const char* message;
};

class MatterUsageTest : public CommandTest, public ::testing::WithParamInterface<MatterUsageCase> {};

TEST_P(MatterUsageTest, RefusesTheCommandLineWithoutConnecting) {
    // 513 bytes is one more than the limit. The file has to exist, as its size is what gets
    // refused.
    std::string big = temp_file(std::vector<uint8_t>(513, 0x30));
    std::vector<std::string> words = GetParam().words;
    // The parameters are fixed when the tests are registered, before the file has a name, so its
    // path is filled in here.
    for(std::string& w : words) {
        if(w == "BIG") w = big;
    }
    int status = run(words, [](FakeDevice&) {});
    std::remove(big.c_str());
    EXPECT_EQ(status, kExitUsage);
    EXPECT_EQ(factory_calls_, 0) << "nothing reaches the device";
    EXPECT_NE(err_.str().find(GetParam().message), std::string::npos) << err_.str();
}

// The hardware version rows also pass the oversized file but expect their own message, so those
// options have to be refused before the declaration's size is. The long text has exactly 20
// characters, one above the limit.
INSTANTIATE_TEST_SUITE_P(
    Words, MatterUsageTest,
    ::testing::Values(
        MatterUsageCase{"BigDeclaration", {"matter", "init", "--cd", "BIG"}, "a certification declaration takes at most 512 bytes, not 513"},
        MatterUsageCase{"NoDeclaration", {"matter", "init"}, "init needs the certification declaration: --cd FILE"},
        MatterUsageCase{"UnreadableDeclaration", {"matter", "init", "--cd", "/nonexistent/cd.der"}, "cannot read the certification declaration"},
        MatterUsageCase{"HardwareVersionAbove255", {"matter", "init", "--cd", "BIG", "--hw-version", "256"}, "--hw-version takes a number from 0 to 255"},
        MatterUsageCase{"LongHardwareVersionText", {"matter", "init", "--cd", "BIG", "--hw-version-string", "twenty characters!!!"},
                        "at most 19 characters, not 20"},
        MatterUsageCase{"SwitchWithoutState", {"matter", "switch"}, "switch takes on, off or toggle"},
        MatterUsageCase{"SwitchUnknownState", {"matter", "switch", "up"}, "switch takes on, off or toggle, not 'up'"},
        MatterUsageCase{"StartupUnknownMode", {"matter", "startup", "previous"}, "startup takes off, on, toggle or last, not 'previous'"},
        MatterUsageCase{"ResetWithArgument", {"matter", "reset", "now"}, "reset takes no argument 'now'"},
        MatterUsageCase{"InitOptionElsewhere", {"matter", "commission", "--cd", "BIG"}, "--cd, --hw-version and --hw-version-string go with init"},
        MatterUsageCase{"UnknownAction", {"matter", "blink"}, "unknown action 'blink'"}),
    [](const ::testing::TestParamInfo<MatterUsageCase>& info) { return std::string(info.param.name); });

// `value` is the first byte of the payload in the frame that the host is expected to send.
struct MatterSendCase {
    const char* name;
    std::vector<std::string> words;
    MatterIntercomFrameType type;
    uint8_t value;
    const char* printed;
};

class MatterSendTest : public CommandTest, public ::testing::WithParamInterface<MatterSendCase> {};

// The device sends nothing after opening the channel, so these commands must finish without
// waiting for an answer.
TEST_P(MatterSendTest, SendsOneFrame) {
    const MatterSendCase& c = GetParam();
    std::optional<MatterIntercomFrame> sent;
    int status = run(c.words, [&](FakeDevice& device) {
        open_matter(device);
        sent = read_matter(device);
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    EXPECT_EQ(out_.str(), c.printed);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type, c.type);
    EXPECT_EQ(sent->payload[0], c.value);
}

// The start-up modes go out as numbers: off is 0, toggle 2 and last 3. Reset has no value, so its
// first payload byte must be 0.
INSTANTIATE_TEST_SUITE_P(
    Words, MatterSendTest,
    ::testing::Values(
        MatterSendCase{"SwitchOn", {"matter", "switch", "on"}, MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn, "switch On\n"},
        MatterSendCase{"SwitchOff", {"matter", "switch", "off"}, MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff, "switch Off\n"},
        MatterSendCase{"StartupOff", {"matter", "startup", "off"}, MatterIntercomFrameTypeSwitchStartupMode, 0, "start-up mode off\n"},
        MatterSendCase{"StartupToggle", {"matter", "startup", "toggle"}, MatterIntercomFrameTypeSwitchStartupMode, 2, "start-up mode toggle\n"},
        MatterSendCase{"StartupLast", {"matter", "startup", "last"}, MatterIntercomFrameTypeSwitchStartupMode, 3, "start-up mode last\n"},
        MatterSendCase{"Reset", {"matter", "reset"}, MatterIntercomFrameTypeReset, 0,
                       "Factory reset requested: the device forgets its fabrics and Matter settings\n"}),
    [](const ::testing::TestParamInfo<MatterSendCase>& info) { return std::string(info.param.name); });

// Two reports are sent, Off and then On, so the test fails if the command goes by the first
// instead of the latest: the opposite of On is Off.
TEST_F(CommandTest, MatterToggleSendsTheOppositeOfTheLastReportedState) {
    std::optional<MatterIntercomFrame> sent;
    int status = run({"matter", "switch", "toggle"}, [&](FakeDevice& device) {
        open_matter(device);
        // what a holder replays of this boot
        send_matter(device, MatterIntercomFrameTypeSwitchState, MatterSwitchStateOff);
        send_matter(device, MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn);
        while(link_ == nullptr || link_.load()->stats().frames_received < 3) std::this_thread::yield();
        // The script itself blocks in read_matter below, so another thread moves the clock: 200
        // steps of 50 ms, 10000 ms in all, enough for a wait for further reports to run out.
        std::thread advance([this] {
            for(int i = 0; i < 200; i++) {
                clock_.advance(50);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        sent = read_matter(device);
        // Needed before the script ends, because destroying a thread that was not joined
        // terminates the program.
        advance.join();
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    EXPECT_EQ(out_.str(), "switch Off\n");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->type, MatterIntercomFrameTypeSwitchState);
    EXPECT_EQ(sent->state, MatterSwitchStateOff);
}

// With --no-draw the QR code is printed as text only, which keeps the expected output short.
TEST_F(CommandTest, MatterCommissionPrintsBothCodes) {
    int status = run({"matter", "commission", "--no-draw"}, [](FakeDevice& device) {
        open_matter(device);
        std::optional<MatterIntercomFrame> request = read_matter(device);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->type, MatterIntercomFrameTypeCommission);
        MatterIntercomFrame codes;
        // Zeroing the whole struct first terminates the copied strings and gives every byte that
        // goes over the line a defined value.
        std::memset(&codes, 0, sizeof(codes));
        codes.type = MatterIntercomFrameTypePairingCodes;
        codes.pairing_codes.success = 1;
        std::strcpy(codes.pairing_codes.qr_code, "MT:Y.K90AFN00KA0648G00");
        std::strcpy(codes.pairing_codes.manual_code, "3497-011-2332");
        // Sent as the whole fixed-size struct, whatever the length of the codes, because the host
        // ignores frames of another size.
        device.send_frame(IntercomChannelIdMatter, &codes, sizeof(codes));
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    EXPECT_EQ(out_.str(),
              "Commissioning window open for 900 s\n"
              "Manual pairing code: 3497-011-2332\n"
              "QR code: MT:Y.K90AFN00KA0648G00\n");
}

TEST_F(CommandTest, MatterCommissionSaysWhenTheCodesFailed) {
    int status = run({"matter", "commission", "--no-draw"}, [](FakeDevice& device) {
        open_matter(device);
        read_matter(device);
        // A success value of 0: the device did answer, but without codes. That has to be a failure
        // with nothing among the results.
        send_matter(device, MatterIntercomFrameTypePairingCodes, 0);
    });
    EXPECT_EQ(status, kExitFailed);
    EXPECT_EQ(out_.str(), "");
    // The message is wrapped, so the line break is part of the searched text.
    EXPECT_NE(err_.str().find("could not make its\npairing codes"), std::string::npos) << err_.str();
}

TEST_F(CommandTest, MatterWatchPrintsTheDevicesReports) {
    int status = run({"matter", "watch"}, [this](FakeDevice& device) {
        open_matter(device);
        send_matter(device, MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusStarted);
        send_matter(device, MatterIntercomFrameTypeCommissionStatus, MatterCommissioningStatusComplete);
        send_matter(device, MatterIntercomFrameTypeFabricCountUpdate, 1);
        send_matter(device, MatterIntercomFrameTypeSwitchState, MatterSwitchStateOn);
        // A frame that is cut short must be reported and skipped, and the watch goes on. The
        // reports before it must all be printed.
        const uint8_t short_frame[] = {2, 0, 2};
        device.send_frame(IntercomChannelIdMatter, short_frame, sizeof short_frame);
        while(link_ == nullptr || link_.load()->stats().frames_received < 6) std::this_thread::yield();
        // Set only once six frames are in (the announcement, four reports and the short frame), so
        // that the stop does not overtake them. Advancing the clock then ends the command's wait.
        stop_ = true;
        clock_.advance(1000);
    });
    EXPECT_EQ(status, kExitOk) << err_.str();
    EXPECT_EQ(out_.str(), "commissioning Started\ncommissioning Complete\nfabrics 1\nswitch On\n");
    EXPECT_NE(err_.str().find("ignored a frame from the device: 3 bytes instead of 538"), std::string::npos)
        << err_.str();
}


// The device's side of a channel it opens once the host has: the host's ChannelReady, then ours.
void open_channel(FakeDevice& device, uint8_t channel) {
    ASSERT_TRUE(device.handshake(kRevision));
    std::optional<IntercomFrame> ready = device.read_frame_skipping_heartbeats();
    ASSERT_TRUE(ready);
    EXPECT_EQ(payload_of(*ready), (std::vector<uint8_t>{IntercomMetaFrameTypeChannelReady, channel}));
    device.announce(channel);
}

// Unlike the overload above, this one takes a readable name and adds the process number to it.
// Using a name again in the same process overwrites the file. The caller deletes it.
std::string temp_file(const std::string& name, const std::string& content) {
    std::string path = ::testing::TempDir() + "/hostlink-" + std::to_string(getpid()) + "-" + name;
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    return path;
}

// `tls sign` sends the file's bytes in one request and prints the answer's DER signature in
// hexadecimal; an error status is a device failure that says where to look.
TEST_F(CommandTest, TlsSignSendsTheFileAndPrintsTheSignature) {
    const std::string message = temp_file("message", "hello");
    // The same exchange twice, with only the status differing, so the different results can come
    // from nothing else.
    for(uint8_t status : {uint8_t{TlsCryptoStatusOk}, uint8_t{TlsCryptoStatusErrorInternal}}) {
        out_.str("");
        err_.str("");
        const auto script = [status](FakeDevice& device) {
            open_channel(device, IntercomChannelIdTlsCrypto);
            std::optional<IntercomFrame> frame = next_data_frame(device);
            ASSERT_TRUE(frame);
            ASSERT_EQ(frame->channel_id, IntercomChannelIdTlsCrypto);
            // The size is checked before the copy, which would otherwise read past the end of a
            // shorter frame.
            ASSERT_EQ(frame->data_size, TLS_CRYPTO_REQUEST_SIZE);
            TlsCryptoRequest request;
            memcpy(&request, frame->data, sizeof request);
            EXPECT_EQ(request.type, TlsCryptoRequestTypeSignMessage);
            // The "1" on the command line selects the device's key.
            EXPECT_EQ(request.key_id, TlsCryptoKeyIdDevice);
            EXPECT_EQ(request.message.length, 5u);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(request.message.bytes), 5), "hello");
            TlsCryptoResponse response;
            memset(&response, 0, sizeof response);
            response.type = request.type;
            response.status = status;
            // The answer repeats the request's number, so the host can match the two.
            response.id = request.id;
            const uint8_t signature[] = {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02};
            memcpy(response.signature.bytes, signature, sizeof signature);
            // The signature is filled in for the error status as well: the command has to go by
            // the status and must not print these bytes then.
            response.signature.length = sizeof signature;
            device.send_frame(IntercomChannelIdTlsCrypto, &response, sizeof response);
        };
        int exit = run({"tls", "sign", "1", message}, script);
        if(status == TlsCryptoStatusOk) {
            EXPECT_EQ(exit, kExitOk) << err_.str();
            // The 8 bytes as 16 lower-case digits, without separators.
            EXPECT_EQ(out_.str(), "3006020101020102\n");
        } else {
            EXPECT_EQ(exit, kExitFailed);
            EXPECT_EQ(out_.str(), "");
            EXPECT_NE(err_.str().find("is it provisioned?"), std::string::npos) << err_.str();
        }
    }
    unlink(message.c_str());
}

// `backup read` takes the acknowledge and the 40 chunks in order into a file for its owner only.
TEST_F(CommandTest, BackupReadWritesThe40ChunksToAPrivateFile) {
    const std::string image = ::testing::TempDir() + "/hostlink-" + std::to_string(getpid()) + "-image";
    const auto script = [](FakeDevice& device) {
        open_channel(device, IntercomChannelIdCryptoBackup);
        std::optional<IntercomFrame> frame = next_data_frame(device);
        ASSERT_TRUE(frame);
        ASSERT_EQ(frame->data_size, CRYPTO_BACKUP_EVENT_SIZE);
        // One struct serves for the request, the acknowledge and the chunks; it is cleared in
        // between so that nothing of the request is sent back.
        CryptoBackupEvent event;
        memcpy(&event, frame->data, sizeof event);
        EXPECT_EQ(event.cmd, CryptoBackupCmdRead);
        memset(&event, 0, sizeof event);
        event.cmd = CryptoBackupCmdAsk;
        device.send_frame(IntercomChannelIdCryptoBackup, &event, sizeof event);
        for(uint32_t chunk = 0; chunk < CRYPTO_BACKUP_CHUNK_COUNT; chunk++) {
            event.cmd = CryptoBackupCmdRead;
            event.data_size = CRYPTO_BACKUP_CHUNK_SIZE;
            // Each chunk is filled with its own number, so a lost, repeated or misplaced chunk
            // shows in the file.
            memset(event.data, static_cast<int>(chunk), sizeof event.data);
            device.send_frame(IntercomChannelIdCryptoBackup, &event, sizeof event);
        }
    };
    ASSERT_EQ(run({"backup", "read", "-o", image}, script), kExitOk) << err_.str();
    FILE* f = fopen(image.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One byte more than the image, so that a file that is too long is noticed: fread would then
    // return more than the area's size.
    std::vector<uint8_t> bytes(CRYPTO_BACKUP_AREA_SIZE + 1);
    size_t got = fread(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ASSERT_EQ(got, CRYPTO_BACKUP_AREA_SIZE);
    // The first byte of each chunk must be the chunk's number, 0 to 39.
    for(size_t i = 0; i < got; i += CRYPTO_BACKUP_CHUNK_SIZE) EXPECT_EQ(bytes[i], i / CRYPTO_BACKUP_CHUNK_SIZE) << i;
    struct stat st;
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // Read and write for the owner and nothing for others; the mask removes the bits that tell the
    // file's type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(image.c_str());
}

}  // namespace
}  // namespace hostlink::tool
