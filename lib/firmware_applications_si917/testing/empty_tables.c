/* Empty tables for tests that link the start-up without any service, hook or command. */
#include "firmware_applications_si917/applications.h"

const DovrinInternalApplication DOVRIN_SERVICES[1];
const size_t DOVRIN_SERVICES_COUNT = 0;
const DovrinInternalOnStartHook DOVRIN_ON_SYSTEM_START[1];
const size_t DOVRIN_ON_SYSTEM_START_COUNT = 0;
const DovrinInternalCommandApplication DOVRIN_CLI_COMMANDS[1];
const size_t DOVRIN_CLI_COMMANDS_COUNT = 0;
