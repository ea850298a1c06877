// Shared pieces of this folder's tests.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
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

// A network host on a Unix socket in a temporary folder that answers each
// request line with the next scripted reply; it stops listening once every
// reply was sent. Read `requests` and `connections` after it was destroyed
// or once its replies are used up.
class FakeNetworkHost {
public:
    FakeNetworkHost(std::filesystem::path path, std::vector<std::string> replies);
    ~FakeNetworkHost();
    FakeNetworkHost(const FakeNetworkHost&) = delete;
    FakeNetworkHost& operator=(const FakeNetworkHost&) = delete;
    std::vector<std::string> requests;
    int connections = 0;

private:
    std::filesystem::path path_;
    int listen_ = -1;
    std::thread thread_;
};

}  // namespace corvane::runtime::testing
