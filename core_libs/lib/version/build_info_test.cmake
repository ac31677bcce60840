# Runs build_info.cmake against throw-away trees: no git, git without commits, a clean and a
# modified checkout, an origin address with credentials, and an unchanged header left alone.
# Inputs (-D): SCRIPT (build_info.cmake), WORK (scratch folder).

find_program(GIT git REQUIRED)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{GIT_CEILING_DIRECTORIES} ${WORK})
set(ENV{GIT_CONFIG_NOSYSTEM} 1)
set(ENV{HOME} ${WORK})
set(failures 0)

function(generate tree out)
  execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSOURCE_DIR=${tree}
      -DRELEASE_NUMBER=4 -DTARGET_NUMBER=9 -DFIRMWARE_ORIGIN=Tester "-DGIT_ORIGIN=${ARGN}"
      -P ${SCRIPT}
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "generation failed in ${tree}: ${err}")
  endif()
endfunction()

function(expect out pattern)
  file(READ ${out} text)
  if(NOT text MATCHES "${pattern}")
    message(SEND_ERROR "${out} does not match '${pattern}':\n${text}")
  endif()
endfunction()

function(git tree)
  execute_process(COMMAND ${GIT} -c user.name=t -c user.email=t@example.org ${ARGN}
    WORKING_DIRECTORY ${tree} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
endfunction()

# No git at all.
file(MAKE_DIRECTORY ${WORK}/plain)
generate(${WORK}/plain ${WORK}/plain.h)
expect(${WORK}/plain.h "GIT_HASH \"00000000\"")
expect(${WORK}/plain.h "GIT_BRANCH \"unknown\"")
expect(${WORK}/plain.h "DIRTY 0")
expect(${WORK}/plain.h "RELEASE \"r4\"")
expect(${WORK}/plain.h "TARGET 9\n")
expect(${WORK}/plain.h "FIRMWARE_ORIGIN \"Tester\"")
expect(${WORK}/plain.h "DATE \"[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\"")

# A repository without commits: the unborn branch is named, the hash is zeros.
file(MAKE_DIRECTORY ${WORK}/empty)
git(${WORK}/empty init -q -b trunk)
generate(${WORK}/empty ${WORK}/empty.h)
expect(${WORK}/empty.h "GIT_HASH \"00000000\"")
expect(${WORK}/empty.h "GIT_BRANCH \"trunk\"")

# A clean checkout, then a modified one; untracked files do not count.
file(MAKE_DIRECTORY ${WORK}/repo)
git(${WORK}/repo init -q -b main)
file(WRITE ${WORK}/repo/a.txt "one\n")
git(${WORK}/repo add a.txt)
git(${WORK}/repo commit -q -m first)
git(${WORK}/repo remote add origin https://someone:s3cret@example.org/q73.git)
file(WRITE ${WORK}/repo/untracked.txt "x\n")
generate(${WORK}/repo ${WORK}/repo.h)
expect(${WORK}/repo.h "GIT_HASH \"[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]\"")
expect(${WORK}/repo.h "GIT_BRANCH \"main\"")
expect(${WORK}/repo.h "DIRTY 0")
expect(${WORK}/repo.h "GIT_ORIGIN \"https://example.org/q73.git\"")
file(READ ${WORK}/repo.h text)
if(text MATCHES "s3cret")
  message(SEND_ERROR "credentials of the origin address leaked into the header")
endif()

# Unchanged content: the header is not rewritten (nothing recompiles).
execute_process(COMMAND touch -d "2001-02-03 04:05:06" ${WORK}/repo.h)
generate(${WORK}/repo ${WORK}/repo.h)
file(TIMESTAMP ${WORK}/repo.h after "%Y" UTC)
if(NOT after STREQUAL "2001")
  message(SEND_ERROR "an unchanged header was rewritten")
endif()

file(WRITE ${WORK}/repo/a.txt "two\n")
generate(${WORK}/repo ${WORK}/repo.h)
expect(${WORK}/repo.h "DIRTY 1")

# A build setting overrides the remote; quotes in texts stay one C string.
generate(${WORK}/repo ${WORK}/repo.h "git@example.org:\"q73\".git")
expect(${WORK}/repo.h "GIT_ORIGIN \"git@example.org:\\\\\"q73\\\\\".git\"")

file(REMOVE_RECURSE ${WORK})
