// `hostlink matter`: the device's Matter stack (channel 8): its start with the host's
// Initialization, the switch state and its start-up mode, commissioning with the pairing codes,
// factory reset, and what controllers change.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

#include "command.h"
#include "hostlink/matter_protocol.h"

namespace hostlink::tool {
namespace {

namespace matter = hostlink::matter;

constexpr uint8_t kChannel = matter::kChannel;
// The device waits 5 s for the Initialization, then starts its server.
constexpr Millis kReadyMs = 10000;
// Longest wait for the next frame while commissioning waits for its pairing codes.
constexpr Millis kReplyMs = 3000;
constexpr Millis kFlushMs = 2000;
// What a holder of the link replays of the device's earlier reports arrives within this.
constexpr Millis kReplayMs = 300;

// Declared ahead because kMatter stores this function and its body passes kMatter to usage_error.
int run_matter(Invocation& inv);

const Subcommand kMatter{
    "matter",
    "init --cd FILE [--hw-version N] [--hw-version-string S] | commission [--no-draw] | switch on|off|toggle | "
    "startup off|on|toggle|last | reset | watch",
    "start the Matter stack, commission it, mirror its switch",
    "Speaks the Matter channel of the device.\n\n"
    "  init --cd FILE   start the Matter stack with the certification declaration in FILE (DER,\n"
    "                   at most 512 bytes); prints the switch state and the fabric count once\n"
    "                   the stack is ready. The device takes it once per boot, within 5 s of\n"
    "                   the link's start\n"
    "    --hw-version N          hardware version number, 0 to 255 (default 1)\n"
    "    --hw-version-string S   hardware version text, at most 19 characters (default \"1\")\n"
    "  commission       open the commissioning window for 900 s; prints the manual pairing code\n"
    "                   and the QR code's text and draws the QR code (with Debian's qrencode;\n"
    "                   --no-draw leaves the drawing out)\n"
    "  switch on|off    set the light's state as the host sees it\n"
    "  switch toggle    the opposite of the state the device last reported (needs hostlink serve,\n"
    "                   which keeps the device's reports)\n"
    "  startup off|on|toggle|last\n"
    "                   the light's state after a restart: off, on, the opposite of the last\n"
    "                   state, or the last state\n"
    "  reset            factory reset: the device forgets its fabrics and Matter settings\n"
    "  watch            print switch changes by controllers, commissioning progress and the\n"
    "                   fabric count as they arrive, until Ctrl+C\n\n"
    "The device keeps the stack's state only while one link lasts: run these through hostlink\n"
    "serve (make run holds one), or each run restarts the device.\n\n"
    "Examples:\n"
    "  hostlink --socket S matter init --cd cd.der --hw-version 2 --hw-version-string \"rev B\"\n"
    "  hostlink --socket S matter commission\n"
    "  hostlink --socket S matter switch on\n"
    "  hostlink --socket S matter startup last\n"
    "  hostlink --socket S matter watch\n",
    run_matter};
const Registration kRegistration(kMatter);

// The exchange on the Matter channel during one run. It remembers why a send or a wait ended, so
// the do_ functions can simply return failed() as their exit status. It holds references only: the
// Invocation and the Link must outlive it, as they do in run_matter.
class Session {
public:
    Session(Invocation& inv, Link& link) : inv_(inv), link_(link) {}

    // On false the exit status is already stored, and the caller has only to return failed().
    bool send(const std::vector<uint8_t>& frame) {
        if(link_.send(kChannel, frame.data(), frame.size(), inv_.global.channel_wait_ms) != frame.size()) {
            failed_ = channel_unavailable(inv_, "matter", link_, kChannel, inv_.global.channel_wait_ms, "matter");
            return false;
        }
        return true;
    }

    // The device's next frame within `timeout`; nullopt at the time limit (timed_out() true),
    // on Ctrl+C or when the link fails (failed() says how).
    std::optional<MatterIntercomFrame> next(Millis timeout) {
        timed_out_ = false;
        // One deadline covers the whole call. Frames that cannot be decoded are skipped without
        // extending it, so a stream of them cannot hold the caller past the timeout.
        Millis deadline = link_.clock().now() + timeout;
        while(!inv_.stop) {
            Millis now = link_.clock().now();
            if(now >= deadline) break;
            // Waits at most 100 ms at a time to keep noticing Ctrl+C, and less near the end: with
            // a timeout of 300 and 250 ms gone, the last wait is 50 ms.
            std::optional<Frame> raw = link_.receive(kChannel, std::min<Millis>(100, deadline - now));
            if(!raw) {
                // Returns with timed_out_ still false from the top of the call, which is how
                // callers tell a lost link from mere silence.
                if(link_.status().failed()) {
                    failed_ = link_failed(inv_, "matter", link_);
                    return std::nullopt;
                }
                continue;
            }
            if(std::optional<MatterIntercomFrame> frame = readable(*raw)) return frame;
        }
        // Ctrl+C takes precedence: if the stop flag is set when the time runs out, this does not
        // count as a timeout.
        timed_out_ = !inv_.stop;
        return std::nullopt;
    }

    // A frame already received, without waiting.
    std::optional<MatterIntercomFrame> queued() {
        // A wait of 0 takes only what is already there, so this works after Ctrl+C, when next()
        // would return at once without reading.
        while(std::optional<Frame> raw = link_.receive(kChannel, 0)) {
            if(std::optional<MatterIntercomFrame> frame = readable(*raw)) return frame;
        }
        return std::nullopt;
    }

    bool timed_out() const { return timed_out_; }
    // After Ctrl+C no status was stored, so the fallback keeps an interrupted command from
    // returning success.
    int failed() const { return failed_ ? failed_ : kExitFailed; }

    // Sends what is queued to the line.
    int finish() {
        // send() may return while bytes are still queued. do_switch, do_startup and do_reset print
        // their result only after this wait succeeds.
        if(!link_.flush(kFlushMs)) {
            inv_.err << "hostlink matter: the last frame did not reach the line: " << link_.status().message << "\n";
            return kExitFailed;
        }
        return kExitOk;
    }

private:
    // A frame that does not decode costs one line on the error stream and nothing more: failed_
    // stays as it was, and both callers go on to the next frame.
    std::optional<MatterIntercomFrame> readable(const Frame& raw) {
        std::string error;
        std::optional<MatterIntercomFrame> frame = matter::decode(raw.data, &error);
        if(!frame) inv_.err << "hostlink matter: ignored a frame from the device: " << error << "\n";
        return frame;
    }

    Invocation& inv_;
    Link& link_;
    // 0 until a send or a receive fails; then the exit status to return.
    int failed_ = 0;
    // Describes the latest call of next() only, so read it before calling next() again.
    bool timed_out_ = false;
};

// Checks only that the file opens and holds something. On false, `error` has the text that
// run_matter passes to usage_error.
bool read_declaration(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if(!in) {
        error = "cannot read the certification declaration " + path + ": " + std::strerror(errno);
        return false;
    }
    // Stream buffer iterators copy every byte; formatted reading would skip those that look like
    // white space and damage the DER data.
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if(out.empty()) {
        error = "the certification declaration " + path + " is empty";
        return false;
    }
    return true;
}

// Sends the prepared Initialization, then collects what the device reports until BackendReady.
// Switch state and fabric count are optional on the way: a SwitchState, a FabricCountUpdate of 1
// and BackendReady print the state and "1 fabric", while BackendReady alone prints "Unknown" and
// "fabric count not reported".
int do_init(Invocation& inv, Session& session, const std::vector<uint8_t>& frame) {
    if(!session.send(frame)) return session.failed();
    inv.err << "Starting the Matter stack...\n";
    std::string state = "Unknown";
    // Negative means no report came, which must stay distinct from a reported count of 0.
    int fabrics = -1;
    for(;;) {
        // The limit applies to each wait, so every readable frame that arrives starts a new 10 s.
        std::optional<MatterIntercomFrame> reply = session.next(kReadyMs);
        if(!reply) {
            // Only silence earns the advice below; after Ctrl+C or a lost link the stored status
            // is returned instead.
            if(!session.timed_out()) return session.failed();
            inv.err << "hostlink matter: the device sent no BackendReady within " << kReadyMs
                    << " ms, so its Matter stack did not start. It takes the Initialization once per boot,\n"
                       "within 5 s of the link's start: restart the device and run init first (see the device's\n"
                       "log for \"Initialization failed\")\n";
            return kExitFailed;
        }
        if(reply->type == MatterIntercomFrameTypeSwitchState) state = matter::switch_state_name(reply->state);
        if(reply->type == MatterIntercomFrameTypeFabricCountUpdate) fabrics = reply->fabric_count;
        // The one way to success. Reports arriving after this frame no longer reach the printed
        // line.
        if(reply->type == MatterIntercomFrameTypeBackendReady) break;
    }
    inv.out << "Matter ready: switch " << state << ", ";
    if(fabrics < 0) {
        inv.out << "fabric count not reported\n";
    } else {
        inv.out << fabrics << (fabrics == 1 ? " fabric\n" : " fabrics\n");
    }
    return session.finish();
}

// The QR code drawn with Debian's qrencode, the text given on its standard input.
void draw_qr(Invocation& inv, const std::string& text) {
    int to_child[2];
    int from_child[2];
    if(pipe(to_child) != 0) return;
    // The first pipe is already open here and must be closed by hand before giving up.
    if(pipe(from_child) != 0) {
        close(to_child[0]);
        close(to_child[1]);
        return;
    }
    // A failed fork gives -1. The pid > 0 tests below then skip the writing, reading and waiting,
    // while the pipe ends are still closed.
    pid_t pid = fork();
    if(pid == 0) {
        // The child takes the pipes as its standard input and output, then closes the four
        // original descriptors. Its own copy of to_child[1] matters most: left open, it would keep
        // qrencode from ever seeing the end of its input.
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        // Hides qrencode's own error messages; the note at the end of this function speaks for all
        // failures.
        int null = ::open("/dev/null", O_WRONLY);
        if(null >= 0) dup2(null, STDERR_FILENO);
        close(to_child[0]);
        close(to_child[1]);
        close(from_child[0]);
        close(from_child[1]);
        execlp("qrencode", "qrencode", "-t", "UTF8", "-m", "2", "-o", "-", static_cast<char*>(nullptr));
        // Reached only if execlp fails. _exit leaves out the exit handlers and the flushing of
        // stream buffers copied from the parent, which could print pending output twice. 127 is
        // the shell's customary status for a command not found.
        _exit(127);
    }
    // The parent drops the ends that the child uses. If it kept from_child[1], the read loop below
    // would never come to the end of the data.
    close(to_child[0]);
    close(from_child[1]);
    if(pid > 0) {
        ssize_t written = write(to_child[1], text.data(), text.size());
        (void)written;
    }
    // Closing this end tells qrencode that the text is complete. It has to happen before the read
    // loop, or both processes would wait for each other.
    close(to_child[1]);
    std::string drawing;
    char buffer[4096];
    // pid > 0 is tested first, so n is not looked at before read has set it. The loop ends at 0,
    // when the child's output is closed, or at a negative result.
    for(ssize_t n; pid > 0 && (n = read(from_child[0], buffer, sizeof(buffer))) > 0;) drawing.append(buffer, n);
    close(from_child[0]);
    int status = 0;
    // Collects the child so that it does not remain as a zombie. Waiting comes after reading
    // because a child blocked on a full pipe would not exit.
    if(pid > 0) waitpid(pid, &status, 0);
    // WEXITSTATUS has a meaning only after WIFEXITED, hence the order of the tests.
    if(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !drawing.empty()) {
        inv.out << drawing;
    } else {
        inv.err << "(the QR code is not drawn: install Debian's qrencode, or scan its text above)\n";
    }
}

// Asks for the commissioning window and waits for the PairingCodes frame. The codes are printed as
// text first, and the drawing is an extra that can be missing.
int do_commission(Invocation& inv, Session& session, bool draw) {
    if(!session.send(matter::encode(MatterIntercomFrameTypeCommission))) return session.failed();
    for(;;) {
        std::optional<MatterIntercomFrame> reply = session.next(kReplyMs);
        if(!reply) {
            if(!session.timed_out()) return session.failed();
            inv.err << "hostlink matter: no pairing codes from the device within " << kReplyMs
                    << " ms; start its Matter stack first (hostlink matter init)\n";
            return kExitFailed;
        }
        // Other reports may arrive ahead of the codes. They are skipped, and each one starts a new
        // wait of 3 s.
        if(reply->type != MatterIntercomFrameTypePairingCodes) continue;
        matter::PairingCodes codes = matter::pairing_codes(*reply);
        // The device answered, but without usable codes, so the code fields are not printed.
        if(!codes.success) {
            inv.err << "hostlink matter: the commissioning window is open, but the device could not make its\n"
                       "pairing codes: its setup data may be missing from key storage; see the device's log\n";
            return kExitFailed;
        }
        inv.out << "Commissioning window open for 900 s\n"
                << "Manual pairing code: " << codes.manual_code << "\n"
                << "QR code: " << codes.qr_code << "\n";
        // Puts the text on the screen before qrencode runs, and ahead of the note about "its text
        // above" that draw_qr may write to the other stream.
        inv.out.flush();
        if(draw) draw_qr(inv, codes.qr_code);
        return session.finish();
    }
}

// The switch state the device reported last, as a holder of the link replays it.
std::optional<uint8_t> last_reported_state(Session& session) {
    std::optional<uint8_t> state;
    // Reads until 300 ms pass without a readable frame, and each SwitchState overwrites the one
    // before: Off followed by On gives On. Running into the time limit is the normal end here, so
    // the caller has to check timed_out() before it trusts the result.
    while(std::optional<MatterIntercomFrame> frame = session.next(kReplayMs)) {
        if(frame->type == MatterIntercomFrameTypeSwitchState) state = frame->state;
    }
    return state;
}

// Sends an absolute state in every case. The channel is given On or Off, so toggle first has to
// learn the current state from the device's reports.
int do_switch(Invocation& inv, Session& session, const std::string& word) {
    // run_matter lets only three words through: "off" gives false here, and "toggle" sets the
    // value again below.
    bool on = word == "on";
    if(word == "toggle") {
        std::optional<uint8_t> state = last_reported_state(session);
        // Anything but a timeout means that Ctrl+C or a link failure cut the reading short, and
        // the state found so far may not be the latest.
        if(!session.timed_out()) return session.failed();
        // No report and a report of Unknown are treated alike, because neither has an opposite.
        if(!state || *state == MatterSwitchStateUnknown) {
            inv.err << "hostlink matter: the device has reported no switch state to toggle; run the Matter\n"
                       "commands through hostlink serve (which keeps the device's reports) after init, or use\n"
                       "switch on|off\n";
            return kExitFailed;
        }
        // A last report of On gives false, so Off is sent; any other known state sends On.
        on = *state != MatterSwitchStateOn;
    }
    if(!session.send(matter::encode(MatterIntercomFrameTypeSwitchState, on ? MatterSwitchStateOn : MatterSwitchStateOff))) {
        return session.failed();
    }
    int result = session.finish();
    // Confirms that the frame left for the line. No answer from the device is awaited.
    if(result == kExitOk) inv.out << "switch " << (on ? "On" : "Off") << "\n";
    return result;
}

// `mode` is the number run_matter derived from the word; it goes into the frame unchanged.
int do_startup(Invocation& inv, Session& session, uint8_t mode) {
    if(!session.send(matter::encode(MatterIntercomFrameTypeSwitchStartupMode, mode))) return session.failed();
    int result = session.finish();
    if(result == kExitOk) inv.out << "start-up mode " << matter::startup_mode_name(mode) << "\n";
    return result;
}

// Success means the request was sent, not that the device has finished: no reply is read.
int do_reset(Invocation& inv, Session& session) {
    if(!session.send(matter::encode(MatterIntercomFrameTypeReset))) return session.failed();
    int result = session.finish();
    if(result == kExitOk) inv.out << "Factory reset requested: the device forgets its fabrics and Matter settings\n";
    return result;
}

int do_watch(Invocation& inv, Session& session) {
    inv.err << "Watching the Matter stack; Ctrl+C ends.\n";
    inv.err.flush();
    while(!inv.stop) {
        // The 1 s limit only paces the loop; next() itself looks at the stop flag more often.
        std::optional<MatterIntercomFrame> frame = session.next(1000);
        if(!frame) {
            // next() also comes back without a timeout after Ctrl+C, so the stop flag is tested as
            // well. That way an interrupted watch ends with success and only a failed link returns
            // an error.
            if(!session.timed_out() && !inv.stop) return session.failed();
            continue;
        }
        inv.out << matter::describe(*frame) << "\n";
        inv.out.flush();
    }
    // what arrived before Ctrl+C is still shown
    while(std::optional<MatterIntercomFrame> frame = session.queued()) inv.out << matter::describe(*frame) << "\n";
    return kExitOk;
}

// Settles the whole command line before connecting: options, action, its word, then the values.
// For init the file is read and the frame built beforehand too, because the device accepts the
// Initialization only once per boot and within a short time of the link's start.
int run_matter(Invocation& inv) {
    std::vector<std::string> args = inv.args;
    std::string cd_path, hw_number = "1", hw_text = "1";
    // The flags record what was typed. The values alone cannot show it, since --hw-version 1
    // equals the default.
    bool cd_given = false, number_given = false, text_given = false;
    if(!take_option(args, "--cd", cd_path, &cd_given)) return usage_error(inv, kMatter, "--cd needs a file");
    if(!take_option(args, "--hw-version", hw_number, &number_given)) {
        return usage_error(inv, kMatter, "--hw-version needs a number, 0 to 255");
    }
    if(!take_option(args, "--hw-version-string", hw_text, &text_given)) {
        return usage_error(inv, kMatter, "--hw-version-string needs a text");
    }
    bool no_draw = take_flag(args, "--no-draw");
    if(args.empty()) {
        return usage_error(inv, kMatter, "say what to do: init, commission, switch, startup, reset or watch");
    }
    std::string action = args[0];
    // With the action removed, args[0] is the word that follows it, as the code below expects.
    args.erase(args.begin());
    static const char* const actions[] = {"init", "commission", "switch", "startup", "reset", "watch"};
    if(std::find(std::begin(actions), std::end(actions), action) == std::end(actions)) {
        return usage_error(inv, kMatter,
                           "unknown action '" + action + "' (init, commission, switch, startup, reset, watch)");
    }
    // Options of another action are refused, not ignored: `matter reset --cd F` stops here.
    if((cd_given || number_given || text_given) && action != "init") {
        return usage_error(inv, kMatter, "--cd, --hw-version and --hw-version-string go with init");
    }
    if(no_draw && action != "commission") return usage_error(inv, kMatter, "--no-draw goes with commission");
    bool takes_word = action == "switch" || action == "startup";
    // From here on args[0] exists for switch and startup, so the later reads of it need no further
    // test.
    if(takes_word && args.size() != 1) {
        return usage_error(inv, kMatter, action == "switch" ? "switch takes on, off or toggle"
                                                            : "startup takes off, on, toggle or last");
    }
    if(!takes_word && !args.empty()) return usage_error(inv, kMatter, action + " takes no argument '" + args[0] + "'");

    std::vector<uint8_t> init_frame;
    uint8_t mode = 0;
    if(action == "init") {
        if(!cd_given) return usage_error(inv, kMatter, "init needs the certification declaration: --cd FILE");
        long number = 0;
        // The range keeps the later cast to uint8_t exact.
        if(!parse_number(hw_number, 0, 255, number)) {
            return usage_error(inv, kMatter, "--hw-version takes a number from 0 to 255, not '" + hw_number + "'");
        }
        std::vector<uint8_t> declaration;
        std::string error;
        // The frame is encoded only if the file was read. Whichever step fails has put its reason
        // into `error`.
        if(!read_declaration(cd_path, declaration, error) ||
           !matter::encode_initialization(static_cast<uint8_t>(number), hw_text, declaration, init_frame, &error)) {
            return usage_error(inv, kMatter, error);
        }
    } else if(action == "switch") {
        if(args[0] != "on" && args[0] != "off" && args[0] != "toggle") {
            return usage_error(inv, kMatter, "switch takes on, off or toggle, not '" + args[0] + "'");
        }
    } else if(action == "startup") {
        // The position in this list is the number sent to the device: "off" gives 0 and "last"
        // gives 3. Reordering the words would send other modes under the same names.
        static const char* const modes[] = {"off", "on", "toggle", "last"};
        const char* const* found = std::find(std::begin(modes), std::end(modes), args[0]);
        if(found == std::end(modes)) {
            return usage_error(inv, kMatter, "startup takes off, on, toggle or last, not '" + args[0] + "'");
        }
        mode = static_cast<uint8_t>(found - std::begin(modes));
    }

    std::unique_ptr<Link> link = inv.connect("matter", {kChannel});
    if(!link) return kExitFailed;
    // Connecting does not mean the device has opened this channel yet, so nothing is sent before
    // it has.
    if(!link->wait_device_channel(kChannel, inv.global.channel_wait_ms)) {
        return channel_unavailable(inv, "matter", *link, kChannel, inv.global.channel_wait_ms, "matter");
    }
    Session session(inv, *link);
    int result;
    if(action == "init") {
        result = do_init(inv, session, init_frame);
    } else if(action == "commission") {
        result = do_commission(inv, session, !no_draw);
    } else if(action == "switch") {
        result = do_switch(inv, session, args[0]);
    } else if(action == "startup") {
        result = do_startup(inv, session, mode);
    } else if(action == "reset") {
        result = do_reset(inv, session);
    } else {
        // Only watch is left, since every other word was refused by the check against `actions`.
        result = do_watch(inv, session);
    }
    inv.out.flush();
    return result;
}

}  // namespace
}  // namespace hostlink::tool
