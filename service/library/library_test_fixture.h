// The fixture the library's tests share: a temporary home with the default
// storage location, a context whose runner, installation and push seams the
// tests steer, the service log lines and the task-history records it made.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"
#include "service/core/operation_store.h"
#include "service/core/service_error.h"
#include "service/library/library_context.h"

namespace corvane::service::library_testing {

namespace fs = std::filesystem;

// Every push, in order: "forwards <vmID> <json>" or "trust <vmID> <json>".
class RecordingPush : public RunnerPush {
public:
    // The lock keeps concurrent pushes from corrupting the list. Tests read pushes directly
    // without it, so they have to do so once no push can still be running.
    void pushPortForwards(const std::string& vmID, const std::string& forwardsJSON) override {
        std::lock_guard guard(lock_);
        pushes.push_back("forwards " + vmID + " " + forwardsJSON);
    }
    void pushTrustPolicy(const std::string& vmID, const VMTrustPolicy& policy) override {
        std::lock_guard guard(lock_);
        // The policy is turned to text at the time of the call, so a later change to it doesn't
        // alter the recorded entry.
        pushes.push_back("trust " + vmID + " " + writeJSON(toJSON(policy)));
    }
    std::vector<std::string> pushes;

private:
    std::mutex lock_;
};

// The default id is drawn anew on each call, so two configurations differ even under one name. The
// MAC address is the same fixed one for each.
inline VMConfig configNamed(const std::string& name, UUID id = UUID::random()) {
    VMConfig config;
    config.id = id;
    config.name = name;
    config.cpuCount = 2;
    config.memoryMB = 4096;
    config.diskSizeGB = 32;
    config.macAddress = "52:54:00:00:00:01";
    return config;
}

// The text a ServiceError (or any error) carries, or "" when none was thrown.
template <class F>
std::string errorOf(F&& work) {
    try {
        // Handlers are tried in order, so the specific one stands first to give the localized
        // text. Something thrown that is neither type passes through to the test.
        work();
    } catch (const platform::Error& error) {
        return error.localizedDescription();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Tests run against a real OperationStore and real scans of bundles on disk; only the seams
// replaced in the constructor are simulated. Test bodies steer those through running_ and
// installing_, which the closures consult on each call, so a change takes effect at once.
class LibraryTest : public ::testing::Test {
protected:
    LibraryTest() {
        fs::create_directories(root_);
        // Has to come before the assignments below, which replace single seams of the standard
        // context; roots, scan and ensureNetworkHost keep their standard form.
        context_ = LibraryContext::standard(&operations_);
        context_.liveRunner = [this](const std::string& vmID) -> std::optional<RunnerRecord> {
            if (!running_.contains(vmID)) return std::nullopt;
            RunnerRecord record;
            record.vmID = vmID;
            record.pid = 4242;
            return record;
        };
        context_.installInProgress = [this](const std::string& vmID) { return installing_.contains(vmID); };
        context_.runnerPush = push_;
        context_.bridgeableInterfaces = [] { return std::set<std::string>{"en0"}; };
        context_.log = [this](std::string_view line) {
            std::lock_guard guard(logLock_);
            log_.emplace_back(line);
        };
        // Keeps a copy per notification, so an operation reported twice appears twice, in the
        // order of the reports.
        operations_.setOnChange([this](const DurableOperationRecord& record) {
            std::lock_guard guard(logLock_);
            records_.push_back(record);
        });
    }

    // A bundle "<folderName>" in `folder` (the default root) with the
    // configuration, and the files named (empty ones).
    fs::path putVM(const VMConfig& config, const std::vector<std::string>& files = {}, fs::path folder = {},
                   std::string folderName = {}) {
        if (folder.empty()) folder = root_;
        if (folderName.empty()) folderName = config.bundleName();
        const fs::path bundle = folder / folderName;
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
        // Opening the stream creates the file or empties an existing one, so naming "config.json"
        // here would wipe the configuration just written.
        for (const auto& file : files) std::ofstream(bundle / file, std::ios::binary) << "";
        return bundle;
    }

    // The raw JSON shows which keys are really stored; configAt goes through the configuration
    // reader instead.
    static Json documentAt(const fs::path& bundle) { return parseJSON(platform::readFile(bundle / "config.json")); }
    static VMConfig configAt(const fs::path& bundle) { return readVMConfigJSON(platform::readFile(bundle / "config.json")); }

    std::vector<std::string> logLines() {
        // Returns a copy made under the lock, so the caller can walk it while further lines
        // arrive.
        std::lock_guard guard(logLock_);
        return log_;
    }
    std::vector<DurableOperationRecord> records() {
        std::lock_guard guard(logLock_);
        return records_;
    }

    testing::TempHome home_;
    // Built from home_, so it has to stay declared after it: members are initialised in
    // declaration order.
    fs::path root_ = home_.home() / "VMs";
    OperationStore operations_;
    std::shared_ptr<RecordingPush> push_ = std::make_shared<RecordingPush>();
    LibraryContext context_;
    std::set<std::string> running_;
    std::set<std::string> installing_;
    std::mutex logLock_;
    std::vector<std::string> log_;
    std::vector<DurableOperationRecord> records_;
};

}  // namespace corvane::service::library_testing
