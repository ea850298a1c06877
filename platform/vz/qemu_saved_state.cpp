// The QEMU engine's saved states: qemu migrates the paused machine into the
// file after our header, and a new qemu takes the stream back from it.
#include "platform/vz/qemu_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dispatch/queue.h"
#include "platform/foundation/unique_fd.h"
#include "platform/vz/errors.h"
#include "platform/vz/machine_impl.h"
#include "platform/vz/qemu_process.h"
#include "platform/vz/qmp_client.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using State = VirtualMachineState;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Must equal the text after "fd:" in the URI below: qemu looks the passed descriptor up by this
// name.
constexpr std::string_view kStateFDName = "corvane-state";
// The migration's URI for that descriptor.
constexpr const char* kStateURI = "fd:corvane-state";

}  // namespace

// Expects a paused machine whose state is already `saving`. Refuses an attached USB disk at once,
// does the file and monitor work in a block given to work(), and ends on the main queue, where the
// state goes back to paused whether the save succeeded or not.
void QEMUEngine::saveState(const fs::path& path, std::string header, Completion completion)
{
    auto raw = process_;
    // A stick plugged in while the machine ran would be in the saved state
    // but not in the machine a restore makes, which qemu then refuses.
    for (const auto& [device, plugged] : plugged_) {
        if (plugged->node.empty()) continue;
        dispatch::Queue::main().post([this, weak = machine_, completion = std::move(completion)]() mutable {
            auto machine = weak.lock();
            if (!machine) return;
            // The block runs later, so the state may have moved on by then; only a machine still
            // saving is put back to paused.
            if (machine->impl().state.load() == State::saving) machine->impl().setState(State::paused);
            finish(std::move(completion),
                   vzError(VZErrorCode::save, "The virtual machine's state can't be saved while a USB disk is attached to it.",
                           {.recoverySuggestion = "Detach the USB disk, then try again."}));
        });
        // The completion was moved into the block above, so the loop must not go round again.
        return;
    }
    work([this, raw, path, header = std::move(header), completion = std::move(completion)]() mutable {
        // Carries the outcome through the steps: each runs only while this is empty, so the first
        // failure is the one reported and the later steps are skipped.
        std::optional<platform::Error> error;
        auto saveError = [](std::string reason) {
            return vzError(VZErrorCode::save, "The virtual machine's state couldn't be saved.",
                           {.failureReason = std::move(reason), .recoverySuggestion = "Check the virtual machine's folder, then try again."});
        };
        bool sharesFolders;
        {
            std::lock_guard lock(raw->mutex);
            sharesFolders = !raw->folderSharePids.empty();
        }
        // The guest keeps a shared folder while it runs, and qemu can't
        // save a machine with one: said before any file is made.
        if (sharesFolders) {
            error = vzError(VZErrorCode::save,
                            "The virtual machine's state can't be saved while folders are shared with it, as qemu can't "
                            "save a shared folder; shut it down instead, or remove its shared folders in VM Settings → "
                            "Sharing.");
        }
        // With an error already set the file isn't opened, so an earlier one at this path isn't
        // truncated.
        platform::UniqueFd fd(error ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!error && !fd) {
            error = errno == ENOSPC ? outOfDiskSpaceError() : saveError(std::string("The file couldn't be made: ") + std::strerror(errno) + ".");
        }
        if (!error) {
            // The header goes in before qemu gets the descriptor. Both share one file position, so
            // after a header of 4096 bytes qemu's stream starts at 4096, the `offset` a restore
            // has to be given.
            const ssize_t written = ::write(fd.get(), header.data(), header.size());
            if (written != static_cast<ssize_t>(header.size())) error = errno == ENOSPC ? outOfDiskSpaceError() : saveError("The file couldn't be written.");
        }
        if (!error) {
            if (auto reason = letGoOfShare(*raw)) error = saveError(std::move(*reason));
        }
        if (!error) {
            try {
                {
                    std::lock_guard lock(raw->mutex);
                    // A "completed" left from an earlier save would end the wait below at once,
                    // with the new stream still being written.
                    raw->migration.clear();
                }
                // From this run's second completed save on, the guest really executes between
                // these two commands; it is stopped again before the migration starts.
                if (raw->savedOnce) {
                    raw->qmp->execute("cont");
                    raw->qmp->execute("stop");
                }
                // qemu caps a migration at 128 MiB/s unless told otherwise.
                raw->qmp->execute("migrate-set-parameters", {{"max-bandwidth", 64ll << 30}});
                raw->qmp->passDescriptor(std::string(kStateFDName), fd.get());
                // The command returns once the migration has started; its end is learned from the
                // status that `migration` receives.
                raw->qmp->execute("migrate", {{"uri", kStateURI}});
                std::unique_lock lock(raw->mutex);
                // The condition is tested before the first sleep, so a migration that ended before
                // the lock was taken isn't missed. After 300 seconds the last status stands, and
                // anything but "completed" is a failure.
                raw->changed.wait_for(lock, 300s, [&] {
                    return raw->exited || raw->migration == "completed" || raw->migration == "failed" || raw->migration == "cancelled";
                });
                const std::string status = raw->migration;
                if (status == "completed") raw->savedOnce = true;
                // Released before the monitor is asked again, so that whoever updates this run's
                // fields isn't held up meanwhile.
                lock.unlock();
                if (status != "completed") {
                    std::string reason = "qemu's migration ended as " + (status.empty() ? std::string("nothing") : status) + ".";
                    // qemu's own description replaces the general reason when it can be had. If
                    // qemu is gone the query throws, and the general reason stays.
                    try {
                        auto info = raw->qmp->execute("query-migrate");
                        if (const auto desc = info.is_object() ? info.find("error-desc") : info.end();
                            desc != info.end() && desc->is_string())
                            reason = desc->get<std::string>();
                    } catch (const platform::Error&) {
                    }
                    if (const std::string said = raw->lastLines(); !said.empty()) reason += " qemu said: " + said;
                    struct stat st {};
                    // The write failed in qemu, so no errno here tells of a full disk; its message
                    // text does, whether it came from the monitor or from standard error.
                    error = reason.find("No space") != std::string::npos ? outOfDiskSpaceError() : saveError(reason);
                    (void)st;
                }
            } catch (const platform::Error& failure) {
                error = saveError(failure.localizedDescription());
            }
        }
        // Covers what qemu wrote as well as the header, as both are in the same file; a write
        // error that shows up only now still fails the save.
        if (!error && ::fsync(fd.get()) != 0) error = errno == ENOSPC ? outOfDiskSpaceError() : saveError("The file couldn't be synchronized.");
        fd.reset();
        // The saved state holds the firmware's flash as it is now (paused):
        // the store holds the same, so a restore starts from both alike.
        if (!error) raw->keepFirmware();
        dispatch::Queue::main().post([this, weak = machine_, error, completion = std::move(completion)]() mutable {
            auto machine = weak.lock();
            if (!machine) return;
            auto& impl = machine->impl();
            // If the machine left `saving` meanwhile, its new state is left alone and the caller
            // gets an error, even when the file was written in full.
            if (impl.state.load() != State::saving) return finish(std::move(completion), invalidStateError("save its state", stateName(impl.state.load())));
            impl.setState(State::paused);
            finish(std::move(completion), error);
        });
    });
}

// Starts a new qemu and feeds it the stream that begins at `offset`, past the header. The machine
// ends up paused, not running.
void QEMUEngine::restoreState(const fs::path& path, std::uint64_t offset, Completion completion)
{
    if (!spawnOrFail(true, completion)) return;
    auto raw = process_;
    work([this, raw, path, offset, folder = runFolder_, completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        auto restoreFailure = [&](std::string reason) {
            return vzError(VZErrorCode::restore, "The virtual machine couldn't be restored.",
                           {.failureReason = std::move(reason), .recoverySuggestion = "Start the virtual machine from scratch instead."});
        };
        try {
            raw->qmp->connect(20s);
            forgetDiskSockets(folder);
            // Has to come before the incoming migration: qemu sends no MIGRATION events without
            // this capability, and the wait below would run its full 300 seconds.
            raw->qmp->execute("migrate-set-capabilities", {{"capabilities", Json::array({{{"capability", "events"}, {"state", true}}})}});
            platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            // qemu reads from the position the descriptor has when it is passed, so the seek must
            // come first; otherwise it would take the header for its stream.
            if (!fd || ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
                error = restoreFailure("The saved state file \"" + path.filename().string() + "\" can't be read.");
            } else {
                raw->qmp->passDescriptor(std::string(kStateFDName), fd.get());
                // qemu has its own copy by now. saveState keeps its descriptor open instead, for
                // the fsync.
                fd.reset();
                raw->qmp->execute("migrate-incoming", {{"uri", kStateURI}});
                std::unique_lock lock(raw->mutex);
                // No clearing is needed first, as in saveState: this process is new and has no
                // earlier status.
                raw->changed.wait_for(lock, 300s, [&] {
                    return raw->exited || raw->migration == "completed" || raw->migration == "failed";
                });
                // A qemu that exited right after "completed" counts as failed too, as no machine
                // is left to resume.
                const bool done = raw->migration == "completed" && !raw->exited;
                lock.unlock();
                if (!done) {
                    // qemu ends when it can't load a state: how it ended and
                    // its last words, as a failed start reports them.
                    if (auto ended = raw->endReasonWithin(2s)) {
                        error = restoreFailure(std::move(*ended));
                    } else {
                        std::string lines = raw->lastLines();
                        error = restoreFailure(lines.empty() ? "qemu couldn't load the saved state." : "qemu said: " + lines);
                    }
                }
            }
        } catch (const platform::Error& failure) {
            // A monitor that closes is qemu ending (refusing its arguments, or
            // the state): how it ended says why. A refusal of a running qemu
            // is its monitor's answer.
            std::optional<std::string> ended;
            // The monitor can close a little before the exit is noticed, hence the wait of up to 5
            // seconds. With the monitor still open there is nothing to wait for.
            if (raw->qmp->closed()) ended = raw->endReasonWithin(5s);
            error = restoreFailure(ended ? std::move(*ended) : failure.localizedDescription());
        }
        // Reached on success and on failure alike; an empty `error` is what lets the machine go
        // from restoring to paused.
        finishLaunch(State::restoring, State::paused, "restore a saved state", std::move(error), std::move(completion));
    });
}

}  // namespace corvane::vz
