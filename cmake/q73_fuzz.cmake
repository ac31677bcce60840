# libFuzzer harnesses (make fuzz, build folder build/fuzz). Configured with Debian's clang and
# -DQ73_FUZZ=ON; every other build ignores q73_fuzzer.
#
# q73_fuzzer(NAME name SOURCES ... [DEPS ...] CORPUS dir [FIRMWARE])
#   A fuzzing binary <name> in the build's bin folder, built from SOURCES (a harness defining
#   LLVMFuzzerTestOneInput, see core_libs/lib/kelo/core/fuzzing/kelo_fuzz.h) against DEPS.
#   CORPUS is the folder of seed inputs (valid messages, a few bytes each), committed beside
#   the harness. FIRMWARE runs the harness inside a firmware thread on the simulated CPU, with
#   the firmware heap checked after every input (the driver brings main); without it the
#   harness is plain host code under libFuzzer's own main.
# Every harness is listed in <build>/fuzzers.list ("name binary corpus"), which tools/fuzz.sh
# runs.

option(Q73_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)

if(Q73_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzzing build needs clang: configure with CC=clang CXX=clang++ (make fuzz does)")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${Q73_ARCH_FLAGS} -print-runtime-dir
    OUTPUT_VARIABLE q73_clang_rt_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(Q73_FUZZER_NO_MAIN ${q73_clang_rt_dir}/libclang_rt.fuzzer_no_main-i386.a)
  if(NOT EXISTS ${Q73_FUZZER_NO_MAIN})
    message(FATAL_ERROR "clang's 32-bit libFuzzer runtime is missing (${Q73_FUZZER_NO_MAIN}): "
      "install libclang-rt-14-dev (tools/bootstrap.sh does)")
  endif()
  # Everything is instrumented for coverage and checked by the sanitizers; only the harnesses
  # link libFuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  set_property(GLOBAL PROPERTY Q73_FUZZERS "")
  add_custom_target(fuzzers)
endif()

function(q73_fuzzer)
  if(NOT Q73_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "FIRMWARE" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_NAME OR NOT A_SOURCES OR NOT A_CORPUS)
    message(FATAL_ERROR "q73_fuzzer needs NAME, SOURCES and CORPUS")
  endif()
  get_filename_component(corpus ${A_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB seeds ${corpus}/*)
  if(NOT seeds)
    message(FATAL_ERROR "q73_fuzzer(${A_NAME}): the seed corpus ${corpus} is empty; commit a few valid messages there")
  endif()
  # A harness uses its module's face (public and testing headers), as tests do.
  _q73_check_files(${A_NAME} ${A_SOURCES})
  _q73_check_no_private_includes(${A_NAME} ${A_SOURCES})
  add_executable(${A_NAME} ${A_SOURCES})
  _q73_register_checked(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} Threads::Threads)
  target_compile_options(${A_NAME} PRIVATE -Wall -Wextra)
  if(A_FIRMWARE)
    target_link_libraries(${A_NAME} PRIVATE kelo_core_fuzzing ${Q73_FUZZER_NO_MAIN})
  else()
    target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  endif()
  add_dependencies(fuzzers ${A_NAME})
  set_property(GLOBAL APPEND PROPERTY Q73_FUZZERS "${A_NAME} $<TARGET_FILE:${A_NAME}> ${corpus}")
endfunction()

# Writes <build>/fuzzers.list once every unit has declared its harnesses.
function(q73_fuzz_write_list)
  if(NOT Q73_FUZZ)
    return()
  endif()
  # The simulated CPU is the harnesses' machine, not what they test: its coverage would only
  # distract the fuzzer (and painting each task's host stack under coverage tracing costs
  # more than most inputs).
  if(TARGET freertos)
    target_compile_options(freertos PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  get_property(fuzzers GLOBAL PROPERTY Q73_FUZZERS)
  list(JOIN fuzzers "\n" text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.list CONTENT "${text}\n")
endfunction()
