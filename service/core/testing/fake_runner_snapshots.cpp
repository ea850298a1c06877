// The fake runner's snapshot commands (see fake_runner_main.cpp): the
// snapshot folder written as the service's store reads it, cancellation and
// the operation status. Apart from the rest so that neither source takes
// long to compile.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/date.h"
#include "base/uuid.h"
#include "platform/foundation/files.h"
#include "service/core/testing/fake_runner.h"

namespace corvane::fakerunner {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The one snapshot that may run, shared by the serving loop and its thread.
struct SnapshotOperation {
    // Guards both fields below. The serving loop and the snapshot thread each take it for short
    // reads and writes, never across the wait or the file copying.
    std::mutex lock;
    // Set from the moment a request claims the slot until its thread has an answer. Empty means
    // that a new snapshot may start.
    std::optional<UUID> id;
    bool cancelRequested = false;
};
SnapshotOperation snapshotOperation;

// The snapshot folder as the service's store reads it: built as
// "snapshots/<id>.tmp" with the disks, meta.json and, with memory, the saved
// state, then renamed into place.
json writeSnapshot(const Arguments& arguments, const UUID& id, const std::string& name, const std::string& notes,
                   bool withMemory) {
    // The building folder is a sibling of the final one, so the rename at the end stays within one
    // directory. A failure on the way throws and leaves the ".tmp" folder behind; takeSnapshot
    // turns the exception into an error reply.
    const fs::path snapshots = arguments.bundle / "snapshots";
    const fs::path building = snapshots / (id.string() + ".tmp");
    fs::create_directories(building);
    std::uint64_t size = 0;
    for (const auto& entry : fs::directory_iterator(arguments.bundle)) {
        const std::string file = entry.path().filename().string();
        // rfind with position 0 is a prefix test: "disk.img" gives 0 and is copied, "old-disk.img"
        // gives npos and is skipped, as is a folder whose name starts with "disk".
        if (!entry.is_regular_file() || file.rfind("disk", 0) != 0) continue;
        fs::copy_file(entry.path(), building / file);
        size += entry.file_size();
    }
    // With exceptions turned off, malformed JSON comes back as a discarded value instead of
    // throwing. The object check below turns that, and valid JSON of another type, into an empty
    // config, so a snapshot can be taken without a usable config.json.
    json config = json::parse(platform::tryReadFile(arguments.bundle / "config.json").value_or("{}"), nullptr, false);
    if (!config.is_object()) config = json::object();
    if (withMemory) {
        platform::writeFileAtomically(building / "state.vzsave", "fake saved state");
        platform::writeFileAtomically(building / "state.config.json", config.dump(2));
        platform::writeFileAtomically(building / "state.manifest.json",
                                      json({{"savedAt", formatISO8601Fractional(Date::now())},
                                            {"hostBuild", "fake"},
                                            {"files", json::array()}})
                                          .dump(2));
    }
    // sizeBytes adds up the disk files alone; the saved state files are not counted.
    const json meta = {{"id", id.string()},
                       {"vmID", arguments.vmID},
                       {"name", name},
                       {"notes", notes},
                       {"createdAt", formatISO8601Fractional(Date::now())},
                       {"includesMemoryState", withMemory},
                       {"sizeBytes", size},
                       {"capturedConfig", config}};
    platform::writeFileAtomically(building / "meta.json", meta.dump(2));
    // Comes last, so the folder gets its final name only after the disks and meta.json are in it.
    // If a non-empty folder with this id already exists, the rename throws.
    fs::rename(building, snapshots / id.string());
    return meta;
}

}  // namespace

// Claims the one slot on the calling thread, then leaves the wait, the copying and the reply to a
// detached thread, so the serving loop can take cancel and status requests meanwhile. A request
// that finds the slot taken is answered at once and starts nothing.
void takeSnapshot(int connection, const Arguments& runner, const std::vector<std::string>& arguments) {
    const json how = object("snapshot");
    const UUID id = parsedID(argumentValue(arguments, "--operation-id")).value_or(UUID::random());
    {
        // The test and the claim share one lock; apart, two requests could both find the slot
        // free. Clearing cancelRequested here keeps a cancellation of an earlier snapshot from
        // stopping this one.
        std::lock_guard guard(snapshotOperation.lock);
        if (snapshotOperation.id) {
            reply(connection, {{"ok", false}, {"error", "A snapshot operation is already running."}});
            return;
        }
        snapshotOperation.id = id;
        snapshotOperation.cancelRequested = false;
    }
    const std::string name = arguments.empty() ? "Snapshot" : arguments[0];
    // The second argument is taken as notes unless it starts an option: "Before", "--mode",
    // "diskOnly" gives the name "Before" and empty notes.
    const std::string notes = arguments.size() > 1 && arguments[1].rfind("--", 0) != 0 ? arguments[1] : "";
    // Memory is included unless the mode is exactly "diskOnly"; a request without the option
    // compares unequal too, so it includes memory.
    const bool withMemory = argumentValue(arguments, "--mode") != std::optional<std::string>("diskOnly");
    const bool dropReply = how.value("dropReply", false);
    // Simulates a lost reply: the client sees the connection close while the snapshot still runs
    // and holds the slot. The -1 tells the thread that there is nobody to answer, and must be set
    // before the lambda copies the variable.
    if (dropReply) {
        ::close(connection);
        connection = -1;
    }
    // Captures by copy because the thread outlives this call and its arguments. snapshotOperation
    // is a global, so it is shared and not copied.
    std::thread([=] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(how.value("delayMs", 0));
        bool cancelled = false;
        // Cancellation is noticed only in this wait, about every 5 ms. With delayMs 0 the loop
        // never runs, and a cancel that comes once the wait is over does not change the outcome.
        // The lock is taken after the sleep, so it is free while the thread sleeps.
        while (!cancelled && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::lock_guard guard(snapshotOperation.lock);
            cancelled = snapshotOperation.cancelRequested;
        }
        json answer;
        if (cancelled) {
            answer = {{"ok", false}, {"error", "Snapshot cancelled."}, {"operationID", id.string()}};
        } else if (how.contains("refusal")) {
            answer = {{"ok", false}, {"error", how.value("refusal", "")}, {"operationID", id.string()}};
        } else {
            // An exception that left the thread function would end the whole process, so a failed
            // copy or rename becomes an error answer.
            try {
                const json snapshot = writeSnapshot(runner, id, name, notes, withMemory);
                answer = {{"ok", true},
                          {"result", {{"state", "snapshotted"}, {"operationID", id.string()}, {"snapshot", snapshot}}}};
            } catch (const std::exception& error) {
                answer = {{"ok", false}, {"error", error.what()}, {"operationID", id.string()}};
            }
        }
        {
            // The slot is freed before the reply goes out, so a client that has read the answer
            // can start the next snapshot without being told that one is running.
            std::lock_guard guard(snapshotOperation.lock);
            snapshotOperation.id.reset();
        }
        if (connection >= 0) reply(connection, answer);
    }).detach();
}

// Sets a flag and returns without waiting for the thread. An id that differs from the running one
// is refused; no id means whichever snapshot runs. With nothing running the answer is still
// "cancelling" and no flag is set.
json cancelSnapshot(const std::vector<std::string>& arguments) {
    const auto given = parsedID(argumentValue(arguments, "--operation-id"));
    std::lock_guard guard(snapshotOperation.lock);
    if (given && snapshotOperation.id && *given != *snapshotOperation.id)
        return {{"ok", false}, {"error", "No active snapshot operation with id " + given->string() + "."}};
    if (snapshotOperation.id) snapshotOperation.cancelRequested = true;
    return {{"ok", true}, {"result", {{"state", "cancelling"}}}};
}

json operationStatus(const Arguments& runner, const std::vector<std::string>& arguments) {
    auto filter = parsedID(argumentValue(arguments, "--operation-id"));
    // The id may also come as the first plain argument. If neither form yields one, the filter
    // stays empty and a running snapshot is listed whatever its id.
    if (!filter && !arguments.empty()) filter = UUID::parse(arguments[0]);
    json operations = json::array();
    // Held while the entry is built, so that the id and the cancel flag belong to the same
    // operation.
    std::lock_guard guard(snapshotOperation.lock);
    if (snapshotOperation.id && (!filter || *filter == *snapshotOperation.id))
        operations.push_back({{"id", snapshotOperation.id->string()},
                              {"vmID", runner.vmID},
                              {"kind", "snapshot"},
                              {"state", snapshotOperation.cancelRequested ? "cancelling" : "running"}});
    return {{"ok", true}, {"result", {{"operations", operations}}}};
}

}  // namespace corvane::fakerunner
