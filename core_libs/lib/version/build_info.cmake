# Writes the build information header from source control and the build settings.
# Run at build time (cmake -P) on every build; the header is rewritten only when its content
# changes, so a new commit or a change of the dirty state rebuilds exactly what includes it.
#
# Inputs (-D): OUT (header path), SOURCE_DIR, RELEASE_NUMBER, TARGET_NUMBER, FIRMWARE_ORIGIN,
# GIT_ORIGIN (empty: the repository's "origin" remote).
# A tree without git or without commits gets hash 00000000 and branch "unknown"/its unborn
# branch, so the build never fails for want of history.

find_program(GIT git)

function(run_git out)
  set(${out} "" PARENT_SCOPE)
  if(NOT GIT)
    return()
  endif()
  execute_process(COMMAND ${GIT} --no-optional-locks ${ARGN}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    set(${out} "${text}" PARENT_SCOPE)
  endif()
endfunction()

# C string literal body: printable ASCII only, quotes and backslashes escaped.
function(c_text out value)
  string(REGEX REPLACE "[^ -~]" "" value "${value}")
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

run_git(hash rev-parse --short=8 --verify -q HEAD)
if(NOT hash MATCHES "^[0-9a-f]+$")
  set(hash "00000000")
endif()
# Exactly 8 digits, even where git would print more to stay unambiguous.
string(SUBSTRING "${hash}00000000" 0 8 hash)

run_git(branch symbolic-ref --short -q HEAD)
if(branch STREQUAL "")
  run_git(head rev-parse --verify -q HEAD)
  if(head STREQUAL "")
    set(branch "unknown")
  else()
    set(branch "detached")
  endif()
endif()

# Tracked changes only: files other people or tools leave untracked do not make a build dirty.
set(dirty 0)
run_git(head rev-parse --verify -q HEAD)
if(NOT head STREQUAL "")
  run_git(changes status --porcelain --untracked-files=no)
  if(NOT changes STREQUAL "")
    set(dirty 1)
  endif()
endif()

# Honours SOURCE_DATE_EPOCH for reproducible builds.
string(TIMESTAMP date "%Y-%m-%d" UTC)

if(NOT RELEASE_NUMBER MATCHES "^[0-9]+$")
  message(FATAL_ERROR "Q73_RELEASE_NUMBER must be a number (got '${RELEASE_NUMBER}')")
endif()
if(NOT TARGET_NUMBER MATCHES "^[0-9]+$" OR TARGET_NUMBER GREATER 255)
  message(FATAL_ERROR "Q73_TARGET must be a number from 0 to 255 (got '${TARGET_NUMBER}')")
endif()

if(GIT_ORIGIN STREQUAL "")
  run_git(GIT_ORIGIN config --get remote.origin.url)
endif()
# An address may carry credentials (https://user:token@host/...): never build them in.
string(REGEX REPLACE "^([a-zA-Z][a-zA-Z0-9+.-]*://)[^/@]*@" "\\1" GIT_ORIGIN "${GIT_ORIGIN}")

c_text(branch "${branch}")
c_text(FIRMWARE_ORIGIN "${FIRMWARE_ORIGIN}")
c_text(GIT_ORIGIN "${GIT_ORIGIN}")

set(content "/* Generated at build time; do not edit. */
#pragma once

#define VERSION_BUILD_GIT_HASH \"${hash}\"
#define VERSION_BUILD_GIT_BRANCH \"${branch}\"
#define VERSION_BUILD_DATE \"${date}\"
#define VERSION_BUILD_RELEASE \"r${RELEASE_NUMBER}\"
#define VERSION_BUILD_TARGET ${TARGET_NUMBER}
#define VERSION_BUILD_DIRTY ${dirty}
#define VERSION_BUILD_FIRMWARE_ORIGIN \"${FIRMWARE_ORIGIN}\"
#define VERSION_BUILD_GIT_ORIGIN \"${GIT_ORIGIN}\"
")

set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUT} "${content}")
endif()
