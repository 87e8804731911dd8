# Helpers shared by every module's CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)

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

# ---------------------------------------------------------------------------
# Build cost. CI has 90 minutes on perhaps two cores, so every module gets the
# same cheap build: ccache that hits from any clone folder, precompiled heavy
# headers, unity batches for libraries and test suites and, in the sanitizer
# build, line tables only for debug information. tools/build-report prints the
# cost.

option(ORVANE_PCH "Precompile the heavy common headers of every module" ON)
# A unit pays about two seconds before its first line (loading the
# precompiled header, starting the compiler) and then instantiates again the
# templates (nlohmann/json, the standard library) that its neighbours also
# use. Larger batches share more of that: src/AgentKit took 334 processor-
# seconds in batches of eight, 302 in batches of sixteen and 247 in batches of
# thirty-two (its largest unit then needs 1.3 GB); the model runtime's seven
# units of thirty-two took 348 s, as one unit 321 s. Batches of sixty-four
# keep most of that while the largest modules still compile in a few units. The price is a slower
# rebuild after editing one file; a developer who edits one module all day can
# configure smaller batches. Test units are cheaper per source in batches of
# sixteen than of eight (about a sixth less); their sources still repeat
# file-local names (type aliases above all) that a larger batch would join.
# Sources of one module share a unit, so their file-local names must differ;
# configuring with
# -DORVANE_LIBRARY_UNITY_BATCH_SIZE=0 puts each module into one unit, which
# shows every such clash at once, whatever the batches.
option(ORVANE_UNITY "Compile libraries and test suites in unity batches" ON)
set(ORVANE_UNITY_BATCH_SIZE 16 CACHE STRING "Test sources per unity batch")
set(ORVANE_LIBRARY_UNITY_BATCH_SIZE 64 CACHE STRING "Library sources per unity batch")

# GCC collects its garbage each time its heap has doubled past 128 MB; a
# large unit spent a tenth of its time there. Collecting first at 1 GB took
# 6 to 15 % off the heavy units (a test unit 60 -> 53 s, the HTTP server's
# 42 -> 40 s) for about a fifth more memory.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=1048576)
endif()

# ccache is configured here rather than in the user's ccache.conf, so that a
# clone in any folder hits what another clone compiled: paths under the source
# root are made relative before hashing. The sloppiness lets ccache cache the
# units that include a precompiled header built moments before them.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(ORVANE_CCACHE_LAUNCHER
      ${CMAKE_COMMAND} -E env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CCACHE_PROGRAM})
endif()
# Every compile records the processor time it used (ccache hits included) in
# the build folder's unit-cpu-times.log, which tools/build-report reads: unlike
# Ninja's wall times, these figures hold on a loaded machine.
option(ORVANE_UNIT_CPU_TIMES "Record each compile's processor time for tools/build-report" ON)
set(ORVANE_COMPILER_LAUNCHER ${ORVANE_CCACHE_LAUNCHER})
if(ORVANE_UNIT_CPU_TIMES)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(ORVANE_COMPILER_LAUNCHER ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/unit-cpu-time
      ${CMAKE_BINARY_DIR}/unit-cpu-times.log ${ORVANE_COMPILER_LAUNCHER})
endif()
if(ORVANE_COMPILER_LAUNCHER)
  set(CMAKE_C_COMPILER_LAUNCHER ${ORVANE_COMPILER_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ORVANE_COMPILER_LAUNCHER})
endif()
# No absolute source path in objects, debug information or __FILE__: the
# objects of two clones are the same bytes, and so are their cache keys.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)

# Line tables are all that sanitizer reports and backtraces need; full debug
# information cost about a fifth of each unit's compile time.
if(ORVANE_SANITIZE)
  add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
endif()

# Test code is compiled without optimisation in the sanitizer build: it runs
# little, and the optimiser took about half of each test unit's compile time.
# The libraries under test keep their optimisation.
# Nor do they carry debug information there: a failing check names its own
# file and line, and the frames of a sanitizer report that matter are in the
# libraries, which keep their line tables.
# The test code itself also goes without the address sanitizer's checks (the
# undefined-behaviour checks stay): the programs still link its runtime, so
# every library under test keeps its checks, the heap is watched and leaks are
# reported; only accesses written in the test files go unchecked. The checks
# made the test units' object code 1.7 times larger and took about a fifth of
# their compile time.
# For the same reason the test code goes without the undefined-behaviour
# checks that guard each memory access (null, alignment and pointer-overflow,
# emitted at every dereference, member access and pointer step): they took
# about a third of a test unit's remaining compile time. The arithmetic,
# shift, bounds, conversion, enum and return checks stay in the test code, and
# the libraries under test keep every check.
set(ORVANE_TEST_COMPILE_OPTIONS)
if(ORVANE_SANITIZE)
  set(ORVANE_TEST_COMPILE_OPTIONS -O0 -g0 -fno-sanitize=address -fno-sanitize=null,alignment,pointer-overflow)
endif()
# The libraries are optimised at -O1 there, which took about a third less
# compile time than -O2 on the heaviest units; the array layer, on which the
# model tests spend their time, keeps -O2.
#
# Outside the array layer, the libraries also go without the undefined-
# behaviour checks on null dereferences and pointer overflow, which GCC emits
# at every member access and pointer step: they took a third of those units'
# compile time (an application unit 47 -> 29 s, the HTTP server's 95 -> 61 s),
# and what they guard is either caught anyway (a null dereference stops the
# program with the address sanitizer's report and stack) or not written there
# (raw pointer arithmetic). The alignment check, emitted at the same places,
# took another fifth to a quarter of what was left (an application unit 93 ->
# 67 s, a model runtime unit 90 -> 73 s); on x86-64 a misaligned scalar access
# is done by the hardware, and the buffers that are reinterpreted as other
# element types live in the array layer. The array layer and its kernels,
# which walk raw weight buffers, keep every check.
set(ORVANE_LIGHT_CHECK_OPTIONS)
set(ORVANE_LIBRARY_COMPILE_OPTIONS)
if(ORVANE_SANITIZE)
  set(ORVANE_LIGHT_CHECK_OPTIONS -fno-sanitize=null,alignment,pointer-overflow)
  set(ORVANE_LIBRARY_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O1> ${ORVANE_LIGHT_CHECK_OPTIONS})
endif()
set(ORVANE_FULLY_OPTIMISED_MODULES arrays)
# The application's modules, whose tests wait on files, processes and sockets
# rather than compute, are not optimised there at all: -O0 took 25 to 55 %
# less compile time than -O1 on their units. So is the HTTP layer, whose
# Boost.Beast templates made its units the slowest of the tree (-O0 took half
# the time) and whose tests wait on sockets. The model runtime, the helper
# and the rest of the platform layer keep -O1.
set(ORVANE_UNOPTIMISED_MODULES AgentKit APIServerKit CatalogKit ChatKit DocKit DownloadKit EngineKit FitKit
                               HardwareKit Orvane OrvaneCore StorageKit TelemetryKit UpdaterKit http)
set(ORVANE_UNOPTIMISED_COMPILE_OPTIONS)
if(ORVANE_SANITIZE)
  set(ORVANE_UNOPTIMISED_COMPILE_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O0> ${ORVANE_LIGHT_CHECK_OPTIONS})
endif()

# LLVM's linker, when installed, links the large test programs in a quarter of
# the time GNU ld takes, using several threads.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld ORVANE_HAVE_LLD)
if(ORVANE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# GCC 12 at -O3 (the Release build) reports overlapping copies inside
# std::string's inlined concatenation and assignment that cannot happen (GCC
# bugs 105329 and 105651, mended in GCC 13). The -O2 builds keep the warning.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options($<$<CONFIG:Release>:-Wno-restrict>)
endif()

# The headers that most units parse: the standard library's most used parts,
# nlohmann/json and, for tests, GoogleTest. They are compiled once for the
# libraries and once for the test programs (a precompiled header only serves
# units compiled with the same position-independence flags), and every module
# reuses those.
set(ORVANE_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstdlib>
    <cstring> <filesystem> <fstream> <functional> <limits> <map> <memory>
    <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view>
    <system_error> <thread> <unordered_map> <unordered_set> <utility> <variant>
    <vector> <nlohmann/json.hpp>)
find_package(nlohmann_json 3 REQUIRED)
if(ORVANE_PCH)
  # A precompiled header serves only units with the same predefined macros.
  # Libraries found through pkg-config (libsecret) add -pthread, which defines
  # _REENTRANT; every unit gets it, so that all of them can use the header.
  add_compile_options(-pthread)
  set(pch_source ${CMAKE_BINARY_DIR}/orvane_pch.cpp)
  if(NOT EXISTS ${pch_source})
    file(WRITE ${pch_source} "// Carries the shared precompiled headers.\n")
  endif()
  # A unit must be compiled with the same sanitizer checks as the header it
  # uses (GCC 12 crashes otherwise), so the array layer, which keeps every
  # check, has a header of its own.
  add_library(orvane_pch_library OBJECT ${pch_source})
  target_compile_options(orvane_pch_library PRIVATE ${ORVANE_WARNINGS} ${ORVANE_LIGHT_CHECK_OPTIONS})
  target_link_libraries(orvane_pch_library PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(orvane_pch_library PRIVATE ${ORVANE_PCH_HEADERS})
  if(ORVANE_SANITIZE)
    add_library(orvane_pch_library_checked OBJECT ${pch_source})
    target_compile_options(orvane_pch_library_checked PRIVATE ${ORVANE_WARNINGS})
    target_link_libraries(orvane_pch_library_checked PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(orvane_pch_library_checked PRIVATE ${ORVANE_PCH_HEADERS})
  endif()
  # The unoptimised modules need a header compiled without optimisation
  # (__OPTIMIZE__ must agree).
  if(ORVANE_SANITIZE)
    add_library(orvane_pch_library_unoptimised OBJECT ${pch_source})
    target_compile_options(orvane_pch_library_unoptimised PRIVATE ${ORVANE_WARNINGS}
                                                                  ${ORVANE_UNOPTIMISED_COMPILE_OPTIONS})
    target_link_libraries(orvane_pch_library_unoptimised PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(orvane_pch_library_unoptimised PRIVATE ${ORVANE_PCH_HEADERS})
  endif()
  if(ORVANE_BUILD_TESTS)
    # An executable, as the test programs are: it runs no tests.
    add_executable(orvane_pch_tests ${pch_source})
    target_compile_options(orvane_pch_tests PRIVATE ${ORVANE_WARNINGS} ${ORVANE_TEST_COMPILE_OPTIONS})
    target_link_libraries(orvane_pch_tests PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock
                                                   GTest::gtest_main)
    target_precompile_headers(orvane_pch_tests PRIVATE ${ORVANE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
endif()

# Test programs whose sources still repeat file-local names (a unity batch
# puts several sources into one unit, so such names must differ).
set(ORVANE_UNITY_EXCLUDED)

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
    set(pch orvane_pch_library)
    if(ORVANE_SANITIZE AND name IN_LIST ORVANE_UNOPTIMISED_MODULES)
      target_compile_options(${name} PRIVATE ${ORVANE_UNOPTIMISED_COMPILE_OPTIONS})
      set(pch orvane_pch_library_unoptimised)
    elseif(NOT name IN_LIST ORVANE_FULLY_OPTIMISED_MODULES)
      target_compile_options(${name} PRIVATE ${ORVANE_LIBRARY_COMPILE_OPTIONS})
    elseif(ORVANE_SANITIZE)
      set(pch orvane_pch_library_checked)
    endif()
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    if(ORVANE_PCH)
      target_precompile_headers(${name} REUSE_FROM ${pch})
    endif()
    if(ORVANE_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${ORVANE_LIBRARY_UNITY_BATCH_SIZE})
      # GCC takes the file-local types of an included source for a header's
      # (see orvane_test below).
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
  else()
    add_library(${name} INTERFACE)
    get_filename_component(root ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# orvane_linked_modules(OUT TARGETS...)
# The static libraries of this tree that TARGETS link, directly or through
# one another, the optimised ones first.
function(orvane_linked_modules out)
  set(pending ${ARGN})
  set(seen)
  set(optimised)
  set(unoptimised)
  while(pending)
    list(POP_FRONT pending item)
    # A static library's private dependencies are listed as $<LINK_ONLY:...>.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${item} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      if(item IN_LIST ORVANE_UNOPTIMISED_MODULES)
        list(APPEND unoptimised ${item})
      else()
        list(APPEND optimised ${item})
      endif()
    elseif(NOT type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND pending ${deps})
    endif()
  endwhile()
  set(${out} ${optimised} ${unoptimised} PARENT_SCOPE)
endfunction()

# orvane_test(NAME SOURCES ... DEPS ...)
# One GoogleTest executable, registered with CTest one test suite at a time
# (see cmake/TestSuites.cmake).
function(orvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${ORVANE_WARNINGS} ${ORVANE_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A position-dependent program starts without relocating itself: with the
  # sanitizers, relocating a test program of a few hundred megabytes cost
  # about half of its start-up, which every test suite pays.
  target_link_options(${name} PRIVATE -no-pie)
  # The linker keeps the first copy it meets of an inline function or template
  # instance that several objects define (std::vector<char>::emplace_back, the
  # JSON lexer), and it meets the test objects before the libraries' members.
  # In the sanitizer build the test code is unoptimised, so the libraries
  # under test then ran the test units' unoptimised copies: loading a 30 MB
  # tokenizer took 2.5 times as long. The libraries' members are therefore
  # loaded first, whole, ahead of the test objects.
  if(ORVANE_SANITIZE)
    orvane_linked_modules(modules ${T_DEPS})
    if(modules)
      list(TRANSFORM modules REPLACE "(.+)" "$<TARGET_FILE:\\1>")
      target_link_options(${name} PRIVATE "LINKER:--whole-archive" ${modules} "LINKER:--no-whole-archive")
    endif()
  endif()
  if(ORVANE_PCH)
    target_precompile_headers(${name} REUSE_FROM orvane_pch_tests)
  endif()
  if(ORVANE_UNITY AND NOT name IN_LIST ORVANE_UNITY_EXCLUDED)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ORVANE_UNITY_BATCH_SIZE})
    # A unity unit includes the test sources, so GCC takes their file-local
    # types for a header's and warns about them as if a header leaked them.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  # Test names carry the executable's name, so suites of the same name in two
  # modules stay apart and `ctest -R <module>` selects one module. OpenBLAS
  # would start a spinning thread per core in every test process, and so
  # would the OpenMP runtime under Tesseract (a recognised page took ten times
  # longer with them); the tests run side by side and need none. The engines
  # manifest address of every program a test starts is a closed loopback
  # port, so that no test looks up the maker's server.
  orvane_register_test_suites(${name}
    ENVIRONMENT "ORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" "OPENBLAS_NUM_THREADS=1" "OMP_THREAD_LIMIT=1"
                "ORVANE_ENGINE_MANIFEST_URL=https://127.0.0.1:9/orvane/engines/v1/linux-x86_64/engines.json")
endfunction()

# orvane_test_paths(TARGET NAME VALUE [NAME VALUE ...])
# Hands the test program TARGET paths in the source or build folder (generator
# expressions such as $<TARGET_FILE:...> allowed) as the C++ expression NAME, a
# const char*. The paths are not written into the compile line, where they
# would make every unit of the program miss ccache in a clone in another
# folder: NAME reads the environment variable NAME, which the program's CTest
# tests set. A program run by hand needs the variables set the same way.
function(orvane_test_paths target)
  set(pairs ${ARGN})
  while(pairs)
    list(POP_FRONT pairs name value)
    target_compile_definitions(${target} PRIVATE
      "${name}=(std::getenv(\"${name}\") ? std::getenv(\"${name}\") : \"\")")
    set_property(TARGET ${target} APPEND PROPERTY ORVANE_TEST_ENVIRONMENT "${name}=${value}")
  endwhile()
endfunction()
