/*
 * Checks the command registry, the argument helpers and the terminal utilities through their
 * public functions. The test bodies run inside kelo_test::run_firmware, and the crash tests wrap
 * that whole run in KELO_EXPECT_CRASH together with the message they expect. Registry tests only
 * compare the stored callbacks and never call them. Integer parsing is driven by a table of cases,
 * while the Ctrl+C check uses a real pipe with one side installed as the thread's standard input.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/cli_args.h"
#include "kelo/core/memmgr.h"
#include "kelo/core/thread.h"
#include "kelo_test.h"

namespace {

// Two empty callbacks with distinct addresses, which lets the lookups tell which registration won.
void command_a(PipeSide*, KeloString*, void*) {}
void command_b(PipeSide*, KeloString*, void*) {}

std::string to_std(const KeloString* s) {
    return std::string(kelo_string_get_cstr(s), kelo_string_size(s));
}

// Registers "alpha" twice with a different callback, context and stack size, so each field read
// back shows whether the second registration replaced the first completely.
TEST(CliRegistry, LooksUpCopiesAndReplacesOnSecondRegistration) {
    kelo_test::run_firmware([] {
        CliRegistry* registry = cli_registry_alloc();
        int context = 0;
        cli_registry_add_command(registry, "alpha", CliCommandFlagDefault, command_a, nullptr);
        cli_registry_add_command_ex(registry, "beta", CliCommandFlagExclusive, command_b, &context, 2048);
        cli_registry_add_command_ex(registry, "alpha", CliCommandFlagDefault, command_b, &context, 1024);

        KeloString* name = kelo_string_alloc_set_str("alpha");
        CliRegistryCommand found = {};
        ASSERT_TRUE(cli_registry_get_command(registry, name, &found));
        EXPECT_EQ(found.execute_callback, command_b);
        EXPECT_EQ(found.context, &context);
        EXPECT_EQ(found.stack_depth, 1024u);
        // Only CliCommandFlagExclusive creates a semaphore, so "alpha" has none while "beta" below
        // has one.
        EXPECT_EQ(found.run_semaphore, nullptr);

        kelo_string_set_str(name, "beta");
        ASSERT_TRUE(cli_registry_get_command(registry, name, &found));
        EXPECT_NE(found.run_semaphore, nullptr);
        EXPECT_EQ(found.stack_depth, 2048u);

        /* Case-sensitive, exact; an unknown name leaves the result untouched. */
        for(const char* unknown : {"Beta", "bet", "beta ", ""}) {
            kelo_string_set_str(name, unknown);
            CliRegistryCommand untouched = {};
            // A marker value: if a failed lookup wrote to the result, 77 would be gone.
            untouched.stack_depth = 77;
            EXPECT_FALSE(cli_registry_get_command(registry, name, &untouched)) << unknown;
            EXPECT_EQ(untouched.stack_depth, 77u);
        }

        cli_registry_lock(registry);
        const CliRegistryCommandMap* map = cli_registry_get_commands(registry);
        EXPECT_EQ(cli_registry_command_map_size(map), 2u);
        // A multiset keeps duplicates, so an entry visited twice, or a leftover first "alpha",
        // would fail the comparison. It also sorts, so the test does not depend on bucket order.
        std::multiset<std::string> names;
        CliRegistryCommandMapIterator it;
        cli_registry_command_map_iterator_init(&it, map);
        const KeloString* key;
        while(cli_registry_command_map_iterator_next(&it, &key, nullptr)) names.insert(to_std(key));
        cli_registry_unlock(registry);
        EXPECT_EQ(names, (std::multiset<std::string>{"alpha", "beta"}));

        kelo_string_free(name);
        cli_registry_free(registry);
    });
}

// Each refused registration sits in its own crash check, because the first failure ends the run.
// The second case joins two flags that are valid singly and refused together.
TEST(CliRegistryDeathTest, RefusesBadRegistrations) {
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "two words", CliCommandFlagDefault, command_a, nullptr);
    }), "command names must not contain spaces");
    KELO_EXPECT_CRASH(kelo_test::run_firmware([] {
        CliRegistry* registry = cli_registry_alloc();
        cli_registry_add_command(registry, "x",
            CliCommandFlag(CliCommandFlagUseShellThread | CliCommandFlagDontAttachStdio), command_a, nullptr);
    }), "a shell-thread command always uses the shell's standard input and output");
}

struct IntCase {
    const char* input;
    bool ok;
    int value;
    // What args must hold afterwards: the trimmed remainder on success, the unchanged input on
    // failure.
    const char* rest;
};

class ArgsReadInt : public ::testing::TestWithParam<IntCase> {};

TEST_P(ArgsReadInt, ParsesTheFirstWord) {
    IntCase c = GetParam();
    kelo_test::run_firmware([c] {
        KeloString* args = kelo_string_alloc_set_str(c.input);
        // A value that no case expects, so the check below proves that a failed parse leaves the
        // output alone.
        int value = -999;
        EXPECT_EQ(args_read_int_and_trim(args, &value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : -999);
        EXPECT_EQ(to_std(args), c.rest);
        kelo_string_free(args);
    });
}

// "0x10" takes base 16 from its prefix and gives 16. " 12" fails because its first word is empty,
// and 99999999999 fails because it exceeds the int32 maximum of 2147483647.
INSTANTIATE_TEST_SUITE_P(Cases, ArgsReadInt, ::testing::Values(
    IntCase{"12 34", true, 12, "34"},
    IntCase{"0x10  rest \r\n", true, 16, "rest"},
    IntCase{"-5", true, -5, ""},
    IntCase{"", false, 0, ""},
    IntCase{"abc 1", false, 0, "abc 1"},
    IntCase{" 12", false, 0, " 12"},
    IntCase{"99999999999 1", false, 0, "99999999999 1"}));

TEST(CliArgs, ReadsWordsAndHexBytes) {
    kelo_test::run_firmware([] {
        KeloString* args = kelo_string_alloc_set_str("first  second third ");
        KeloString* word = kelo_string_alloc();
        EXPECT_EQ(args_get_first_word_length(args), 5u);
        ASSERT_TRUE(args_read_string_and_trim(args, word));
        EXPECT_EQ(to_std(word), "first");
        EXPECT_EQ(to_std(args), "second third");
        // The first of these two calls takes "second" and leaves "third"; the next takes "third"
        // and leaves nothing, so the call after them has to fail.
        ASSERT_TRUE(args_read_string_and_trim(args, word));
        ASSERT_TRUE(args_read_string_and_trim(args, word));
        EXPECT_EQ(to_std(word), "third");
        EXPECT_FALSE(args_read_string_and_trim(args, word));

        // Two bytes need a first word of exactly four digits: "a1b" has three and "a1b2c3" six,
        // while "a1zz" has the right length but bad digits. The tail after a space is ignored.
        struct {
            const char* text;
            bool ok;
        } hex_cases[] = {{"a1B2", true}, {"A1b2 tail", true}, {"a1b", false}, {"a1b2c3", false},
                         {"a1zz", false}, {"", false}};
        for(auto& c : hex_cases) {
            kelo_string_set_str(args, c.text);
            uint8_t bytes[2] = {};
            EXPECT_EQ(args_read_hex_bytes(args, bytes, 2), c.ok) << c.text;
            if(c.ok) {
                EXPECT_EQ(bytes[0], 0xA1);
                EXPECT_EQ(bytes[1], 0xB2);
            }
            EXPECT_EQ(to_std(args), c.text);
        }
        kelo_string_set_str(args, "");
        // With a count of zero an empty word is a match, and the null buffer is allowed.
        EXPECT_TRUE(args_read_hex_bytes(args, nullptr, 0));

        kelo_string_free(word);
        kelo_string_free(args);
    });
}

// Appends rather than assigns, so output that arrives in several pieces is still collected whole.
void capture_stdout(const char* data, size_t size, void* context) {
    static_cast<std::string*>(context)->append(data, size);
}

TEST(CliUtils, UsageLineAndCtrlCCheck) {
    kelo_test::run_firmware([] {
        std::string out;
        kelo_thread_set_stdout_callback(capture_stdout, &out);
        cli_print_usage("top", "[interval]", nullptr);
        // Flushed before the comparison, so that text still buffered for this thread reaches the
        // callback.
        kelo_thread_stdout_flush();
        EXPECT_EQ(out, "usage: top [interval]");
        out.clear();
        cli_print_usage("top", "[interval]", "x");
        kelo_thread_stdout_flush();
        EXPECT_EQ(out, "top: illegal option -- x\r\nusage: top [interval]");
        // Detached here because the callback's context points at a local string.
        kelo_thread_set_stdout_callback(nullptr, nullptr);

        PipeSideBundle p = pipe_alloc(16, 1);
        // The check looks at the pipe for waiting bytes but reads the key from standard input, so
        // both must be the same pipe side.
        pipe_install_as_stdio(p.bobs_side);
        // Nothing is waiting, so this must return at once instead of blocking in the read.
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(p.bobs_side));
        pipe_send(p.alices_side, "a", 1);
        EXPECT_FALSE(cli_is_pipe_broken_or_is_etx_next_char(p.bobs_side));
        // The "a" was consumed although it was not Ctrl+C.
        EXPECT_EQ(pipe_bytes_available(p.bobs_side), 0u);
        pipe_send(p.alices_side, "\x03", 1);
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(p.bobs_side));
        // Freeing one side breaks the pipe, which the other side must report as true with no input
        // waiting.
        pipe_free(p.alices_side);
        EXPECT_TRUE(cli_is_pipe_broken_or_is_etx_next_char(p.bobs_side));
        pipe_uninstall_stdio();
        pipe_free(p.bobs_side);
    });
}

}  // namespace
