/*
 * Gives the git hash of this build, checks that a text has the form of such a revision, and makes
 * text printable for messages.
 */
#include "hostlink/revision.h"

#include <cstdio>

#include "version/build_info.h"

namespace hostlink {

std::string build_revision() {
    return VERSION_BUILD_GIT_HASH;
}

bool is_revision(const std::string& text) {
    if(text.size() != 8) return false;
    for(char c : text) {
        if(!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

std::string printable(const std::string& text) {
    std::string shown;
    for(unsigned char c : text) {
        if(c >= 0x20 && c < 0x7f) {
            shown += static_cast<char>(c);
        } else {
            // Room for the backslash, the x, two digits and the terminator.
            char hex[5];
            std::snprintf(hex, sizeof(hex), "\\x%02X", c);
            shown += hex;
        }
    }
    return shown;
}

}  // namespace hostlink
