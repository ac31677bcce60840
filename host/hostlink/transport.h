// The byte line to the device. Anything that moves bytes both ways fits: a Unix socket to the
// simulator, one end of a socketpair in tests, a serial port, a UART model.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hostlink {

class Transport {
public:
    virtual ~Transport() = default;
    // Result of read() and write(): a byte count (> 0), or one of these.
    static constexpr long kClosed = 0;     // the peer closed the line (read only)
    static constexpr long kShutdown = -1;  // shutdown() was called
    static constexpr long kError = -2;     // the line failed; error() says why
    // Blocks until at least one byte arrived; returns how many were stored (at most `size`).
    virtual long read(uint8_t* data, size_t size) = 0;
    // Blocks until at least one byte was taken (flow control may hold it); returns how many.
    virtual long write(const uint8_t* data, size_t size) = 0;
    // Wakes every blocked read() and write() for good; later calls return kShutdown.
    virtual void shutdown() = 0;
    // Presence: the host's "ready to receive" line (RTS on a serial port). A connected socket
    // is presence in itself, so the default does nothing.
    virtual void set_presence(bool present) { (void)present; }
    virtual std::string error() const { return {}; }
};

// A transport over a file descriptor (socket, pipe, tty), which it owns.
class FdTransport final : public Transport {
public:
    explicit FdTransport(int fd);
    ~FdTransport() override;
    long read(uint8_t* data, size_t size) override;
    long write(const uint8_t* data, size_t size) override;
    void shutdown() override;
    // On a serial port: RTS asserted while present. Elsewhere nothing to do.
    void set_presence(bool present) override;
    std::string error() const override;

private:
    long wait(short events);
    int fd_;
    int wake_fd_;
    std::atomic<bool> shut_{false};
    std::atomic<int> errno_{0};
};

// Connects to the device's Unix socket (q73-sim --host-link PATH). On failure returns null
// and says why in `error`.
std::unique_ptr<Transport> connect_unix(const std::string& path, std::string& error);

}  // namespace hostlink
