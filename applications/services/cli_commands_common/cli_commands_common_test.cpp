/*
 * Runs the diagnostic commands against a pipe that plays the terminal and checks what they print,
 * when they stop and what they leave behind. CommandRun starts a command with its argument string;
 * the test then reads, types or hangs up through it and asks whether the command has finished.
 * Commands that stop by themselves go through run_to_end, while "log" and a repeating "top" are
 * ended with Ctrl+C or a hang-up. The writer behind "log" is also called directly on a small pipe,
 * where the byte counts can be worked out exactly. Test bodies run inside run_firmware, because
 * they use kernel calls themselves.
 */
#include "cli_commands_common/cli_commands_common.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "cli/cli.h"
#include "cli/testing/cli_command_run.h"
#include "cli_commands_common/testing/cli_commands_common_testing.h"
#include "kelo/core/kernel.h"
#include "kelo/core/log.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

namespace {

using cli_testing::CommandRun;

// For commands that stop without Ctrl+C. One that is still running after 100 ms fails the calling
// test, but the text read so far is returned all the same, so the caller's own checks still report
// on it.
std::string run_to_end(CliCommandExecuteCallback callback, const char* args) {
    CommandRun run(callback, args);
    std::string out = run.read_for(100);
    EXPECT_TRUE(run.finished());
    return out;
}

// The search resumes one character after a hit, so overlapping hits would count separately ("aa"
// twice in "aaa"). The markers counted in these tests can't overlap themselves.
size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

TEST(CliCommandEcho, PrintsTheArgumentsAsReceived) {
    struct Case {
        const char* args;
        const char* expected;
    } cases[] = {
        {"", "\r\n"},
        {"hello", "hello\r\n"},
        {"  leading spaces kept", "  leading spaces kept\r\n"},
    };
    kelo_test::run_firmware([&] {
        for(const Case& c : cases) EXPECT_EQ(run_to_end(cli_command_echo, c.args), c.expected) << c.args;
    });
}

// Gives the printing function the signature of a command, so that its output passes through the
// pipe of a CommandRun and can be compared like that of a real one.
void print_uptime_of_one_day_hour_minute_second(PipeSide*, KeloString*, void*) {
    // 25 hours and 1 minute are 1501 minutes or 90060 s; with the last 1000 ticks that makes 90061
    // s at 1000 ticks a second. Every field must then show 1, whereas a missing modulo would show
    // 25 hours or 1501 minutes.
    cli_command_uptime_print(((24 + 1) * 60 + 1) * 60 * 1000 + 1000);
}

TEST(CliCommandUptime, FieldsOfDaysHoursMinutesSecondsWithoutLineEnd) {
    kelo_test::run_firmware([] {
        // Holds as long as the command runs within the first second after the start, since
        // fractions are dropped.
        EXPECT_EQ(run_to_end(cli_command_uptime, ""), "Uptime: 00d 00h 00m 00s");
        EXPECT_EQ(run_to_end(print_uptime_of_one_day_hour_minute_second, ""), "Uptime: 01d 01h 01m 01s");
    });
}

TEST(CliCommandFree, SixFiguresOfTheHeapManager) {
    kelo_test::run_firmware([] {
        std::string out = run_to_end(cli_command_free, "");
        // The total is compared with its exact value; the other five may change between the
        // command and this check, so any number will do. regex_match has to cover the whole
        // output, so an extra line fails too.
        std::regex expected(
            "Free heap size: [0-9]+\r\n"
            "Total heap size: " + std::to_string(memmgr_get_total_heap()) + "\r\n"
            "Minimum heap size: [0-9]+\r\n"
            "Maximum heap block: [0-9]+\r\n"
            "Pool free: [0-9]+\r\n"
            "Maximum pool block: [0-9]+\r\n");
        EXPECT_TRUE(std::regex_match(out, expected)) << out;
    });
}

TEST(CliCommandFreeBlocks, ListsTheFreeBlocks) {
    kelo_test::run_firmware([] { EXPECT_FALSE(run_to_end(cli_command_free_blocks, "").empty()); });
}

TEST(CliCommandLog, UnknownLevelListsTheLevelsAndDoesNotStream) {
    kelo_test::run_firmware([] {
        KeloLogLevel before = kelo_log_get_level();
        // The check for the end inside run_to_end is what shows that nothing streams: a streaming
        // command would still be running.
        std::string out = run_to_end(cli_command_log, "loud");
        EXPECT_EQ(count_of(out, "\r\n"), 7u) << out;
        // rfind with position 0 can match at the very start and nowhere else, so this is a test
        // for a prefix.
        EXPECT_EQ(out.rfind("<log> \xe2\x80\x94 start logging using the current level from the system settings\r\n", 0), 0u);
        EXPECT_NE(out.find("<log trace> \xe2\x80\x94 system traces including <log debug> (may impact system performance)\r\n"),
            std::string::npos);
        EXPECT_EQ(out.find("Current log level"), std::string::npos);
        EXPECT_EQ(kelo_log_get_level(), before);
    });
}

TEST(CliCommandLog, StreamsAtTheGivenLevelAndRestoresItOnCtrlC) {
    struct Case {
        const char* args;
        const char* level_line;
        bool debug_streams;
    } cases[] = {
        {"debug", "Current log level: debug\r\n", true},
        {"", "Current log level: info\r\n", false},
    };
    kelo_test::run_firmware([&] {
        for(const Case& c : cases) {
            // Set anew in each round, because the level is global. The round without an argument
            // expects "info" in its first line, and the check at the end needs a known level to
            // compare with.
            kelo_log_set_level(KeloLogLevelInfo);
            CommandRun run(cli_command_log, c.args);
            std::string out = run.read_for(50);
            EXPECT_EQ(out, std::string(c.level_line) +
                               "Use <log ?> to list available log levels\r\nPress CTRL+C to stop...\r\n");
            KELO_LOG_I("Probe", "info line");
            KELO_LOG_D("Probe", "debug line");
            out = run.read_for(50);
            // The escape sequence between header and message resets the text colour, so the two
            // can't be matched as one plain string.
            EXPECT_NE(out.find("[I][Probe] \x1b[0minfo line\r\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("debug line") != std::string::npos, c.debug_streams) << out;

            run.type("x");
            // A key other than Ctrl+C is neither echoed nor taken as a request to stop.
            EXPECT_EQ(run.read_for(250), "");
            EXPECT_FALSE(run.finished()) << "only Ctrl+C stops it";
            // 0x03 is the byte a terminal sends for Ctrl+C.
            run.type("\x03");
            run.read_for(250);
            EXPECT_TRUE(run.finished());
            EXPECT_EQ(kelo_log_get_level(), KeloLogLevelInfo) << c.args;
        }
    });
}

TEST(CliCommandLog, EndsWhenTheTerminalGoesAway) {
    kelo_test::run_firmware([] {
        CommandRun run(cli_command_log, "");
        run.read_for(50);
        run.hang_up();
        // Polls for up to 300 ms instead of reading, as the terminal's side has just been hung up.
        for(int i = 0; i < 300 && !run.finished(); i++) kelo_delay_ms(1);
        EXPECT_TRUE(run.finished());
    });
}

/* A terminal that stops reading must not hold up the threads that log. */
TEST(CliCommandLog, AFullPipeDropsLinesInsteadOfBlockingTheLogger) {
    kelo_test::run_firmware([] {
        CommandRun run(cli_command_log, "", 256);
        run.read_for(50);
        uint32_t start = kelo_get_tick();
        for(int i = 0; i < 100; i++) KELO_LOG_I("Probe", "line %d of a terminal that does not read", i);
        // An unchanged tick count over 100 lines means that no call slept, although the 256 bytes
        // were used up after the first few lines.
        EXPECT_EQ(kelo_get_tick(), start) << "logging waited for the terminal";

        std::string out = run.read_for(20);
        EXPECT_LE(out.size(), 256u);
        // What was in the pipe first stays there; the later lines are the ones that get lost.
        EXPECT_NE(out.find("line 0 of"), std::string::npos);
        // The notice about lost bytes travels ahead of the next line that fits, so another line
        // has to be logged before it can appear.
        KELO_LOG_I("Probe", "after the stall");
        out = run.read_for(20);
        EXPECT_TRUE(std::regex_search(out, std::regex("\\[log: [0-9]+ bytes dropped, terminal too slow\\]")))
            << out;
        EXPECT_NE(out.find("after the stall\r\n"), std::string::npos) << out;
        run.type("\x03");
        run.read_for(250);
        EXPECT_TRUE(run.finished());
    });
}

/* Whole lines are dropped, never a header without its message. */
TEST(CliCommandLogStream, DropsWholeLinesAndReportsTheCount) {
    kelo_test::run_firmware([] {
        PipeSideBundle p = pipe_alloc(64, 1);
        // The fields not named here start at zero: nothing gathered, dropped or reported yet.
        CliCommandLogStream stream = {.pipe = p.bobs_side};
        auto line = [&](const std::string& message) {
            // A line arrives as three separate calls, and only the last piece brings the line end
            // that lets the writer decide about the whole.
            for(const std::string& piece : {std::string("hdr "), message, std::string("\r\n")}) {
                cli_command_log_stream_write(&stream, reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
            }
        };
        auto take = [&] {
            // Asks for exactly the bytes that are there, so the read has nothing to wait for.
            std::string text(pipe_bytes_available(p.alices_side), '\0');
            pipe_receive(p.alices_side, text.data(), text.size());
            return text;
        };
        auto notice = [](int bytes) {
            return "\033[31m[log: " + std::to_string(bytes) + " bytes dropped, terminal too slow]\033[0m\r\n";
        };

        line(std::string(40, 'a'));
        EXPECT_EQ(take(), "hdr " + std::string(40, 'a') + "\r\n");

        line(std::string(70, 'b')); /* 76 bytes: more than the pipe holds */
        line("short");              /* the notice and this line fill the pipe exactly */
        // The notice is 53 bytes with a two-digit count and "hdr short" with its line end is 11,
        // together the 64 the pipe holds. One byte more would not have fitted.
        EXPECT_EQ(take(), notice(76) + "hdr short\r\n");

        line(std::string(50, 'c'));
        line("late"); /* 10 bytes, 8 free: dropped too */
        // The notice about the first 76 bytes isn't repeated, since they have already been
        // reported.
        EXPECT_EQ(take(), "hdr " + std::string(50, 'c') + "\r\n");
        line("back");
        // The count runs from the start of the command: 76 + 10 = 86. The 53 bytes of the notice
        // and the 10 of the line fit into the empty pipe.
        EXPECT_EQ(take(), notice(86) + "hdr back\r\n");
        pipe_free(p.alices_side);
        pipe_free(p.bobs_side);
    });
}

TEST(CliCommandTop, ZeroIntervalPrintsOneReportWithoutCursorHome) {
    kelo_test::run_firmware([] {
        std::string out = run_to_end(cli_command_top, "0");
        // A single report leaves the cursor where it is; moving it to the top left corner is part
        // of refreshing in place.
        EXPECT_EQ(out.find("\033[1;1H"), std::string::npos);
        EXPECT_EQ(count_of(out, "Threads: "), 1u);
        EXPECT_TRUE(std::regex_search(out,
            std::regex("^Threads: [0-9]+, ISR Time: [0-9]+\\.[0-9]{2}%, Uptime: 0h0m0s\033\\[0K\r\n"
                       "Heap: total [0-9]+, free [0-9]+, minimum [0-9]+, max block [0-9]+\033\\[0K\r\n\033\\[0K\r\n")))
            << out;
        char header[160];
        snprintf(header, sizeof(header), "%-17s %-20s %-10s %5s %12s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name",
            "State", "Prio", "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
        EXPECT_NE(out.find(header), std::string::npos) << out;
        /* Stack Min is not measured on the simulator: a dash, explained under the table. */
        EXPECT_TRUE(std::regex_search(out, std::regex(" command +Running +16   0x[0-9a-f]{8} +2048 +- +[0-9]+ +[0-9]+\\.[0-9]\033\\[0K\r\n")))
            << out;
        EXPECT_NE(out.find("\r\nStack Min -: not measured on this platform\033[0K\r\n\033[0J"), std::string::npos) << out;
        // Erasing to the end of the screen comes last, so that rows of a longer earlier report
        // don't remain below a shorter one.
        EXPECT_EQ(out.substr(out.size() - 4), "\033[0J");
    });
}

TEST(CliCommandTop, RefreshesAtTheIntervalUntilCtrlC) {
    struct Case {
        const char* args;
        // The watch ends midway between two reports (2500 ms lies between 2000 and 3000), so a
        // small delay doesn't change the count.
        uint32_t watch_ms;
        size_t reports;
    } cases[] = {
        {"", 2500, 3},           /* 0, 1000 and 2000 ms */
        {"soon", 2500, 3},       /* not a number: the default interval */
        {"200", 500, 3},         /* 0, 200 and 400 ms */
    };
    kelo_test::run_firmware([&] {
        for(const Case& c : cases) {
            CommandRun run(cli_command_top, c.args, 8192);
            std::string out = run.read_for(c.watch_ms);
            EXPECT_EQ(count_of(out, "Threads: "), c.reports) << c.args;
            EXPECT_EQ(count_of(out, "\033[1;1H"), c.reports) << c.args;
            run.type("\x03");
            // Longer than the longest interval in the table, the default of 1000 ms. How quickly
            // Ctrl+C works is tested separately below.
            run.read_for(1100);
            EXPECT_TRUE(run.finished()) << c.args;
        }
    });
}

/* Ctrl+C and a terminal that goes away end "top" at once, however long its interval: the end
 * of a connection waits for the command. */
TEST(CliCommandTop, ALongIntervalStillEndsAtOnce) {
    struct Case {
        const char* name;
        bool hang_up; /* else Ctrl+C */
    } cases[] = {
        {"Ctrl+C", false},
        {"terminal gone", true},
    };
    kelo_test::run_firmware([&] {
        for(const Case& c : cases) {
            // Ten minutes between reports: an end within 250 ms is possible only if the wait
            // itself is interrupted.
            CommandRun run(cli_command_top, "600000", 8192);
            EXPECT_EQ(count_of(run.read_for(50), "Threads: "), 1u) << c.name;
            if(c.hang_up) {
                run.hang_up();
                for(int i = 0; i < 250 && !run.finished(); i++) kelo_delay_ms(1);
            } else {
                run.type("\x03");
                run.read_for(250);
            }
            EXPECT_TRUE(run.finished()) << c.name;
        }
    });
}

}  // namespace
