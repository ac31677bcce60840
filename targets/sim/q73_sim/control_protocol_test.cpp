/* The board-control line protocol: requests people type, answers scripts read. */
#include "control_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace q73_sim {
namespace {

// A request line paired with its canonical spelling. The two differ where the parser tolerates
// variation or fills in a default, so device_line pins what format_request makes of the parsed
// fields, not an echo of the input.
struct Accepted {
    const char* line;
    const char* device_line; /* as the supervisor hands it to the boot */
};

TEST(ControlProtocol, AcceptsEveryRequestAndSpellsItTheSameWayAgain) {
    // Defaults and aliases are resolved here: "tap start" gains its 100 ms, "switch 4" becomes
    // "switch settings", and "1 write" comes back as "1 writes".
    const Accepted cases[] = {
        {"press ok", "press ok"},
        {"release back", "release back"},
        {"tap start", "tap start 100"},
        {"tap start 250", "tap start 250"},
        {"  switch   apps \r", "switch apps"},
        {"switch 4", "switch settings"},
        {"switch tavo", "switch tavo"},
        {"turn -3", "turn -3"},
        {"turn 32767", "turn 32767"},
        {"led", "led"},
        {"watch", "watch"},
        {"state", "state"},
        {"help", "help"},
        {"power-cut after 1 write", "power-cut after 1 writes"},
        {"power-cut after 25 writes", "power-cut after 25 writes"},
    };
    for(const Accepted& c : cases) {
        std::string error;
        std::optional<Request> r = parse_request(c.line, error);
        // ASSERT ends the test here, because the next line dereferences the optional.
        ASSERT_TRUE(r) << c.line << ": " << error;
        EXPECT_EQ(format_request(*r), c.device_line) << c.line;
        // The canonical line must parse and format to itself, since the device side runs
        // parse_request again on what it receives.
        std::optional<Request> again = parse_request(format_request(*r), error);
        ASSERT_TRUE(again);
        EXPECT_EQ(format_request(*again), c.device_line);
    }
}

// error_part is matched as a substring, so the wording around it may change without breaking a
// case.
struct Refused {
    const char* line;
    const char* error_part;
};

TEST(ControlProtocol, RefusesWithAReasonAndWhatToDo) {
    // Numeric cases sit just outside the accepted ranges: 0 and 60001 for tap, 32768 and -32769
    // for turn. "5ms" must be refused whole, not read as 5.
    const Refused cases[] = {
        {"", "send 'help'"},
        {"jump", "unknown request 'jump'"},
        {"press", "usage: press ok|back|start"},
        {"press ok back", "usage: press"},
        {"press menu", "unknown button 'menu'; the buttons are ok, back and start"},
        {"tap ok 0", "from 1 to 60000"},
        {"tap ok 60001", "from 1 to 60000"},
        {"tap ok 5ms", "is not a number"},
        {"switch 5", "unknown switch position '5'"},
        {"switch -1", "unknown switch position"},
        {"turn", "usage: turn STEPS"},
        {"power-cut 3", "usage: power-cut after N writes"},
        {"power-cut after 0 writes", "from 1 to 1000000"},
        {"power-cut after 3 bytes", "usage: power-cut after N writes"},
        {"turn 0", "other than 0"},
        {"turn 32768", "from -32768 to 32767"},
        {"turn -32769", "from -32768 to 32767"},
        {"turn 1.5", "not a whole number"},
        {"led now", "usage: led"},
    };
    for(const Refused& c : cases) {
        // Declared inside the loop so that a reason left by the previous case cannot satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(parse_request(c.line, error)) << c.line;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.line << " -> " << error;
    }
}

TEST(ControlProtocol, LedLinesCarryColourAndLevelsBothWays) {
    // 255 and 256 would not survive a trip through the 8-bit colour, so parse_led has to take the
    // levels from the red=, green= and blue= fields.
    const LedState cases[] = {{false, 0, 0, 0}, {true, 65535, 32896, 0}, {true, 255, 256, 65535}};
    for(const LedState& led : cases) {
        std::string line = format_led(led);
        std::optional<LedState> back = parse_led(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(*back, led) << line;
    }
    // 32896 is 0x8080, which shows as 80 in the 8-bit colour.
    EXPECT_EQ(format_led({true, 65535, 32896, 0}), "led on #ff8000 red=65535 green=32896 blue=0");
    EXPECT_EQ(format_led({}), "led off #000000 red=0 green=0 blue=0");
    // 70000 does not fit the 16-bit level; cut to 16 bits it would pass as 4464.
    for(const char* bad : {"led dim #000000 red=0 green=0 blue=0", "led on #ff8000 red=70000 green=0 blue=0",
                           "led on #ff8000 red=1 green=2 blue=3 extra", "ok"}) {
        EXPECT_FALSE(parse_led(bad)) << bad;
    }
}

TEST(ControlProtocol, TerminalRenderingPaintsABlockInTheLedColour) {
    // The block is six spaces on the coloured background; the reset after it keeps the colour off
    // the text.
    EXPECT_EQ(render_led_for_terminal("led on #ff8000 red=65535 green=32896 blue=0"),
              "\x1b[48;2;255;128;0m      \x1b[0m led on #ff8000 red=65535 green=32896 blue=0");
    EXPECT_EQ(render_led_for_terminal("ok"), "ok");
}

TEST(ControlProtocol, StateNamesHeldButtonsAndThePosition) {
    const bool none[3] = {false, false, false};
    // Indexes 0 and 2 are held, which format_state names as ok and start.
    const bool two[3] = {true, false, true};
    EXPECT_EQ(format_state(none, 0, 1), "state buttons=none switch=tavo boot=1");
    EXPECT_EQ(format_state(two, 3, 12), "state buttons=ok,start switch=apps boot=12");
}

}  // namespace
}  // namespace q73_sim
