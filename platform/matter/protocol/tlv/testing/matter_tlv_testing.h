/* Bytes as text, for the tests of the Matter protocol layer: vectors are written in
 * hexadecimal ("15 24 00 2a 18", spaces optional). */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace matter_testing {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text);
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

}  // namespace matter_testing
