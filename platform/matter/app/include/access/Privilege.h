/* Access privileges, each including the ones below it. */
#pragma once

#include <stdint.h>

namespace chip {
namespace Access {

enum class Privilege : uint8_t {
    kView = 1u << 0,
    kProxyView = 1u << 1,
    kOperate = 1u << 2,
    kManage = 1u << 3,
    kAdminister = 1u << 4,
};

/* Whether `granted` covers `required` (Administer covers everything, View only View). */
constexpr bool PrivilegeCovers(Privilege granted, Privilege required) {
    return static_cast<uint8_t>(granted) >= static_cast<uint8_t>(required);
}

}  // namespace Access
}  // namespace chip
