/*
 * Checks the command channel's message format, the cutting of typed keys into messages, the test
 * for a typeable command line and the picking of one command's output from a terminal stream. The
 * message tests compare status bytes with literal values and send built messages through the
 * parser, so builder and parser cannot drift apart together unnoticed. The collector tests feed
 * the stream in pieces or at once, since a prompt may arrive cut at any byte.
 */
#include "shell_session.h"

#include <gtest/gtest.h>

namespace hostlink::shell {
namespace {

TEST(ShellMessages, BuildAndParse) {
    EXPECT_EQ(status_message(MessageType::Spawn), std::vector<uint8_t>{0x00});
    EXPECT_EQ(status_message(MessageType::Disconnect), std::vector<uint8_t>{0x40});

    // 130 bytes split as 63 + 63 + 4: a full message is 1 status byte + 63 = 64 bytes long, the
    // last one 1 + 4 = 5.
    std::string text(130, 'x');
    auto messages = data_messages(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].size(), 64u);
    EXPECT_EQ(messages[0][0], 0x80 | 63);
    EXPECT_EQ(messages[2].size(), 5u);
    EXPECT_EQ(messages[2][0], 0x80 | 4);

    Message m = parse_message(messages[2].data(), messages[2].size());
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.type, MessageType::Data);
    EXPECT_EQ(m.payload, "xxxx");

    // 0x82 announces two payload bytes but one follows; 0xC0 carries type 3, which no message
    // uses. A frame without even a status byte must fail as well.
    const uint8_t bad_length[] = {0x82, 'a'};
    const uint8_t bad_type[] = {0xC0};
    EXPECT_FALSE(parse_message(bad_length, sizeof(bad_length)).valid);
    EXPECT_FALSE(parse_message(bad_type, sizeof(bad_type)).valid);
    EXPECT_FALSE(parse_message(nullptr, 0).valid);
}

TEST(ShellMessages, KeysAreNeverSplitAcrossMessages) {
    struct Case {
        const char* name;
        std::string keys;
        std::vector<size_t> payload_sizes;
    } cases[] = {
        {"Short", "ls\r", {3}},
        {"ArrowsWhole", "\033[A\033[B", {6}},
        // 62 letters then Up: the escape sequence moves to the next message whole.
        {"EscapeAtTheBoundary", std::string(62, 'a') + "\033[A", {62, 3}},
        {"CtrlArrowAtTheBoundary", std::string(60, 'a') + "\033[1;5C", {60, 6}},
        {"Utf8AtTheBoundary", std::string(62, 'a') + "\xC3\xA9", {62, 2}},
        {"PlainTextFillsMessages", std::string(130, 'x'), {63, 63, 4}},
        {"LoneEscapeLast", std::string(63, 'a') + "\033", {63, 1}},
        {"AltKey", "\033x", {2}},
    };
    for(const Case& c : cases) {
        auto messages = key_messages(reinterpret_cast<const uint8_t*>(c.keys.data()), c.keys.size());
        std::vector<size_t> sizes;
        std::string joined;
        for(const auto& m : messages) {
            ASSERT_FALSE(m.empty());
            Message parsed = parse_message(m.data(), m.size());
            ASSERT_TRUE(parsed.valid) << c.name;
            EXPECT_EQ(parsed.type, MessageType::Data);
            sizes.push_back(parsed.payload.size());
            joined += parsed.payload;
        }
        // Sizes alone would miss lost or reordered bytes, so the joined payloads are compared with
        // the typed keys too.
        EXPECT_EQ(sizes, c.payload_sizes) << c.name;
        EXPECT_EQ(joined, c.keys) << c.name << ": every key arrives, in order";
    }
}

TEST(ShellMessages, OneCommandLineOnly) {
    std::string error;
    EXPECT_TRUE(valid_command_line("echo hello world", error));
    for(const char* bad : {"echo a\recho b", "echo a\n", "he\t", "\033[A", "x\x7F"}) {
        EXPECT_FALSE(valid_command_line(bad, error)) << bad;
        EXPECT_NE(error.find("control character"), std::string::npos);
    }
}

TEST(ExecCollector, KeepsOnlyTheCommandsOutput) {
    ExecCollector c;
    c.feed("\033[0mWelcome\r\nFirmware version: x\r\n");
    EXPECT_FALSE(c.ready_for_command());
    // The prompt comes in two pieces, so it has to be recognised across feeds.
    c.feed("\r\n917");
    c.feed(">: ");
    ASSERT_TRUE(c.ready_for_command());
    c.feed("echo hel");
    // Without the final ": " the prompt is incomplete and the command must not count as done.
    c.feed("lo\r\nhello\r\n\r\n917>");
    EXPECT_FALSE(c.done());
    c.feed(": ");
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.output(), "hello\n");
}

TEST(ExecCollector, OutputWithoutLineEndAndClosedTerminal) {
    ExecCollector c;
    c.feed("\r\n917>: uptime\r\nUptime: 00d 00h 00m 05s\r\n917>: ");
    EXPECT_EQ(c.output(), "Uptime: 00d 00h 00m 05s\n");

    // After "exit" no second prompt comes: done() stays false although the terminal closed, and
    // the echoed line alone yields no output.
    ExecCollector e;
    e.feed("\r\n917>: exit\r\n");
    e.closed();
    EXPECT_FALSE(e.done());
    EXPECT_EQ(e.output(), "");
}

}  // namespace
}  // namespace hostlink::shell
