#include "service/library/bundle_mover.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_coding.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/crash_points.h"
#include "platform/foundation/error.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "platform/foundation/trash.h"
#include "protocol/payloads/vm_payloads.h"
#include "service/core/request_origin.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/vm_move.h"
#include "service/dispatch/vm_start.h"
#include "service/library/placement.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// Before each step of the file work: the test hooks that end the process
// there ("move <step>") or fail the step.
void step(const std::function<void(std::string_view)>& injectFault, std::string_view label) {
    platform::crashPoint("move " + std::string(label));
    if (injectFault) injectFault(label);
}

void removeQuietly(const fs::path& item) {
    std::error_code ignored;
    fs::remove_all(item, ignored);
}

// The "id" text of a bundle's config.json, none when it can't be read.
std::optional<std::string> configuredID(const fs::path& bundle) {
    const std::optional<std::string> text = platform::tryReadFile(bundle / "config.json");
    if (!text) return std::nullopt;
    const Json document = Json::parse(*text, nullptr, false);
    if (!document.is_object() || !document.contains("id") || !document["id"].is_string()) return std::nullopt;
    return document["id"].get<std::string>();
}

// The runner's wait for a runner to let go of the bundle: the sleeps go
// on even when the request's task is cancelled, so the wait keeps its
// length; a cancelled sleep is made up for on the blocking queue.
asio::awaitable<void> pauseBetweenProbes() {
    const auto probe = std::chrono::duration_cast<dispatch::Duration>(
        std::chrono::duration<double>(kMoveReleaseProbeSeconds));
    bool slept = false;
    try {
        co_await dispatch::sleepFor(probe);
        slept = true;
    } catch (const std::system_error& error) {
        if (!dispatch::isCancellation(error)) throw;
    }
    if (!slept) std::this_thread::sleep_for(probe);
}

// A bundle in the Trash keeps no mark: put back into the library by hand,
// it is the user's to keep, not a move's leftover.
void forgetMark(const fs::path& trashedBundle) {
    std::error_code ignored;
    fs::remove(trashedBundle / kMoveMarkerName, ignored);
}

}  // namespace

std::optional<fs::path> moveMarkOf(const fs::path& bundle) {
    const std::optional<std::string> text = platform::tryReadFile(bundle / kMoveMarkerName);
    if (!text || text->empty()) return std::nullopt;
    return fs::path(*text);
}

void moveBundleFiles(const fs::path& bundle, const fs::path& temporary, const fs::path& destination,
                     const std::function<void(std::string_view)>& injectFault) {
    const fs::path mark = bundle / kMoveMarkerName;
    try {
        step(injectFault, "copy");
        platform::copyItem(bundle, temporary);
        // The old bundle names its successor before the successor enters
        // the library: whatever a crash leaves, the next start can tell
        // which of the two is the VM.
        step(injectFault, "mark");
        platform::writeFileAtomically(mark, destination.string());
        step(injectFault, "rename");
        if (const int code = platform::renameExclusive(temporary, destination); code != 0)
            throw platform::FileError::fromErrno(code, destination, "move the copy into place at");
        platform::syncDirectory(destination.parent_path());
    } catch (...) {
        removeQuietly(temporary);
        std::error_code ignored;
        fs::remove(mark, ignored);
        throw;
    }
    fs::path trashed;
    try {
        step(injectFault, "trash");
        trashed = platform::trashItem(bundle);
    } catch (...) {
        // Two bundles of one VM would leave the library to pick one: the
        // move is undone instead, and the VM stays where it was.
        removeQuietly(destination);
        if (!platform::itemExists(destination)) {
            std::error_code ignored;
            fs::remove(mark, ignored);
        }
        throw;
    }
    forgetMark(trashed);
    step(injectFault, "finish");
}

asio::awaitable<Json> moveBundleToLocation(const BundleMoveSeams& seams, const VMMoveRequest& request) {
    const std::string vmID = request.vm.config.id.string();
    const auto liveRunner = [&seams](const std::string& vm) {
        return seams.liveRunner ? seams.liveRunner(vm) : RunnerRegistry().record(vm);
    };

    if (request.warm) {
        if (const std::optional<RunnerRecord> runner = liveRunner(vmID)) {
            if (seams.sendCommand)
                (void)co_await seams.sendCommand(*runner, "suspend", kMoveSuspendTimeoutSeconds);
            else
                (void)co_await RunnerClient(runner->socketPath).sendAsync("suspend", {}, kMoveSuspendTimeoutSeconds);
            const auto deadline =
                dispatch::now() + std::chrono::duration_cast<dispatch::Duration>(
                                      std::chrono::duration<double>(kMoveReleaseWaitSeconds));
            while (dispatch::now() < deadline && liveRunner(vmID)) co_await pauseBetweenProbes();
            if (liveRunner(vmID))
                throw ServiceError::usage("The VM did not release its files after suspending; aborting the move.");
        }
    }

    const fs::path folder = moveDestinationFolder(request);
    const fs::path bundle = request.vm.bundle;
    const std::function<void(std::string_view)> injectFault = seams.injectFault;
    auto work = [bundle, folder, injectFault] {
        const fs::path target = uniqueBundleURL(folder, bundle.filename().string());
        const fs::path temporary = folder / (target.stem().string() + ".corvane.tmp");
        // A work folder an earlier move left is replaced, never merged into.
        removeQuietly(temporary);
        moveBundleFiles(bundle, temporary, target, injectFault);
        return target;
    };
    const fs::path destination = co_await offPool(std::move(work));

    if (request.warm) {
        if (!seams.startVM) throw std::logic_error("A warm move needs a way to start the VM.");
        const std::function<void(const std::string&)> start = seams.startVM;
        try {
            auto work = [start, vmID] { start(vmID); };
            co_await offPool(std::move(work));
        } catch (const std::exception& error) {
            throw ServiceError::usage("\"" + request.vm.config.name + "\" was moved to " + folder.string() +
                                      ", but couldn't be resumed there: " + platform::describeError(error) +
                                      " Its saved state is intact — start it from the library.");
        }
    }

    VMMutationPayload payload;
    payload.state = "migrated";
    payload.vmID = vmID;
    payload.bundlePath = destination.string();
    co_return toJSON(payload);
}

int settleInterruptedMoves(const std::vector<fs::path>& roots) {
    int trashed = 0;
    for (const fs::path& root : roots) {
        for (const fs::path& folder : {root, root / "Templates"}) {
            std::error_code error;
            fs::directory_iterator entries(folder, error);
            if (error) continue;
            for (const auto& entry : entries) {
                std::error_code kindError;
                if (entry.path().extension() != ".corvane" || entry.is_symlink(kindError) ||
                    !entry.is_directory(kindError))
                    continue;
                const fs::path marked = entry.path();
                const std::optional<fs::path> successor = moveMarkOf(marked);
                if (!successor) continue;
                const std::optional<std::string> id = configuredID(marked);
                const bool moved = id && *successor != marked && configuredID(*successor) == id;
                if (moved) {
                    // A runner that holds the old bundle keeps it: the VM
                    // runs from it, whatever the mark says.
                    if (!bundleLockIsFree(marked)) continue;
                    try {
                        forgetMark(platform::trashItem(marked));
                        ++trashed;
                        continue;
                    } catch (const std::exception&) {
                        // Left for the next start; the mark stays.
                        continue;
                    }
                }
                std::error_code ignored;
                fs::remove(marked / kMoveMarkerName, ignored);
            }
        }
    }
    return trashed;
}

namespace {

// A coroutine of its own, so that what the move stands on lives in its
// frame rather than in the mover's captures.
asio::awaitable<Json> moveThrough(DispatchTable* table, ControlServer* server, const VMMoveRequest& request) {
    BundleMoveSeams seams;
    const VMStartSeams start = requestStartSeams(*table, *server, table->controlStates()->stateOf(*server));
    seams.startVM = [start](const std::string& vmID) { (void)handleStart(vmID, false, false, start); };
    co_return co_await moveBundleToLocation(seams, request);
}

}  // namespace

std::function<asio::awaitable<Json>(ControlServer&, const VMMoveRequest&)> bundleMoverFor(DispatchTable& table) {
    DispatchTable* owner = &table;
    return [owner](ControlServer& server, const VMMoveRequest& request) {
        return moveThrough(owner, &server, request);
    };
}

}  // namespace corvane::service
