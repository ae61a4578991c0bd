# Shared build settings and helpers for every Vantrel target.

add_library(vantrel_options INTERFACE)
# VANTREL_SANITIZE names the sanitizer of every target that takes vantrel_options.
string(TOLOWER "${VANTREL_SANITIZE}" _vantrel_sanitize)
if(_vantrel_sanitize STREQUAL "thread")
  set(_vantrel_sanitizer_flags -fsanitize=thread -fno-omit-frame-pointer)
  # ThreadSanitizer does not follow std::atomic_thread_fence. Asio fences each handler's call
  # (its scheduler's lock orders the handler's memory already: no fence), and its reference
  # counts (a shared executor's, for one) end with a release decrement and an acquire fence,
  # which ThreadSanitizer takes for a race with the delete that follows: Boost's own count, an
  # acquire-release decrement it follows, takes their place.
  target_compile_definitions(vantrel_options INTERFACE BOOST_ASIO_DISABLE_FENCED_BLOCK BOOST_ASIO_DISABLE_STD_ATOMIC)
elseif(_vantrel_sanitize MATCHES "^(address|on|yes|true|1)$")
  set(_vantrel_sanitizer_flags -fsanitize=address,undefined -fno-omit-frame-pointer)
  # Every program (not the libraries) starts leak tracking only once the shared libraries'
  # constructors have run: see the file.
  target_sources(vantrel_options INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${CMAKE_SOURCE_DIR}/tools/sanitizers/lsan_library_start.cpp>)
elseif(_vantrel_sanitize MATCHES "^(off|no|false|0|)$")
  set(_vantrel_sanitizer_flags)
else()
  message(FATAL_ERROR "VANTREL_SANITIZE is '${VANTREL_SANITIZE}': say OFF, address or thread")
endif()
# A sanitized program runs several times slower: the time limits of the tests (guards against a
# hang, never a measure of speed) are multiplied by this (the asan preset sets it).
set(VANTREL_TEST_TIMEOUT_FACTOR 1 CACHE STRING "Factor of every test's time limit")
if(_vantrel_sanitizer_flags)
  target_compile_options(vantrel_options INTERFACE ${_vantrel_sanitizer_flags})
  target_link_options(vantrel_options INTERFACE ${_vantrel_sanitizer_flags})
endif()

set(_vantrel_warning_flags -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  -fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
if(VANTREL_WERROR)
  list(APPEND _vantrel_warning_flags -Werror)
endif()
target_compile_options(vantrel_options INTERFACE ${_vantrel_warning_flags})
# The warnings alone, for code loaded into programs that are not ours: the GStreamer plug-in,
# which GStreamer's plug-in scanner refuses when it is built with a sanitizer (the scanner does
# not load the sanitizer's run-time library first).
add_library(vantrel_warnings INTERFACE)
target_compile_options(vantrel_warnings INTERFACE ${_vantrel_warning_flags})

target_include_directories(vantrel_options INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
# Asio is compiled once (src/runtime/asio_impl.cpp) instead of in every file that includes it.
target_compile_definitions(vantrel_options INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_REGEX
  BOOST_PROCESS_V2_SEPARATE_COMPILATION
  VANTREL_VERSION="${PROJECT_VERSION}")

# The source folder's path lives in one generated header, included only by the tests and
# benchmarks that read files of the tree: compile lines stay the same in every clone, so the
# compiler cache hits for a checkout in any folder.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/vantrel/source_dir.hpp
  CONTENT "#pragma once\n#define VANTREL_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\"\n")

# Every ctest test runs through this launcher: a TMPDIR of its own beneath the outer one, removed
# with everything in it when the test ends, so runs at once on one machine share no temporary
# file and a run leaves nothing behind. Write it before the test's command:
#   add_test(NAME x COMMAND ${VANTREL_TEST_LAUNCHER} <command> <args>...)
# and set it as CROSSCOMPILING_EMULATOR of a target whose tests gtest_discover_tests adds.
set(VANTREL_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/run_with_own_tmpdir.sh)

# vantrel_library(NAME <target> [DIRS <dir>...] [SOURCES <file>...] [DEPS <target>...] [UNITY])
# Builds a static library from every .cpp in DIRS (not recursive) plus SOURCES.
function(vantrel_library)
  cmake_parse_arguments(ARG "UNITY" "NAME" "DIRS;SOURCES;DEPS" ${ARGN})
  set(_sources ${ARG_SOURCES})
  foreach(_dir IN LISTS ARG_DIRS)
    file(GLOB _found CONFIGURE_DEPENDS ${_dir}/*.cpp)
    list(APPEND _sources ${_found})
  endforeach()
  add_library(${ARG_NAME} STATIC ${_sources})
  target_link_libraries(${ARG_NAME} PUBLIC vantrel_options ${ARG_DEPS})
  if(ARG_UNITY)
    set_target_properties(${ARG_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# vantrel_test(AREA <label> [DIRS <dir>...] [SOURCES <file>...] [DEPS <target>...] [ENV <k=v>...] [TIMEOUT s])
# One GoogleTest executable per area, labelled with the area; ctest -L <area> runs it.
# TIMEOUT ends a hung program: it leaves room for the program's run on a machine four times
# oversubscribed (several times its run on an idle one), never a measure of its speed.
function(vantrel_test)
  cmake_parse_arguments(ARG "" "AREA;TIMEOUT" "DIRS;SOURCES;DEPS;ENV" ${ARGN})
  set(_sources ${ARG_SOURCES})
  foreach(_dir IN LISTS ARG_DIRS)
    file(GLOB _found CONFIGURE_DEPENDS ${_dir}/*.cpp)
    list(APPEND _sources ${_found})
  endforeach()
  set(_target test_${ARG_AREA})
  add_executable(${_target} ${_sources})
  target_link_libraries(${_target} PRIVATE vantrel_options ${ARG_DEPS} GTest::gmock vantrel_test_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${VANTREL_TEST_TIMEOUT_FACTOR}")
  add_test(NAME ${ARG_AREA} COMMAND ${VANTREL_TEST_LAUNCHER} $<TARGET_FILE:${_target}> --gtest_color=no)
  set_tests_properties(${ARG_AREA} PROPERTIES LABELS ${ARG_AREA} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "${ARG_ENV}")
endfunction()
