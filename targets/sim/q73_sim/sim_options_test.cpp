/* The command line of q73-sim and of its board-control client. */
#include "sim_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace q73_sim {
namespace {

// Feeds argument lists, without the program name, to parse_command_line and compares what comes
// back: a filled CommandLine on success, or nothing plus a message in `error`. Two tests look at
// simulator options, given and left out. Two tables then hold command lines that must be refused
// and board commands that must become one request line. The last test searches the two help texts
// for the words a user needs.
TEST(SimOptions, ReadsEveryOptionOfTheSimulator) {
    std::string error;
    auto line = parse_command_line({"--host-link", "/tmp/h.sock", "--control", "/tmp/c.sock", "--log", "/tmp/l",
                                    "--state", "/tmp/s", "--virtual", "--run-for", "10000", "--seed",
                                    "18446744073709551615", "--halt-on-crash", "--air-tap", "q73air", "--pcap", "/tmp/air.pcap"},
                                   error);
    // Stops the test here on a refusal, because the lines below dereference `line`; the parser's
    // message shows why.
    ASSERT_TRUE(line) << error;
    EXPECT_EQ(line->mode, CommandLine::Mode::Simulate);
    const SimOptions& o = line->sim;
    EXPECT_EQ(o.host_link, "/tmp/h.sock");
    EXPECT_EQ(o.control, "/tmp/c.sock");
    EXPECT_EQ(o.log, "/tmp/l");
    EXPECT_EQ(o.state, "/tmp/s");
    EXPECT_TRUE(o.virtual_time);
    EXPECT_EQ(o.run_for_ms, 10000u);
    // 18446744073709551615 is 2^64 - 1, the largest value the seed can hold, so parsing through a
    // signed or narrower type would fail here.
    EXPECT_EQ(o.seed, UINT64_MAX);
    EXPECT_TRUE(o.halt_on_crash);
    EXPECT_EQ(o.air_tap, "q73air");
    EXPECT_EQ(o.pcap, "/tmp/air.pcap");
}

TEST(SimOptions, DefaultsAreRealTimeForeverWithoutSockets) {
    std::string error;
    auto line = parse_command_line({}, error);
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->sim.virtual_time);
    // Tests that no value is present, not that it is zero: an optional holding 0 would fail.
    EXPECT_FALSE(line->sim.run_for_ms);
    EXPECT_FALSE(line->sim.seed);
    EXPECT_TRUE(line->sim.host_link.empty());
    EXPECT_TRUE(line->sim.log.empty());
}

// `error_part` is a fragment that must occur in the message, so the wording around it may change
// freely.
struct Wrong {
    std::vector<std::string> args;
    const char* error_part;
};

TEST(SimOptions, RefusesWrongCommandLinesSayingWhatToDo) {
    // The numbers sit just outside the limits: 0 and 4294967296 (2^32) miss the range 1 to
    // 4294967295, and 2^64 no longer fits the seed. A missing value and an empty one are separate
    // cases.
    const Wrong cases[] = {
        {{"--run-for"}, "--run-for needs a number"},
        {{"--run-for", "0"}, "from 1 to 4294967295"},
        {{"--run-for", "4294967296"}, "from 1 to 4294967295"},
        {{"--run-for", "-5"}, "is not a number"},
        {{"--seed", "x"}, "--seed 'x' is not a number"},
        {{"--seed", "18446744073709551616"}, "is not a number"},
        {{"--log"}, "--log needs the path"},
        {{"--host-link", ""}, "--host-link needs the path of the Unix socket to create for the host, not an empty one"},
        {{"--control", ""}, "--control needs the path of the Unix socket to create for board control, not an empty one"},
        {{"--log", ""}, "--log needs the path of the file that receives the log UART, not an empty one"},
        {{"--state", ""}, "--state needs the folder that keeps the device's persistent flash, not an empty one"},
        {{"--air-tap"}, "--air-tap needs the name of the TAP device"},
        {{"--pcap", ""}, "--pcap needs the path of the capture file to write, not an empty one"},
        {{"board", "--control", "", "led"}, "--control needs the path of the simulator's control socket"},
        {{"--fast"}, "unknown argument '--fast'; see 'q73-sim --help'"},
        {{"--host-link", "/tmp/a", "--control", "/tmp/a"}, "two different socket paths"},
        {{"board", "press", "ok"}, "needs --control PATH"},
        {{"board", "--control"}, "--control needs the path"},
        {{"board", "--control", "/tmp/c"}, "needs a request"},
        {{"board", "--control", "/tmp/c", "press", "menu"}, "unknown button 'menu'"},
        {{"board", "--control", "/tmp/c", "state", "--watch"}, "--watch goes with 'led' only"},
        {{"board", "--control", "/tmp/c", "--loud", "led"}, "unknown option '--loud'"},
    };
    for(const Wrong& c : cases) {
        // Fresh for each row, so a message left by an earlier row cannot satisfy the search.
        std::string error;
        // The failure label reads args[0], so each row needs at least one argument.
        EXPECT_FALSE(parse_command_line(c.args, error)) << c.args[0];
        EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
}

TEST(SimOptions, BoardSubcommandBuildsOneRequestLine) {
    struct Case {
        std::vector<std::string> args;
        const char* request;
    };
    // --control may stand before or after the request and is left out of it. "-2" passes as the
    // amount to turn, not as an option, and "led --watch" becomes the single word "watch".
    const Case cases[] = {
        {{"board", "--control", "/tmp/c", "tap", "ok"}, "tap ok"},
        {{"board", "switch", "apps", "--control", "/tmp/c"}, "switch apps"},
        {{"board", "--control", "/tmp/c", "turn", "-2"}, "turn -2"},
        {{"board", "--control", "/tmp/c", "led"}, "led"},
        {{"board", "--control", "/tmp/c", "led", "--watch"}, "watch"},
    };
    for(const Case& c : cases) {
        std::string error;
        auto line = parse_command_line(c.args, error);
        ASSERT_TRUE(line) << error;
        EXPECT_EQ(line->mode, CommandLine::Mode::Client);
        EXPECT_EQ(line->client.control, "/tmp/c");
        EXPECT_EQ(line->client.request, c.request);
    }
    std::string error;
    // Help is granted without --control, which other board commands must have.
    EXPECT_EQ(parse_command_line({"board", "--help"}, error)->mode, CommandLine::Mode::ClientHelp);
    // --help decides the mode even after another valid option.
    EXPECT_EQ(parse_command_line({"--virtual", "--help"}, error)->mode, CommandLine::Mode::Help);
}

TEST(SimOptions, HelpNamesEveryOption) {
    std::string text = usage_text();
    // The placeholders are part of the search, so renaming PATH or MS in the help text fails here.
    // "70" is plain text to find, not an option.
    for(const char* option : {"--host-link PATH", "--control PATH", "--log PATH", "--state DIR", "--virtual",
                              "--run-for MS", "--seed N", "--halt-on-crash", "70"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    std::string client = client_usage_text();
    for(const char* request : {"press", "release", "tap", "switch", "turn", "led --watch", "state"}) {
        EXPECT_NE(client.find(request), std::string::npos) << request;
    }
}

}  // namespace
}  // namespace q73_sim
