/*
 * Turns the program's arguments into a CommandLine, either for running the simulator or for
 * sending one request to a running one, and builds the two help texts. A first argument of "board"
 * hands everything to the client parser, which gathers the request's words, checks them with the
 * control protocol's own parser and keeps them as one line of text. Otherwise a single loop fills
 * in the simulator's options, and checks between options follow once it has ended. The first error
 * ends parsing with an empty result and a message in `error`.
 */
#include "sim_options.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "control_protocol.h"

namespace q73_sim {

namespace {

// Reads a decimal number from 0 to `max` and writes `out` only on success.
bool parse_unsigned(const std::string& text, uint64_t max, uint64_t& out) {
    // Keeps out the blanks and signs that strtoull would accept; "-1" would otherwise wrap to the
    // largest value.
    if(text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // The value cannot reveal overflow when `max` is UINT64_MAX, since strtoull then returns that
    // same number; errno, cleared above, tells the two apart.
    if(errno != 0 || *end != '\0' || value > max) return false;
    out = value;
    return true;
}

std::optional<CommandLine> parse_client(const std::vector<std::string>& args, std::string& error) {
    CommandLine line;
    line.mode = CommandLine::Mode::Client;
    std::vector<std::string> words;
    // Starts at 1 because args[0] is "board" itself.
    for(size_t i = 1; i < args.size(); i++) {
        const std::string& a = args[i];
        // Returns before the checks after the loop, so help needs neither --control nor a request.
        // It is also tested before the ap and phone branches and works among their words.
        if(a == "--help" || a == "-h") {
            line.mode = CommandLine::Mode::ClientHelp;
            return line;
        }
        // Taken out wherever it stands, even amid the words of an ap or phone request, so it never
        // becomes part of the request. If it is given twice, the last path counts.
        if(a == "--control") {
            if(i + 1 >= args.size() || args[i + 1].empty()) {
                error = "--control needs the path of the simulator's control socket";
                return std::nullopt;
            }
            line.client.control = args[++i];
        } else if(a == "--watch") {
            // Only collected here; whether it fits the request is decided after the loop, when all
            // the words are known.
            words.push_back(a);
        } else if(!words.empty() && words[0] == "ap") {
            /* the access point's options; the server reads a passphrase file by its full path */
            if(!words.empty() && words.back() == "--passphrase-file") {
                // The path is resolved against this process's working directory, which need not be
                // the simulator's: "pass.txt" typed in /work goes out as "/work/pass.txt". The
                // error_code form does not throw, and on failure the path is passed on as typed.
                std::error_code ec;
                std::filesystem::path full = std::filesystem::absolute(a, ec);
                words.push_back(ec ? a : full.string());
            } else {
                words.push_back(a);
            }
        } else if(!words.empty() && words[0] == "phone") {
            words.push_back(a); /* the phone request's own options */
        } else if(a.rfind("--", 0) == 0) {
            // Reached when the request does not start with ap or phone, or has no word yet. An
            // option of a phone request must therefore come after the word "phone".
            error = "unknown option '" + a + "' of 'board'; see 'q73-sim board --help'";
            return std::nullopt;
        } else {
            // A single dash is no option here, which lets the negative count in "turn -3" through.
            words.push_back(a);
        }
    }
    // Has to wait for the end of the loop, since --control may follow the request.
    if(line.client.control.empty()) {
        error = "'board' needs --control PATH, the control socket the simulator was started with";
        return std::nullopt;
    }
    /* "led --watch" is the protocol's "watch" */
    if(words.size() == 2 && words[0] == "led" && words[1] == "--watch") words = {"watch"};
    // Must come after the rewriting of "led --watch" above, which would otherwise be refused as
    // well. Any --watch still left is misplaced, as in "--watch led".
    for(const std::string& w : words) {
        if(w == "--watch") {
            error = "--watch goes with 'led' only: q73-sim board --control PATH led --watch";
            return std::nullopt;
        }
    }
    if(words.empty()) {
        error = "'board' needs a request, e.g. 'press ok' or 'led'; see 'q73-sim board --help'";
        return std::nullopt;
    }
    std::string request;
    // One blank between words, so the shell's quoting is not kept: a single argument "hello world"
    // and two separate ones give the same line.
    for(const std::string& w : words) request += (request.empty() ? "" : " ") + w;
    std::string why;
    // Parsed for the check alone and the result dropped; the client keeps the text. A misspelt
    // request thus fails as a wrong command line before any connection is tried.
    if(!parse_request(request, why)) {
        error = why;
        return std::nullopt;
    }
    line.client.request = request;
    return line;
}

}  // namespace

// Expects the arguments without the program's name. "board" selects the client only in first
// place; further on it is an unknown argument. An option given twice keeps its last value.
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args, std::string& error) {
    if(!args.empty() && args[0] == "board") return parse_client(args, error);

    CommandLine line;
    // A reference into `line`, so returning `line` carries all that is set through it.
    SimOptions& o = line.sim;
    for(size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Takes the argument after the option and moves i onto it, so the loop goes on behind it.
        // On failure it has already set `error`, and the caller only has to return. The next
        // argument is taken whatever it looks like, even if it starts with dashes. `a` still names
        // the option after i has moved, because it refers to the element and not to the index.
        auto value = [&](const char* what) -> const std::string* {
            if(i + 1 >= args.size()) {
                error = a + " needs " + what;
                return nullptr;
            }
            /* an empty path would read as the option not given: nothing would be created */
            if(args[i + 1].empty()) {
                error = a + " needs " + what + ", not an empty one";
                return nullptr;
            }
            return &args[++i];
        };
        if(a == "--help" || a == "-h") {
            line.mode = CommandLine::Mode::Help;
            return line;
        } else if(a == "--host-link") {
            const std::string* v = value("the path of the Unix socket to create for the host");
            if(!v) return std::nullopt;
            o.host_link = *v;
        } else if(a == "--control") {
            const std::string* v = value("the path of the Unix socket to create for board control");
            if(!v) return std::nullopt;
            o.control = *v;
        } else if(a == "--log") {
            const std::string* v = value("the path of the file that receives the log UART");
            if(!v) return std::nullopt;
            o.log = *v;
        } else if(a == "--state") {
            const std::string* v = value("the folder that keeps the device's persistent flash");
            if(!v) return std::nullopt;
            o.state = *v;
        } else if(a == "--air") {
            const std::string* v = value("the path of a file of 'ap add ...' lines");
            if(!v) return std::nullopt;
            o.air = *v;
        } else if(a == "--air-tap") {
            const std::string* v = value("the name of the TAP device for the access points' wired side");
            if(!v) return std::nullopt;
            o.air_tap = *v;
        } else if(a == "--pcap") {
            const std::string* v = value("the path of the capture file to write");
            if(!v) return std::nullopt;
            o.pcap = *v;
        } else if(a == "--virtual") {
            o.virtual_time = true;
        } else if(a == "--run-for") {
            const std::string* v = value("a number of device milliseconds");
            if(!v) return std::nullopt;
            uint64_t ms;
            // parse_unsigned accepts 0, so that is refused separately. `ms` has no initial value,
            // but the short circuit reads it only after a successful parse, and the UINT32_MAX
            // bound makes the cast below lossless.
            if(!parse_unsigned(*v, UINT32_MAX, ms) || ms == 0) {
                error = "--run-for '" + *v + "' is not a number of milliseconds from 1 to 4294967295";
                return std::nullopt;
            }
            o.run_for_ms = (uint32_t)ms;
        } else if(a == "--seed") {
            const std::string* v = value("a number");
            if(!v) return std::nullopt;
            uint64_t seed;
            // Every 64-bit value is allowed, 0 included; 18446744073709551616 is the first number
            // refused, through the overflow check.
            if(!parse_unsigned(*v, UINT64_MAX, seed)) {
                error = "--seed '" + *v + "' is not a number from 0 to 18446744073709551615";
                return std::nullopt;
            }
            o.seed = seed;
        } else if(a == "--halt-on-crash") {
            o.halt_on_crash = true;
        } else {
            error = "unknown argument '" + a + "'; see 'q73-sim --help'";
            return std::nullopt;
        }
    }
    // Done after the loop because the two options can come in either order. Both may be left out,
    // and two empty paths must not count as a clash. The paths are compared as typed.
    if(!o.host_link.empty() && o.host_link == o.control) {
        error = "--host-link and --control need two different socket paths";
        return std::nullopt;
    }
    return line;
}

// The text is a raw string: line breaks and quotes appear as written, and the first closing
// parenthesis followed directly by a double quote ends it, so that pair cannot be used inside. The
// limits and exit statuses named here are plain text and have to be kept in step with the code by
// hand.
std::string usage_text() {
    return R"(Usage: q73-sim [OPTIONS]
       q73-sim board --control PATH REQUEST...

Boots the co-processor's firmware on the simulated board.

Options:
  --host-link PATH   USART0 (the host link) as a Unix socket at PATH. The connected peer is
                     the host: its presence holds the device's CTS low, a peer that stops
                     reading stalls the device's transmissions, and its bytes are taken only
                     while the firmware can receive them. Each new connection powers the
                     device on from reset (persistent flash kept); when the peer goes away
                     that boot ends and the device starts again without a host. To share
                     one boot between host tools, let 'hostlink --socket PATH serve' hold it.
  --control PATH     board control as a Unix socket at PATH (line protocol; see
                     'q73-sim board --help'): buttons, selector switch, encoder, LED.
  --log PATH         write the log UART's bytes to PATH (default: standard error).
  --state DIR        keep the device's persistent state in DIR (created if missing): the
                     network processor's common flash (DIR/flash/nwp-common.bin), the NVM3
                     area of the application core's flash (DIR/flash/m4-nvm3.bin) and the
                     crypto engine's device key (DIR/nwp/device-key.bin). A new folder is a
                     new, erased device. Without it the state lasts one power-on.
  --air FILE         access points in range from the start: a file of 'ap add ...' lines
                     (see 'q73-sim board --help'); they stay across the device's resets.
  --air-tap IFNAME   connect the access points' wired side to the Linux TAP device IFNAME
                     (created if absent, and brought up): frames the station sends leave on
                     it, frames that arrive on it go to the station while it is joined. So
                     Linux programs reach the device's IPv6 stack, for example
                     'ping -6 fe80::17:91ff:fe00:1%IFNAME'. Needs root or CAP_NET_ADMIN,
                     unless the device was made for this user ('ip tuntap add dev IFNAME
                     mode tap user USER'). Use it with real time.
  --pcap FILE        write every frame between the station and its access point to FILE,
                     a capture file that tshark and Wireshark read (kept across resets).
  --virtual          run in virtual time, as fast as the host allows (default: real time).
  --run-for MS       stop after MS milliseconds of device time of a boot and exit 0.
  --seed N           seed the random generator: runs with the same seed and inputs repeat
                     byte for byte (default: host entropy).
  --halt-on-crash    after a crash report, wait for a debugger instead of exiting.
  --help             this text.

Exit status: 0 when --run-for was reached or the simulator was stopped (SIGINT, SIGTERM);
70 when the firmware crashed; 71 when every task waited for ever (virtual time); 64 for a
wrong command line; 1 when a socket or file could not be set up.
)";
}

std::string client_usage_text() {
    std::string text = R"(Usage: q73-sim board --control PATH REQUEST...

Works the simulated board of a running q73-sim (started with --control PATH).

Requests:
)";
    // The requests come from help_lines() and are only indented here, so their wording is changed
    // there and not in this text.
    for(const std::string& l : help_lines()) text += "  " + l + "\n";
    // "led --watch" is added by hand because it is a spelling of the command line alone:
    // parse_client rewrites it to "watch" before the protocol's parser sees it.
    text += R"(  led --watch                same as 'watch': in a terminal each line starts with a
                             block in the LED's colour

Examples:
  q73-sim board --control build/sim-state/control.sock tap start
  q73-sim board --control build/sim-state/control.sock switch apps
  q73-sim board --control build/sim-state/control.sock turn -3
  q73-sim board --control build/sim-state/control.sock led --watch
  q73-sim board --control build/sim-state/control.sock ap add home --passphrase-file pass.txt
  q73-sim board --control build/sim-state/control.sock ap remove home
  q73-sim board --control build/sim-state/control.sock phone connect
  q73-sim board --control build/sim-state/control.sock phone write nordic-uart uart-rx hello

Exit status: 0 when the simulator answered with success, 1 when it refused the request or
gave no answer within 3 s (180 s for a phone request), 2 when PATH is not the board-control socket of a running simulator
(nothing is sent to it then), 64 for a wrong command line.
)";
    return text;
}

}  // namespace q73_sim
