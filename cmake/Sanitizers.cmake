# The test build (CORVANE_SANITIZE, clang): one build serves the tests and the
# fuzz targets. Every program runs under AddressSanitizer and
# UndefinedBehaviorSanitizer, and any report ends the program with a failure;
# the fuzz targets' own code and every library a fuzz target links also carry
# libFuzzer's coverage instrumentation (CORVANE_FUZZ_FLAGS, added to those
# libraries once the whole tree is declared, see cmake/Corvane.cmake), so the
# fuzz targets link the same libraries the tests use. Libraries no fuzz
# target links (the application's, the service's assembly) are left without
# it: nothing would read their coverage.
#
# CORVANE_LIBRARY_FLAGS, CORVANE_FUZZ_FLAGS and CORVANE_TEST_FLAGS
# (cmake/Corvane.cmake) are the per-kind compile options, which the
# precompiled headers of cmake/PrecompiledHeaders.cmake follow;
# CORVANE_FUZZERS says whether the *_fuzz.cpp targets are built.
option(CORVANE_SANITIZE
  "Build with AddressSanitizer and UBSan, libraries instrumented for the fuzz targets (needs clang)" OFF)

set(CORVANE_LIBRARY_FLAGS "")
set(CORVANE_FUZZ_FLAGS "")
set(CORVANE_FUZZERS OFF)
set(CORVANE_UNOPTIMISED_FLAGS "")

if(CORVANE_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVANE_SANITIZE needs clang: configure a fresh build folder with CC=clang CXX=clang++.")
  endif()
  # clang 14 cannot emit coroutines under UBSan's function-type check. Stack
  # use after return is never looked for (it needs ASAN_OPTIONS), so its
  # checks are left out of every function rather than compiled and skipped.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=all
                      -fsanitize-address-use-after-return=never -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=function)
  # The runtime's default options (see the source) go into every program
  # declared after this, as an object of the program's own: an archive's
  # member would never be linked, the runtime's weak definition standing in
  # for it, and a whole archive would bring a second copy.
  add_library(corvane_sanitizer_options OBJECT "${CMAKE_CURRENT_LIST_DIR}/sanitizer_options.cpp")
  link_libraries("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:corvane_sanitizer_options>")
  set(CORVANE_FUZZ_FLAGS -fsanitize=fuzzer-no-link)
  # In the test build (Debug) library code is compiled without optimisation
  # (but for base's, see base/CMakeLists.txt),
  # as test code is (CORVANE_UNOPTIMISED_FLAGS, added once the whole tree is
  # declared, see cmake/Corvane.cmake): sanitized, a unit compiles in about
  # half the time it takes at -O1, most of a two-core build's library
  # minutes, and the tests that run it wait on Qt, the programs and the
  # guests they start far more than on it. The fuzz targets' libraries are
  # no exception: the tests replay only the inputs kept in the tree, and the
  # fuzzing step runs for a time budget, not a number of inputs.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(CORVANE_UNOPTIMISED_FLAGS -O0)
  endif()

  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=fuzzer")
  check_cxx_source_compiles([[
    #include <cstddef>
    #include <cstdint>
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }
  ]] CORVANE_HAVE_LIBFUZZER)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(CORVANE_HAVE_LIBFUZZER)
    set(CORVANE_FUZZERS ON)
  else()
    message(WARNING "clang's libFuzzer runtime is missing (Debian: libclang-rt-14-dev); the fuzz targets are not built.")
  endif()
endif()

# The kind of every library of ours (CORVANE_LIBRARY_KIND). The sanitized
# test build links them as shared objects: its two hundred test programs,
# fuzz targets and installed programs would each carry a copy of the
# unoptimised, instrumented code of everything they link (150-270 MB each,
# 15 GiB in all, most of the build's disk and much of its link time), where
# shared they carry only their own. Every other build (the run command's,
# the benchmarks', the installed tree) links them statically, as shipped.
#
# Each shared library names only the libraries it calls (--as-needed), as a
# static link includes only the objects a program calls: otherwise every one
# would load all the system libraries its dependencies link (libcrypto,
# which the security layer opens only at its first digest, among them).
if(CORVANE_SANITIZE AND CORVANE_TESTS)
  set(CORVANE_LIBRARY_KIND SHARED)
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,--as-needed -Wl,-Bsymbolic-functions")
else()
  set(CORVANE_LIBRARY_KIND STATIC)
endif()
