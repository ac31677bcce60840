// The hostlink tool's subcommands. Each one lives in its own file and registers itself with
// a static Registration, so adding a channel's subcommand is adding one file.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "hostlink/link.h"

namespace hostlink::tool {

// Exit statuses of the tool.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // the link or the device failed, or time ran out
constexpr int kExitUsage = 2;   // the command line was wrong

// Options that come before the subcommand.
struct GlobalOptions {
    std::string socket;    // the device's Unix socket (q73-sim --host-link PATH)
    std::string revision;  // handshake string; this build's revision unless overridden
    Millis sync_timeout_ms = 3000;
    // Longest wait for the device to open the channel a subcommand uses.
    Millis channel_wait_ms = 5000;
};

// What a subcommand asks of the link, so a holder of the link (hostlink serve) can give it
// those channels.
struct LinkRequest {
    const char* command = "";       // the subcommand's name
    std::vector<uint8_t> channels;  // the channels it uses
    bool tap = false;               // it reads every frame (monitor)
    std::ostream* progress = nullptr;            // where a wait for busy channels is reported
    const std::atomic<bool>* stop = nullptr;     // ends such a wait
};

// Opens a link to the device (not yet started). Null, with `error` set, when the line cannot
// be opened. Replaced in tests by a link over a socketpair.
using LinkFactory =
    std::function<std::unique_ptr<Link>(const GlobalOptions&, const LinkRequest& request, std::string& error)>;

// The tool's own factory: through the holder of --socket PATH when one runs (it listens
// beside PATH), else straight to the device at PATH.
std::unique_ptr<Link> open_device_link(const GlobalOptions& options, const LinkRequest& request, std::string& error);

// Everything a subcommand runs with.
struct Invocation {
    const GlobalOptions& global;
    std::vector<std::string> args;  // the words after the subcommand's name
    std::ostream& out;              // results
    std::ostream& err;              // progress and errors
    const std::atomic<bool>& stop;  // set by Ctrl+C (SIGINT) or SIGTERM
    LinkFactory make_link;

    // Opens the link, announces `channels` at synchronisation and synchronises; `tap` makes
    // every received frame readable with next_tapped(), `progress` says on `err` that
    // synchronisation runs. Null (the error already written to `err`, prefixed
    // "hostlink NAME: ") when it fails.
    std::unique_ptr<Link> connect(const char* name, const std::vector<uint8_t>& channels, bool tap = false,
                                  bool progress = true);
};

// Says on `err` why the link ended ("hostlink NAME: " and the link's message); returns
// kExitFailed.
int link_failed(Invocation& invocation, const char* name, const Link& link);

// Says on `err` why `channel` of the device cannot be used: the link failed, or the device's
// `service` did not open it within `waited_ms`. Returns kExitFailed.
int channel_unavailable(Invocation& invocation, const char* name, const Link& link, uint8_t channel, Millis waited_ms,
                        const char* service);

struct Subcommand {
    const char* name;
    const char* synopsis;  // arguments after the name, for the usage line
    const char* summary;   // one line for the tool's --help
    const char* help;      // the rest of `hostlink NAME --help`: what it does, options, examples
    int (*run)(Invocation& invocation);
};

// Subcommands in name order.
const std::vector<const Subcommand*>& subcommands();
const Subcommand* find_subcommand(const std::string& name);

struct Registration {
    explicit Registration(const Subcommand& subcommand);
};

// True (and the subcommand's help written to `out`) when `args` asks for help.
bool wants_help(const Invocation& invocation, const Subcommand& subcommand);
void print_help(std::ostream& out, const Subcommand& subcommand);

// "hostlink NAME: TEXT" on `err`, with the usage line and a hint at --help; returns kExitUsage.
int usage_error(Invocation& invocation, const Subcommand& subcommand, const std::string& text);

// Parses a whole decimal number in [min, max]; false on anything else.
bool parse_number(const std::string& text, long min, long max, long& value);

// Picks `--name VALUE` or `--name=VALUE` out of `args` (removed from it); `given` (if not
// null) says whether it was there. Missing: `value` unchanged, true. False when the option is
// given without a value.
bool take_option(std::vector<std::string>& args, const std::string& name, std::string& value,
                 bool* given = nullptr);
// Picks a flag `--name` out of `args`; true when it was there.
bool take_flag(std::vector<std::string>& args, const std::string& name);

// Channel by name ("Cli", case-insensitive) or number 0 to 10.
bool parse_channel(const std::string& text, uint8_t& channel);

}  // namespace hostlink::tool
