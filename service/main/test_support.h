// What this folder's tests share: the built service started as its own
// process and the request driver that talks to it, waits on folders and
// conditions, and the assembled server in-process with the installed tree's
// tool stand-ins.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/storage/storage_location.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "service/core/control_server.h"
#include "service/core/library_scan.h"
#include "service/core/request_origin.h"
#include "service/snapshots/requests/snapshot_request_fixture.h"

namespace corvane::service::main_testing {

// Whether `done` became true before `limit` ran out; asks every 10 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Whether the control service's socket appeared before `limit` ran out.
bool waitForControlSocket(std::chrono::milliseconds limit = std::chrono::seconds(60));

// The built service in its serve mode, ended by its pid.
class ServingProcess {
public:
    ServingProcess();
    // The service executable at `program` (a copy of the installed tree's).
    explicit ServingProcess(const std::filesystem::path& program);
    ~ServingProcess();
    ServingProcess(const ServingProcess&) = delete;
    ServingProcess& operator=(const ServingProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // SIGKILL, then reaps it.
    void kill();
    // Reaps it once it has ended by itself: its wait status, or none when it
    // still runs after `limit`.
    std::optional<int> awaitExit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
};

// A copy of the installed tree in `folder` to run the built service from:
// the bundle's and the service's property lists and the service itself
// (hard-linked when it can be); with `tools`, links to the built stand-in
// tools too. Answers its Contents folder, where tests put their catalogue.
std::filesystem::path copyServiceTree(const std::filesystem::path& folder, bool tools = false);

// Every durable operation record, live or finished (the history), oldest first.
std::vector<DurableOperationRecord> allOperationRecords();

// A copy of the installed tree with the request driver where the
// command-line client lies, so the service takes it for that client.
class DriverTree {
public:
    DriverTree();
    platform::ProcessResult send(const CorvaneRequest& request, int timeoutSeconds = 120) const;

private:
    testing::TempDir tree_;
    std::filesystem::path driver_;
};

// Names the crash point at which the built service under `systemRoot` ends
// itself with SIGKILL; none removes the hook.
void setCrashPoint(const std::filesystem::path& systemRoot, const std::optional<std::string>& point);

// Writes `mebibytes` MiB of data that no file system shares or skips (each
// MiB begins with its own number) to `file`; a test failure when it can't.
void writeLargeFile(const std::filesystem::path& file, int mebibytes);

// Whether the service started last has logged the end of its start-up
// housekeeping (where what an earlier run left unfinished is tidied).
bool startupHousekeepingFinished();

// Once the service answers a ping through `driver` (a socket a killed
// service left doesn't count) and has finished its start-up housekeeping;
// a test failure otherwise.
void awaitServing(const DriverTree& driver);

// Blocks until an entry named `name` appears in the folder (made or moved
// there), or the time runs out (false). `watcher` is an inotify descriptor.
bool awaitCreated(int watcher, const std::filesystem::path& folder, const std::string& name, int timeoutMs = 60000);

// Blocks until an entry named `name` has arrived in the folder `count`
// times from now on (made or moved there), or the time runs out (false).
bool awaitArrivals(int watcher, const std::filesystem::path& folder, const std::string& name, int count,
                   int timeoutMs = 60000);

// Registers a storage location named `name` at `folder` (made) and answers it.
StorageLocation addStorageLocation(const std::string& name, const std::filesystem::path& folder);

// The messages of the service log, in order, without their time and tag.
std::vector<std::string> serviceLogMessages();

// The stand-ins of the installed tree for open, pgrep, launchctl and
// launchd, never the host's own tools, for as long as it lives.
class ToolStandIns {
public:
    ToolStandIns();
    ~ToolStandIns();
    ToolStandIns(const ToolStandIns&) = delete;
    ToolStandIns& operator=(const ToolStandIns&) = delete;
};

// Starts serving and returns once the log says the start-up housekeeping
// has finished (a test failure if it does not within 30 s).
void startAndAwaitHousekeeping(ControlServer& server);

// The server's answer to `request` as if it came from `origin`.
CorvaneResponse runRequest(ControlServer& server, CorvaneRequest request, TaskOrigin origin,
                           std::chrono::milliseconds limit);

// A VM named "dev" in a temporary home, with a disk holding `diskText`, and
// the server as `CorvaneService serve` assembles it; the runner, when a test
// makes one, stands for the VM's live runner.
class AssembledSnapshotTest : public ::testing::Test {
protected:
    explicit AssembledSnapshotTest(const std::string& diskText);
    ~AssembledSnapshotTest() override;

    // Returns once the server's start-up housekeeping has finished.
    void serve();
    CorvaneResponse run(CorvaneRequest request);

    testing::TempHome home_;
    VMItem vm_;
    std::unique_ptr<snapshot_testing::FakeRunner> runner_;
    std::unique_ptr<ControlServer> server_;

private:
    ToolStandIns tools_;
};

}  // namespace corvane::service::main_testing
