#include "cli/shell/cli_shell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cli/shell/testing/cli_shell_testing.h"
#include "kelo/core/kernel.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

namespace {

void out(const std::string& text) {
    kelo_thread_stdout_write(text.data(), text.size());
}

void motd(void*) {
    out("MOTD");
}

/* Test commands print through the thread's standard output, as firmware commands do. */
void command_echo(PipeSide*, KeloString* args, void*) {
    out(std::string(kelo_string_get_cstr(args)) + "\r\n");
}

void command_wait_key(PipeSide*, KeloString*, void*) {
    char c = 0;
    size_t n = kelo_thread_stdin_read(&c, 1, KeloWaitForever);
    out(n == 1 ? std::string("got ") + c : std::string("eof"));
}

/* A terminal on Alice's side of the pipe; the shell runs on Bob's. */
class Terminal {
public:
    Terminal() {
        registry_ = cli_registry_alloc();
        cli_registry_add_command_ex(registry_, "echo", CliCommandFlagDefault, command_echo, nullptr, 2048);
        cli_registry_add_command_ex(registry_, "wait_key", CliCommandFlagDefault, command_wait_key, nullptr, 2048);
        cli_registry_add_command_ex(registry_, "exclusive", CliCommandFlagExclusive, command_echo, nullptr, 2048);
        cli_registry_add_command_ex(registry_, "secret", CliCommandFlagSecretArgs, command_echo, nullptr, 2048);
        PipeSideBundle p = pipe_alloc(1024, 1);
        pipe_ = p.alices_side;
        shell_ = cli_shell_alloc(motd, nullptr, p.bobs_side, registry_, nullptr, CliShellFlagNone);
        cli_shell_set_prompt(shell_, "917");
        cli_shell_free_pipe_on_exit(shell_);
        cli_shell_start(shell_);
    }

    ~Terminal() {
        if(pipe_) pipe_free(pipe_);
        cli_shell_join(shell_);
        cli_shell_free(shell_);
        cli_registry_free(registry_);
    }

    void type(const std::string& keys) {
        pipe_send(pipe_, keys.data(), keys.size());
    }

    /* Everything the shell printed since the last call, once it has been quiet for 30 ms. */
    std::string read() {
        std::string text;
        for(int idle = 0; idle < 30;) {
            size_t n = pipe_bytes_available(pipe_);
            if(n == 0) {
                if(pipe_state(pipe_) == PipeStateBroken) break;
                kelo_delay_ms(1);
                idle++;
                continue;
            }
            idle = 0;
            std::string chunk(n, '\0');
            pipe_receive(pipe_, chunk.data(), n);
            text += chunk;
        }
        return text;
    }

    std::string type_and_read(const std::string& keys) {
        type(keys);
        return read();
    }

    bool shell_ended() {
        return pipe_state(pipe_) == PipeStateBroken;
    }

    void hang_up() {
        pipe_free(pipe_);
        pipe_ = nullptr;
    }

private:
    CliRegistry* registry_;
    PipeSide* pipe_;
    CliShell* shell_;
};

const std::string kPrompt = "\r\n917>: ";

TEST(CliShell, GreetsRunsCommandsAndReportsUnknownOnes) {
    kelo_test::run_firmware([] {
        Terminal t;
        EXPECT_EQ(t.read(), "MOTD" + kPrompt);
        EXPECT_EQ(t.type_and_read("echo hello\r"), "echo hello\r\nhello\r\n" + kPrompt);
        /* Everything after the first space is the argument string. */
        EXPECT_EQ(t.type_and_read("echo   x\r"), "echo   x\r\n  x\r\n" + kPrompt);
        EXPECT_EQ(t.type_and_read("nope 1\r"),
            "nope 1\r\n\033[31mcould not find command `nope`, try `help`\033[0m" + kPrompt);
        /* Blank lines only print a new prompt. */
        EXPECT_EQ(t.type_and_read("  \r"), "  " + kPrompt);
        std::string help = t.type_and_read("help\r");
        EXPECT_EQ(help.rfind("help\r\nAvailable commands:\r\n\033[32m", 0), 0u) << help;
        for(const char* name : {"echo", "wait_key", "exclusive", "help", "?", "exit"}) {
            EXPECT_NE(help.find(std::string(name) + " "), std::string::npos) << name;
        }
        EXPECT_NE(help.find("\033[0m\r\nFind out more: " CLI_SHELL_MANUAL_URL + kPrompt), std::string::npos);
    });
}

TEST(CliShell, KeysTypedDuringACommandGoToIt) {
    kelo_test::run_firmware([] {
        Terminal t;
        t.read();
        EXPECT_EQ(t.type_and_read("wait_key\r"), "wait_key\r\n");
        EXPECT_EQ(t.type_and_read("z"), "got z" + kPrompt);
        /* An exclusive command runs, and its run semaphore is given back. */
        EXPECT_EQ(t.type_and_read("exclusive 1\r"), "exclusive 1\r\n1\r\n" + kPrompt);
        EXPECT_EQ(t.type_and_read("exclusive 2\r"), "exclusive 2\r\n2\r\n" + kPrompt);
    });
}

TEST(CliShell, EditsTheLine) {
    kelo_test::run_firmware([] {
        Terminal t;
        t.read();
        /* Backspace at the start rings the bell. */
        EXPECT_EQ(t.type_and_read("\x7f"), "\a");
        /* Insert inside the line, delete at the end and inside. */
        EXPECT_EQ(t.type_and_read("eco"), "eco");
        EXPECT_EQ(t.type_and_read("\033[D"), "\033[1D");
        EXPECT_EQ(t.type_and_read("h"), "\033[4hh\033[4l");
        EXPECT_EQ(t.type_and_read("\033[F"), "\033[11G");
        EXPECT_EQ(t.type_and_read(" okk\x7f"), " okk\033[1D\033[0K");
        EXPECT_EQ(t.type_and_read("\033[D\x7f"), "\033[1D\033[1Dk\033[0K\033[1D");
        EXPECT_EQ(t.type_and_read("\033[H"), "\033[7G");
        EXPECT_EQ(t.type_and_read("\033[F\r"), "\033[13G\r\nk\r\n" + kPrompt);
        /* Delete and Page Up leave no "~" behind. */
        EXPECT_EQ(t.type_and_read("echo a\033[3~\033[5~b\r"), "echo ab\r\nab\r\n" + kPrompt);
        /* Ctrl+Left over one word goes to its start; Ctrl+W deletes back to the start of
         * the run. */
        EXPECT_EQ(t.type_and_read("word\033[1;5D"), "word\033[7G");
        EXPECT_EQ(t.type_and_read("\033[1;5C"), "\033[11G");
        EXPECT_EQ(t.type_and_read("\x17"), "\033[7G\033[0K\033[7G");
        /* Ctrl+C drops the line. */
        EXPECT_EQ(t.type_and_read("abc\x03"), "abc^C" + kPrompt);
        EXPECT_EQ(t.type_and_read("\r"), kPrompt);
    });
}

TEST(CliShell, HistoryKeepsOneEntryPerCommandAndNineAtMost) {
    kelo_test::run_firmware([] {
        Terminal t;
        t.read();
        t.type_and_read("echo a\r");
        t.type_and_read("echo b\r");
        t.type_and_read("echo a\r");
        /* Most recent first, "echo a" only once. */
        EXPECT_EQ(t.type_and_read("\033[A"), "\033[1G917>: echo a\033[0K");
        EXPECT_EQ(t.type_and_read("\033[A"), "\033[1G917>: echo b\033[0K");
        EXPECT_EQ(t.type_and_read("\033[A"), "");
        EXPECT_EQ(t.type_and_read("\033[B\033[B"), "\033[1G917>: echo a\033[0K\033[1G917>: \033[0K");
        /* A recalled entry runs again and moves to the front. */
        t.type_and_read("\033[A\033[A\r");
        EXPECT_EQ(t.type_and_read("\033[A"), "\033[1G917>: echo b\033[0K");
        t.type_and_read("\x03");

        for(int i = 0; i < 10; i++) t.type_and_read("echo " + std::to_string(i) + "\r");
        std::string recalled;
        for(int i = 0; i < 10; i++) recalled += t.type_and_read("\033[A");
        EXPECT_NE(recalled.find("echo 1\033"), std::string::npos);
        EXPECT_EQ(recalled.find("echo 0\033"), std::string::npos);
        EXPECT_EQ(recalled.find("echo b\033"), std::string::npos);
    });
}

TEST(CliShell, LinesWithSecretArgumentsRunButNeverEnterTheHistory) {
    kelo_test::run_firmware([] {
        Terminal t;
        t.read();
        t.type_and_read("echo a\r");
        EXPECT_EQ(t.type_and_read("secret 00112233\r"), "secret 00112233\r\n00112233\r\n" + kPrompt);
        /* typed again after a recall: still run, still not kept */
        t.type_and_read("\033[A\x03");
        t.type_and_read("secret 4455\r");
        EXPECT_EQ(t.type_and_read("\033[A"), "\033[1G917>: echo a\033[0K");
        EXPECT_EQ(t.type_and_read("\033[A"), "") << "only the one entry";
        t.type_and_read("\x03");
    });
}

TEST(CliShell, CompletesCommandNames) {
    kelo_test::run_firmware([] {
        Terminal t;
        t.read();
        /* A single match is applied at once. */
        EXPECT_EQ(t.type_and_read("he\t"), "he\033[7Ghelp\033[0K");
        std::string help = t.type_and_read("\r");
        EXPECT_NE(help.find("Available commands:"), std::string::npos);
        /* After the first word there is nothing to complete. */
        EXPECT_EQ(t.type_and_read("echo x\t"), "echo x\n\r\033[31mno completions\033[0m\033[0J\033[1A\033[13G");
        /* Esc closes the menu once 10 ms of silence show it was a lone Esc. */
        EXPECT_EQ(t.type_and_read("\033"), "\033[13G\033[0J\033[13G");
        t.type_and_read("\x03");
        /* Several matches: the menu with the first one highlighted; Tab moves the selection,
         * Enter applies it without running it. */
        std::string menu = t.type_and_read("ex\t");
        EXPECT_EQ(menu.rfind("ex\n\r\033[7m", 0), 0u) << menu;
        EXPECT_NE(menu.find("exclusive"), std::string::npos);
        EXPECT_NE(menu.find("exit"), std::string::npos);
        EXPECT_NE(menu.find("\033[0J\033[1A\033[9G"), std::string::npos) << menu;
        std::string moved = t.type_and_read("\t");
        EXPECT_EQ(moved.rfind("\n\r\033[1G", 0), 0u) << moved;
        std::string applied = t.type_and_read("\r");
        EXPECT_TRUE(applied.rfind("\033[7Gexclusive\033[0K", 0) == 0 || applied.rfind("\033[7Gexit\033[0K", 0) == 0)
            << applied;
        t.type_and_read("\x03");
    });
}

TEST(CliShell, ExitAndCtrlDEndTheShell) {
    kelo_test::run_firmware([] {
        {
            Terminal t;
            t.read();
            EXPECT_EQ(t.type_and_read("exit\r"), "exit\r\n");
            EXPECT_TRUE(t.shell_ended());
        }
        {
            Terminal t;
            t.read();
            EXPECT_EQ(t.type_and_read("\x04"), "^D\r\n\r\n");
            EXPECT_TRUE(t.shell_ended());
        }
        {
            /* Hanging up during a command: the command sees the broken pipe, the shell ends. */
            Terminal t;
            t.read();
            t.type_and_read("wait_key\r");
            t.hang_up();
        }
    });
}

/* A line stops at 512 characters: the first one beyond rings the bell once with a notice and
 * the line drawn again below it; the rest of a paste is dropped without more noise. */
TEST(CliShell, ALineBeyondItsLimitIsRefusedOnceWithANotice) {
    kelo_test::run_firmware([] {
        Terminal t;
        t.read();
        const std::string full(512, 'a');
        EXPECT_EQ(t.type_and_read(full), full);
        auto notice = [](const std::string& line) {
            return "\a\r\n\033[31mA command line holds at most 512 characters: the rest is dropped\033[0m\r\n"
                   "\033[1G917>: " + line + "\033[0K\033[519G";
        };
        EXPECT_EQ(t.type_and_read("bcdefgh"), notice(full));
        EXPECT_EQ(t.type_and_read("ijk"), "");
        /* Room made, then full again: a new notice. */
        EXPECT_EQ(t.type_and_read("\x7f"), "\033[1D\033[0K");
        EXPECT_EQ(t.type_and_read("q"), "q");
        EXPECT_EQ(t.type_and_read("r"), notice(full.substr(1) + "q"));
        t.type_and_read("\x03");
    });
}

TEST(CliShell, WordSkip) {
    struct {
        const char* text;
        size_t from;
        CliSkipDirection direction;
        size_t to;
    } cases[] = {
        {"", 0, CliSkipDirectionLeft, 0},     {"word", 4, CliSkipDirectionLeft, 0},
        {"word", 0, CliSkipDirectionLeft, 0}, {"ab  cd", 6, CliSkipDirectionLeft, 4},
        {"ab  cd", 4, CliSkipDirectionLeft, 2}, {"ab--cd", 2, CliSkipDirectionRight, 4},
        {"ab cd", 0, CliSkipDirectionRight, 2}, {"ab cd", 5, CliSkipDirectionRight, 5},
    };
    for(auto& c : cases) {
        EXPECT_EQ(cli_shell_line_skip_run(c.text, strlen(c.text), c.from, c.direction), c.to)
            << c.text << " from " << c.from;
    }
}

TEST(CliShellDeathTest, PromptOnlyBeforeTheStart) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
        CliRegistry* registry = cli_registry_alloc();
        PipeSideBundle p = pipe_alloc(64, 1);
        CliShell* shell = cli_shell_alloc(motd, nullptr, p.bobs_side, registry, nullptr, CliShellFlagNone);
        cli_shell_start(shell);
        cli_shell_set_prompt(shell, "late");
    }), "the shell is already running");
}

}  // namespace
