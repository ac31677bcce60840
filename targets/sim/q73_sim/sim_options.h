/* The command line of q73-sim: the simulator's options, or the board-control client
 * (`q73-sim board ...`). */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q73_sim {

struct SimOptions {
    std::string host_link;        /* --host-link PATH: USART0 as a Unix socket ("" none) */
    std::string control;          /* --control PATH: the board-control socket ("" none) */
    std::string log;              /* --log PATH ("" standard error) */
    std::string state;            /* --state DIR: persistent flash ("" none, kept in memory) */
    std::string air;              /* --air FILE: access points in range from the start ("" none) */
    std::string air_tap;          /* --air-tap IFNAME: the access points' wired side as a TAP device ("" none) */
    std::string pcap;             /* --pcap FILE: the frames between station and access point ("" none) */
    bool virtual_time = false;    /* --virtual */
    std::optional<uint32_t> run_for_ms; /* --run-for MS */
    std::optional<uint64_t> seed; /* --seed N */
    bool halt_on_crash = false;   /* --halt-on-crash */
};

struct ClientOptions {
    std::string control;          /* --control PATH */
    std::string request;          /* the request line, e.g. "press ok" or "watch" */
};

struct CommandLine {
    enum class Mode { Simulate, Client, Help, ClientHelp } mode = Mode::Simulate;
    SimOptions sim;
    ClientOptions client;
};

/* Parses argv (without the program name). On failure returns nothing and sets `error` to a
 * message that says what is wrong and what to do. */
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args, std::string& error);

/* The texts of --help and of `board --help`. */
std::string usage_text();
std::string client_usage_text();

}  // namespace q73_sim
