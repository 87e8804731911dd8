# orvane_register_test_suites(TARGET [ENVIRONMENT NAME=VALUE ...])
#
# Registers a GoogleTest program with CTest as one test per test suite (run
# with --gtest_filter=Suite.*), named "<TARGET>.<Suite>". The suites are listed
# from the built program after each build, as gtest_discover_tests does for
# single tests. One process per suite rather than per test: with the
# sanitizers, starting a large test program costs about half a second, paid
# thousands of times over when every test starts its own.
set(ORVANE_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake)

function(orvane_register_test_suites target)
  cmake_parse_arguments(R "" "" "ENVIRONMENT" ${ARGN})
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  add_custom_command(
    TARGET ${target} POST_BUILD
    BYPRODUCTS ${listed}
    COMMAND ${CMAKE_COMMAND}
            -D "TEST_PROGRAM=$<TARGET_FILE:${target}>"
            -D "TEST_PREFIX=${target}."
            -D "LISTED_FILE=${listed}"
            -P ${ORVANE_TEST_SUITES_SCRIPT}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
  # The generated list refers to these two variables, so that the environment
  # and folder are written once, here, at configure time.
  file(WRITE ${include_file}
       "set(orvane_suite_environment \"${R_ENVIRONMENT}\")\n"
       "set(orvane_suite_folder \"${CMAKE_CURRENT_BINARY_DIR}\")\n"
       "if(EXISTS \"${listed}\")\n"
       "  include(\"${listed}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
