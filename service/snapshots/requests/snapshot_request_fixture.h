// What the snapshot request tests share: a VM in the default storage
// location, an operation store whose every announced record is kept, the
// fake runner started for a VM, and readers of the task history.
// Test-only, header-only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/records/durable_operation.h"
#include "service/core/library_scan.h"
#include "service/core/operation_store.h"
#include "service/core/runner_registry.h"
#include "service/dispatch/operation_updates.h"

extern char** environ;

namespace corvane::service::snapshot_testing {

namespace fs = std::filesystem;

// The finished records of the task history, oldest first.
inline std::vector<DurableOperationRecord> history() {
    std::vector<DurableOperationRecord> records;
    std::istringstream lines(platform::tryReadFile(OperationStore::historyPath()).value_or(""));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) records.push_back(decodeJSON<DurableOperationRecord>(line));
    return records;
}

// Every record the store announced, in order.
class AnnouncedRecords {
public:
    explicit AnnouncedRecords(OperationStore& store) {
        store.setOnChange([this](const DurableOperationRecord& record) {
            const std::lock_guard guard(lock_);
            records_.push_back(record);
        });
    }
    std::vector<DurableOperationRecord> all() const {
        const std::lock_guard guard(lock_);
        return records_;
    }

private:
    mutable std::mutex lock_;
    std::vector<DurableOperationRecord> records_;
};

// A VM bundle "<name>.corvane" in the default storage location, with its
// config.json and the files given.
inline VMItem makeVM(const std::string& name, const Json& extraKeys = Json::object()) {
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
    config.os = OSKind::linux;
    const fs::path bundle = StorageLocationStore::defaultLocationURL() / (name + ".corvane");
    fs::create_directories(bundle);
    Json document = parseJSON(writeVMConfigJSON(config));
    for (const auto& [key, value] : extraKeys.items()) document[key] = value;
    platform::writeFileAtomically(bundle / "config.json", writeJSON(document, JSONStyle::pretty));
    for (const VMItem& item : scanLibrary(StorageLocationStore::rootURLs()).items)
        if (item.config.id == config.id) return item;
    throw std::runtime_error("The test VM didn't scan.");
}

// The fake runner serving a VM, started directly (named like the runner,
// so the registry takes it for one) and ended by its pid.
class FakeRunner {
public:
    FakeRunner(const fs::path& folder, const VMItem& vm, const Json& behaviour) : vmID_(vm.config.id.string()) {
        Json how = behaviour;
        how["announce"] = false;
        commandLog_ = folder / (UUID::random().string() + "-commands.jsonl");
        how["commandLog"] = commandLog_.string();
        std::ofstream(vm.bundleURL / "fake-runner.json") << how.dump();
        const fs::path program = folder / "CorvaneVMRunner";
        if (!fs::exists(program)) fs::copy_file(CORVANE_FAKE_RUNNER, program);
        std::vector<std::string> arguments{program.string(), "run",  "--vm-id", vmID_, "--bundle-path",
                                           vm.bundleURL.string(), "--show-window", "0"};
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
        // Reaped as soon as it ends, so that a runner that exits by itself
        // is gone for whoever checks its pid.
        if (pid_ > 0)
            reaper_ = std::thread([this, pid = pid_] {
                ::waitpid(pid, nullptr, 0);
                reaped_ = true;
            });
        for (int tries = 0; pid_ > 0 && tries < 1000 && !RunnerRegistry().record(vmID_) && !reaped_; ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~FakeRunner() {
        end();
    }
    FakeRunner(const FakeRunner&) = delete;
    FakeRunner& operator=(const FakeRunner&) = delete;

    pid_t pid() const { return pid_; }
    std::optional<RunnerRecord> record() const { return RunnerRegistry().record(vmID_); }
    // The commands it received, in order.
    std::vector<Json> commands() const {
        std::vector<Json> commands;
        std::istringstream lines(platform::tryReadFile(commandLog_).value_or(""));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) commands.push_back(parseJSON(line));
        return commands;
    }
    // Ends it as a runner that quit would: gone, and its record with it.
    void end() {
        if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
        if (reaper_.joinable()) reaper_.join();
        pid_ = 0;
        std::error_code ignored;
        fs::remove(RunnerRegistry::recordPath(vmID_), ignored);
    }
    // Whether it has ended.
    bool ended() const { return reaped_; }

private:
    std::string vmID_;
    fs::path commandLog_;
    pid_t pid_ = 0;
    std::atomic<bool> reaped_{false};
    std::thread reaper_;
};

}  // namespace corvane::service::snapshot_testing
