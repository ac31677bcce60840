// The revision this host build speaks: the same generated value as the firmware's git hash.
#pragma once

#include <string>

namespace hostlink {

// The 8-hex-digit revision of this build.
std::string build_revision();

}  // namespace hostlink
