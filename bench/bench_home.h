// A private HOME and system root for a benchmark, made at first use and
// removed at exit, so a benchmark never touches the user's files or sockets.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace corvane::bench {

struct Environment {
    Environment() {
        char pattern[] = "/tmp/corvane-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("CORVANE_SYSTEM_ROOT", root.c_str(), 1);
    }
    ~Environment() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path root;
};

inline Environment& environment() {
    static Environment instance;
    return instance;
}

// Ends the benchmark at once (threads it started may still run, so no
// destructor is waited for), without leaving its private HOME behind.
[[noreturn]] inline void exitNow(int status) {
    std::error_code ignored;
    std::filesystem::remove_all(environment().root, ignored);
    std::_Exit(status);
}

}  // namespace corvane::bench
