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
set(Q73_HEAP_SYMS ${CMAKE_CURRENT_LIST_DIR}/firmware_heap.syms)

# q73_firmware_library(name [SOURCES ...] [INCLUDES ...] [PRIVATE_INCLUDES ...] [DEPS ...] [PRIVATE_DEPS ...])
function(q73_firmware_library name)
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;PRIVATE_INCLUDES;DEPS;PRIVATE_DEPS;DEFINES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${A_INCLUDES} PRIVATE ${A_PRIVATE_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_definitions(${name} PUBLIC ${A_DEFINES})
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  q73_bind_firmware_heap(${name})
endfunction()

# Renames allocation symbols of an existing static library target to the firmware heap.
function(q73_bind_firmware_heap target)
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
  cmake_parse_arguments(A "" "" "SOURCES;INCLUDES;PRIVATE_INCLUDES;DEPS;PRIVATE_DEPS;DEFINES" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${A_INCLUDES} PRIVATE ${A_PRIVATE_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  target_compile_definitions(${name} PUBLIC ${A_DEFINES})
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS})
endfunction()

function(q73_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} Threads::Threads)
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS})
endfunction()

# q73_test(name SOURCES ... DEPS ...): a GoogleTest binary; every test case is its own ctest
# entry (and its own process), labelled with the unit's folder.
function(q73_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS} -Wno-missing-field-initializers)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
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
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  target_compile_options(${name} PRIVATE ${Q73_WARNINGS})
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
