/*
 * Carries one request line to the simulator and prints the lines that come back. The path is
 * checked through its claims before anything connects, then the request is sent and the answer is
 * cut into lines as bytes arrive. The kind of request decides when to stop: after the first line,
 * at a line starting with "ok", or, for a watch, when the connection closes. A line starting with
 * "error: " ends each of them with status 1.
 */
#include "client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "claim.h"
#include "control_protocol.h"

namespace q73_sim {

int run_client(const ClientOptions& options) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, because the copy below includes the terminating zero.
    if(options.control.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "q73-sim board: control socket path is too long\n");
        return 2;
    }
    std::memcpy(address.sun_path, options.control.c_str(), options.control.size() + 1);
    /* Known before connecting: a connection to a host-link socket would power that device on
     * again, and another program's socket may never answer. */
    if(!is_claimed(options.control, ClaimKind::Control) && access(options.control.c_str(), F_OK) == 0) {
        std::fprintf(stderr,
                     "q73-sim board: %s is not the board-control socket of a running q73-sim%s; nothing was sent. "
                     "Give the path the simulator was started with as --control\n",
                     options.control.c_str(),
                     is_claimed(options.control, ClaimKind::Path) ? " (it is one of its other sockets)" : "");
        return 2;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        std::fprintf(stderr,
                     "q73-sim board: cannot reach the simulator at %s: %s; start it with --control %s\n",
                     options.control.c_str(), std::strerror(errno), options.control.c_str());
        return 2;
    }
    std::string request = options.request + "\n";
    if(send(fd, request.data(), request.size(), MSG_NOSIGNAL) != (ssize_t)request.size()) {
        std::fprintf(stderr, "q73-sim board: the simulator closed the connection\n");
        return 2;
    }
    const bool watch = options.request == "watch";
    /* "ap list" answers one line per access point, then "ok"; a phone request lists its
     * lines, then ends with "ok ..." (shown) or "error: ...", and may take a while */
    const bool listing = options.request == "ap list";
    // Matched by its beginning, since phone requests carry more words; the other two are compared
    // whole.
    const bool phone = options.request.rfind("phone", 0) == 0;
    const bool terminal = isatty(STDOUT_FILENO);
    std::string input;
    char buffer[512];
    bool answered = false;
    for(;;) {
        /* the first answer within the time-out; a watch then waits for changes as long as
         * they take */
        if(!answered) {
            // While `answered` is set this wait is skipped and read() blocks without a limit,
            // which is what a watch needs between changes.
            pollfd readable = {fd, POLLIN, 0};
            int ready = poll(&readable, 1, phone ? kClientPhoneTimeoutMs : kClientAnswerTimeoutMs);
            if(ready < 0 && errno == EINTR) continue;
            if(ready == 0) {
                std::fprintf(stderr,
                             "q73-sim board: no answer from the simulator at %s within %d ms; check that it "
                             "still runs (a stopped or hung simulator does not answer)\n",
                             options.control.c_str(), phone ? kClientPhoneTimeoutMs : kClientAnswerTimeoutMs);
                close(fd);
                return 1;
            }
        }
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) break;
        answered = true;
        input.append(buffer, (size_t)n);
        size_t end;
        // One read may bring several lines or part of one. Whatever follows the last newline stays
        // in `input` until more bytes complete it.
        while((end = input.find('\n')) != std::string::npos) {
            std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if(line.rfind("error: ", 0) == 0) {
                // Skips the 7 characters of "error: ".
                std::fprintf(stderr, "q73-sim board: %s\n", line.c_str() + 7);
                close(fd);
                return 1;
            }
            // The closing "ok" of a listing is not printed, while the "ok ..." of a phone request
            // is, because that line may carry a result.
            if(listing && line == "ok") {
                close(fd);
                return 0;
            }
            std::printf("%s\n", terminal ? render_led_for_terminal(line).c_str() : line.c_str());
            std::fflush(stdout);
            if(phone) {
                if(line.rfind("ok", 0) == 0) {
                    close(fd);
                    return 0;
                }
                // Turns the time-out on again, so it limits the wait between lines and not the
                // whole request. The `continue` stays in the inner loop: lines already received
                // are printed before the next wait.
                answered = false; /* the next line may take as long again */
                continue;
            }
            if(!watch && !listing) {
                close(fd);
                return 0;
            }
        }
    }
    close(fd);
    if(watch) return 0; /* the simulator ended */
    std::fprintf(stderr, "q73-sim board: the simulator closed the connection without an answer\n");
    return 2;
}

}  // namespace q73_sim
