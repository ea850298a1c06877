// The service's self-test (the command-line mode "self-test"): checks of
// the configuration store's field merge with a write that happens while the
// user edits, the storage-location overlap rule, bundle naming, JSON
// equality and the configuration coding with its legacy key, run in a
// temporary folder that is removed afterwards; the VM library is never
// touched.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace corvane::service {

struct SelfTestResult {
    // "[PASS] <check>" or "[FAIL] <check>" per check, then an empty line and
    // "All self-tests passed." or "<N> failure(s).".
    std::vector<std::string> lines;
    bool passed = false;  // the mode exits 0 when true, else 1
};

// Runs between the other writer's save and the merge of the first group,
// given the file (tests use it to make the merge fail).
using SelfTestInterference = std::function<void(const std::filesystem::path& configFile)>;

SelfTestResult runSelfTest(const SelfTestInterference& interference = {});

}  // namespace corvane::service
