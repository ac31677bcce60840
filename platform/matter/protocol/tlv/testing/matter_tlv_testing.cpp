#include "matter_tlv_testing.h"

namespace matter_testing {

Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for(char c : text) {
        if(c != ' ') digits += c;
    }
    for(size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back((uint8_t)std::stoul(digits.substr(i, 2), nullptr, 16));
    return out;
}

std::string to_hex(const uint8_t* data, size_t len) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for(size_t i = 0; i < len; i++) {
        s += kDigits[data[i] >> 4];
        s += kDigits[data[i] & 15];
    }
    return s;
}

}  // namespace matter_testing
