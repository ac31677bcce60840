# Helpers shared by every unit's CMakeLists.txt.
#
# Firmware code (everything that would run on the device) is built with q73_firmware_library:
# C++20 without exceptions or RTTI, -Wall -Wextra -Werror, and its allocation calls bound to
# the firmware heap and its standard I/O to the thread-aware replacements. Binding works at link level: after the archive is built, objcopy renames
# the C library's allocation symbols (malloc, free, calloc, realloc, strdup, operator new and
# delete) in every object of the archive, definitions and references alike, to the
# __q73_fw_* names listed in firmware_heap.syms. The heap module defines malloc and friends
# exactly as on the target, so after renaming it provides __q73_fw_malloc and the rest, and
# firmware objects call it; host code (the C++ runtime, GoogleTest, the kernel's host threads,
# the board models) keeps the host allocator. Tests that need firmware memory call the
# firmware's own functions (pvPortMalloc, vPortFree), never the host's malloc.

set(Q73_WARNINGS -Wall -Wextra -Werror)
# The fuzzing build uses clang, whose warnings differ from GCC's: they are shown, not fatal.
if(Q73_FUZZ)
  set(Q73_WARNINGS -Wall -Wextra)
endif()

# No unit is ever left out quietly: a unit the build lists is built, or the configuration stops
# and says which unit and why. The helpers below are the only places that decide this.

# The unit's folder relative to the source tree, for messages.
function(_q73_unit_folder out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# Stops the configuration when a named source or header of `target` is not there.
function(_q73_check_files target)
  _q73_unit_folder(unit)
  foreach(file IN LISTS ARGN)
    if(file MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    if(NOT EXISTS ${path})
      file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${path})
      message(FATAL_ERROR "unit ${unit}: ${target} needs ${shown}, which is not there. Restore "
        "the file, or change the list of ${target} in ${unit}/CMakeLists.txt.")
    endif()
  endforeach()
endfunction()

# A library's face: its public headers, and only those, are linked into a folder of its own
# in the build tree under the names they have below the library's include roots (INCLUDES),
# and that folder is the library's public include folder. The private headers (*_i.h) sit
# beside the sources that include them and are reached from there alone, as Zephyr's PRIVATE
# include folders are; tests and benchmarks reach a module through its face or the testing
# header it offers on purpose. (The unit's folder itself is no include folder: the core's
# string.h and stream_buffer.h would hide the C library's and the kernel's.)
function(_q73_publish_headers target)
  cmake_parse_arguments(A "" "" "ROOTS;HEADERS;SOURCES" ${ARGN})
  _q73_unit_folder(unit)
  set(stage ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${stage})
  file(MAKE_DIRECTORY ${stage})
  if(NOT A_ROOTS)
    set(A_ROOTS ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  foreach(header IN LISTS A_HEADERS)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
      OUTPUT_VARIABLE path)
    if(path MATCHES "_i\\.h$")
      message(FATAL_ERROR "unit ${unit}: ${header} is a private header (*_i.h) and cannot be "
        "among the public HEADERS of ${target}")
    endif()
    set(published FALSE)
    foreach(root IN LISTS A_ROOTS)
      cmake_path(IS_PREFIX root "${path}" NORMALIZE under)
      if(under)
        file(RELATIVE_PATH name ${root} ${path})
        cmake_path(GET name PARENT_PATH sub)
        file(MAKE_DIRECTORY ${stage}/${sub})
        file(CREATE_LINK ${path} ${stage}/${name} SYMBOLIC)
        set(published TRUE)
      endif()
    endforeach()
    if(NOT published)
      message(FATAL_ERROR "unit ${unit}: the public header ${header} of ${target} lies under "
        "none of its INCLUDES folders, so it would have no include name")
    endif()
  endforeach()
  target_include_directories(${target} PUBLIC ${stage})

  # Every header beside the library's files is either on this list or private by its name;
  # checked when the unit's folder has been read, since one folder may hold two libraries.
  set(folders "")
  foreach(file IN LISTS A_HEADERS A_SOURCES)
    if(file MATCHES "^\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
      OUTPUT_VARIABLE path)
    cmake_path(GET path PARENT_PATH folder)
    list(APPEND folders ${folder})
    set_property(DIRECTORY APPEND PROPERTY Q73_PUBLIC_HEADERS ${path})
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY Q73_HEADER_FOLDERS ${folders})
  get_property(deferred DIRECTORY PROPERTY Q73_HEADER_CHECK_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY Q73_HEADER_CHECK_DEFERRED TRUE)
    cmake_language(DEFER CALL _q73_check_unlisted_headers)
  endif()
endfunction()

# A header that is neither public (HEADERS) nor named private (*_i.h) would be missing for
# every other unit without anyone being told why.
function(_q73_check_unlisted_headers)
  _q73_unit_folder(unit)
  get_property(folders DIRECTORY PROPERTY Q73_HEADER_FOLDERS)
  get_property(listed DIRECTORY PROPERTY Q73_PUBLIC_HEADERS)
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    file(GLOB headers LIST_DIRECTORIES false ${folder}/*.h)
    foreach(header IN LISTS headers)
      if(NOT header MATCHES "_i\\.h$" AND NOT header IN_LIST listed)
        file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${header})
        message(FATAL_ERROR "unit ${unit}: ${shown} is neither among the HEADERS of a library "
          "in ${unit}/CMakeLists.txt nor named as a private header (*_i.h). List it as public, "
          "or rename it.")
      endif()
    endforeach()
  endforeach()
endfunction()

# q73_use_headers(target PUBLIC|PRIVATE library...): the public headers of libraries that come
# with the firmware image (or a stand-in, in tests) without linking them here.
function(q73_use_headers target visibility)
  foreach(library IN LISTS ARGN)
    target_include_directories(${target} ${visibility}
      $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
endfunction()

# Tests and benchmarks use a module's face: one that includes a private header (*_i.h), which
# its own folder would let it find, stops the configuration.
function(_q73_check_no_private_includes target)
  _q73_unit_folder(unit)
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE path)
    file(STRINGS ${path} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]*_i\\.h[>\"]")
    if(lines)
      list(GET lines 0 line)
      string(STRIP "${line}" line)
      file(RELATIVE_PATH file ${CMAKE_SOURCE_DIR} ${path})
      message(FATAL_ERROR "unit ${unit}: ${file} of ${target} has '${line}', a private header of "
        "another target. Use the module's public header, or the testing header it offers "
        "(testing/<module>_testing.h).")
    endif()
  endforeach()
endfunction()

# Targets whose dependencies are checked once every folder has been read.
function(_q73_register_checked target)
  set_property(GLOBAL APPEND PROPERTY Q73_CHECKED_TARGETS ${target})
endfunction()

# Plain libraries of the system that a target may name without a target behind them.
set(Q73_SYSTEM_LIBRARIES m dl rt pthread)

# Run once every folder has been read: a dependency that names no target would otherwise become
# a "-l" flag and fail, or be satisfied by some unrelated library, only at link time.
function(_q73_check_dependencies)
  get_property(targets GLOBAL PROPERTY Q73_CHECKED_TARGETS)
  set(errors "")
  foreach(target IN LISTS targets)
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH unit ${CMAKE_SOURCE_DIR} ${dir})
    set(deps "")
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(value ${target} ${property})
      if(value)
        list(APPEND deps ${value})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    foreach(dep IN LISTS deps)
      if(dep MATCHES "^\\$<|::|^-|^/" OR dep IN_LIST Q73_SYSTEM_LIBRARIES OR TARGET ${dep})
        continue()
      endif()
      string(APPEND errors "\n  unit ${unit}: ${target} depends on '${dep}', which no unit of the build defines")
    endforeach()
  endforeach()
  if(errors)
    message(FATAL_ERROR "Missing dependencies:${errors}\nAdd the unit that defines each one to "
      "the build (its folder in the list of units that contains it), or correct the name.")
  endif()
endfunction()

# q73_add_units(UNITS folder... [PRESENT pattern...]): adds every listed folder, in order.
# A listed folder without a CMakeLists.txt stops the configuration, and so does a folder
# matching one of the PRESENT patterns (for example services/*) that has a CMakeLists.txt but
# is not listed, so a new unit cannot be forgotten either.
function(q73_add_units)
  cmake_parse_arguments(A "" "" "UNITS;PRESENT" ${ARGN})
  _q73_unit_folder(here)
  if(here STREQUAL ".")
    set(prefix "")
  else()
    set(prefix "${here}/")
  endif()
  set(list_file "${prefix}CMakeLists.txt")
  foreach(unit IN LISTS A_UNITS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${unit}/CMakeLists.txt)
      message(FATAL_ERROR "unit ${prefix}${unit}: ${prefix}${unit}/CMakeLists.txt is not there. "
        "Restore the unit, or remove it from the list in ${list_file}.")
    endif()
  endforeach()
  foreach(pattern IN LISTS A_PRESENT)
    file(GLOB found LIST_DIRECTORIES false RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
      ${CMAKE_CURRENT_SOURCE_DIR}/${pattern}/CMakeLists.txt)
    foreach(file IN LISTS found)
      cmake_path(GET file PARENT_PATH unit)
      if(NOT unit IN_LIST A_UNITS)
        message(FATAL_ERROR "unit ${prefix}${unit} has a CMakeLists.txt but is not built: add it "
          "to the list in ${list_file}, at its place.")
      endif()
    endforeach()
  endforeach()
  foreach(unit IN LISTS A_UNITS)
    add_subdirectory(${unit})
  endforeach()
endfunction()
set(Q73_HEAP_SYMS ${CMAKE_CURRENT_LIST_DIR}/firmware_heap.syms)

# q73_firmware_library(name [SOURCES ...] [HEADERS ...] [INCLUDES ...] [PRIVATE_INCLUDES ...]
#                      [DEPS ...] [PRIVATE_DEPS ...])
# HEADERS are the library's public headers, relative to the unit's folder: the configuration
# stops when one is missing, rather than leaving it to whichever unit happens to include it.
function(q73_firmware_library name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;INCLUDES;PRIVATE_INCLUDES;DEPS;PRIVATE_DEPS;DEFINES" ${ARGN})
  _q73_check_files(${name} ${A_SOURCES} ${A_HEADERS})
  add_library(${name} STATIC ${A_SOURCES})
  _q73_register_checked(${name})
  if(A_INCLUDES AND NOT A_HEADERS)
    _q73_unit_folder(unit)
    message(FATAL_ERROR "unit ${unit}: ${name} names INCLUDES but no HEADERS; list its public "
      "headers, so that its private ones (*_i.h) stay its own")
  endif()
  _q73_publish_headers(${name} ROOTS ${A_INCLUDES} HEADERS ${A_HEADERS} SOURCES ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${A_PRIVATE_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_definitions(${name} PUBLIC ${A_DEFINES})
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  q73_bind_firmware_heap(${name})
endfunction()

# Renames allocation symbols of an existing static library target to the firmware heap.
function(q73_bind_firmware_heap target)
  # Every firmware archive, for the cross-build of the portable code (cmake/q73_target.cmake).
  set_property(GLOBAL APPEND PROPERTY Q73_FIRMWARE_ARCHIVES ${target})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${Q73_HEAP_SYMS} $<TARGET_FILE:${target}>
    COMMENT "Binding ${target} to the firmware heap")
  # The renaming happens when the archive is built, so a change of the list rebuilds the
  # archive's objects.
  get_target_property(sources ${target} SOURCES)
  set_property(SOURCE ${sources} APPEND PROPERTY OBJECT_DEPENDS ${Q73_HEAP_SYMS})
endfunction()

# Host-side code (board models, kernel, host tools): all of C++, project warnings.
function(q73_host_library name)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;INCLUDES;PRIVATE_INCLUDES;DEPS;PRIVATE_DEPS;DEFINES" ${ARGN})
  _q73_check_files(${name} ${A_SOURCES} ${A_HEADERS})
  add_library(${name} STATIC ${A_SOURCES})
  _q73_register_checked(${name})
  # Host code without a declared face keeps its include folders public.
  if(A_HEADERS)
    _q73_publish_headers(${name} ROOTS ${A_INCLUDES} HEADERS ${A_HEADERS} SOURCES ${A_SOURCES})
  else()
    target_include_directories(${name} PUBLIC ${A_INCLUDES})
  endif()
  target_include_directories(${name} PRIVATE ${A_PRIVATE_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_definitions(${name} PUBLIC ${A_DEFINES})
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS})
endfunction()

function(q73_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  _q73_check_files(${name} ${A_SOURCES})
  add_executable(${name} ${A_SOURCES})
  _q73_register_checked(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS})
  q73_choose_hal(${name} ${A_DEPS})
endfunction()

# The hardware layer an executable's core layer calls (kelo_hal_contract in targets/q73): the
# one it names among its libraries, the board's kelo_hal or its test double kelo_hal_double.
# The firmware image (q73_firmware) brings the board's in its own link group.
function(q73_choose_hal name)
  if(kelo_hal_double IN_LIST ARGN AND kelo_hal IN_LIST ARGN)
    message(FATAL_ERROR "${name} names both kelo_hal and kelo_hal_double: link one hardware layer")
  elseif(kelo_hal_double IN_LIST ARGN)
    set_property(TARGET ${name} PROPERTY Q73_HAL kelo_hal_double)
  elseif(kelo_hal IN_LIST ARGN)
    set_property(TARGET ${name} PROPERTY Q73_HAL kelo_hal)
  endif()
endfunction()

# q73_test(name SOURCES ... DEPS ...): a GoogleTest binary; every test case is its own ctest
# entry (and its own process), labelled with the unit's folder.
function(q73_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  _q73_check_files(${name} ${A_SOURCES})
  _q73_check_no_private_includes(${name} ${A_SOURCES})
  add_executable(${name} ${A_SOURCES})
  _q73_register_checked(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS} -Wno-missing-field-initializers)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  q73_choose_hal(${name} ${A_DEPS})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 60)
  endif()
  file(RELATIVE_PATH unit ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${unit};${A_LABELS}")
endfunction()

# q73_bench(name SOURCES ... DEPS ...): a Google Benchmark binary in build/bin (not a test).
function(q73_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT Q73_BENCHMARKS)
    return()
  endif()
  _q73_check_files(${name} ${A_SOURCES})
  _q73_check_no_private_includes(${name} ${A_SOURCES})
  add_executable(${name} ${A_SOURCES})
  _q73_register_checked(${name})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS})
  q73_choose_hal(${name} ${A_DEPS})
endfunction()

# The same renaming binds the firmware's standard I/O (printf, puts, putchar, putc, fflush,
# fgetc, getchar, snprintf, vsnprintf) to the thread-aware replacements (__wrap_* names, as a
# --wrap link would on the target), and the C library's assertion failure and abort to the
# crash path. Host code keeps the real ones, so GoogleTest still prints to the terminal.

# q73_unit_tests(DEPS ...): one test binary per <module>_test.cpp in the current folder.
function(q73_unit_tests)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" prefix ${rel})
    q73_test(${prefix}_${n} SOURCES ${t} DEPS ${A_DEPS})
  endforeach()
endfunction()

# The firmware's build-time tables and the firmware image (q73_firmware).
include(${CMAKE_CURRENT_LIST_DIR}/q73_tables.cmake)
# After the tables (deferred calls run in the order they were made), so the image is checked too.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} ID q73_check_dependencies
    CALL _q73_check_dependencies)
endif()
# The cross-build of the image's portable sources for the Cortex-M4F (make target).
include(${CMAKE_CURRENT_LIST_DIR}/q73_target.cmake)
