# Run after a test program is linked (cmake -P): lists its cases once and writes a ctest file
# with one test per case, labelled by the group its test suite belongs to.
#   PROGRAM     the test program
#   OUT         the ctest file to write
#   WORKDIR     the tests' working directory
#   GROUPS      a file that sets kelvra_label_<suite> for the suites of each group
#   DEFAULT     the labels of a case whose suite no group names
# One listing for the whole program: a listing per group would start the program (built with
# the sanitizers, seconds each) once per label.
cmake_minimum_required(VERSION 3.25)

foreach(v PROGRAM OUT WORKDIR GROUPS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "kelvra_discover_tests: ${v} is not set")
  endif()
endforeach()
include(${GROUPS})

execute_process(COMMAND ${PROGRAM} --gtest_list_tests
  WORKING_DIRECTORY ${WORKDIR}
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${rc}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(suite "")
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "gtest_main\\.cc")
    continue()
  endif()
  if(line MATCHES "#|[][\"\\\\]")
    # Typed and value-parameterised cases carry comments and need names of their own form.
    message(FATAL_ERROR "${PROGRAM}: a listed case this discovery cannot name: ${line}")
  endif()
  if(NOT line MATCHES "^ ")
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    continue()
  endif()
  string(STRIP "${line}" case)
  set(name "${suite}.${case}")
  if(DEFINED kelvra_label_${suite})
    set(labels "${kelvra_label_${suite}}")
  else()
    set(labels "${DEFAULT}")
  endif()
  string(APPEND script
    "add_test([=[${name}]=] [==[${PROGRAM}]==] [==[--gtest_filter=${name}]==] --gtest_also_run_disabled_tests)\n"
    "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] LABELS [==[${labels}]==])\n")
  if(suite MATCHES "^DISABLED_" OR case MATCHES "^DISABLED_")
    string(APPEND script "set_tests_properties([=[${name}]=] PROPERTIES DISABLED TRUE)\n")
  endif()
endforeach()
file(WRITE ${OUT} "${script}")
