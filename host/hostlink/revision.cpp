#include "hostlink/revision.h"

#include "version/build_info.h"

namespace hostlink {

std::string build_revision() {
    return VERSION_BUILD_GIT_HASH;
}

}  // namespace hostlink
