/*
 * Builds and reads the messages of the terminal channel and cuts one command's output out of the
 * terminal's text, without any input or output of its own. A message is one status byte, with the
 * type in the top two bits and the payload length in the lower six, followed by the payload.
 * ExecCollector gathers payload text in one buffer and marks the first prompt and the next one in
 * it; output() returns what lies between, cleaned up.
 */
#include "shell_session.h"

#include <algorithm>

namespace hostlink::shell {

namespace {

uint8_t status_byte(MessageType type, size_t length) {
    // Type 2 with length 5 gives 0x80 | 0x05 = 0x85. Lengths have to stay at or below 63: the mask
    // would turn 64 into 0.
    return static_cast<uint8_t>((static_cast<uint8_t>(type) << 6) | (length & 0x3F));
}

// With the line end in front, the prompt's text in the middle of an output line does not count as
// a prompt.
const std::string kPromptLine = std::string("\r\n") + kPrompt;

}  // namespace

std::vector<uint8_t> status_message(MessageType type) {
    return {status_byte(type, 0)};
}

std::vector<std::vector<uint8_t>> data_messages(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> messages;
    for(size_t offset = 0; offset < size; offset += kPayloadMax) {
        size_t n = std::min(kPayloadMax, size - offset);
        std::vector<uint8_t> message;
        message.reserve(1 + n);
        message.push_back(status_byte(MessageType::Data, n));
        message.insert(message.end(), data + offset, data + offset + n);
        messages.push_back(std::move(message));
    }
    return messages;
}

namespace {

// Length of the key starting at data[0]: an escape sequence, a UTF-8 character or one byte.
size_t key_length(const uint8_t* data, size_t size) {
    const size_t kLongest = 16;  // longer "sequences" are not keys: sent as they split
    // A lone escape byte at the end of the input is the Esc key itself and falls through to length
    // 1.
    if(data[0] == 0x1B && size > 1) {
        size_t i = 1;
        if(data[1] == '[' || data[1] == 'O') {
            i = 2;
            // Parameters and intermediates, then one final byte (0x40 to 0x7E).
            while(i < size && i < kLongest && data[i] >= 0x20 && data[i] <= 0x3F) i++;
            // For ESC [ 1 ; 5 C the loop passes "1;5" and stops at i = 5; "C" is a final byte, so
            // the length is 6.
            if(i < size && i < kLongest && data[i] >= 0x40 && data[i] <= 0x7E) return i + 1;
            return i;
        }
        return 2;  // Alt+key
    }
    size_t length = 1;
    // Counts only continuation bytes that are present: E2 82 AC gives 3, but E2 82 at the end of
    // the input gives 2.
    if(data[0] >= 0xC0 && data[0] < 0xF8) {
        size_t expected = data[0] >= 0xF0 ? 4 : data[0] >= 0xE0 ? 3 : 2;
        while(length < expected && length < size && (data[length] & 0xC0) == 0x80) length++;
    }
    return length;
}

}  // namespace

std::vector<std::vector<uint8_t>> key_messages(const uint8_t* data, size_t size) {
    std::vector<std::vector<uint8_t>> messages;
    std::vector<uint8_t> message;
    size_t offset = 0;
    while(offset < size) {
        size_t n = std::min(key_length(data + offset, size - offset), kPayloadMax);
        // The first byte is the status byte, so size() - 1 is the payload so far. A key that would
        // overflow starts a new message and is not split.
        if(!message.empty() && message.size() - 1 + n > kPayloadMax) {
            message[0] = status_byte(MessageType::Data, message.size() - 1);
            messages.push_back(std::move(message));
            message.clear();
        }
        // Holds the place of the status byte, which can be filled in only once the payload's
        // length is known.
        if(message.empty()) message.push_back(0);
        message.insert(message.end(), data + offset, data + offset + n);
        offset += n;
    }
    if(!message.empty()) {
        message[0] = status_byte(MessageType::Data, message.size() - 1);
        messages.push_back(std::move(message));
    }
    return messages;
}

bool valid_command_line(const std::string& command, std::string& error) {
    for(unsigned char c : command) {
        // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative
        // and be refused as control characters.
        if(c < 0x20 || c == 0x7F) {
            error = "the command contains a control character (a line end, tab or escape); give one "
                    "command line of printable text";
            return false;
        }
    }
    return true;
}

Message parse_message(const uint8_t* data, size_t size) {
    Message message;
    if(size == 0) return message;
    unsigned type = data[0] >> 6;
    size_t length = data[0] & 0x3F;
    // The length has to match exactly: a status byte with length 5 needs a message of 6 bytes.
    // Callers test `valid` before using the rest.
    if(type > 2 || size != 1 + length) return message;
    message.valid = true;
    message.type = static_cast<MessageType>(type);
    message.payload.assign(reinterpret_cast<const char*>(data + 1), length);
    return message;
}

void ExecCollector::feed(const std::string& bytes) {
    buffer_ += bytes;
    if(command_start_ == std::string::npos) {
        // Searches the gathered buffer and not just the new bytes, because a prompt can arrive
        // split over two messages.
        size_t prompt = buffer_.find(kPromptLine);
        if(prompt == std::string::npos) return;
        command_start_ = prompt + kPromptLine.size();
    }
    if(end_ == std::string::npos) {
        size_t prompt = buffer_.find(kPromptLine, command_start_);
        if(prompt != std::string::npos) end_ = prompt;
    }
}

std::string ExecCollector::output() const {
    if(command_start_ == std::string::npos) return {};
    // Without a second prompt, after a timeout or a closed terminal, the output runs to the end of
    // the buffer.
    size_t end = end_ != std::string::npos ? end_ : buffer_.size();
    std::string text = buffer_.substr(command_start_, end - command_start_);
    // The shell echoes the typed line first.
    size_t echo_end = text.find("\r\n");
    // A command that prints nothing leaves only its echo, with no line end before the prompt, and
    // so gives an empty text.
    text = echo_end == std::string::npos ? std::string() : text.substr(echo_end + 2);
    std::string out;
    for(size_t i = 0; i < text.size(); i++) {
        if(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    // The end mark lies before the prompt's own "\r\n", so the last line lacks its line end: "echo
    // hello\r\nhello" becomes "hello" and gets its "\n" here.
    if(!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

}  // namespace hostlink::shell
