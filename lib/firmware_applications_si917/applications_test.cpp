/* The build's generated tables against the firmware's fixed start order and values. Rows of
 * units that are not built are absent; the rows present must be these, in this order. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "firmware_applications_si917/applications.h"

extern "C" {
// Lists of symbol names ending in a null pointer. Entry i names the function in row i of the
// matching table, which lets the tests identify a row that itself holds only a function pointer.
extern const char* const q73_tables_service_apps[];
extern const char* const q73_tables_startup_hook_callbacks[];
extern const char* const q73_tables_cli_command_callbacks[];
}

namespace {

// An expected service. The body is given by symbol name, not by address, so this test links even
// when the unit that defines it is not built.
struct ServiceRow {
    const char* app;
    const char* name;
    const char* appid;
    size_t stack_size;
};
// The order of the rows is part of the expectation, because the search through them only moves
// forward.
const ServiceRow kServices[] = {
    {"cli_intercom_srv", "CliIntercomSrv", "cli_intercom", 2048},
    {"intercom_srv", "IntercomSrv", "intercom", 2048},
    {"input_srv", "InputSrv", "input", 1024},
    {"tls_crypto_srv", "TlsCryptoSrv", "tls_crypto", 1024},
    {"supervisor_srv", "Supervisor", "supervisor", 2048},
    {"wifi_srv", "WifiSrv", "wifi", 4096},
    {"status_lights_srv", "StatusLightsSrv", "status_lights", 1024},
    {"ble_srv", "BleSrv", "ble", 4096},
    {"matter_srv", "MatterSrv", "matter", 8192},
};

// Hook rows carry no name of their own, so the callback's symbol is what identifies them.
struct HookRow {
    const char* callback;
    size_t stack_size;
};
const HookRow kHooks[] = {
    {"startup_dfu_hook_on_system_start", 1024},
    {"device_info_on_system_start", 1024},
    {"cli_on_system_start", 512},
    {"network_on_system_start", 512},
    {"crypto_backup_server_init", 1024},
    {"nvm_on_system_start", 2560},
    {"sl_info_on_system_start", 1024},
};

struct CommandRow {
    const char* name;
    const char* callback;
    size_t stack_size;
    // Rows that list only three values expect the default flags; a row with special flags has to
    // spell them out.
    int flags = CliCommandFlagDefault;
};
const CommandRow kCommands[] = {
    {"echo", "cli_command_echo", 2048},
    {"free_blocks", "cli_command_free_blocks", 2048},
    {"log", "cli_command_log", 2048},
    {"top", "cli_command_top", 2048},
    {"uptime", "cli_command_uptime", 2048},
    {"free", "cli_command_free", 2048},
    {"device_info", "cli_command_device_info", 2048},
    {"netstat", "netstat_cli_command_entry", 2048},
    {"crypto", "crypto_command", 4096, CliCommandFlagSecretArgs}, /* its lines hold key bytes */
};

// Counts the entries before the terminating null, so a list can be checked against its table's
// count before both are indexed together.
size_t count(const char* const* names) {
    size_t n = 0;
    while(names[n]) n++;
    return n;
}

/* Index in `expected` of the row whose callback is `name`, searching from `from`; the size of
 * the table when there is none (out of order or unknown). */
template <typename Row, size_t N>
size_t find_from(const Row (&expected)[N], size_t from, const char* name, const char* Row::*field) {
    // Starting at `from` is what enforces the order. After "intercom_srv" matches at index 1 the
    // next search starts at 2, so a later "cli_intercom_srv", which sits at 0, is not found and
    // the result is 9, the table size.
    for(size_t i = from; i < N; i++) {
        if(std::strcmp(expected[i].*field, name) == 0) return i;
    }
    return N;
}

TEST(Applications, ServicesAreTheKnownRowsInStartOrder) {
    // Stops the test on a mismatch, since the loop uses one index for both the names and the rows.
    ASSERT_EQ(count(q73_tables_service_apps), DOVRIN_SERVICES_COUNT);
    size_t next = 0;
    for(size_t i = 0; i < DOVRIN_SERVICES_COUNT; i++) {
        const DovrinInternalApplication& row = DOVRIN_SERVICES[i];
        size_t at = find_from(kServices, next, q73_tables_service_apps[i], &ServiceRow::app);
        // Has to be fatal: with `at` equal to the table size, the comparisons below would read
        // past the end of the expected rows.
        ASSERT_LT(at, std::size(kServices)) << "row " << i << " (" << q73_tables_service_apps[i]
                                             << ") is unknown or out of order";
        EXPECT_NE(row.app, nullptr);
        EXPECT_STREQ(row.name, kServices[at].name);
        EXPECT_STREQ(row.appid, kServices[at].appid);
        EXPECT_EQ(row.stack_size, kServices[at].stack_size);
        // Moving past the match makes a repeated row fail, while gaps are accepted: "wifi_srv" (5)
        // may directly follow "input_srv" (2), and the search goes on from 6.
        next = at + 1;
    }
}

// The same forward walk as for services, with the stack size as the only value left to compare.
TEST(Applications, StartupHooksAreTheKnownRowsInStartOrder) {
    ASSERT_EQ(count(q73_tables_startup_hook_callbacks), DOVRIN_ON_SYSTEM_START_COUNT);
    size_t next = 0;
    for(size_t i = 0; i < DOVRIN_ON_SYSTEM_START_COUNT; i++) {
        const DovrinInternalOnStartHook& row = DOVRIN_ON_SYSTEM_START[i];
        size_t at = find_from(kHooks, next, q73_tables_startup_hook_callbacks[i], &HookRow::callback);
        ASSERT_LT(at, std::size(kHooks)) << "row " << i << " (" << q73_tables_startup_hook_callbacks[i]
                                          << ") is unknown or out of order";
        EXPECT_NE(row.callback, nullptr);
        EXPECT_EQ(row.stack_size, kHooks[at].stack_size);
        next = at + 1;
    }
}

TEST(Applications, CommandsAreTheKnownRowsInStartOrder) {
    ASSERT_EQ(count(q73_tables_cli_command_callbacks), DOVRIN_CLI_COMMANDS_COUNT);
    size_t next = 0;
    for(size_t i = 0; i < DOVRIN_CLI_COMMANDS_COUNT; i++) {
        const DovrinInternalCommandApplication& row = DOVRIN_CLI_COMMANDS[i];
        // Rows are matched by callback symbol, so a wrong command word shows up as a name mismatch
        // below and not as an unknown row.
        size_t at = find_from(kCommands, next, q73_tables_cli_command_callbacks[i], &CommandRow::callback);
        ASSERT_LT(at, std::size(kCommands)) << "row " << i << " (" << q73_tables_cli_command_callbacks[i]
                                             << ") is unknown or out of order";
        EXPECT_NE(row.callback, nullptr);
        EXPECT_STREQ(row.name, kCommands[at].name);
        EXPECT_EQ(row.stack_size, kCommands[at].stack_size);
        // The command word is added to the message because the numeric flags alone would not tell
        // which row failed.
        EXPECT_EQ(row.flags, kCommands[at].flags) << row.name;
        next = at + 1;
    }
}

}  // namespace
