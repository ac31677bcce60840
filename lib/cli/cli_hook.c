/* The command-line start-up hook: the registry of the firmware's built-in commands. */
#include "cli/cli.h"
#include "firmware_applications_si917/applications.h"
#include "kelo/core/record.h"

void cli_on_system_start(void) {
    CliRegistry* registry = cli_registry_alloc();
    for(size_t i = 0; i < DOVRIN_CLI_COMMANDS_COUNT; i++) {
        const DovrinInternalCommandApplication* row = &DOVRIN_CLI_COMMANDS[i];
        cli_registry_add_command_ex(
            registry, row->name, (CliCommandFlag)row->flags, row->callback, NULL, row->stack_size);
    }
    kelo_record_create(RECORD_CLI, registry);
}
