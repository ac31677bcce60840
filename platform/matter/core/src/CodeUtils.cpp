/*
 * Handles a failed VerifyOrDie: the failing place goes to the log first, because the crash message
 * is fixed text.
 */
#include "lib/support/CodeUtils.h"

#include "kelo/core/check.h"
#include "lib/support/logging/CHIPLogging.h"

namespace chip {
namespace Internal {

void Die(const char* file, int line, const char* condition) {
    ChipLogError(Support, "VerifyOrDie failure at %s:%d: %s", file, line, condition);
    kelo_crash("VerifyOrDie failure");
}

}  // namespace Internal
}  // namespace chip
