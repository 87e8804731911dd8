# Helpers shared by every module's CMakeLists.txt.

# Adds each direct child folder of ROOT that has a CMakeLists.txt.
function(orvane_add_subdirectories root)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/${root}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(name ${child} NAME)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt
       AND NOT (root STREQUAL "tests" AND name STREQUAL "support"))
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

set(ORVANE_WARNINGS -Wall -Wextra)

# orvane_module(NAME SOURCES ... [DEPS public-deps...] [PRIVATE_DEPS ...])
# A static library. Headers are included as <Module/File.hpp>, so the folder
# above the module's folder is the include root.
function(orvane_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    get_filename_component(root ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    target_include_directories(${name} PUBLIC ${root})
    target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    get_filename_component(root ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# orvane_test(NAME SOURCES ... DEPS ...)
# One GoogleTest executable, its tests registered with CTest one by one.
function(orvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test names carry the executable's name, so suites of the same name in two
  # modules stay apart and `ctest -R <module>` selects one module.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 TEST_PREFIX "${name}."
                       PROPERTIES ENVIRONMENT "ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()
