// The revision this host build speaks: the same generated value as the firmware's git hash.
#pragma once

#include <string>

namespace hostlink {

// The 8-hex-digit revision of this build.
std::string build_revision();

// True for a revision as the device has one: exactly 8 lower-case hexadecimal digits. The
// handshake echoes the device's revision character by character, so anything shorter would
// end it early (the device still waits for the rest) and a control byte would go on the line.
bool is_revision(const std::string& text);

// `text` for a message: printable ASCII as is, anything else as \xNN.
std::string printable(const std::string& text);

}  // namespace hostlink
