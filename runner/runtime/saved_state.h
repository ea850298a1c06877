// A suspended VM's saved state in its bundle: the check before a suspend,
// the files a save leaves, and the record and wording of a failed restore.
//
// Everything here does file work and blocks; the runtime runs it on the
// store's serial queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "models/config/vm_config.h"
#include "platform/foundation/error.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "runner/runtime/vm_store.h"

namespace corvane::runtime {


// Half the VM's memory in bytes (memory capped at 2^30 MB first).
std::uint64_t suspendSpaceNeeded(std::uint64_t memoryMB);

// Why the VM can't be suspended now, or none. `availableBytes` is the free
// space of the bundle's volume (none: unknown, which never blocks).
std::optional<std::string> suspendBlocker(const std::string& name, std::uint64_t memoryMB,
                                          const std::optional<std::string>& unsupportedReason,
                                          std::optional<std::int64_t> availableBytes);

// The configuration as state.config.json keeps it: the set-up account's
// password is left out, because no restore needs it and the file outlives
// the password's use.
VMConfig configForSavedState(VMConfig config);

// The hypervisor's save of a paused machine into exactly the given file;
// throws its error.
using SaveMachineState = std::function<void(const std::filesystem::path& file)>;

// Saves into state.vzsave.partial and writes the companions (picture when
// `screenshotPNG` is given, configuration, manifest), flushes them, then
// renames the partial file over state.vzsave: the state appears only
// complete and with its companions. On any failure the partial file and the
// companions written are removed, and so is an older state.vzsave (a
// running VM has moved past it), then the error is rethrown.
void saveMachineStateFiles(const VMStore& store, const VMConfig& config,
                           const SaveMachineState& save,
                           const std::optional<std::string>& screenshotPNG,
                           const std::string& hostBuild, const std::string& corvaneBuild);

// The steps after the hypervisor wrote state.vzsave.partial: companions,
// flush, then the rename over state.vzsave; on failure everything of the
// save is removed (and an older state.vzsave with it) and the error rethrown.
void commitSavedState(const VMStore& store, const VMConfig& config,
                      const std::optional<std::string>& screenshotPNG, const std::string& hostBuild,
                      const std::string& corvaneBuild);
// Removes a partial save after the hypervisor failed.
void abandonPartialSave(const VMStore& store, const VMConfig& config);

// The host system's version text, as saved-state manifests record it.
std::string hostVersionText();

// After the hypervisor restored state.vzsave into a machine that has not run
// yet, the file is moved aside, so that nothing restores it again once the
// guest runs on. Throws when it can't be moved: the caller must then not
// resume the machine.
void takeRestoredState(const VMStore& store, const VMConfig& config);
// A resume that failed before the guest ran puts the state back.
void returnRestoredState(const VMStore& store, const VMConfig& config);
// Once the guest runs: the state and its companions go; failures to delete
// the companions don't matter, as nothing restores without state.vzsave.
void discardRestoredState(const VMStore& store, const VMConfig& config);

struct RestoreFailureWording {
    std::string reason;
    bool incompatible = false;
};

// The wording of a failed restore from the saved manifest (none when it is
// missing or doesn't read), the error's failure text and the present host.
RestoreFailureWording classifyRestoreFailure(const VMStore& store, const VMConfig& config,
                                             const std::string& failureText,
                                             const std::string& hostBuild,
                                             const std::string& corvaneBuild);

// The error's failure reason, or its description when it has none.
std::string failureText(const platform::Error& error);

// The lines logged for a failed restore, joined by line feeds.
std::string restoreFailureLogText(const platform::Error& error);

// Reads the previous record (none when missing or damaged), writes the next
// one and returns it. With `consoleReason` the session was blocked: the
// attempts stay, else they count one up. A write failure is ignored.
RestoreFailurePayload recordRestoreFailure(const VMStore& store, const VMConfig& config,
                                           const platform::Error& error,
                                           const std::optional<std::string>& consoleReason,
                                           const std::string& hostBuild,
                                           const std::string& corvaneBuild);

// The sentence after the console reason of a blocked restore.
inline constexpr std::string_view kSessionLockedAdvice =
    ". macOS only restores a saved session while you're logged in at the Mac and it's unlocked. "
    "Unlock it (or connect with Screen Sharing) and resume again; the saved session is intact.";

}  // namespace corvane::runtime
