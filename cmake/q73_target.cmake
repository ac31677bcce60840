# The target build (`make target`, CMake target q73_target): every portable source of the
# firmware image cross-compiled for the Cortex-M4F with Debian's arm-none-eabi GCC, the objects
# checked for names that are neither firmware, the C library, the kernel, CMSIS nor the chip's
# SDK (tools/target_check.sh, with the lists of cmake/target_symbols.txt), and their sizes
# printed per subsystem.
#
# The sources are those of the firmware image itself: the firmware archives (q73_firmware_library)
# reachable from q73_firmware, the image the simulator links, so a unit that registers a table
# row is cross-built with no change here. Each source is compiled with the include folders and
# definitions of its own archive, as the simulator build compiles it. Archives of third-party
# code built from Debian's sources (third_party/) and of our stand-ins for the platform's
# interfaces (platform/, the chip SDK's names backed by the simulator) are not cross-built: the
# names they define count as defined. The simulator backends (host libraries) are never part
# of it.
include_guard(GLOBAL)

set(Q73_TARGET_ARCH_FLAGS -mcpu=cortex-m4 -mthumb -mfloat-abi=hard -mfpu=fpv4-sp-d16)
set(Q73_TARGET_FLAGS ${Q73_TARGET_ARCH_FLAGS} -Os -g0 -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror)
set(Q73_TARGET_DIR ${CMAKE_BINARY_DIR}/target)

# The names an archive's link interface mentions (generator expressions reduced to the target).
function(_q73_target_links target out)
  set(names "")
  foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
    get_target_property(links ${target} ${prop})
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<(LINK_ONLY|TARGET_NAME_IF_EXISTS):(.*)>$" "\\2" link "${link}")
      if(link MATCHES "^[A-Za-z0-9_.+-]+$" AND TARGET ${link})
        list(APPEND names ${link})
      elseif(link MATCHES "^\\$<LINK_GROUP:[A-Z]+,(.*)>$")
        string(REPLACE "," ";" members "${CMAKE_MATCH_1}")
        foreach(member IN LISTS members)
          if(TARGET ${member})
            list(APPEND names ${member})
          endif()
        endforeach()
      endif()
    endforeach()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The firmware archives the image reaches, in a stable order.
function(_q73_target_archives out)
  get_property(firmware GLOBAL PROPERTY Q73_FIRMWARE_ARCHIVES)
  # Platform stand-ins may be host libraries (the network processor's models run beside the
  # CPU); they still define SDK names for the firmware, so they take part in the name check.
  get_property(platform GLOBAL PROPERTY Q73_FIRMWARE_PLATFORM_LIBRARIES)
  set(seen "")
  set(queue q73_firmware)
  while(queue)
    list(POP_FRONT queue target)
    if(target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    _q73_target_links(${target} links)
    list(APPEND queue ${links})
  endwhile()
  set(archives "")
  foreach(target IN LISTS seen)
    if(target IN_LIST firmware OR target IN_LIST platform)
      list(APPEND archives ${target})
    endif()
  endforeach()
  list(SORT archives)
  set(${out} ${archives} PARENT_SCOPE)
endfunction()

# The subsystem of a source, for the size table.
function(_q73_target_subsystem source out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
  if(rel MATCHES "^core_libs/lib/kelo/core/")
    set(name "core layer")
  elseif(rel MATCHES "^core_libs/")
    set(name "start-up, print, version")
  elseif(rel MATCHES "^lib/")
    set(name "libraries")
  elseif(rel MATCHES "^applications/")
    set(name "services")
  elseif(rel MATCHES "^targets/q73/")
    set(name "board (targets/q73)")
  else()
    set(name "generated tables")
  endif()
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

function(_q73_target_generate)
  find_program(Q73_ARM_GCC arm-none-eabi-gcc)
  find_program(Q73_ARM_GXX arm-none-eabi-g++)
  if(NOT Q73_ARM_GCC OR NOT Q73_ARM_GXX OR NOT TARGET q73_firmware)
    add_custom_target(q73_target
      COMMAND ${CMAKE_COMMAND} -E echo "make target: arm-none-eabi-gcc is not installed; run tools/bootstrap.sh, which installs gcc-arm-none-eabi and libnewlib-arm-none-eabi, then make target again"
      COMMAND false
      VERBATIM)
    return()
  endif()

  _q73_target_archives(archives)
  set(objects "")
  set(manifest "")
  set(third_party "")
  set(third_party_targets "")
  set(generators "")
  foreach(archive IN LISTS archives)
    get_target_property(dir ${archive} SOURCE_DIR)
    file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${dir})
    if(rel_dir MATCHES "^(third_party|platform)/")
      list(APPEND third_party --defined-by $<TARGET_FILE:${archive}>)
      list(APPEND third_party_targets ${archive})
      continue()
    endif()
    # what the archive waits for (generated headers) comes before its cross-built objects
    get_target_property(waits ${archive} MANUALLY_ADDED_DEPENDENCIES)
    if(waits)
      list(APPEND generators ${waits})
    endif()
    get_target_property(sources ${archive} SOURCES)
    set(includes "$<TARGET_PROPERTY:${archive},INCLUDE_DIRECTORIES>")
    set(defines "$<TARGET_PROPERTY:${archive},COMPILE_DEFINITIONS>")
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      if(source MATCHES "\\.c$")
        set(compiler ${Q73_ARM_GCC})
        set(language_flags -std=gnu11) # as the simulator build (C11 with extensions)
      elseif(source MATCHES "\\.cpp$")
        set(compiler ${Q73_ARM_GXX})
        set(language_flags -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
      else()
        continue()
      endif()
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
      if(rel MATCHES "^\\.\\./")
        file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${source})
      endif()
      set(object ${Q73_TARGET_DIR}/${archive}/${rel}.o)
      add_custom_command(OUTPUT ${object}
        COMMAND ${compiler} ${Q73_TARGET_FLAGS} ${language_flags}
          "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>"
          "$<$<BOOL:${defines}>:-D$<JOIN:${defines},;-D>>"
          -MD -MF ${object}.d -c ${source} -o ${object}
        DEPENDS ${source}
        DEPFILE ${object}.d
        COMMENT "Cross-compiling ${rel} (${archive})"
        COMMAND_EXPAND_LISTS
        VERBATIM)
      _q73_target_subsystem(${source} subsystem)
      list(APPEND objects ${object})
      string(APPEND manifest "${subsystem}\t${archive}\t${rel}\t${object}\n")
    endforeach()
  endforeach()

  file(CONFIGURE OUTPUT ${Q73_TARGET_DIR}/objects.tsv CONTENT "${manifest}")
  list(JOIN Q73_TARGET_ARCH_FLAGS " " arch_flags)
  add_custom_target(q73_target
    COMMAND bash ${CMAKE_SOURCE_DIR}/tools/target_check.sh
      --toolchain ${Q73_ARM_GCC} --flags "${arch_flags}"
      --symbols ${CMAKE_SOURCE_DIR}/cmake/target_symbols.txt
      --objects ${Q73_TARGET_DIR}/objects.tsv
      ${third_party}
    DEPENDS ${objects} ${CMAKE_SOURCE_DIR}/tools/target_check.sh ${CMAKE_SOURCE_DIR}/cmake/target_symbols.txt
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    USES_TERMINAL
    VERBATIM)
  if(third_party_targets OR generators)
    add_dependencies(q73_target ${third_party_targets} ${generators})
  endif()
endfunction()

if(NOT CMAKE_SCRIPT_MODE_FILE)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} ID q73_target CALL _q73_target_generate)
endif()
