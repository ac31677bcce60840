/*
 * Turns hexadecimal text into bytes and back, and runs a caller's lambda between the opening and
 * closing of an anonymous TLV structure, handing back just the encoded bytes.
 */
#include "matter_tlv_testing.h"

namespace matter_testing {

Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for(char c : text) {
        if(c != ' ') digits += c;
    }
    // Spaces are already gone, so "15 24" and "1524" both give 0x15, 0x24. A single digit left at
    // the end is dropped, and std::stoul throws on a pair such as "zz".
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

Bytes tlv_struct(const std::function<void(MatterTlvWriter*)>& body) {
    Bytes buf(2048);
    MatterTlvWriter w;
    matter_tlv_writer_init(&w, buf.data(), buf.size());
    matter_tlv_start_container(&w, matter_tlv_tag_anonymous(), MatterTlvTypeStructure);
    body(&w);
    matter_tlv_end_container(&w);
    size_t len = 0;
    // The one status looked at; on success the 2048-byte buffer is cut to the encoded length.
    if(matter_tlv_writer_finish(&w, &len) != MatterTlvStatusOk) return {};
    buf.resize(len);
    return buf;
}

}  // namespace matter_testing
