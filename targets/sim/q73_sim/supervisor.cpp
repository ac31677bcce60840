#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sim_cpu.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "air_requests.h"
#include "claim.h"
#include "control_protocol.h"
#include "device.h"
#include "pcap_file.h"
#include "tap_device.h"

namespace q73_sim {

namespace {

void say(const std::string& text) {
    std::fprintf(stderr, "q73-sim: %s\n", text.c_str());
}

std::string errno_text() {
    return std::strerror(errno);
}

/* The identity of what is at `path` now (0, 0 when nothing is). */
std::pair<dev_t, ino_t> file_identity(const std::string& path) {
    struct stat st;
    if(lstat(path.c_str(), &st) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
}

/* A listening Unix socket at `path`, reachable by this user only (mode 0600): whoever can
 * connect can drive the device. The path is claimed first (`claim`, kept open for as long as
 * the socket is used). A stale socket of an earlier run is replaced; a live one, or anything
 * that is not a socket, is left alone. */
int listen_unix(const std::string& path, int backlog, int& claim, std::pair<dev_t, ino_t>& created, std::string& error) {
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if(path.empty() || path.size() >= sizeof(address.sun_path)) {
        error = "socket path '" + path + "' must have 1 to " + std::to_string(sizeof(address.sun_path) - 1) +
                " bytes; choose a shorter path";
        return -1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    claim = claim_path(path, ClaimKind::Path);
    if(claim < 0) {
        error = errno == EADDRINUSE ? "another q73-sim already listens on " + path + "; stop it or choose another path"
                                    : "cannot claim " + path + ": " + errno_text();
        return -1;
    }
    struct stat st;
    if(lstat(path.c_str(), &st) == 0) {
        if(!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket; remove it or choose another path";
            return -1;
        }
        /* not a simulator's (it would hold the claim): another program, or nobody */
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if(probe >= 0) close(probe);
        if(live) {
            error = "another program already listens on " + path + "; stop it or choose another path";
            return -1;
        }
        unlink(path.c_str());
    }

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) {
        error = "cannot create a socket: " + errno_text();
        return -1;
    }
    mode_t old_mask = umask(077);
    int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    umask(old_mask);
    /* before listen: once it listens, a client may already have replaced it */
    if(bound == 0) created = file_identity(path);
    if(bound != 0 || listen(fd, backlog) != 0) {
        error = "cannot listen on " + path + ": " + errno_text() + "; check that its folder exists and is writable";
        close(fd);
        return -1;
    }
    return fd;
}

/* Removes the socket at `path` only while it is still the one this run created: another
 * program may have taken the path over since. */
void remove_own_socket(const std::string& path, std::pair<dev_t, ino_t> own) {
    if(own.second != 0 && file_identity(path) == own) unlink(path.c_str());
}

/* Writes a whole line to the boot's channel (blocking); false when the boot is gone. */
bool send_line(int fd, const std::string& line) {
    std::string text = line + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while(left > 0) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if(n < 0 && errno == EINTR) continue;
        if(n <= 0) return false;
        p += n;
        left -= (size_t)n;
    }
    return true;
}

/* Answers a board-control client has not read yet, beyond what its socket holds. A client that
 * sends requests faster than it reads their answers is told so and dropped at this point. */
constexpr size_t kClientBacklogLimit = 65536;
/* Longest request line. */
constexpr size_t kClientLineLimit = 4096;

struct Client {
    int fd = -1;
    std::string input;
    std::string output; /* answers waiting for room in the socket */
    bool watching = false;
    bool closing = false; /* told why it is dropped: no more requests, closed once told */
    bool closed = false;
};

/* Sends what `c` has waiting as far as its socket takes it; false when the client is gone. */
bool flush_client(Client& c) {
    while(!c.output.empty()) {
        ssize_t n = send(c.fd, c.output.data(), c.output.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if(n < 0 && errno == EINTR) continue;
        if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if(n <= 0) return false;
        c.output.erase(0, (size_t)n);
    }
    return true;
}

/* Queues one line for `c`. A client that leaves too many answers unread is told why and
 * dropped once it has read that far. */
void send_to_client(Client& c, const std::string& line) {
    if(c.closing || c.closed) return;
    c.output += line + "\n";
    if(c.output.size() > kClientBacklogLimit) {
        c.output += "error: more than " + std::to_string(kClientBacklogLimit) +
                    " bytes of answers wait unread; read each answer before sending more requests "
                    "(connection closed)\n";
        c.closing = true;
    }
    if(!flush_client(c)) c.closed = true;
    if(c.closing && c.output.empty()) c.closed = true;
}

class Supervisor {
public:
    explicit Supervisor(const SimOptions& options) : o_(options) {}

    int run() {
        std::string error;
        if(!set_up(error)) {
            say(error);
            tear_down();
            return 1;
        }
        power_on(-1);
        int status = loop();
        tear_down();
        return status;
    }

private:
    bool set_up(std::string& error) {
        if(!o_.log.empty()) {
            log_fd_ = open(o_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if(log_fd_ < 0) {
                error = "cannot write the log file " + o_.log + ": " + errno_text() + "; choose a writable path";
                return false;
            }
        }
        if(!o_.air.empty()) {
            std::optional<std::vector<sim_air::AccessPoint>> air = load_air_file(o_.air, error);
            if(!air) return false;
            air_ = std::move(*air);
        }
        if(!o_.air_tap.empty()) {
            std::string warning;
            tap_fd_ = sim_netdev::open_tap(o_.air_tap, {}, error, warning);
            if(tap_fd_ < 0) {
                error = "--air-tap: " + error;
                return false;
            }
            if(!warning.empty()) say(warning);
        }
        if(!o_.pcap.empty() && !pcap_.create(o_.pcap, error)) {
            error = "--pcap: " + error;
            return false;
        }
        if(!o_.state.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(o_.state, ec);
            if(ec || access(o_.state.c_str(), W_OK) != 0) {
                error = "cannot use " + o_.state + " as the state folder" + (ec ? ": " + ec.message() : "") +
                        "; choose a folder you can write";
                return false;
            }
        }

        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGCHLD);
        sigprocmask(SIG_BLOCK, &signals, &saved_mask_);
        signal_fd_ = signalfd(-1, &signals, SFD_CLOEXEC);
        signal(SIGPIPE, SIG_IGN);

        if(!o_.host_link.empty()) {
            host_listen_ = listen_unix(o_.host_link, 1, host_claim_, host_socket_, error);
            if(host_listen_ < 0) return false;
        }
        if(!o_.control.empty()) {
            /* what tells `q73-sim board` that this path is board control before it connects;
             * held before the socket listens, so no client finds the socket without it */
            control_identity_ = claim_path(o_.control, ClaimKind::Control);
            control_listen_ = listen_unix(o_.control, 8, control_claim_, control_socket_, error);
            if(control_listen_ < 0) return false;
        }
        if(tap_fd_ >= 0) say("the access points' wired side is TAP device " + o_.air_tap);
        if(pcap_.is_open()) say("frames on the air are written to " + o_.pcap);
        if(host_listen_ >= 0) say("host link on " + o_.host_link + " (each connection powers the device on)");
        if(control_listen_ >= 0) {
            say("board control on " + o_.control + " (q73-sim board --control " + o_.control + " help)");
        }
        return true;
    }

    void tear_down() {
        stop_device();
        if(tap_fd_ >= 0) close(tap_fd_);
        tap_fd_ = -1;
        pcap_.close();
        for(Client& c : clients_) close(c.fd);
        clients_.clear();
        if(host_listen_ >= 0) {
            close(host_listen_);
            remove_own_socket(o_.host_link, host_socket_);
        }
        if(control_listen_ >= 0) {
            close(control_listen_);
            remove_own_socket(o_.control, control_socket_);
        }
        host_listen_ = control_listen_ = -1;
        for(int* claim : {&host_claim_, &control_claim_, &control_identity_}) {
            if(*claim >= 0) close(*claim);
            *claim = -1;
        }
    }

    /* Starts a new boot, with the host on `host_fd` (-1: none); the boot owns `host_fd`. */
    void power_on(int host_fd) {
        int pair[2];
        if(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            say("cannot create the channel to the device: " + errno_text());
            std::exit(1);
        }
        std::fflush(nullptr);
        pid_t pid = fork();
        if(pid < 0) {
            say("cannot start the device's process: " + errno_text());
            std::exit(1);
        }
        if(pid == 0) {
            close(pair[0]);
            for(int fd : {signal_fd_, host_listen_, control_listen_, host_claim_, control_claim_, control_identity_}) {
                if(fd >= 0) close(fd);
            }
            for(Client& c : clients_) close(c.fd);
            sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
            DeviceSetup setup;
            setup.options = &o_;
            setup.log_fd = log_fd_;
            setup.host_fd = host_fd;
            setup.channel = pair[1];
            setup.tap_fd = tap_fd_;
            setup.pcap_fd = pcap_.fd();
            for(int b = 0; b < 3; b++) setup.held[b] = held_[b];
            setup.position = position_;
            setup.air = air_;
            _exit(run_device(setup));
        }
        close(pair[1]);
        if(host_fd >= 0) close(host_fd);
        child_ = pid;
        channel_ = pair[0];
        channel_input_.clear();
        show_led(LedState{}); /* power-on: dark until the firmware lights it */
        boots_++;
        if(o_.halt_on_crash) say("device running as process " + std::to_string(pid) + " (attach a debugger there)");
    }

    /* Ends the running boot at once, as a power cut does. */
    void stop_device() {
        phone_requests_lost();
        if(child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            child_ = -1;
        }
        if(channel_ >= 0) close(channel_);
        channel_ = -1;
    }

    /* What the simulator does after the boot's process ended: -1 to go on. */
    int boot_ended(int status) {
        phone_requests_lost();
        child_ = -1;
        /* what the boot said just before it ended (a failed log, the LED) may still be unread */
        if(channel_ >= 0) fcntl(channel_, F_SETFL, fcntl(channel_, F_GETFL) | O_NONBLOCK);
        while(channel_ >= 0) read_channel();
        if(WIFEXITED(status)) {
            int code = WEXITSTATUS(status);
            if(code == kBootExitPeerGone) {
                power_on(-1); /* the host reset us: start again, waiting for the next one */
                return -1;
            }
            if(code == kBootExitPowerCut) {
                say("power failed at a flash write (power-cut request); powering the device on again");
                power_on(-1);
                return -1;
            }
            if(code == kBootExitLogClosed) return 0;
            if(code == SIM_EXIT_CRASH) say("the firmware crashed (its report is on the log)");
            if(code == SIM_EXIT_DEADLOCK) say("every task waits for ever (see the task list above)");
            return code;
        }
        say("the device's process ended by signal " + std::to_string(WTERMSIG(status)));
        return 128 + WTERMSIG(status);
    }

    int loop() {
        for(;;) {
            std::vector<pollfd> fds;
            fds.push_back({signal_fd_, POLLIN, 0});
            fds.push_back({host_listen_, POLLIN, 0});
            fds.push_back({control_listen_, POLLIN, 0});
            fds.push_back({channel_, POLLIN, 0});
            for(const Client& c : clients_) {
                short events = (short)((c.closing ? 0 : POLLIN) | (c.output.empty() ? 0 : POLLOUT));
                fds.push_back({c.fd, events, 0});
            }
            if(poll(fds.data(), fds.size(), -1) < 0) {
                if(errno == EINTR) continue;
                say("poll failed: " + errno_text());
                return 1;
            }
            if(fds[0].revents & POLLIN) {
                signalfd_siginfo info;
                if(read(signal_fd_, &info, sizeof(info)) == (ssize_t)sizeof(info)) {
                    if(info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) return 0;
                    int status;
                    if(child_ > 0 && waitpid(child_, &status, WNOHANG) == child_) {
                        int result = boot_ended(status);
                        if(result >= 0) return result;
                        continue;
                    }
                }
            }
            /* the clients polled, before a new one joins the list */
            for(size_t i = 0; i + 4 < fds.size(); i++) {
                Client& c = clients_[i];
                if(fds[4 + i].revents & POLLOUT) {
                    if(!flush_client(c) || (c.closing && c.output.empty())) c.closed = true;
                }
                if(c.closing) {
                    if(fds[4 + i].revents & (POLLHUP | POLLERR)) c.closed = true;
                } else if(fds[4 + i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    read_client(c);
                }
            }
            if(fds[3].revents & (POLLIN | POLLHUP)) read_channel();
            if(fds[1].revents & POLLIN) accept_host();
            if(fds[2].revents & POLLIN) accept_client();
            std::erase_if(clients_, [](const Client& c) {
                if(c.closed) close(c.fd);
                return c.closed;
            });
        }
    }

    void accept_host() {
        int fd = accept4(host_listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if(fd < 0) return;
        stop_device();
        power_on(fd);
    }

    void accept_client() {
        int fd = accept4(control_listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if(fd < 0) return;
        Client client;
        client.fd = fd;
        clients_.push_back(client);
    }

    /* LED lines of the running boot. */
    void read_channel() {
        char buffer[1024];
        ssize_t n = read(channel_, buffer, sizeof(buffer));
        if(n <= 0) {
            /* the boot's process is ending; SIGCHLD tells how */
            close(channel_);
            channel_ = -1;
            return;
        }
        channel_input_.append(buffer, (size_t)n);
        size_t end;
        while((end = channel_input_.find('\n')) != std::string::npos) {
            std::string line = channel_input_.substr(0, end);
            channel_input_.erase(0, end + 1);
            if(line.rfind(kLogFailedLine, 0) == 0) {
                log_failed(line.substr(std::strlen(kLogFailedLine)));
            } else if(line.rfind(kPhoneLine, 0) == 0 || line.rfind(kPhoneEndLine, 0) == 0) {
                phone_answer(line);
            } else if(std::optional<LedState> led = parse_led(line)) {
                show_led(*led);
            }
        }
    }

    /* Once: later boots run without a log. */
    void log_failed(const std::string& reason) {
        if(log_fd_ < 0) return;
        say("cannot write the log to " + (o_.log.empty() ? std::string("standard error") : o_.log) + " (" + reason +
            "); the device runs on without its log (make room or choose another --log, then restart)");
        if(log_fd_ != STDERR_FILENO) close(log_fd_);
        log_fd_ = -1;
    }

    /* The LED as watchers see it; only changes are sent. */
    void show_led(const LedState& led) {
        if(led == led_) return;
        led_ = led;
        for(Client& c : clients_) {
            if(c.watching) send_to_client(c, format_led(led_));
        }
    }

    void read_client(Client& c) {
        char buffer[512];
        ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
        if(n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if(n <= 0) {
            c.closed = true;
            return;
        }
        c.input.append(buffer, (size_t)n);
        size_t end;
        while(!c.closed && !c.closing && (end = c.input.find('\n')) != std::string::npos) {
            std::string line = c.input.substr(0, end);
            c.input.erase(0, end + 1);
            std::string reply = answer(c, line);
            if(!reply.empty()) send_to_client(c, reply); /* empty: the boot answers later */
        }
        if(!c.closing && c.input.size() > kClientLineLimit) {
            send_to_client(c, "error: request line longer than " + std::to_string(kClientLineLimit) +
                                  " bytes; send one request per line (connection closed)");
            c.closing = true;
            if(c.output.empty()) c.closed = true;
        }
    }

    std::string answer(Client& c, const std::string& line) {
        std::string error;
        std::optional<Request> r = parse_request(line, error);
        if(!r) return "error: " + error;
        switch(r->kind) {
        case RequestKind::Press: held_[r->button] = true; break;
        case RequestKind::Release: held_[r->button] = false; break;
        case RequestKind::Switch: position_ = r->position; break;
        case RequestKind::Tap:
        case RequestKind::Turn:
        case RequestKind::PowerCut: break;
        case RequestKind::Led: return format_led(led_);
        case RequestKind::Watch: c.watching = true; return format_led(led_);
        case RequestKind::State: return format_state(held_, position_, boots_);
        case RequestKind::Help:
            return "ok requests: press, release, tap, switch, turn, led, watch, state, power-cut, ap, phone, help";
        case RequestKind::Ap: return answer_ap(r->ap);
        case RequestKind::Phone: return answer_phone(c, r->phone);
        }
        /* held buttons and the switch stay as they are across a reset; the boot applies them */
        if(channel_ >= 0) send_line(channel_, format_request(*r));
        return "ok";
    }

    /* The phone lives in the boot's process, beside the radio it talks to; its answer comes
     * back over the channel, tagged with the request's number, and goes to the client that
     * asked. */
    std::string answer_phone(Client& c, const PhoneRequest& request) {
        if(request.action == PhoneAction::Help) return std::string("ok ") + kPhoneUsage;
        if(channel_ < 0) return "error: the device is not running; send the request again once it has powered on";
        uint32_t id = ++phone_requests_;
        phone_clients_[id] = c.fd;
        send_line(channel_, std::string(kPhoneRequestLine) + std::to_string(id) + " " + format_phone_request(request));
        return "";
    }

    /* A phone line from the boot: "phone-line ID TEXT" or the last one, "phone-end ID TEXT". */
    void phone_answer(const std::string& line) {
        bool last = line.rfind(kPhoneEndLine, 0) == 0;
        size_t prefix = std::strlen(last ? kPhoneEndLine : kPhoneLine);
        char* end = nullptr;
        unsigned long id = std::strtoul(line.c_str() + prefix, &end, 10);
        if(!end || *end != ' ') return;
        auto it = phone_clients_.find((uint32_t)id);
        if(it == phone_clients_.end()) return;
        for(Client& client : clients_) {
            if(client.fd == it->second) send_to_client(client, end + 1);
        }
        if(last) phone_clients_.erase(it);
    }

    /* The boot ended: what its phone still owed is told so. */
    void phone_requests_lost() {
        for(const auto& [id, fd] : phone_clients_) {
            for(Client& client : clients_) {
                if(client.fd == fd) {
                    send_to_client(client, "error: the device powered off before the phone's request was done; send "
                                           "it again");
                }
            }
        }
        phone_clients_.clear();
    }

    /* The access points belong to the world: kept here, across the device's boots. Only the
     * boot's channel ever carries a passphrase. */
    std::string answer_ap(ApRequest request) {
        std::string error;
        if(request.action == ApAction::List) {
            std::string lines;
            for(const sim_air::AccessPoint& ap : air_) lines += "ap " + sim_air::describe(ap) + "\n";
            return lines + "ok";
        }
        if(!load_passphrase(request, "", error) || !apply_ap_request(air_, request, error)) return "error: " + error;
        std::fill(request.ap.passphrase.begin(), request.ap.passphrase.end(), '\0');
        if(channel_ >= 0) {
            if(request.action == ApAction::Remove) {
                send_line(channel_, format_air_remove_line(request.ap.ssid));
            } else {
                for(const sim_air::AccessPoint& ap : air_) {
                    if(ap.ssid == request.ap.ssid) send_line(channel_, format_air_line(ap));
                }
            }
        }
        return "ok";
    }

    const SimOptions& o_;
    std::vector<sim_air::AccessPoint> air_;
    int log_fd_ = 2;
    int tap_fd_ = -1;          /* --air-tap, shared by every boot */
    sim_netdev::PcapFile pcap_; /* --pcap, appended to by every boot */
    int signal_fd_ = -1;
    int host_listen_ = -1;
    int control_listen_ = -1;
    int host_claim_ = -1;    /* claim_path of each socket path */
    int control_claim_ = -1;
    int control_identity_ = -1; /* ClaimKind::Control of the control socket */
    std::pair<dev_t, ino_t> host_socket_{0, 0};    /* what listen_unix created, for the clean-up */
    std::pair<dev_t, ino_t> control_socket_{0, 0};
    sigset_t saved_mask_{};
    pid_t child_ = -1;
    int channel_ = -1;
    std::string channel_input_;
    bool held_[3] = {};
    int position_ = 0;
    unsigned boots_ = 0;
    LedState led_;
    std::vector<Client> clients_;
    uint32_t phone_requests_ = 0;
    std::map<uint32_t, int> phone_clients_; /* phone request number -> the asking client's socket */
};

}  // namespace

int run_simulator(const SimOptions& options) {
    Supervisor supervisor(options);
    return supervisor.run();
}

}  // namespace q73_sim
