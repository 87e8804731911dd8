# orvane_register_test_suites(TARGET [ENVIRONMENT NAME=VALUE ...])
#
# Registers a GoogleTest program with CTest as one test per group of up to
# eight test suites (run with --gtest_filter=A.*:B.*...), named
# "<TARGET>.<first suite>+<others>" ("<TARGET>.<Suite>" when alone). The
# suites are listed from the built program after each build, as
# gtest_discover_tests does for single tests. A process per group rather
# than per test or suite: with the sanitizers, starting and leaving a large
# test program costs up to a second, paid a thousand times over otherwise.
set(ORVANE_TEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake)

function(orvane_register_test_suites target)
  cmake_parse_arguments(R "" "" "ENVIRONMENT" ${ARGN})
  set_property(TARGET ${target} APPEND PROPERTY ORVANE_TEST_ENVIRONMENT ${R_ENVIRONMENT})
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
  # and folder are written once, here. The environment is the target's
  # ORVANE_TEST_ENVIRONMENT property, read when the build files are generated,
  # so that orvane_test_paths can still add to it.
  string(CONCAT content
         "set(orvane_suite_environment \"$<TARGET_GENEX_EVAL:${target},$<TARGET_PROPERTY:${target},ORVANE_TEST_ENVIRONMENT>>\")\n"
         "set(orvane_suite_folder \"${CMAKE_CURRENT_BINARY_DIR}\")\n"
         "if(EXISTS \"${listed}\")\n"
         "  include(\"${listed}\")\n"
         "else()\n"
         "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
         "endif()\n")
  file(GENERATE OUTPUT ${include_file} CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
