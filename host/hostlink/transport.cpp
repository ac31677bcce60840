/*
 * Moves bytes over a file descriptor and opens one to a Unix socket. read() and write() first
 * sleep in wait(), which polls the line together with an eventfd, and then try a non-blocking
 * transfer, going back to wait() when the line was not ready after all. shutdown() sets a flag and
 * signals the eventfd, and the flag stays set, so later calls end at once. The last failure is
 * kept in errno_ for error().
 */
#include "hostlink/transport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hostlink {

FdTransport::FdTransport(int fd) : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Readiness from poll() can be out of date by the time of the transfer. A blocking call would
    // then hang where shutdown() cannot wake it.
    int flags = fcntl(fd_, F_GETFL);
    if(flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

FdTransport::~FdTransport() {
    close(fd_);
    if(wake_fd_ >= 0) close(wake_fd_);
}

// Waits until the line is ready for `events` or shutdown(); 1 when ready.
long FdTransport::wait(short events) {
    for(;;) {
        if(shut_) return kShutdown;
        pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
        int n = poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
        if(n < 0) {
            if(errno == EINTR) continue;
            errno_ = errno;
            return kError;
        }
        if(shut_ || (fds[1].revents & POLLIN)) return kShutdown;
        // A hang-up or error also counts as ready; the read or write that follows turns it into a
        // result.
        if(fds[0].revents) return 1;
    }
}

long FdTransport::read(uint8_t* data, size_t size) {
    for(;;) {
        long ready = wait(POLLIN);
        if(ready <= 0) return ready;
        ssize_t n = ::read(fd_, data, size);
        if(n > 0) return n;
        if(n == 0) return kClosed;
        if(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        if(errno == ECONNRESET) return kClosed;
        errno_ = errno;
        return kError;
    }
}

long FdTransport::write(const uint8_t* data, size_t size) {
    for(;;) {
        long ready = wait(POLLOUT);
        if(ready <= 0) return ready;
        // No SIGPIPE from a peer that went away: that is an error result here.
        ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
        // send() works on sockets only; a tty or pipe answers ENOTSOCK and gets a plain write.
        if(n < 0 && errno == ENOTSOCK) n = ::write(fd_, data, size);
        if(n > 0) return n;
        if(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        // A result of 0 sets no errno, so EPIPE is stored to give error() something to say.
        errno_ = n < 0 ? errno : EPIPE;
        return kError;
    }
}

void FdTransport::shutdown() {
    // Nothing reads the eventfd back, so it stays readable and wakes every waiter, not just the
    // first.
    shut_ = true;
    if(wake_fd_ >= 0) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_fd_, &one, sizeof(one));
        (void)ignored;
    }
}

void FdTransport::set_presence(bool present) {
    if(!isatty(fd_)) return;
    int rts = TIOCM_RTS;
    ioctl(fd_, present ? TIOCMBIS : TIOCMBIC, &rts);
}

std::string FdTransport::error() const {
    int e = errno_;
    return e ? strerror(e) : "";
}

std::unique_ptr<Transport> connect_unix(const std::string& path, std::string& error) {
    sockaddr_un address{};
    // The terminator needs a byte too, so a path as long as sun_path is already refused.
    if(path.empty() || path.size() >= sizeof(address.sun_path)) {
        error = "socket path '" + path + "' is empty or longer than " +
                std::to_string(sizeof(address.sun_path) - 1) + " characters";
        return nullptr;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if(fd < 0) {
        error = std::string("cannot create a socket: ") + strerror(errno);
        return nullptr;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // The message is built before close(), which may change errno.
        error = "cannot connect to " + path + ": " + strerror(errno);
        close(fd);
        return nullptr;
    }
    return std::make_unique<FdTransport>(fd);
}

}  // namespace hostlink
