// hostlink: the host's end of the device's host link, as a command-line tool. It speaks the
// link over the simulator's Unix socket (q73-sim --host-link PATH): synchronisation, frames,
// channels, heartbeats, and each channel's protocol in its own subcommand.
#include <csignal>
#include <cstring>
#include <iostream>

#include "command.h"
#include "hostlink/revision.h"

namespace {

// Written by the signal handler and read by the commands' loops through Invocation::stop. It is
// atomic because the handler can interrupt the program at any point.
std::atomic<bool> g_stop{false};

// Only sets the flag, since little else is allowed inside a signal handler. The running command
// sees it at its next check and returns normally, so its link is still destroyed in order.
void on_signal(int) {
    g_stop = true;
}

// The stream is a parameter because the same text is the answer to --help on standard output and
// part of an error on standard error.
void print_usage(std::ostream& out) {
    out << "Usage: hostlink --socket PATH [--revision REV] [--wait MS] COMMAND [ARGS...]\n"
           "       hostlink COMMAND --help\n\n"
           "Talks to the device over its host link, as the host microcontroller does: it\n"
           "synchronises (the revision handshake), then exchanges frames on the link's channels.\n"
           "Each run is one connection, and the simulator powers the device on for every new\n"
           "connection, so state the host set does not outlive the run. While hostlink serve\n"
           "holds the link (make run starts one), runs with the same --socket attach through it\n"
           "(PATH.hold) instead: the device stays up and runs share it, each on its channels.\n\n"
           "Options:\n"
           "  --socket PATH     the device's host-link socket (q73-sim --host-link PATH)\n"
           "  --revision REV    revision to offer instead of this build's ("
        << hostlink::build_revision()
        << "), 8 hexadecimal digits;\n"
           "                    the device refuses any other than its own\n"
           "  --wait MS         longest wait for the device to open the channel a command uses,\n"
           "                    or for its turn on a channel another run has (default 5000)\n"
           "  --help            this text; COMMAND --help explains one command\n"
           "  --version         the revision this build speaks\n\n"
           "Commands:\n";
    // The list comes from subcommands(), so this text needs no edit when a command is added.
    for(const hostlink::tool::Subcommand* s : hostlink::tool::subcommands()) {
        std::string name = s->name;
        // Pads the name to 12 columns: "matter" has 6 letters and gets 6 spaces. A name of 12 or
        // more gets one space, which also keeps the unsigned subtraction from wrapping round.
        out << "  " << name << std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') << s->summary << "\n";
    }
    out << "\nExit status: 0 done, 1 the link or the device failed, 2 wrong command line.\n";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace hostlink;
    using namespace hostlink::tool;

    GlobalOptions global;
    global.revision = build_revision();
    int i = 1;
    // Reads only the options in front of the command. The first word without a dash stops the loop
    // with i on it, so options after the command stay untouched for the subcommand.
    for(; i < argc && argv[i][0] == '-'; i++) {
        std::string arg = argv[i];
        if(arg == "--help" || arg == "-h") {
            print_usage(std::cout);
            return kExitOk;
        }
        if(arg == "--version") {
            std::cout << build_revision() << "\n";
            return kExitOk;
        }
        // --socket and --revision just store text, so a pointer to the field serves both. --wait
        // leaves the pointer null because its value must be parsed as a number.
        std::string* target = arg == "--socket" ? &global.socket : arg == "--revision" ? &global.revision : nullptr;
        if(target == nullptr && arg != "--wait") {
            std::cerr << "hostlink: unknown option " << arg << " (hostlink --help lists the options)\n";
            return kExitUsage;
        }
        // Makes sure the ++i in either branch below stays within argv.
        if(i + 1 >= argc) {
            std::cerr << "hostlink: " << arg << " needs a value (hostlink --help)\n";
            return kExitUsage;
        }
        if(target != nullptr) {
            *target = argv[++i];
            continue;
        }
        long wait;
        if(!parse_number(argv[++i], 0, 600000, wait)) {
            std::cerr << "hostlink: --wait needs a time in milliseconds (0 to 600000)\n";
            return kExitUsage;
        }
        global.channel_wait_ms = wait;
    }
    // Tested after the loop, so it judges the revision that will really be offered, whether typed
    // or the build's default.
    if(!is_revision(global.revision)) {
        std::cerr << "hostlink: --revision '" << printable(global.revision)
                  << "' is not a revision: the device's is 8 hexadecimal digits (hostlink --version shows this "
                     "build's)\n";
        return kExitUsage;
    }
    if(i >= argc) {
        std::cerr << "hostlink: no command given\n\n";
        print_usage(std::cerr);
        return kExitUsage;
    }
    const Subcommand* subcommand = find_subcommand(argv[i]);
    if(subcommand == nullptr) {
        std::cerr << "hostlink: unknown command '" << argv[i] << "' (hostlink --help lists the commands)\n";
        return kExitUsage;
    }

    // Installed before the command runs, so a signal during connection already sets the flag
    // instead of killing the process. The zeroed sa_flags leave SA_RESTART off: a blocking system
    // call that is interrupted may return early with EINTR.
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = on_signal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    // Only the words after the command are passed on: `hostlink --socket S lights brightness 30`
    // stops at i = 3, and args holds "brightness" and "30".
    Invocation invocation{global, std::vector<std::string>(argv + i + 1, argv + argc), std::cout, std::cerr, g_stop,
                          open_device_link};
    // Comes before the socket test, so `hostlink matter --help` works without a device.
    if(wants_help(invocation, *subcommand)) return kExitOk;
    if(global.socket.empty()) {
        /* every command talks to a device: without one the command line is incomplete */
        std::cerr << "hostlink " << argv[i] << ": no device given: add --socket PATH (the socket that q73-sim "
                  << "--host-link PATH opened)\n";
        return kExitUsage;
    }
    return subcommand->run(invocation);
}
