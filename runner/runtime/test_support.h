// Shared pieces of this folder's tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "models/config/vm_config.h"
#include "runner/runtime/runtime_log.h"

namespace corvane::runtime::testing {

// Captures the runtime log for a test's lifetime.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    std::vector<LogLine> lines() const;
    // "<LEVEL> <text>" per line.
    std::vector<std::string> texts() const;

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

VMConfig sampleConfig(std::string name = "Test VM");
void writeFile(const std::filesystem::path& path, const std::string& bytes);
std::string readText(const std::filesystem::path& path);

}  // namespace corvane::runtime::testing
