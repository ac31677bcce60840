# Script test of the build's refusals: cmake -DCASE=<case> -DWORK=<dir> -DQ73_CMAKE=<cmake dir>
#   -P strict_configure_test.cmake
#
# Writes a small project that uses the project's CMake helpers with one fault (CASE), configures
# it and expects the configuration to stop; ctest matches the message. CASE=sound has no fault
# and must configure. The project's own units
# are not involved, so each case is a fraction of a second.
cmake_minimum_required(VERSION 3.25)
set(root ${WORK}/${CASE})
file(REMOVE_RECURSE ${root})

function(write path text)
  file(WRITE ${root}/${path} "${text}\n")
endfunction()

# A unit "lib_a" with a library a (a.c, public a.h, private a_i.h), listed at the top.
set(units "lib_a")
write(lib_a/a.c "#include \"a_i.h\"")
write(lib_a/a.h "#pragma once")
write(lib_a/a_i.h "#pragma once")
set(a_headers "a.h")
set(a_deps "")
set(a_includes "\${CMAKE_CURRENT_SOURCE_DIR}")
set(extra "")

if(CASE STREQUAL "sound")
  # The same project without a fault configures, so each refusal is its fault's.
elseif(CASE STREQUAL "missing_header")
  file(REMOVE ${root}/lib_a/a.h)
elseif(CASE STREQUAL "missing_unit")
  list(APPEND units lib_b)
elseif(CASE STREQUAL "unlisted_unit")
  write(lib_c/CMakeLists.txt "")
elseif(CASE STREQUAL "missing_dependency")
  set(a_deps "lib_nowhere")
elseif(CASE STREQUAL "private_header_published")
  set(a_headers "a.h a_i.h")
elseif(CASE STREQUAL "unlisted_header")
  write(lib_a/b.h "#pragma once")
elseif(CASE STREQUAL "includes_without_headers")
  set(a_headers "")
elseif(CASE STREQUAL "test_includes_private_header")
  write(lib_a/a_test.cpp "#include \"a_i.h\"")
  set(extra "q73_unit_tests(DEPS a)")
elseif(CASE STREQUAL "two_hardware_layers")
  write(lib_a/both.c "")
  set(extra "q73_test(both SOURCES both.c DEPS a kelo_hal kelo_hal_double)")
else()
  message(FATAL_ERROR "unknown CASE '${CASE}'")
endif()

set(headers_arg "")
if(a_headers)
  set(headers_arg "HEADERS ${a_headers}")
endif()
write(lib_a/CMakeLists.txt "q73_firmware_library(a SOURCES a.c ${headers_arg} INCLUDES ${a_includes} DEPS ${a_deps})
${extra}")
write(CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(strict_configure C)
include(${Q73_CMAKE}/q73.cmake)
# No firmware image here: only the refusals of the helpers are under test.
set(Q73_FIRMWARE_BASE_LIBRARIES \"\")
set(Q73_FIRMWARE_LOWER_LIBRARIES \"\")
add_library(firmware_applications_si917 INTERFACE)
q73_add_units(UNITS ${units} PRESENT lib_*)")

execute_process(COMMAND ${CMAKE_COMMAND} -S ${root} -B ${root}/build
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
# Unwrapped, so that ctest's expression sees the message in one piece.
string(REGEX REPLACE "\n  " " " err "${err}")
message("${err}")
if(CASE STREQUAL "sound")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "case sound: the configuration of a sound project stopped")
  endif()
  message("sound project configured")
elseif(rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE}: the configuration succeeded; it should have stopped")
endif()
