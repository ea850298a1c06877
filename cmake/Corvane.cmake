# One library per source folder (static, but for the sanitized test build:
# CORVANE_LIBRARY_KIND, cmake/Sanitizers.cmake). Sources are the folder's *.cpp files;
# *_test.cpp files form the folder's test program and *_fuzz.cpp files its
# libFuzzer targets, so a new file needs no edit here.
#
# A fuzz target keeps its inputs beside its source: fuzz_corpus/<target>/ is
# the seed corpus it starts from, fuzz_regressions/<target>/ holds inputs that
# once made it fail. The folder's test program has one test per target that
# feeds every one of those files to the target's entry function, in every
# build (also without clang), so a fault once found stays fixed.

# The size in bytes of source up to which a library's neighbouring sources
# compile as one unit, where its folder gives no UNITY_LIMIT of its own.
set(CORVANE_UNITY_LIMIT 16000 CACHE STRING "Default unity group size of a library's sources, in bytes (0: none)")

set(CORVANE_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# GCC 12 gives a coroutine's frame external linkage and then warns that a
# lambda stored in it has none, for every coroutine template called with a
# lambda (a task's body, an offload to the pool); nothing is shared across
# units by it, so the warning only buries the real ones.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND CORVANE_WARNINGS -Wno-subobject-linkage)
endif()

# Test code is compiled without optimisation in the test build (Debug): with
# the sanitizers, optimising the templates GoogleTest and the JSON library
# expand to doubles its compile time, and the code under test keeps the
# build's level (in the sanitized build that too is -O0, see
# cmake/Sanitizers.cmake). In an optimised build (the benchmarks' Release tree) test
# code is compiled at -O1: at -O3 GCC spends up to twice as long on the
# same test sources (20 s for some units alone), for tests that run no
# faster in any way that matters; the code under test keeps -O3. Extra
# options of test targets go here.
set(CORVANE_TEST_FLAGS "")
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(CORVANE_TEST_FLAGS -O0)
elseif(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
  set(CORVANE_TEST_FLAGS -O1)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Sanitizers.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/PrecompiledHeaders.cmake)

# Sets `out` to "_asio" when the current folder's own files include asio or a
# dependency uses it (its users see asio through its headers), else to "".
function(_corvane_asio_suffix out)
  set(uses OFF)
  file(GLOB files "${CMAKE_CURRENT_SOURCE_DIR}/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" hits REGEX "^[ \t]*#[ \t]*include[ \t]*<asio" LIMIT_COUNT 1)
    if(hits)
      set(uses ON)
      break()
    endif()
  endforeach()
  foreach(dep IN LISTS ARGN)
    if(dep STREQUAL "corvane_asio")
      set(uses ON)
    elseif(TARGET ${dep})
      get_target_property(dep_uses ${dep} CORVANE_USES_ASIO)
      if(dep_uses)
        set(uses ON)
      endif()
    endif()
  endforeach()
  if(uses)
    set(${out} "_asio" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Sets `out` to "_qt" when the target links Qt Widgets, else to "".
function(_corvane_qt_suffix out)
  set(${out} "" PARENT_SCOPE)
  foreach(dep IN LISTS ARGN)
    if(dep STREQUAL "Qt6::Widgets")
      set(${out} "_qt" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Compiles `target`'s `sources` in unity groups: neighbouring sources (in
# name order, so a folder's related files meet) are included into one unit
# up to `limit` bytes of source, which then parses the headers they share
# and compiles the templates they all use once instead of in each. A source
# of more than half the limit stays a unit of its own, so no unit takes
# long. A source whose file-local names clash with a neighbour's is listed
# in UNITY_ALONE and compiled alone too.
#
# A build without precompiled headers compiles every source alone: it is the
# build that proves each source includes what it uses, which a unit of
# several would hide as the header does, and the header's instantiation
# declarations must come before any source's use of the JSON tree.
function(_corvane_unity_groups target limit)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;ALONE" ${ARGN})
  math(EXPR largest "${limit} / 2")
  set(group 0)
  set(size 0)
  set(members "")
  # Closes the current group: a single member compiles as itself.
  macro(_corvane_unity_close)
    list(LENGTH members count)
    if(count GREATER 1)
      set_source_files_properties(${members} PROPERTIES UNITY_GROUP "${target}_${group}")
      math(EXPR group "${group} + 1")
    endif()
    set(size 0)
    set(members "")
  endmacro()
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(file_name "${source}" NAME)
    if(file_name IN_LIST ARG_ALONE)
      continue()
    endif()
    file(SIZE "${source}" bytes)
    if(bytes GREATER largest)
      continue()
    endif()
    math(EXPR grown "${size} + ${bytes}")
    if(grown GREATER limit)
      _corvane_unity_close()
      set(grown ${bytes})
    endif()
    set(size ${grown})
    list(APPEND members "${source}")
  endforeach()
  _corvane_unity_close()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()

# The exit status of a test program whose every case that ran was skipped
# (platform/testsupport/test_main.cpp returns it), which CTest then reports
# as skipped, not passed. Every test entry of a folder gets it at the end of
# the folder's CMakeLists (those corvane_library adds and those the folder
# adds itself, one case or a filter each), so an entry whose cases all skip
# (no qemu, no cloud image) is counted as not run; one with a case that ran
# stays passed or failed. A command that isn't a test program never exits
# with it.
set(CORVANE_SKIPPED_EXIT_STATUS 77)
function(_corvane_mark_skips)
  get_property(entries DIRECTORY PROPERTY TESTS)
  if(entries)
    set_tests_properties(${entries} PROPERTIES SKIP_RETURN_CODE ${CORVANE_SKIPPED_EXIT_STATUS})
  endif()
endfunction()
macro(_corvane_mark_skips_at_end)
  get_property(_corvane_marking DIRECTORY PROPERTY CORVANE_MARKS_SKIPS)
  if(NOT _corvane_marking)
    set_property(DIRECTORY PROPERTY CORVANE_MARKS_SKIPS ON)
    cmake_language(DEFER CALL _corvane_mark_skips)
  endif()
endmacro()

function(corvane_library name)
  _corvane_mark_skips_at_end()
  cmake_parse_arguments(ARG "STATIC" "TEST_SHARDS;UNITY_LIMIT;TEST_UNITY_LIMIT" "DEPS;TEST_DEPS;UNITY_ALONE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(sources ${all_sources})
  list(FILTER sources EXCLUDE REGEX "_(test|fuzz|main)\\.cpp$")
  set(tests ${all_sources})
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  set(fuzzers ${all_sources})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cpp$")

  if(NOT sources)
    # A folder whose sources have not landed yet still yields a library.
    set(placeholder "${CMAKE_CURRENT_BINARY_DIR}/${name}_placeholder.cpp")
    file(WRITE "${placeholder}" "// no sources yet\n")
    set(sources "${placeholder}")
  endif()
  # STATIC: a library of the tests' own, which links GoogleTest (Debian
  # ships only its archives): static, it stays in the programs that link it,
  # so that each has one copy of GoogleTest.
  set(kind ${CORVANE_LIBRARY_KIND})
  if(ARG_STATIC)
    set(kind STATIC)
  endif()
  add_library(${name} ${kind} ${sources})
  # A library that must be linked whole ($<LINK_LIBRARY:WHOLE_ARCHIVE,x>,
  # whose objects register themselves when loaded) is whole anyway when
  # shared: the loader runs every initialiser of a shared object it loads.
  if(CORVANE_LIBRARY_KIND STREQUAL "SHARED")
    list(TRANSFORM ARG_DEPS REPLACE "^\\$<LINK_LIBRARY:WHOLE_ARCHIVE,(.*)>$" "\\1")
    list(TRANSFORM ARG_TEST_DEPS REPLACE "^\\$<LINK_LIBRARY:WHOLE_ARCHIVE,(.*)>$" "\\1")
  endif()
  # A build without tests (the run command's) builds the programs and what
  # they link, not every library the tests or the developers' harnesses use.
  if(NOT CORVANE_TESTS)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  # A library's sources compile in unity groups of up to UNITY_LIMIT bytes
  # (CORVANE_UNITY_LIMIT where the folder names none): the templates and
  # inline functions its sources share are then optimised and emitted once
  # per group, not once per source, which is most of an optimised unit's
  # time. A source of more than half the limit stays alone, as does a
  # folder's single source. UNITY_LIMIT 0 keeps every source alone.
  set(limit ${CORVANE_UNITY_LIMIT})
  if(DEFINED ARG_UNITY_LIMIT)
    set(limit ${ARG_UNITY_LIMIT})
  endif()
  if(limit GREATER 0)
    _corvane_unity_groups(${name} ${limit} SOURCES ${sources} ALONE ${ARG_UNITY_ALONE})
  endif()
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS} ${CORVANE_LIBRARY_FLAGS})
  _corvane_asio_suffix(asio ${ARG_DEPS})
  if(asio)
    target_link_libraries(${name} PUBLIC corvane_asio)
    set_target_properties(${name} PROPERTIES CORVANE_USES_ASIO ON)
  endif()
  _corvane_qt_suffix(qt ${ARG_DEPS})
  corvane_use_pch(${name} library${asio}${qt})
  # The kind of its precompiled header, which _corvane_instrument_for_fuzzers
  # swaps for the instrumented one when a fuzz target links the library.
  set_target_properties(${name} PROPERTIES CORVANE_PCH_KIND "${asio}${qt}")

  # Each fuzz target's source is compiled once, its libFuzzer entry points
  # renamed after the target, into an object library that both the fuzzer and
  # the folder's test program link: several targets can share one program.
  set(bodies "")
  if(CORVANE_TESTS OR CORVANE_FUZZERS)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(fuzz_name "${fuzzer}" NAME_WE)
      add_library(${fuzz_name}_body OBJECT "${fuzzer}")
      target_link_libraries(${fuzz_name}_body PUBLIC ${name} corvane_fuzz_support)
      target_compile_definitions(${fuzz_name}_body PRIVATE
                                 LLVMFuzzerTestOneInput=corvaneFuzzEntry_${fuzz_name}
                                 LLVMFuzzerInitialize=corvaneFuzzInitialize_${fuzz_name})
      target_compile_options(${fuzz_name}_body PRIVATE ${CORVANE_WARNINGS} ${CORVANE_FUZZ_FLAGS})
      if(CORVANE_FUZZ_FLAGS)
        corvane_use_pch(${fuzz_name}_body library_fuzzed${asio})
      else()
        corvane_use_pch(${fuzz_name}_body library${asio})
      endif()
      set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_BODIES ${fuzz_name}_body)
      list(APPEND bodies ${fuzz_name}_body)
    endforeach()
  endif()

  if(CORVANE_TESTS AND (tests OR fuzzers))
    # One test per fuzz target runs it over the inputs it keeps in the tree.
    set(fuzz_tests "")
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(fuzz_name "${fuzzer}" NAME_WE)
      set(fuzz_test "${CMAKE_CURRENT_BINARY_DIR}/${fuzz_name}_inputs_test.cpp")
      set(folder "${CMAKE_CURRENT_SOURCE_DIR}")
      file(CONFIGURE OUTPUT "${fuzz_test}" @ONLY CONTENT [[
// Generated by cmake/Corvane.cmake: @fuzz_name@ over its seed corpus and
// the inputs that once made it fail.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/testsupport/fuzz_inputs.h"

extern "C" int corvaneFuzzEntry_@fuzz_name@(const std::uint8_t* data, std::size_t size);

TEST(FuzzInputs, @fuzz_name@) {
    corvane::testing::feedFuzzInputs("@folder@", "@fuzz_name@", &corvaneFuzzEntry_@fuzz_name@);
}
]])
      list(APPEND fuzz_tests "${fuzz_test}")
    endforeach()

    add_executable(${name}_test ${tests} ${fuzz_tests})
    # A test program's sources are small and share GoogleTest's templates and
    # the folder's headers, which one unit per source would each compile. The
    # runs of the fuzz targets over their inputs stay apart and last: a fuzz
    # entry installs its process-wide hooks (a log sink, say) for good, which
    # the tests of the program must not run after. A program whose tests
    # each include much (the application's end-to-end tests include its
    # whole assembly: seconds of headers and templates each) sets a lower
    # TEST_UNITY_LIMIT, so that no group of them becomes a long unit.
    set(test_limit 36000)
    if(ARG_TEST_UNITY_LIMIT)
      set(test_limit ${ARG_TEST_UNITY_LIMIT})
    endif()
    _corvane_unity_groups(${name}_test ${test_limit} SOURCES ${tests} ALONE ${ARG_UNITY_ALONE})
    # corvane_test_main gives every test program fresh HOME and system folders.
    target_link_libraries(${name}_test PRIVATE ${name} ${bodies} corvane_testsupport corvane_test_main
                          ${ARG_TEST_DEPS} GTest::gmock)
    target_compile_options(${name}_test PRIVATE ${CORVANE_WARNINGS} ${CORVANE_TEST_FLAGS})
    corvane_use_pch(${name}_test test${asio}${qt})
    # One CTest entry per program, not per test case: under the sanitizers a
    # process takes half a second to start and end, which a thousand test
    # cases would each pay. A program whose cases run for long is split into
    # TEST_SHARDS entries (GoogleTest's own sharding: each runs every Nth
    # case), so that no entry runs for long on a machine of two cores and the
    # entries share the cores; the larger a program's count, the earlier
    # CTest starts its entries.
    set(shards 1)
    if(ARG_TEST_SHARDS)
      set(shards ${ARG_TEST_SHARDS})
    endif()
    file(RELATIVE_PATH relative_folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    if(shards EQUAL 1)
      add_test(NAME ${name}_test COMMAND ${name}_test)
      set(entries ${name}_test)
      set_tests_properties(${name}_test PROPERTIES
                           ENVIRONMENT "CORVANE_TEST_BINARY_DIR=${PROJECT_BINARY_DIR}")
    else()
      set(entries "")
      math(EXPR last "${shards} - 1")
      foreach(shard RANGE ${last})
        math(EXPR number "${shard} + 1")
        set(entry "${name}_test.${number}of${shards}")
        add_test(NAME ${entry} COMMAND ${name}_test)
        set_tests_properties(${entry} PROPERTIES
          ENVIRONMENT "CORVANE_TEST_BINARY_DIR=${PROJECT_BINARY_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}"
          COST ${shards})
        list(APPEND entries ${entry})
      endforeach()
    endif()
    # `ctest -L app` runs the desktop application's tests alone.
    if(relative_folder MATCHES "^app/")
      set_tests_properties(${entries} PROPERTIES LABELS app)
    endif()
  endif()

  if(CORVANE_FUZZERS)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(fuzz_name "${fuzzer}" NAME_WE)
      set(entry "${CMAKE_CURRENT_BINARY_DIR}/${fuzz_name}_entry.cpp")
      file(CONFIGURE OUTPUT "${entry}" @ONLY CONTENT [[
// Generated by cmake/Corvane.cmake: libFuzzer's entry points of @fuzz_name@,
// whose source is compiled with them renamed after the target.
#include <cstddef>
#include <cstdint>

extern "C" int corvaneFuzzEntry_@fuzz_name@(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int corvaneFuzzInitialize_@fuzz_name@(int* argc, char*** argv);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return corvaneFuzzEntry_@fuzz_name@(data, size);
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return corvaneFuzzInitialize_@fuzz_name@ != nullptr ? corvaneFuzzInitialize_@fuzz_name@(argc, argv) : 0;
}
]])
      add_executable(${fuzz_name} "${entry}")
      target_link_libraries(${fuzz_name} PRIVATE ${fuzz_name}_body ${name})
      target_compile_options(${fuzz_name} PRIVATE ${CORVANE_WARNINGS} ${CORVANE_FUZZ_FLAGS})
      target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZ_MANIFEST
                   "${fuzz_name}\t$<TARGET_FILE:${fuzz_name}>\t${CMAKE_CURRENT_SOURCE_DIR}")
    endforeach()
  endif()
endfunction()

function(corvane_executable name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_compile_options(${name} PRIVATE ${CORVANE_WARNINGS} ${CORVANE_LIBRARY_FLAGS})
  _corvane_asio_suffix(asio ${ARG_DEPS})
  _corvane_qt_suffix(qt ${ARG_DEPS})
  corvane_use_pch(${name} library${asio}${qt})
  if(ARG_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIRECTORY}")
  endif()
  # A program outside the installed tree is a harness or driver of the tests
  # and the developers: a build without tests leaves it out of its default
  # target (what needs one, as the run command needs corvane-request, names
  # it).
  string(FIND "${ARG_OUTPUT_DIRECTORY}/" "${CORVANE_APP_DIR}/" in_tree)
  if(NOT CORVANE_TESTS AND NOT in_tree EQUAL 0)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# Adds `target`'s libraries of ours (what it links, and what they link in
# turn) that are not in `seen` yet to `seen`.
function(_corvane_link_closure target seen)
  set(found ${${seen}})
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    if(type MATCHES "^(STATIC|SHARED)_LIBRARY$")
      if(current IN_LIST found)
        continue()
      endif()
      list(APPEND found ${current})
    endif()
    foreach(link IN LISTS links)
      # $<LINK_ONLY:x> names x; the markers of links made in another folder
      # (::@...) and conditions name no library of ours.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^::@" OR link MATCHES "\\$<")
        continue()
      endif()
      list(APPEND pending ${link})
    endforeach()
  endwhile()
  set(${seen} ${found} PARENT_SCOPE)
endfunction()

# Instruments for libFuzzer every library a fuzz target's body links, and
# only those: the coverage of the others would never be read. Runs once the
# whole tree is declared, when every link is known.
function(_corvane_instrument_for_fuzzers)
  if(NOT CORVANE_FUZZ_FLAGS)
    return()
  endif()
  get_property(bodies GLOBAL PROPERTY CORVANE_FUZZ_BODIES)
  set(libraries "")
  foreach(body IN LISTS bodies)
    _corvane_link_closure(${body} libraries)
  endforeach()
  foreach(library IN LISTS libraries)
    target_compile_options(${library} PRIVATE ${CORVANE_FUZZ_FLAGS})
    get_target_property(kind ${library} CORVANE_PCH_KIND)
    if(NOT kind STREQUAL "kind-NOTFOUND")
      set(holder corvane_pch_library_fuzzed${kind})
      if(NOT TARGET ${holder})
        _corvane_pch_holder(${holder} library_fuzzed${kind})
        set_property(GLOBAL APPEND PROPERTY CORVANE_LIBRARY_CODE_TARGETS ${holder})
      endif()
      set_target_properties(${library} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${holder})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _corvane_instrument_for_fuzzers)

# Compiles with CORVANE_UNOPTIMISED_FLAGS the library code (libraries,
# programs, fuzz targets' bodies) and the holders of its precompiled headers,
# which must match their users' level. Runs after
# _corvane_instrument_for_fuzzers, which adds the instrumented holders.
function(_corvane_unoptimise_library_code)
  if(NOT CORVANE_UNOPTIMISED_FLAGS)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY CORVANE_LIBRARY_CODE_TARGETS)
  list(REMOVE_DUPLICATES targets)
  foreach(target IN LISTS targets)
    target_compile_options(${target} PRIVATE ${CORVANE_UNOPTIMISED_FLAGS})
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _corvane_unoptimise_library_code)

# fuzz_targets.tsv in the build folder: one line per fuzz target, "name,
# program, source folder" separated by tabs, for scripts/test.sh.
function(_corvane_write_fuzz_manifest)
  get_property(lines GLOBAL PROPERTY CORVANE_FUZZ_MANIFEST)
  set(content "")
  foreach(line IN LISTS lines)
    string(APPEND content "${line}\n")
  endforeach()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fuzz_targets.tsv" CONTENT "${content}")
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _corvane_write_fuzz_manifest)
