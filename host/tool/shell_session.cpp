#include "shell_session.h"

#include <algorithm>

namespace hostlink::shell {

namespace {

uint8_t status_byte(MessageType type, size_t length) {
    return static_cast<uint8_t>((static_cast<uint8_t>(type) << 6) | (length & 0x3F));
}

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

Message parse_message(const uint8_t* data, size_t size) {
    Message message;
    if(size == 0) return message;
    unsigned type = data[0] >> 6;
    size_t length = data[0] & 0x3F;
    if(type > 2 || size != 1 + length) return message;
    message.valid = true;
    message.type = static_cast<MessageType>(type);
    message.payload.assign(reinterpret_cast<const char*>(data + 1), length);
    return message;
}

void ExecCollector::feed(const std::string& bytes) {
    buffer_ += bytes;
    if(command_start_ == std::string::npos) {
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
    size_t end = end_ != std::string::npos ? end_ : buffer_.size();
    std::string text = buffer_.substr(command_start_, end - command_start_);
    // The shell echoes the typed line first.
    size_t echo_end = text.find("\r\n");
    text = echo_end == std::string::npos ? std::string() : text.substr(echo_end + 2);
    std::string out;
    for(size_t i = 0; i < text.size(); i++) {
        if(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    if(!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

}  // namespace hostlink::shell
