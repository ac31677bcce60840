# The firmware's three fixed tables (services, start-up hooks, built-in commands), produced at
# build time from the rows that the built units register.
#
# A unit registers its rows in its own CMakeLists.txt, after defining its library:
#
#   q73_service(NAME "IntercomSrv" APP intercom_srv APPID intercom STACK 2048 TARGET intercom)
#   q73_startup_hook(CALLBACK cli_on_system_start STACK 512 TARGET cli_intercom)
#   q73_cli_command(NAME echo CALLBACK cli_command_echo STACK 2048 TARGET cli_commands_common
#                   [FLAGS Default|ParallelUnsafe|InsomniaSafe|DontAttachStdio|UseShellThread|
#                          Exclusive|External ...])
#
# Callbacks must have C linkage and these shapes:
#   service  int32_t app(void* context)            (a thread body that never returns)
#   hook     void callback(void)
#   command  void callback(PipeSide* pipe, KeloString* args, void* context)
#
# Every row names the firmware library (TARGET) that defines its callback; that library becomes
# part of the firmware image (the interface target q73_firmware). The order of the rows is the
# firmware's start order and is fixed here, by the known names below, never by the order in
# which CMake reads the folders. A name that is not in the list is an error: a new service,
# hook or command adds its name to the list at its place in the start order.
#
# When every folder has been read, the tables are written to
# <build>/generated/q73_tables/applications.c (rewritten only when a row changes) and built as
# the firmware library q73_tables. A second generated source, applications_rows.c (library
# q73_tables_rows, for tests only), lists the callback names of the rows in table order.
include_guard(GLOBAL)

# Start order of the services (thread names), the hooks (callbacks) and the commands (words).
set(Q73_SERVICE_ORDER
  CliIntercomSrv IntercomSrv InputSrv TlsCryptoSrv Supervisor WifiSrv StatusLightsSrv BleSrv
  MatterSrv)
set(Q73_STARTUP_HOOK_ORDER
  startup_dfu_hook_on_system_start device_info_on_system_start cli_on_system_start
  network_on_system_start crypto_backup_server_init nvm_on_system_start sl_info_on_system_start)
set(Q73_CLI_COMMAND_ORDER
  echo free_blocks log top uptime free device_info netstat crypto)

# q73_firmware_units(library ...): firmware libraries without rows of their own that units
# call and that call units in turn (key storage over the NVM service); they join the image's
# link group beside the units.
function(q73_firmware_units)
  set_property(GLOBAL APPEND PROPERTY Q73_FIRMWARE_UNITS ${ARGN})
endfunction()

# Command flag bits by name.
set(Q73_CLI_FLAG_Default 0)
set(Q73_CLI_FLAG_ParallelUnsafe 1)
set(Q73_CLI_FLAG_InsomniaSafe 2)
set(Q73_CLI_FLAG_DontAttachStdio 4)
set(Q73_CLI_FLAG_UseShellThread 8)
set(Q73_CLI_FLAG_Exclusive 16)
set(Q73_CLI_FLAG_External 32)
set(Q73_CLI_FLAG_SecretArgs 64)

# Libraries that are part of every firmware image besides the units that register rows, in
# link order. Each must be a target of the build: a missing one stops the configuration.
set(Q73_FIRMWARE_BASE_LIBRARIES q73_entry kelo firmware_applications_si917 q73_tables)
set(Q73_FIRMWARE_LOWER_LIBRARIES containers kelo_hal_info sl_rps toolbox version kelo_hal kelo_hal_memory q73_crash_hook sim_board cmsis
  kelo_print kelo_core)

# q73_platform_libraries(library ...): libraries of a platform stand-in (platform/...) that the
# units call; they join the image's link group, between the units and the lower libraries.
function(q73_platform_libraries)
  set_property(GLOBAL APPEND PROPERTY Q73_FIRMWARE_PLATFORM_LIBRARIES ${ARGN})
endfunction()

function(_q73_tables_check_stack what stack)
  if(NOT stack MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${what}: STACK '${stack}' is not a byte count; give the thread's stack in bytes")
  endif()
  math(EXPR rest "${stack} % 4")
  if(NOT rest EQUAL 0 OR stack GREATER 262140)
    message(FATAL_ERROR "${what}: STACK ${stack} must be a multiple of 4 and at most 262140 bytes")
  endif()
endfunction()

function(_q73_tables_check_c_name what name)
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${what}: '${name}' is not a C function name")
  endif()
endfunction()

# Records one row of a table. `kind` is SERVICE, STARTUP_HOOK or CLI_COMMAND, `key` the name
# that fixes the row's place, `row` the values to generate.
function(_q73_tables_add kind key row target)
  if(NOT key IN_LIST Q73_${kind}_ORDER)
    string(REPLACE ";" " " known "${Q73_${kind}_ORDER}")
    message(FATAL_ERROR "'${key}' is not a known ${kind} row (known: ${known}). Add it to "
      "Q73_${kind}_ORDER in cmake/q73_tables.cmake at its place in the start order.")
  endif()
  get_property(taken GLOBAL PROPERTY Q73_TABLE_${kind}_${key} SET)
  if(taken)
    message(FATAL_ERROR "${kind} row '${key}' is registered twice; register each row once, in "
      "the CMakeLists.txt of the unit that defines its callback")
  endif()
  if(target STREQUAL "")
    message(FATAL_ERROR "${kind} row '${key}' needs TARGET: the firmware library that defines "
      "its callback")
  endif()
  set_property(GLOBAL PROPERTY Q73_TABLE_${kind}_${key} "${row}")
  set_property(GLOBAL APPEND PROPERTY Q73_FIRMWARE_UNITS ${target})
endfunction()

# q73_service(NAME thread-name APP function APPID application-id STACK bytes TARGET library)
function(q73_service)
  cmake_parse_arguments(A "" "NAME;APP;APPID;STACK;TARGET" "" ${ARGN})
  foreach(field NAME APP APPID STACK)
    if(NOT DEFINED A_${field})
      message(FATAL_ERROR "q73_service(${ARGN}): ${field} is missing")
    endif()
  endforeach()
  _q73_tables_check_c_name("service ${A_NAME}" "${A_APP}")
  _q73_tables_check_stack("service ${A_NAME}" "${A_STACK}")
  _q73_tables_add(SERVICE "${A_NAME}" "${A_APP}|${A_NAME}|${A_APPID}|${A_STACK}" "${A_TARGET}")
endfunction()

# q73_startup_hook(CALLBACK function STACK bytes TARGET library)
function(q73_startup_hook)
  cmake_parse_arguments(A "" "CALLBACK;STACK;TARGET" "" ${ARGN})
  foreach(field CALLBACK STACK)
    if(NOT DEFINED A_${field})
      message(FATAL_ERROR "q73_startup_hook(${ARGN}): ${field} is missing")
    endif()
  endforeach()
  _q73_tables_check_c_name("startup hook" "${A_CALLBACK}")
  _q73_tables_check_stack("startup hook ${A_CALLBACK}" "${A_STACK}")
  _q73_tables_add(STARTUP_HOOK "${A_CALLBACK}" "${A_CALLBACK}|${A_STACK}" "${A_TARGET}")
endfunction()

# q73_cli_command(NAME word CALLBACK function STACK bytes TARGET library [FLAGS name ...])
function(q73_cli_command)
  cmake_parse_arguments(A "" "NAME;CALLBACK;STACK;TARGET" "FLAGS" ${ARGN})
  foreach(field NAME CALLBACK STACK)
    if(NOT DEFINED A_${field})
      message(FATAL_ERROR "q73_cli_command(${ARGN}): ${field} is missing")
    endif()
  endforeach()
  _q73_tables_check_c_name("command ${A_NAME}" "${A_CALLBACK}")
  _q73_tables_check_stack("command ${A_NAME}" "${A_STACK}")
  set(flags 0)
  foreach(flag IN LISTS A_FLAGS)
    if(NOT DEFINED Q73_CLI_FLAG_${flag})
      message(FATAL_ERROR "command ${A_NAME}: unknown flag '${flag}' (known: Default "
        "ParallelUnsafe InsomniaSafe DontAttachStdio UseShellThread Exclusive External SecretArgs)")
    endif()
    math(EXPR flags "${flags} | ${Q73_CLI_FLAG_${flag}}")
  endforeach()
  _q73_tables_add(CLI_COMMAND "${A_NAME}" "${A_CALLBACK}|${A_NAME}|${A_STACK}|${flags}" "${A_TARGET}")
endfunction()

# Writes the two sources into `dir` from the registered rows. Usable from a script too.
function(q73_tables_write dir)
  set(decls "")
  set(services "")
  set(hooks "")
  set(commands "")
  set(names_services "")
  set(names_hooks "")
  set(names_commands "")

  foreach(key IN LISTS Q73_SERVICE_ORDER)
    get_property(row GLOBAL PROPERTY Q73_TABLE_SERVICE_${key})
    if(NOT "${row}" STREQUAL "")
      string(REPLACE "|" ";" row "${row}")
      list(GET row 0 app)
      list(GET row 1 name)
      list(GET row 2 appid)
      list(GET row 3 stack)
      string(APPEND decls "int32_t ${app}(void* context);\n")
      string(APPEND services "    {.app = ${app}, .name = \"${name}\", .appid = \"${appid}\", .stack_size = ${stack}},\n")
      string(APPEND names_services "    \"${app}\",\n")
    endif()
  endforeach()
  foreach(key IN LISTS Q73_STARTUP_HOOK_ORDER)
    get_property(row GLOBAL PROPERTY Q73_TABLE_STARTUP_HOOK_${key})
    if(NOT "${row}" STREQUAL "")
      string(REPLACE "|" ";" row "${row}")
      list(GET row 0 callback)
      list(GET row 1 stack)
      string(APPEND decls "void ${callback}(void);\n")
      string(APPEND hooks "    {.callback = ${callback}, .stack_size = ${stack}},\n")
      string(APPEND names_hooks "    \"${callback}\",\n")
    endif()
  endforeach()
  foreach(key IN LISTS Q73_CLI_COMMAND_ORDER)
    get_property(row GLOBAL PROPERTY Q73_TABLE_CLI_COMMAND_${key})
    if(NOT "${row}" STREQUAL "")
      string(REPLACE "|" ";" row "${row}")
      list(GET row 0 callback)
      list(GET row 1 name)
      list(GET row 2 stack)
      list(GET row 3 flags)
      string(APPEND decls "void ${callback}(PipeSide* pipe, KeloString* args, void* context);\n")
      string(APPEND commands "    {.callback = ${callback}, .name = \"${name}\", .stack_size = ${stack}, .flags = ${flags}},\n")
      string(APPEND names_commands "    \"${callback}\",\n")
    endif()
  endforeach()

  set(content [=[/* Generated by cmake/q73_tables.cmake from the rows the built units register: do not edit. */
#include "firmware_applications_si917/applications.h"

@decls@
const DovrinInternalApplication DOVRIN_SERVICES[] = {
@services@};
const size_t DOVRIN_SERVICES_COUNT = sizeof(DOVRIN_SERVICES) / sizeof(DOVRIN_SERVICES[0]);

const DovrinInternalOnStartHook DOVRIN_ON_SYSTEM_START[] = {
@hooks@};
const size_t DOVRIN_ON_SYSTEM_START_COUNT = sizeof(DOVRIN_ON_SYSTEM_START) / sizeof(DOVRIN_ON_SYSTEM_START[0]);

const DovrinInternalCommandApplication DOVRIN_CLI_COMMANDS[] = {
@commands@};
const size_t DOVRIN_CLI_COMMANDS_COUNT = sizeof(DOVRIN_CLI_COMMANDS) / sizeof(DOVRIN_CLI_COMMANDS[0]);
]=])
  string(CONFIGURE "${content}" content @ONLY)
  file(CONFIGURE OUTPUT ${dir}/applications.c CONTENT "${content}" @ONLY)

  set(content [=[/* Generated by cmake/q73_tables.cmake: the callback names of the table rows, in table order. */
#include <stddef.h>

const char* const q73_tables_service_apps[] = {
@names_services@    NULL,
};
const char* const q73_tables_startup_hook_callbacks[] = {
@names_hooks@    NULL,
};
const char* const q73_tables_cli_command_callbacks[] = {
@names_commands@    NULL,
};
]=])
  string(CONFIGURE "${content}" content @ONLY)
  file(CONFIGURE OUTPUT ${dir}/applications_rows.c CONTENT "${content}" @ONLY)
endfunction()

# An interface target linking the existing libraries among ARGN as one group.
function(_q73_firmware_group name)
  set(members "")
  foreach(lib IN LISTS ARGN)
    if(NOT TARGET ${lib})
      message(FATAL_ERROR "the firmware image ${name} needs the library ${lib}, which no unit of "
        "the build defines: add its unit to the build, or change the firmware's library lists "
        "in cmake/q73_tables.cmake")
    endif()
    if(NOT lib IN_LIST members)
      list(APPEND members ${lib})
    endif()
  endforeach()
  add_library(${name} INTERFACE)
  list(JOIN members "," group)
  target_link_libraries(${name} INTERFACE "$<LINK_GROUP:RESCAN,${group}>")
endfunction()

# Run once every folder has been read: writes the tables and defines q73_tables,
# q73_tables_rows and the firmware image q73_firmware.
function(_q73_tables_generate)
  set(dir ${CMAKE_BINARY_DIR}/generated/q73_tables)
  q73_tables_write(${dir})

  get_property(units GLOBAL PROPERTY Q73_FIRMWARE_UNITS)
  foreach(unit IN LISTS units)
    if(NOT TARGET ${unit})
      message(FATAL_ERROR "a table row names TARGET ${unit}, which is no target of the build")
    endif()
  endforeach()

  q73_firmware_library(q73_tables SOURCES ${dir}/applications.c)
  target_include_directories(q73_tables PRIVATE
    $<TARGET_PROPERTY:firmware_applications_si917,INTERFACE_INCLUDE_DIRECTORIES>)
  add_library(q73_tables_rows STATIC ${dir}/applications_rows.c)

  # The image: every base library and every unit with rows, in one link group so
  # that their references to each other resolve in any order. q73_firmware_base is the same
  # without the tables and the units, for tests that bring tables of their own.
  set(base ${Q73_FIRMWARE_BASE_LIBRARIES})
  list(REMOVE_ITEM base q73_tables)
  get_property(platform GLOBAL PROPERTY Q73_FIRMWARE_PLATFORM_LIBRARIES)
  _q73_firmware_group(q73_firmware_base ${base} ${platform} ${Q73_FIRMWARE_LOWER_LIBRARIES})
  _q73_firmware_group(q73_firmware ${Q73_FIRMWARE_BASE_LIBRARIES} ${units} ${platform} ${Q73_FIRMWARE_LOWER_LIBRARIES})
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} ID q73_tables CALL _q73_tables_generate)
endif()
