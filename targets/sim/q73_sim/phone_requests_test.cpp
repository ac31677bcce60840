/* The phone's requests on the board control: what people type, what the boot executes. */
#include "phone_requests.h"

#include <gtest/gtest.h>

#include <string>

#include "control_protocol.h"

namespace q73_sim {
namespace {

// Checks the round trip: a typed line must format to `device_line`, and parsing that line must
// give the same value bytes and the same text once more. A default or option lost on the way shows
// up in one of the two comparisons.
TEST(PhoneRequests, AcceptsEveryRequestAndSpellsItTheSameWayAgain) {
    struct Accepted {
        const char* line;
        const char* device_line;
    };
    const Accepted cases[] = {
        {"phone scan", "phone scan 1000"},
        {"phone scan 250", "phone scan 250"},
        {"phone connect", "phone connect --timeout 5000"},
        {"phone connect --identity --timeout 900", "phone connect --identity --timeout 900"},
        {"phone pair", "phone pair"},
        {"phone pair --legacy", "phone pair --legacy"},
        {"phone mtu 23", "phone mtu 23"},
        {"phone read nordic-uart uart-tx", "phone read nordic-uart uart-tx"},
        {"phone write nordic-uart uart-rx hello  world", "phone write nordic-uart uart-rx 0x68656c6c6f20776f726c64 --hex"},
        {"phone write battery 0x2A19 0x4B", "phone write battery 0x2A19 0x4b --hex"},
        {"phone write hm10-uart hm10-rx 4b 01 --hex --no-response", "phone write hm10-uart hm10-rx 0x4b01 --hex --no-response"},
        {"phone write nordic-uart uart-rx --verbatim", "phone write nordic-uart uart-rx 0x2d2d766572626174696d --hex"},
        {"phone subscribe nordic-uart uart-tx --indicate", "phone subscribe nordic-uart uart-tx --indicate"},
        {"phone unsubscribe battery #4", "phone unsubscribe battery #4"},
        {"phone wait", "phone wait 5000"},
        {"phone wait 10", "phone wait 10"},
        {"phone disconnect", "phone disconnect"},
        {"phone vanish", "phone vanish"},
        {"phone forget", "phone forget"},
        {"phone status", "phone status"},
        {"phone help", "phone help"},
    };
    for(const Accepted& c : cases) {
        std::string error;
        std::optional<Request> r = parse_request(c.line, error);
        // ASSERT leaves the test at once, which is needed because `r` is dereferenced next; the
        // cases after a failing one do not run.
        ASSERT_TRUE(r) << c.line << ": " << error;
        ASSERT_EQ(r->kind, RequestKind::Phone);
        EXPECT_EQ(format_request(*r), c.device_line) << c.line;
        std::optional<Request> again = parse_request(format_request(*r), error);
        ASSERT_TRUE(again) << format_request(*r) << ": " << error;
        EXPECT_EQ(again->phone.value, r->phone.value) << c.line;
        EXPECT_EQ(format_request(*again), c.device_line);
    }
}

// Looks for the reason as well as the refusal, so a line turned down by some other check fails the
// test too.
TEST(PhoneRequests, RefusesWhatItCannotDoWithAReason) {
    struct Refused {
        const char* line;
        const char* reason; /* part of the error */
    };
    // 22 and 518 lie one step outside the MTU range. "0x4" fails on its odd digit count, whereas
    // "zz" has an even length and so reaches the check of the digits themselves.
    const Refused cases[] = {
        {"phone", "say what the phone should do"},
        {"phone fly", "unknown phone request 'fly'"},
        {"phone read nordic-uart", "needs SERVICE and CHAR"},
        {"phone write nordic-uart uart-rx", "needs a VALUE"},
        {"phone write nordic-uart uart-rx 0x4", "no hexadecimal value"},
        {"phone write nordic-uart uart-rx zz --hex", "no hexadecimal value"},
        {"phone mtu 22", "from 23 to 517"},
        {"phone mtu 518", "from 23 to 517"},
        {"phone scan 0", "from 1 to 600000"},
        {"phone wait soon", "from 1 to 600000"},
        {"phone connect --timeout", "--timeout wants"},
        {"phone pair --identity", "has no option --identity"},
        {"phone disconnect now", "takes no 'now'"},
    };
    for(const Refused& c : cases) {
        // A fresh string for each case, so that an earlier message cannot satisfy the search.
        std::string error;
        EXPECT_FALSE(parse_request(c.line, error)) << c.line;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.line << ": " << error;
    }
}

}  // namespace
}  // namespace q73_sim
