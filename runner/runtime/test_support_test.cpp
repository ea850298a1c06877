// Definitions of test_support.h (compiled into the test program only).
#include "runner/runtime/test_support.h"

#include <fstream>
#include <sstream>

namespace corvane::runtime::testing {

CapturedLog::CapturedLog() {
    setRuntimeLogSink([this](const LogLine& line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    });
}
CapturedLog::~CapturedLog() { setRuntimeLogSink({}); }

std::vector<LogLine> CapturedLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}
std::vector<std::string> CapturedLog::texts() const {
    std::vector<std::string> result;
    for (const LogLine& line : lines()) result.push_back(std::string(logLevelName(line.level)) + " " + line.text);
    return result;
}

VMConfig sampleConfig(std::string name) {
    VMConfig config;
    config.id = *UUID::parse("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
    config.name = std::move(name);
    config.cpuCount = 2;
    config.memoryMB = 4096;
    config.macAddress = "02:00:00:00:00:01";
    config.createdAt = Date::fromSecondsSince1970(1700000000);
    return config;
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace corvane::runtime::testing
