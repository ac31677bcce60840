# Script test of the table generator: cmake -DOUT=<dir> -P q73_tables_test.cmake
#
# Rows registered in shuffled order come out in start order; a subset keeps the order of the
# rows present; flags are combined; wrong registrations stop the configuration.
cmake_minimum_required(VERSION 3.25)
if(NOT CASE)
  set(CASE all)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/q73_tables.cmake)

function(expect_order file)
  file(READ ${file} text)
  set(last -1)
  foreach(needle IN LISTS ARGN)
    string(FIND "${text}" "${needle}" at)
    if(at LESS 0)
      message(FATAL_ERROR "'${needle}' missing from ${file}")
    endif()
    if(NOT at GREATER last)
      message(FATAL_ERROR "'${needle}' is out of order in ${file}")
    endif()
    set(last ${at})
  endforeach()
endfunction()

function(expect_absent file)
  file(READ ${file} text)
  foreach(needle IN LISTS ARGN)
    string(FIND "${text}" "${needle}" at)
    if(at GREATER_EQUAL 0)
      message(FATAL_ERROR "'${needle}' should not be in ${file}")
    endif()
  endforeach()
endfunction()

if(CASE STREQUAL "all")
  # Every row, registered in an order unlike the start order.
  q73_service(NAME MatterSrv APP matter_srv APPID matter STACK 8192 TARGET m)
  q73_service(NAME IntercomSrv APP intercom_srv APPID intercom STACK 2048 TARGET i)
  q73_service(NAME WifiSrv APP wifi_srv APPID wifi STACK 4096 TARGET w)
  q73_service(NAME CliIntercomSrv APP cli_intercom_srv APPID cli_intercom STACK 2048 TARGET c)
  q73_service(NAME StatusLightsSrv APP status_lights_srv APPID status_lights STACK 1024 TARGET s)
  q73_service(NAME BleSrv APP ble_srv APPID ble STACK 4096 TARGET b)
  q73_service(NAME InputSrv APP input_srv APPID input STACK 1024 TARGET s)
  q73_service(NAME Supervisor APP supervisor_srv APPID supervisor STACK 2048 TARGET v)
  q73_service(NAME TlsCryptoSrv APP tls_crypto_srv APPID tls_crypto STACK 1024 TARGET t)
  q73_startup_hook(CALLBACK sl_info_on_system_start STACK 1024 TARGET d)
  q73_startup_hook(CALLBACK nvm_on_system_start STACK 2560 TARGET n)
  q73_startup_hook(CALLBACK cli_on_system_start STACK 512 TARGET c)
  q73_startup_hook(CALLBACK startup_dfu_hook_on_system_start STACK 1024 TARGET s)
  q73_startup_hook(CALLBACK crypto_backup_server_init STACK 1024 TARGET k)
  q73_startup_hook(CALLBACK network_on_system_start STACK 512 TARGET w)
  q73_startup_hook(CALLBACK device_info_on_system_start STACK 1024 TARGET d)
  q73_cli_command(NAME crypto CALLBACK crypto_command STACK 4096 TARGET k)
  q73_cli_command(NAME uptime CALLBACK cli_command_uptime STACK 2048 TARGET c)
  q73_cli_command(NAME echo CALLBACK cli_command_echo STACK 2048 TARGET c FLAGS Default)
  q73_cli_command(NAME netstat CALLBACK netstat_cli_command_entry STACK 2048 TARGET w)
  q73_cli_command(NAME top CALLBACK cli_command_top STACK 2048 TARGET c)
  q73_cli_command(NAME free_blocks CALLBACK cli_command_free_blocks STACK 2048 TARGET c)
  q73_cli_command(NAME device_info CALLBACK cli_command_device_info STACK 2048 TARGET d)
  q73_cli_command(NAME log CALLBACK cli_command_log STACK 2048 TARGET c FLAGS Exclusive DontAttachStdio)
  q73_cli_command(NAME free CALLBACK cli_command_free STACK 2048 TARGET c)
  q73_tables_write(${OUT})
  expect_order(${OUT}/applications.c
    "{.app = cli_intercom_srv, .name = \"CliIntercomSrv\", .appid = \"cli_intercom\", .stack_size = 2048}"
    "{.app = intercom_srv, .name = \"IntercomSrv\", .appid = \"intercom\", .stack_size = 2048}"
    "{.app = input_srv, .name = \"InputSrv\", .appid = \"input\", .stack_size = 1024}"
    "{.app = tls_crypto_srv, .name = \"TlsCryptoSrv\", .appid = \"tls_crypto\", .stack_size = 1024}"
    "{.app = supervisor_srv, .name = \"Supervisor\", .appid = \"supervisor\", .stack_size = 2048}"
    "{.app = wifi_srv, .name = \"WifiSrv\", .appid = \"wifi\", .stack_size = 4096}"
    "{.app = status_lights_srv, .name = \"StatusLightsSrv\", .appid = \"status_lights\", .stack_size = 1024}"
    "{.app = ble_srv, .name = \"BleSrv\", .appid = \"ble\", .stack_size = 4096}"
    "{.app = matter_srv, .name = \"MatterSrv\", .appid = \"matter\", .stack_size = 8192}"
    "{.callback = startup_dfu_hook_on_system_start, .stack_size = 1024}"
    "{.callback = device_info_on_system_start, .stack_size = 1024}"
    "{.callback = cli_on_system_start, .stack_size = 512}"
    "{.callback = network_on_system_start, .stack_size = 512}"
    "{.callback = crypto_backup_server_init, .stack_size = 1024}"
    "{.callback = nvm_on_system_start, .stack_size = 2560}"
    "{.callback = sl_info_on_system_start, .stack_size = 1024}"
    "{.callback = cli_command_echo, .name = \"echo\", .stack_size = 2048, .flags = 0}"
    "{.callback = cli_command_free_blocks, .name = \"free_blocks\", .stack_size = 2048, .flags = 0}"
    "{.callback = cli_command_log, .name = \"log\", .stack_size = 2048, .flags = 20}"
    "{.callback = cli_command_top, .name = \"top\", .stack_size = 2048, .flags = 0}"
    "{.callback = cli_command_uptime, .name = \"uptime\", .stack_size = 2048, .flags = 0}"
    "{.callback = cli_command_free, .name = \"free\", .stack_size = 2048, .flags = 0}"
    "{.callback = cli_command_device_info, .name = \"device_info\", .stack_size = 2048, .flags = 0}"
    "{.callback = netstat_cli_command_entry, .name = \"netstat\", .stack_size = 2048, .flags = 0}"
    "{.callback = crypto_command, .name = \"crypto\", .stack_size = 4096, .flags = 0}")
  expect_order(${OUT}/applications_rows.c "\"cli_intercom_srv\"" "\"matter_srv\""
    "\"startup_dfu_hook_on_system_start\"" "\"sl_info_on_system_start\"" "\"cli_command_echo\"" "\"crypto_command\"")
  get_property(units GLOBAL PROPERTY Q73_FIRMWARE_UNITS)
  list(REMOVE_DUPLICATES units)
  list(LENGTH units n)
  if(NOT n EQUAL 11)
    message(FATAL_ERROR "expected 11 distinct unit targets, got ${units}")
  endif()
elseif(CASE STREQUAL "subset")
  q73_service(NAME StatusLightsSrv APP status_lights_srv APPID status_lights STACK 1024 TARGET s)
  q73_service(NAME IntercomSrv APP intercom_srv APPID intercom STACK 2048 TARGET i)
  q73_startup_hook(CALLBACK cli_on_system_start STACK 512 TARGET c)
  q73_tables_write(${OUT})
  expect_order(${OUT}/applications.c "intercom_srv," "status_lights_srv," "cli_on_system_start,")
  expect_absent(${OUT}/applications.c "matter_srv" "input_srv" "cli_command_echo")
elseif(CASE STREQUAL "unknown_service")
  q73_service(NAME FooSrv APP foo_srv APPID foo STACK 1024 TARGET f)
elseif(CASE STREQUAL "twice")
  q73_startup_hook(CALLBACK nvm_on_system_start STACK 2560 TARGET n)
  q73_startup_hook(CALLBACK nvm_on_system_start STACK 2560 TARGET n)
elseif(CASE STREQUAL "bad_stack")
  q73_service(NAME BleSrv APP ble_srv APPID ble STACK 4095 TARGET b)
elseif(CASE STREQUAL "no_target")
  q73_cli_command(NAME echo CALLBACK cli_command_echo STACK 2048)
elseif(CASE STREQUAL "bad_flag")
  q73_cli_command(NAME echo CALLBACK cli_command_echo STACK 2048 TARGET c FLAGS Fast)
endif()
