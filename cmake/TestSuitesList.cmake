# Run after a test program is built (see TestSuites.cmake): lists its test
# suites and writes one CTest test per suite into LISTED_FILE.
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
set(script "")
set(suite "")
set(count 0)
macro(add_suite)
  if(NOT suite STREQUAL "" AND count GREATER 0 AND NOT suite MATCHES "^DISABLED_|/DISABLED_")
    string(APPEND script
           "add_test([==[${TEST_PREFIX}${suite}]==] [==[${TEST_PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
           "set_tests_properties([==[${TEST_PREFIX}${suite}]==] PROPERTIES"
           " ENVIRONMENT \"\${orvane_suite_environment}\" WORKING_DIRECTORY \"\${orvane_suite_folder}\")\n")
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
file(WRITE "${LISTED_FILE}" "${script}")
