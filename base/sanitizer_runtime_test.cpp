// The sanitized build's runtime options, as a program of that build starts
// with them. Its leak check at exit scanned ranges clang 14's runtime had
// guessed for blocks of dynamic thread-local storage, and died on a bogus one
// now and then (a test that passed then failed at exit). Every program of the
// build leaves those blocks to the heap scan.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_TEST_HAS_ASAN 1
#endif
#endif

#ifdef CORVANE_TEST_HAS_ASAN
namespace {

// What a copy of this test program prints to its standard output and error
// when it only lists its tests, with `options` as its ASAN_OPTIONS.
std::string outputOfACopy(const std::string& options)
{
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = "ASAN_OPTIONS='" + options + "' '" + program + "' --gtest_list_tests 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 4096> buffer{};
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) output.append(buffer.data(), n);
    ::pclose(pipe);
    return output;
}

// The value the runtime's help gives for `flag` ("true", "false", or empty
// when the help doesn't name it).
std::string currentValue(const std::string& help, const std::string& flag)
{
    const auto at = help.find("\t" + flag + "\n");
    if (at == std::string::npos) return {};
    const std::string marker = "(Current Value: ";
    const auto value = help.find(marker, at);
    if (value == std::string::npos) return {};
    const auto end = help.find(')', value);
    return help.substr(value + marker.size(), end - value - marker.size());
}

}  // namespace
#endif

TEST(SanitizerRuntime, ProgramsLeaveDynamicThreadStorageToTheHeapScan)
{
#ifndef CORVANE_TEST_HAS_ASAN
    GTEST_SKIP() << "This build has no AddressSanitizer runtime, so it has no options to check.";
#else
    EXPECT_EQ(currentValue(outputOfACopy("help=1"), "intercept_tls_get_addr"), "false");
    // A program's own options still win over the build's.
    EXPECT_EQ(currentValue(outputOfACopy("help=1:intercept_tls_get_addr=1"), "intercept_tls_get_addr"), "true");
    // The rest of the runtime's defaults stay: leaks are still looked for.
    EXPECT_EQ(currentValue(outputOfACopy("help=1"), "detect_leaks"), "true");
#endif
}
