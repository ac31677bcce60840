// `hostlink wifi`: the device's Wi-Fi station (channel 1): bring-up, scan, join and leave, and
// the link's state as the device reports it.
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <ostream>

#include "command.h"
#include "hostlink/wifi_protocol.h"

namespace hostlink::tool {
namespace {

using namespace hostlink::wifi;

constexpr const char* kPassphraseVariable = "HOSTLINK_WIFI_PASSPHRASE";
// Three join attempts of up to 120 s each, with their pauses.
constexpr Millis kConnectTimeoutMs = 3 * 120000 + 5000;
constexpr Millis kScanTimeoutMs = 30000;
constexpr Millis kRequestTimeoutMs = 10000;

// Declared ahead because kWifi points to it and the function refers back to kWifi for usage
// errors.
int run_wifi(Invocation& inv);

const Subcommand kWifi{
    "wifi", "init | scan | connect SSID [--security MODE] [--passphrase-file FILE] [--hold] | disconnect | "
            "watch [SSID [--security MODE] [--passphrase-file FILE]]",
    "scan, join and leave Wi-Fi networks, follow the link",
    "Drives the device's Wi-Fi station.\n\n"
    "  init           the station's MAC address\n"
    "  scan           the networks in range: SSID, security, signal\n"
    "  connect SSID   join a network; the passphrase comes from --passphrase-file FILE (its\n"
    "                 first line), else from the environment variable HOSTLINK_WIFI_PASSPHRASE,\n"
    "                 else from a prompt that does not echo (never from the command line, which\n"
    "                 every user of the machine can read)\n"
    "    --security MODE  open, wpa, wpa2 (default), wep, wpa-wpa2, wpa3, wpa3-transition\n"
    "    --hold           keep the link, and so the association, until Ctrl+C, showing the\n"
    "                     link's state: the simulator restarts the device when the link closes\n"
    "  disconnect     leave the network\n"
    "  watch          print the link's state and information as the device reports them, until\n"
    "                 Ctrl+C; with SSID (and the options of connect) it joins first\n\n"
    "Examples:\n"
    "  hostlink --socket S wifi scan\n"
    "  hostlink --socket S wifi connect home --passphrase-file pass.txt --hold\n"
    "  HOSTLINK_WIFI_PASSPHRASE=... hostlink --socket S wifi watch home\n",
    run_wifi};
const Registration kRegistration(kWifi);

// Overwrites the characters before clearing, since clear() just resets the length and would leave
// the text in the string's buffer.
void wipe(std::string& secret) {
    std::fill(secret.begin(), secret.end(), '\0');
    secret.clear();
}

// The passphrase without echo, from the controlling terminal.
bool prompt_passphrase(const std::string& ssid, std::string& passphrase, std::ostream& err) {
    // With input from a pipe or file there is nobody to ask, so the caller gets false and names
    // the other ways to give a passphrase.
    if(!isatty(STDIN_FILENO)) return false;
    err << "Passphrase for " << ssid << ": ";
    err.flush();
    termios saved;
    tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    // Just the echo is switched off; line editing stays on, so backspace still works while typing.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also drops input typed before the prompt, which would otherwise become part of the
    // passphrase.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    bool got = static_cast<bool>(std::getline(std::cin, passphrase));
    // Restored whether or not a line was read, so that end of input does not leave the terminal
    // without echo.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    // The Enter key was not echoed, so the cursor is still on the prompt's line.
    err << "\n";
    return got;
}

// What a join needs apart from the passphrase, which is kept out of here so that it lives briefly
// in do_connect. The option parser fills mode and file; run_wifi sets the SSID from the remaining
// arguments.
struct JoinOptions {
    std::string ssid;
    WifiSecurityMode mode = WifiSecurityModeWpa2;
    std::string passphrase_file;
};

// Takes --security and --passphrase-file out of `args`; refuses a passphrase on the command
// line. Returns a usage message, or "".
std::string take_join_options(std::vector<std::string>& args, JoinOptions& join) {
    std::string security;
    // Tells an absent option from one given with some text: without --security the mode keeps its
    // default and nothing is parsed.
    bool given = false;
    if(!take_option(args, "--security", security, &given)) return "--security needs a mode: " + security_names();
    if(given && !parse_security(security, join.mode)) {
        return "unknown security mode '" + security + "' (modes: " + security_names() + ")";
    }
    if(!take_option(args, "--passphrase-file", join.passphrase_file)) return "--passphrase-file needs a file";
    for(const std::string& a : args) {
        // rfind with position 0 is a prefix test, so "--passphrase=abc" is caught as well as the
        // bare word. It runs after --passphrase-file was taken out.
        if(a == "--passphrase" || a.rfind("--passphrase=", 0) == 0) {
            return "give the passphrase with --passphrase-file FILE, the environment variable " +
                   std::string(kPassphraseVariable) + " or at the prompt: a command line is visible to every user";
        }
    }
    return "";
}

// The passphrase of a join, from the file, the environment or the prompt.
bool read_passphrase(Invocation& inv, const JoinOptions& join, std::string& passphrase) {
    // An open network needs no passphrase; the string stays empty and no source is consulted.
    if(join.mode == WifiSecurityModeOpen) return true;
    if(!join.passphrase_file.empty()) {
        std::ifstream in(join.passphrase_file);
        // A named file that cannot be read, or has no line at all, is an error and does not fall
        // back to the environment or the prompt. An empty first line is accepted as an empty
        // passphrase.
        if(!in || !std::getline(in, passphrase)) {
            inv.err << "hostlink wifi: cannot read the passphrase file " << join.passphrase_file
                    << "; check its path and that you may read it\n";
            return false;
        }
        // getline removes "\n" only, so a file with "\r\n" line ends would otherwise add an
        // invisible character to the passphrase.
        if(!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
        return true;
    }
    // A variable that is set but empty still counts as given, so no prompt follows.
    if(const char* env = std::getenv(kPassphraseVariable)) {
        passphrase = env;
        return true;
    }
    if(prompt_passphrase(join.ssid, passphrase, inv.err)) return true;
    inv.err << "hostlink wifi: no passphrase for " << join.ssid << ": give --passphrase-file FILE or set "
            << kPassphraseVariable << " (there is no terminal to ask)\n";
    return false;
}

// One link to the device with the control channel in use. open() must succeed before ask() or
// watch(), which use link_ without checking it. Failures are printed here, so callers just choose
// the exit code. Destroying the session releases the link.
class Session {
public:
    Session(Invocation& inv, const char* name) : inv_(inv), name_(name) {}

    bool open() {
        link_ = inv_.connect(name_.c_str(), {kControlChannel});
        if(!link_) return false;
        // The link can be up before the device has opened the channel, so this waits for the
        // channel separately and reports its absence differently from a failed connection.
        if(!link_->wait_device_channel(kControlChannel, inv_.global.channel_wait_ms)) {
            channel_unavailable(inv_, name_.c_str(), *link_, kControlChannel, inv_.global.channel_wait_ms, "wifi");
            return false;
        }
        return true;
    }

    // Sends `request` and waits for its answer; link information that comes meanwhile is shown
    // when `show_info`.
    std::optional<Response> ask(Request& request, Millis timeout, bool show_info) {
        // Saved now because the request is zeroed after sending, and the type is what identifies
        // the answer.
        uint8_t type = request[0];
        size_t sent = link_->send(kControlChannel, request.data(), request.size(), inv_.global.channel_wait_ms);
        // A connect request was built from the passphrase, so it is cleared before the result is
        // looked at, on failure too. The size stays the same, which the comparison below relies
        // on; the caller cannot send the request again.
        std::fill(request.begin(), request.end(), 0);
        if(sent != request.size()) {
            channel_unavailable(inv_, name_.c_str(), *link_, kControlChannel, inv_.global.channel_wait_ms, "wifi");
            return std::nullopt;
        }
        // Counted from after the send. Frames that arrive meanwhile do not extend it.
        Millis deadline = link_->clock().now() + timeout;
        while(!inv_.stop) {
            Millis now = link_->clock().now();
            if(now >= deadline) {
                inv_.err << "hostlink " << name_ << ": the device did not answer within " << timeout / 1000
                         << " s\n";
                return std::nullopt;
            }
            // Short slices let the loop see a stop request; the last slice is cut to the time
            // left.
            std::optional<Response> r = next(std::min<Millis>(100, deadline - now));
            if(!r) {
                if(link_->status().failed()) {
                    link_failed(inv_, name_.c_str(), *link_);
                    return std::nullopt;
                }
                continue;
            }
            // Link information comes unasked and can arrive before the answer, so it must not be
            // taken for one.
            if(r->type == WifiRequestTypeBackendInfo) {
                if(show_info) show(*r);
                continue;
            }
            // An answer of another type is dropped and the wait continues.
            if(r->type == type) return r;
        }
        inv_.err << "hostlink " << name_ << ": interrupted\n";
        return std::nullopt;
    }

    // Shows link information until Ctrl+C or the link ends.
    int watch() {
        // Goes to the error stream, so that standard output holds just the link's reports and can
        // be piped.
        inv_.err << "Watching the Wi-Fi link (the device reports it every 15 s while connected and on every "
                    "change); Ctrl+C ends.\n";
        inv_.err.flush();
        while(!inv_.stop) {
            std::optional<Response> r = next(100);
            if(!r) {
                // No frame is the normal case while nothing changes; it ends the watch only when
                // the link itself has failed.
                if(link_->status().failed()) return link_failed(inv_, name_.c_str(), *link_);
                continue;
            }
            if(r->type == WifiRequestTypeBackendInfo) show(*r);
        }
        return kExitOk;
    }

    // Prints a transition line when the state differs from the last one seen, then the full
    // report. The first report has nothing to compare with, so it prints no transition unless
    // joined() has set a state.
    void show(const Response& info) {
        if(shown_state_ && *shown_state_ != info.state) {
            inv_.out << "state " << state_name(*shown_state_) << " -> " << state_name(info.state) << "\n";
        }
        shown_state_ = info.state;
        inv_.out << format_info(info) << "\n";
        // Reports may be far apart, so each is flushed to appear at once even through a pipe.
        inv_.out.flush();
    }

    // After a successful join the link's state is Connected.
    void joined() { shown_state_ = WifiBackendStateConnected; }

private:
    // Gives no value both when the time ran out and when a frame could not be parsed. Callers
    // therefore ask the link's status before they treat it as a failure; after a bad frame they
    // simply go on waiting.
    std::optional<Response> next(Millis timeout) {
        std::optional<Frame> frame = link_->receive(kControlChannel, timeout);
        if(!frame) return std::nullopt;
        std::optional<Response> r = parse_response(frame->data.data(), frame->data.size());
        if(!r) inv_.err << "hostlink " << name_ << ": ignored a control frame of " << frame->data.size() << " bytes\n";
        return r;
    }

    // Held by reference: the invocation must outlive the session.
    Invocation& inv_;
    std::string name_;
    std::unique_ptr<Link> link_;
    // Empty until the first report or a successful join, which keeps "unknown" apart from every
    // real state.
    std::optional<WifiBackendState> shown_state_;
};

// Prints the device's refusal and returns the exit code, so that a caller can report and leave in
// one statement.
int failed_status(Invocation& inv, const char* what, WifiStatus status) {
    inv.err << "hostlink wifi " << what << ": " << status_message(status) << "\n";
    return kExitFailed;
}

// Joins `join.ssid`; kExitOk once connected.
int do_connect(Invocation& inv, Session& session, const JoinOptions& join, bool show_info) {
    std::string passphrase;
    if(!read_passphrase(inv, join, passphrase)) return kExitFailed;
    Request request;
    std::string error;
    bool built = make_connect(join.ssid, passphrase, join.mode, request, error);
    // Wiped before the result is tested, so a failed build does not keep it either. From here the
    // request is what remains of it, and ask() clears that after sending.
    wipe(passphrase);
    // A join that cannot be built is the user's input at fault, so it exits as a usage error;
    // nothing has been sent.
    if(!built) {
        inv.err << "hostlink wifi connect: " << error << "\n";
        return kExitUsage;
    }
    inv.err << "Joining " << join.ssid << " (" << security_name(join.mode) << ")...\n";
    inv.err.flush();
    std::optional<Response> r = session.ask(request, kConnectTimeoutMs, show_info);
    if(!r) return kExitFailed;
    // The device did answer, but with a refusal; a missing answer was already reported by ask().
    if(r->status != WifiStatusOk) return failed_status(inv, "connect", r->status);
    inv.out << "Connected to " << join.ssid << "\n";
    inv.out.flush();
    // Sets the state to compare with, so a later drop prints a transition from Connected, while a
    // first report that is already Connected prints none.
    session.joined();
    return kExitOk;
}

// Checks every argument before opening the session, so a usage error needs no device. init, scan
// and disconnect each make one exchange; connect and watch share the join and the watching at the
// end.
int run_wifi(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    // Options are removed first, so args[0] is the action and the size checks count the action
    // plus its operands.
    bool hold = take_flag(args, "--hold");
    JoinOptions join;
    std::string problem = take_join_options(args, join);
    if(!problem.empty()) return usage_error(inv, kWifi, problem);
    if(args.empty()) return usage_error(inv, kWifi, "say what to do: init, scan, connect SSID, disconnect or watch");
    std::string action = args[0];
    bool join_options = join.passphrase_file.size() || join.mode != WifiSecurityModeWpa2;

    if(action == "connect" || action == "watch") {
        if(action == "connect" && args.size() != 2) return usage_error(inv, kWifi, "connect takes one SSID");
        if(action == "watch" && args.size() > 2) return usage_error(inv, kWifi, "watch takes at most one SSID");
        // Without an SSID there is no join for these options to apply to, so they are refused
        // rather than silently ignored.
        if(action == "watch" && args.size() == 1 && join_options) {
            return usage_error(inv, kWifi, "--security and --passphrase-file go with an SSID to join");
        }
        if(action == "watch" && hold) return usage_error(inv, kWifi, "watch holds the link already; drop --hold");
        // For a plain watch the SSID stays empty, which is how the code below knows that no join
        // is wanted.
        if(args.size() == 2) join.ssid = args[1];
    } else {
        // args is not empty here, so any size but 1 means that args[1] exists for the message.
        if(args.size() != 1) return usage_error(inv, kWifi, "unexpected argument '" + args[1] + "'");
        if(hold || join_options) return usage_error(inv, kWifi, "--hold, --security and --passphrase-file go with connect");
        if(action != "init" && action != "scan" && action != "disconnect") {
            return usage_error(inv, kWifi, "unknown action '" + action + "' (init, scan, connect, disconnect, watch)");
        }
    }

    Session session(inv, "wifi");
    if(!session.open()) return kExitFailed;

    if(action == "init") {
        Request request = make_request(WifiRequestTypeInit);
        std::optional<Response> r = session.ask(request, kRequestTimeoutMs, false);
        if(!r) return kExitFailed;
        if(r->status != WifiStatusOk) return failed_status(inv, "init", r->status);
        inv.out << "Wi-Fi station ready, MAC address " << format_mac(r->mac) << "\n";
        return kExitOk;
    }
    if(action == "scan") {
        // Progress goes to the error stream, so that standard output carries the list of networks
        // alone.
        inv.err << "Scanning...\n";
        inv.err.flush();
        Request request = make_request(WifiRequestTypeScan);
        std::optional<Response> r = session.ask(request, kScanTimeoutMs, false);
        if(!r) return kExitFailed;
        if(r->status != WifiStatusOk) return failed_status(inv, "scan", r->status);
        // An empty list is a successful scan, so it gets its own line and the success code.
        if(r->scan.empty()) {
            inv.out << "No networks in range\n";
        } else {
            inv.out << format_scan(r->scan);
        }
        return kExitOk;
    }
    if(action == "disconnect") {
        Request request = make_request(WifiRequestTypeDisconnect);
        std::optional<Response> r = session.ask(request, kRequestTimeoutMs, false);
        if(!r) return kExitFailed;
        if(r->status != WifiStatusOk) return failed_status(inv, "disconnect", r->status);
        inv.out << "Disconnected\n";
        return kExitOk;
    }
    if(!join.ssid.empty()) {
        // watch shows link information that arrives during the join; connect leaves it out and
        // prints just the outcome.
        int status = do_connect(inv, session, join, action == "watch");
        if(status != kExitOk) return status;
    }
    // Returning destroys the session and so closes the link, which is why --hold goes on to
    // watch() instead.
    if(action == "connect" && !hold) return kExitOk;
    if(action == "connect") inv.err << "Holding the link; Ctrl+C ends it.\n";
    // Reached by watch, with or without a join, and by connect --hold. Ctrl+C is the normal end
    // and gives the success code.
    return session.watch();
}

}  // namespace
}  // namespace hostlink::tool
