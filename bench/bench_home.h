// A private HOME and system root for a benchmark, made at first use and
// removed at exit, so a benchmark never touches the user's files or sockets.
#pragma once

#include <stdlib.h>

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

}  // namespace corvane::bench
