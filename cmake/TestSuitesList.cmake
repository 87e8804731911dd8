# Run after a test program is built (see TestSuites.cmake): lists its test
# suites and writes one CTest test per group of suites into LISTED_FILE.
# Inputs: TEST_PROGRAM, TEST_PREFIX, LISTED_FILE.

set(ENV{OPENBLAS_NUM_THREADS} 1)
execute_process(
  COMMAND "${TEST_PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  file(REMOVE "${LISTED_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_PROGRAM} failed (${result}):\n${listing}\n${errors}")
endif()

# A suite line starts in the first column and ends with a dot, perhaps followed
# by a comment naming the type parameter; test lines are indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
# Suites are run in groups of up to `per_entry` per process: with the
# sanitizers, starting and leaving a large test program (mapping its shadow
# memory, the leak check at exit) costs up to a second, which one process per
# suite paid about a thousand times.
set(per_entry 8)
set(script "")
set(suite "")
set(count 0)
set(group "")
macro(add_group)
  list(LENGTH group group_size)
  if(group_size GREATER 0)
    list(GET group 0 first)
    if(group_size EQUAL 1)
      set(name "${TEST_PREFIX}${first}")
    else()
      math(EXPR others "${group_size} - 1")
      set(name "${TEST_PREFIX}${first}+${others}")
    endif()
    list(TRANSFORM group APPEND ".*")
    string(REPLACE ";" ":" filter "${group}")
    string(APPEND script
           "add_test([==[${name}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
           "set_tests_properties([==[${name}]==] PROPERTIES"
           " ENVIRONMENT \"\${orvane_suite_environment}\" WORKING_DIRECTORY \"\${orvane_suite_folder}\")\n")
    set(group "")
  endif()
endmacro()
macro(add_suite)
  if(NOT suite STREQUAL "" AND count GREATER 0 AND NOT suite MATCHES "^DISABLED_|/DISABLED_")
    list(APPEND group "${suite}")
    list(LENGTH group group_size)
    if(group_size EQUAL per_entry)
      add_group()
    endif()
  endif()
endmacro()
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(next_suite "${CMAKE_MATCH_1}")
    add_suite()
    set(suite "${next_suite}")
    set(count 0)
  elseif(line MATCHES "^  [^ ]")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
add_suite()
add_group()
file(WRITE "${LISTED_FILE}" "${script}")
