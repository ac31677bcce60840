/*
 * Runs terminal sessions on the device's command line over one link channel, either live on local
 * descriptors or for a single command whose output is collected. Both kinds start with
 * open_terminal, which discards leftovers and asks for a new terminal. In a live session the
 * calling thread sends keys while a second thread writes the device's output; they share atomic
 * flags, and whichever ends first sets `stop` for the other. The single command needs no second
 * thread: one loop receives, types the command at the first prompt and ends at the next prompt,
 * the device's Disconnect, a link failure or the deadline.
 */
#include "shell_cmd.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <ostream>
#include <thread>

#include "shell_session.h"

namespace hostlink::shell {

namespace {

constexpr Millis kSendTimeoutMs = 2000;
constexpr Millis kReceiveSliceMs = 100;
constexpr uint8_t kCtrlRightBracket = 0x1D;

bool send_message(Link& link, const std::vector<uint8_t>& message) {
    return link.send(kChannel, message.data(), message.size(), kSendTimeoutMs) == message.size();
}

// Stops at the first message that fails, so the device may already have received the earlier part
// of the input.
bool send_bytes(Link& link, const uint8_t* data, size_t size) {
    for(const auto& message : key_messages(data, size)) {
        if(!send_message(link, message)) return false;
    }
    return true;
}

// Puts the local terminal into raw mode for as long as it lives.
class RawTerminal {
public:
    explicit RawTerminal(int fd) : fd_(fd) {
        // For a pipe or a file active_ stays false, and the destructor then leaves the descriptor
        // alone.
        if(!isatty(fd_) || tcgetattr(fd_, &saved_) != 0) return;
        termios raw = saved_;
        // Raw mode turns off signal keys, so Ctrl+C arrives as an ordinary byte for the device. It
        // also turns off output processing, where "\n" alone no longer returns the cursor to
        // column one.
        cfmakeraw(&raw);
        active_ = tcsetattr(fd_, TCSANOW, &raw) == 0;
    }
    ~RawTerminal() {
        if(active_) tcsetattr(fd_, TCSANOW, &saved_);
    }
    // A copy would restore the settings a second time, possibly while the original still needs raw
    // mode.
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

bool open_terminal(Link& link, Millis timeout, std::string& error) {
    link.open(kChannel);
    if(!link.wait_device_channel(kChannel, timeout)) {
        error = link.status().failed() ? link.status().message
                                       : "the device did not open its Cli channel within " + std::to_string(timeout) +
                                             " ms; check that the firmware's cli_intercom service runs";
        return false;
    }
    // Keys of an earlier session may still be queued on this side: drop them.
    while(link.receive(kChannel, 0)) {
    }
    // Spawn is sent only if the Disconnect went out.
    if(!send_message(link, status_message(MessageType::Disconnect)) ||
       !send_message(link, status_message(MessageType::Spawn))) {
        error = "could not send to the device: " + link.status().message;
        return false;
    }
    return true;
}

int run_interactive(Link& link, Millis channel_wait_ms, int in_fd, int out_fd, std::ostream& err,
                    const std::atomic<bool>& interrupted) {
    std::string error;
    if(!open_terminal(link, channel_wait_ms, error)) {
        err << "hostlink shell: " << error << "\n";
        return 1;
    }
    err << "Connected. Ctrl+] leaves.\r\n";
    err.flush();
    std::atomic<bool> device_closed{false};
    std::atomic<bool> stop{false};
    int status = 0;
    {
        // The scope ends after the output thread is joined, so the terminal is back in its old
        // mode before the closing messages below. Those start with "\r\n" because the device may
        // have left the cursor in mid-line.
        RawTerminal raw(in_fd);
        std::thread output([&] {
            while(!stop && !interrupted) {
                // Receives in slices of 100 ms to notice `stop` and `interrupted` on a silent
                // channel. Every way out of this loop reaches the line that sets `stop`, which
                // ends the key loop too.
                auto frame = link.receive(kChannel, kReceiveSliceMs);
                if(!frame) {
                    if(link.status().failed()) break;
                    continue;
                }
                Message message = parse_message(frame->data.data(), frame->data.size());
                if(!message.valid) continue;
                if(message.type == MessageType::Disconnect) {
                    device_closed = true;
                    break;
                }
                if(message.type == MessageType::Data) {
                    const char* bytes = message.payload.data();
                    size_t left = message.payload.size();
                    while(left > 0) {
                        // write may take only part of the bytes, so the rest is offered again from
                        // where it ended.
                        ssize_t n = write(out_fd, bytes, left);
                        if(n <= 0) break;
                        bytes += n;
                        left -= static_cast<size_t>(n);
                    }
                }
            }
            stop = true;
        });

        uint8_t keys[256];
        while(!stop && !interrupted) {
            pollfd pfd{in_fd, POLLIN, 0};
            // Polls with a limit because a plain read would block until the next key, even after
            // the device had closed the terminal.
            int ready = poll(&pfd, 1, static_cast<int>(kReceiveSliceMs));
            if(ready <= 0) continue;
            ssize_t n = read(in_fd, keys, sizeof(keys));
            if(n <= 0) break;  // end of input
            size_t size = static_cast<size_t>(n);
            for(size_t i = 0; i < size; i++) {
                // Keys read together with Ctrl+] but before it are still sent: for "ls", 0x1D, "x"
                // the size becomes 2, the scan ends and "ls" goes out. What follows is discarded.
                if(keys[i] == kCtrlRightBracket) {
                    size = i;
                    stop = true;
                }
            }
            if(size > 0 && !send_bytes(link, keys, size)) {
                status = 1;
                break;
            }
        }
        // The key loop can also end through end of input or a failed send, with the output thread
        // still receiving; without this the join would wait on.
        stop = true;
        output.join();
    }
    if(link.status().failed()) {
        err << "\r\nhostlink shell: link lost: " << link.status().message << "\n";
        return 1;
    }
    if(device_closed) {
        err << "\r\nThe device closed the shell.\n";
    } else {
        // Sent only when the device did not close the terminal itself. The flush gives the message
        // time to leave before the caller drops the link.
        send_message(link, status_message(MessageType::Disconnect));
        link.flush(kSendTimeoutMs);
        err << "\r\nDisconnected.\n";
    }
    return status;
}

int run_exec(Link& link, Millis channel_wait_ms, const std::string& command, Millis timeout_ms, std::ostream& out,
             std::ostream& err) {
    std::string error;
    if(!valid_command_line(command, error)) {
        err << "hostlink exec: " << error << "\n";
        return 2;
    }
    if(!open_terminal(link, channel_wait_ms, error)) {
        err << "hostlink exec: " << error << "\n";
        return 1;
    }
    ExecCollector collector;
    bool sent = false;
    bool closed = false;
    Clock& clock = link.clock();
    // One deadline covers the wait for the first prompt and the command's run, but not the opening
    // of the channel, which has its own limit.
    Millis deadline = clock.now() + timeout_ms;
    while(!collector.done()) {
        Millis now = clock.now();
        if(now >= deadline) break;
        // The last wait is shortened to the time left: with 30 ms to go it is 30, not 100.
        auto frame = link.receive(kChannel, std::min(kReceiveSliceMs, deadline - now));
        if(!frame) {
            if(link.status().failed()) {
                err << "hostlink exec: link lost: " << link.status().message << "\n";
                return 1;
            }
            continue;
        }
        Message message = parse_message(frame->data.data(), frame->data.size());
        if(!message.valid) continue;
        if(message.type == MessageType::Disconnect) {
            collector.closed();
            closed = true;
            break;
        }
        if(message.type != MessageType::Data) continue;
        collector.feed(message.payload);
        // `sent` keeps later output from typing the command again. The "\r" is what the Enter key
        // sends.
        if(collector.ready_for_command() && !sent) {
            std::string line = command + "\r";
            if(!send_bytes(link, reinterpret_cast<const uint8_t*>(line.data()), line.size())) {
                err << "hostlink exec: could not send the command: " << link.status().message << "\n";
                return 1;
            }
            sent = true;
        }
    }
    // A closed terminal counts as finished, since a command such as exit brings no further prompt.
    bool finished = collector.done() || closed;
    send_message(link, status_message(MessageType::Disconnect));
    link.flush(kSendTimeoutMs);
    // Printed before the check for completion, so a command that timed out still shows what it
    // wrote so far.
    out << collector.output();
    out.flush();
    if(!finished) {
        err << "hostlink exec: no prompt within " << timeout_ms / 1000
            << " s after the command; it may still be running (commands such as log and top run until "
               "Ctrl+C: use `hostlink shell` for them, or raise --timeout)\n";
        return 1;
    }
    return 0;
}

}  // namespace hostlink::shell
