/*
 * Feeds byte sequences to the ANSI decoder and compares the keys that come out. Each table row
 * gives the bytes, whether silence follows them, and the exact list of expected keys. The decode
 * helper starts a fresh parser per row, collects the finished results and checks that the parser
 * ended in its initial state. The comparison covers the number of keys as well as their values, so
 * a stray extra key fails too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/shell/cli_ansi.h"

namespace {

struct AnsiCase {
    // Also becomes the test's name once other characters are replaced, so rows must still differ
    // after that: "home end" and "home_end" would clash.
    const char* name;
    std::string bytes;
    bool timeout_after; /* 10 ms of silence after the bytes */
    std::vector<CliKeyCombo> keys;
};

std::vector<CliKeyCombo> decode(const AnsiCase& c) {
    CliAnsiParser parser;
    cli_ansi_parser_init(&parser);
    std::vector<CliKeyCombo> keys;
    // Read as unsigned char, so that a byte above 0x7F would not turn negative on the way to the
    // parser.
    for(unsigned char b : c.bytes) {
        CliAnsiParserResult r = cli_ansi_parser_feed(&parser, b);
        if(r.is_done) keys.push_back(r.result);
    }
    if(c.timeout_after) {
        CliAnsiParserResult r = cli_ansi_parser_feed_timeout(&parser);
        if(r.is_done) keys.push_back(r.result);
    }
    // A row that stops inside a sequence, such as ESC [ 1 ; with no final letter, therefore needs
    // timeout_after.
    EXPECT_EQ(parser.state, CliAnsiParserStateInitial) << c.name;
    return keys;
}

class AnsiParser : public ::testing::TestWithParam<AnsiCase> {};

TEST_P(AnsiParser, DecodesKeys) {
    const AnsiCase& c = GetParam();
    std::vector<CliKeyCombo> keys = decode(c);
    // Has to stop the test on a mismatch, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(keys.size(), c.keys.size()) << c.name;
    for(size_t i = 0; i < keys.size(); i++) {
        EXPECT_EQ(keys[i].key, c.keys[i].key) << c.name << " key " << i;
        EXPECT_EQ(keys[i].modifiers, c.keys[i].modifiers) << c.name << " key " << i;
    }
}

// Puts the key first and defaults the modifier, the reverse of the field order in CliKeyCombo.
const CliKeyCombo k(CliKey key, CliModKey mod = CliModKeyNo) {
    return CliKeyCombo{mod, key};
}

INSTANTIATE_TEST_SUITE_P(Sequences, AnsiParser, ::testing::Values(
    AnsiCase{"printable", "ab", false, {k(CliKey('a')), k(CliKey('b'))}},
    AnsiCase{"arrows", "\033[A\033[B\033[C\033[D", false, {k(CliKeyUp), k(CliKeyDown), k(CliKeyRight), k(CliKeyLeft)}},
    AnsiCase{"home end", "\033[H\033[F", false, {k(CliKeyHome), k(CliKeyEnd)}},
    AnsiCase{"ctrl left", "\033[1;5D", false, {k(CliKeyLeft, CliModKeyCtrl)}},
    AnsiCase{"alt right", "\033[1;3C", false, {k(CliKeyRight, CliModKeyAlt)}},
    AnsiCase{"meta up", "\033[1;9A", false, {k(CliKeyUp, CliModKeyMeta)}},
    AnsiCase{"alt x", "\033x", false, {k(CliKey('x'), CliModKeyAlt)}},
    AnsiCase{"double escape", "\033\033", false, {k(CliKeyEsc)}},
    AnsiCase{"lone escape after silence", "\033", true, {k(CliKeyEsc)}},
    AnsiCase{"unfinished sequence dropped", "\033[1;", true, {}},
    AnsiCase{"unknown letter", "\033[Z", false, {k(CliKeyUnrecognized)}},
    /* Delete, Insert, Page Up/Down and function keys are consumed whole: no stray "~". */
    AnsiCase{"delete then letter", "\033[3~x", false, {k(CliKeyUnrecognized), k(CliKey('x'))}},
    AnsiCase{"page up", "\033[5~", false, {k(CliKeyUnrecognized)}},
    AnsiCase{"F5", "\033[15~y", false, {k(CliKeyUnrecognized), k(CliKey('y'))}},
    /* Home and End as VT220 and rxvt terminals (and tmux) send them. */
    AnsiCase{"home end as n~", "\033[1~\033[4~\033[7~\033[8~", false,
             {k(CliKeyHome), k(CliKeyEnd), k(CliKeyHome), k(CliKeyEnd)}},
    /* Application-mode keys (ESC O x) are keys, not Alt+O followed by a typed letter. */
    AnsiCase{"application arrows", "\033OA\033OH", false, {k(CliKeyUp), k(CliKeyHome)}},
    AnsiCase{"F1 then letter", "\033OPx", false, {k(CliKeyUnrecognized), k(CliKey('x'))}},
    AnsiCase{"alt O after silence", "\033O", true, {k(CliKey('O'), CliModKeyAlt)}},
    AnsiCase{"control bytes", "\r\x03\x04\x7f", false, {k(CliKeyCR), k(CliKeyETX), k(CliKeyEOT), k(CliKeyDEL)}}),
    [](const ::testing::TestParamInfo<AnsiCase>& info) {
        std::string name = info.param.name;
        for(char& ch : name) {
            // GoogleTest accepts only letters, digits and underscores here, so "home end as n~"
            // becomes "home_end_as_n_".
            if(!isalnum((unsigned char)ch)) ch = '_';
        }
        return name;
    });

}  // namespace
