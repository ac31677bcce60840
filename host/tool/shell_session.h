// The command-line channel (4) from the host's side: its messages, and the collector that
// `hostlink exec` uses to pick one command's output out of a terminal session.
//
// Each host-link frame on the channel carries one message: a status byte (type in bits 7..6,
// payload length 0..63 in bits 5..0) and the payload. Spawn opens a terminal, Disconnect ends
// it (either way), Data carries terminal bytes (either way, 1..63 per message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostlink::shell {

constexpr uint8_t kChannel = 4;
constexpr size_t kPayloadMax = 63;
// What the device's shell prints as its prompt, after "\r\n".
constexpr const char* kPrompt = "917>: ";

enum class MessageType : uint8_t { Spawn = 0, Disconnect = 1, Data = 2 };

// Spawn or Disconnect: the status byte alone.
std::vector<uint8_t> status_message(MessageType type);
// Terminal bytes as Data messages of at most 63 bytes, in order.
std::vector<std::vector<uint8_t>> data_messages(const uint8_t* data, size_t size);
// Keyboard bytes as Data messages of at most 63 bytes that never split a key: an escape
// sequence (arrows, function keys) or a UTF-8 character stays within one message, so the
// device's key decoder never sees half a key.
std::vector<std::vector<uint8_t>> key_messages(const uint8_t* data, size_t size);

struct Message {
    bool valid = false;  // false: the frame broke the format (length mismatch, type 3)
    MessageType type = MessageType::Data;
    std::string payload;
};
Message parse_message(const uint8_t* data, size_t size);

// False when `command` cannot be typed as one command line (a control character in it would
// end the line early or edit it); `error` says why.
bool valid_command_line(const std::string& command, std::string& error);

// Output of one command line typed into a freshly spawned shell: the greeting and the first
// prompt come first, then the echo of the typed line, the command's output and the next
// prompt.
class ExecCollector {
public:
    // Terminal output from the device.
    void feed(const std::string& bytes);
    // The greeting is over: the command line may be sent.
    bool ready_for_command() const { return command_start_ != std::string::npos; }
    // The prompt after the command came: output() is complete.
    bool done() const { return end_ != std::string::npos; }
    // The device closed the terminal (for example after "exit"): what came is all there is.
    void closed() { closed_ = true; }
    // The command's output without the echoed line and the prompts, line ends as "\n".
    std::string output() const;

private:
    std::string buffer_;
    size_t command_start_ = std::string::npos;  // first byte after the first prompt
    size_t end_ = std::string::npos;            // start of the prompt after the command
    bool closed_ = false;
};

}  // namespace hostlink::shell
