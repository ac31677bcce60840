/* Bytes as text, for the tests of the Matter protocol layer: vectors are written in
 * hexadecimal ("15 24 00 2a 18", spaces optional); and TLV messages built from a lambda. */
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "matter_tlv.h"

namespace matter_testing {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text);
std::string to_hex(const uint8_t* data, size_t len);
inline std::string to_hex(const Bytes& b) { return to_hex(b.data(), b.size()); }

/* An anonymous structure whose members `body` writes (up to 2 KB); empty when they do not
 * fit or do not make a well-formed element. */
Bytes tlv_struct(const std::function<void(MatterTlvWriter*)>& body);

}  // namespace matter_testing
