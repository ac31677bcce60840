#include "client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "control_protocol.h"

namespace q73_sim {

int run_client(const ClientOptions& options) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if(options.control.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "q73-sim board: control socket path is too long\n");
        return 2;
    }
    std::memcpy(address.sun_path, options.control.c_str(), options.control.size() + 1);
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
    /* "ap list" answers one line per access point, then "ok" */
    const bool listing = options.request == "ap list";
    const bool terminal = isatty(STDOUT_FILENO);
    std::string input;
    char buffer[512];
    for(;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) break;
        input.append(buffer, (size_t)n);
        size_t end;
        while((end = input.find('\n')) != std::string::npos) {
            std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if(line.rfind("error: ", 0) == 0) {
                std::fprintf(stderr, "q73-sim board: %s\n", line.c_str() + 7);
                close(fd);
                return 1;
            }
            if(listing && line == "ok") {
                close(fd);
                return 0;
            }
            std::printf("%s\n", terminal ? render_led_for_terminal(line).c_str() : line.c_str());
            std::fflush(stdout);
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
