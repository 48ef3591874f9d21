# pivra_library(NAME SOURCES ... DEPS ...): one static library per component,
# named pivra_NAME, with the source tree root on its include path. Its
# sources are compiled a few at a time as one unit (CMake's unity build):
# the headers they share, the standard library's and fmt's above all, are
# parsed and their templates instantiated and optimised once per batch
# instead of once per file, which takes a third to a half off the code's
# compile time in every build. Names at file scope (anonymous namespaces
# included) therefore share one scope within a library: give them names
# of their own. A file also sees what the files before it in its batch
# included: -DPIVRA_UNITY_BUILD=OFF compiles each file alone, to check that
# it includes what it uses.
function(pivra_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(pivra_${name} STATIC ${A_SOURCES})
  set_target_properties(pivra_${name} PROPERTIES UNITY_BUILD ${PIVRA_UNITY_BUILD})
  # A file's own types in an anonymous namespace, held by a named class, are
  # what that file is for; g++ warns of them once the file is included.
  target_compile_options(pivra_${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  target_include_directories(pivra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pivra_${name} PUBLIC ${A_DEPS})
endfunction()

# pivra_test(NAME SOURCES ... DEPS ... [LABELS label] [COST n]
#            [RELEASE_STAGE] [ONE_PROCESS]): one GoogleTest binary, registered
# with ctest test by test (with ONE_PROCESS as one ctest test running the
# whole binary, for tests that share a server started once per process).
# The test code itself is built at -O0 whatever the build type (the code
# under test keeps the build's level): it is most of what the suite
# compiles, and its optimisation passes, slowest under the sanitizers'
# instrumentation, took half of that time while the tests spend theirs
# in the code under test, in peers and in waits. COST makes ctest start a long test early, so it does not run
# alone at the end. With PIVRA_TESTS
# "release-only", a test without RELEASE_STAGE is neither built by default
# nor registered (its target exists, for the settings made on it later).
# One label at most: the test properties take no list.
function(pivra_test name)
  cmake_parse_arguments(A "RELEASE_STAGE;ONE_PROCESS" "COST;LABELS" "SOURCES;DEPS" ${ARGN})
  set(skip FALSE)
  if(PIVRA_TESTS STREQUAL "release-only" AND NOT A_RELEASE_STAGE)
    set(skip TRUE)
  endif()
  if(skip)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
  else()
    add_executable(${name} ${A_SOURCES})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main fmt::fmt Threads::Threads)
  target_compile_options(${name} PRIVATE -O0 -pthread)
  pivra_test_pch()
  target_precompile_headers(${name} REUSE_FROM pivra_test_pch)
  if(skip)
    return()
  endif()
  set(props TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_COST)
    list(APPEND props COST ${A_COST})
  endif()
  if(A_ONE_PROCESS)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# The headers nearly every test unit includes (the test framework, the
# standard library's containers, threads, time and files, fmt), parsed
# once per build into a precompiled header that every test target uses,
# instead of once per test unit. The test targets share
# the flags it is built with (-O0, the build's sanitizer). A precompiled
# header defeats ccache unless ccache is told to trust it. As with the
# libraries' batches, a test unit sees these headers whether it includes
# them or not: -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON builds without them.
function(pivra_test_pch)
  if(TARGET pivra_test_pch)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/pivra_test_pch.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "")
  add_library(pivra_test_pch OBJECT EXCLUDE_FROM_ALL ${src})
  target_link_libraries(pivra_test_pch PRIVATE GTest::gmock GTest::gtest fmt::fmt Threads::Threads)
  # -pthread as some of the tests' libraries bring it (its macro must match).
  target_compile_options(pivra_test_pch PRIVATE -O0 -pthread)
  target_precompile_headers(pivra_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h>
    <algorithm> <atomic> <chrono> <condition_variable> <deque> <expected>
    <filesystem> <fstream> <functional> <future> <map> <memory> <mutex>
    <optional> <set> <string> <string_view> <thread> <variant> <vector>)
endfunction()

include(GoogleTest)
