/*
 * Writes, commits, restores and clears the files that hold a suspended VM's session, and words the
 * failures. A save goes to a partial file first; the screenshot, configuration and manifest are
 * written next, and renaming the partial file to its final name is what makes the session count as
 * saved. For a restore, the state is moved aside, then either put back or discarded with
 * everything that belongs to it. A failed restore is explained by comparing the manifest with the
 * present host, build, machine and files, and is recorded with a count of attempts.
 */
#include "runner/runtime/saved_state.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/json_coding.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/unique_fd.h"
#include "runner/runtime/saved_state_manifest.h"

namespace corvane::runtime {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRestoredState = bundle_files::kRestoredState;

// For cleanup only: a missing file is no error to fs::remove, and other errors are dropped so they
// cannot hide the failure being handled.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Flushes a file to stable storage; the data must be there before the state
// counts as saved.
void syncFile(const fs::path& path) {
    // The file must already exist; a read-only descriptor is enough for fsync.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) throw platform::FileError::fromErrno(errno, path, "flush");
}

// rename replaces an existing target in one step, so a reader sees either the old file or the new
// one. The error names the source path.
void renameOver(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw platform::FileError::fromErrno(errno, from, "move");
}

}  // namespace

std::uint64_t suspendSpaceNeeded(std::uint64_t memoryMB) {
    // Half of the memory in bytes: a megabyte is 2^20 bytes, so shifting by 19 halves it. 8192 MB
    // gives 4294967296 bytes, or 4 GiB. The cap keeps the result at 2^49 at most, so neither the
    // shift nor the later cast to a signed type can overflow.
    return std::min<std::uint64_t>(memoryMB, 1ull << 30) << 19;
}

// Returns the message to show, or nothing if the suspend may go ahead. Unsupported devices are
// reported before space, as freeing space would not help there.
std::optional<std::string> suspendBlocker(const std::string& name, std::uint64_t memoryMB,
                                          const std::optional<std::string>& unsupportedReason,
                                          std::optional<std::int64_t> availableBytes) {
    if (unsupportedReason)
        return name + " can't be suspended with its current devices (" + *unsupportedReason +
               "). Shut it down instead.";
    // Unknown free space does not block the suspend.
    if (!availableBytes) return std::nullopt;
    const auto needed = static_cast<std::int64_t>(suspendSpaceNeeded(memoryMB));
    if (*availableBytes >= needed) return std::nullopt;
    return "Suspending " + name + " needs about " + platform::formatByteCount(needed) +
           " free on its volume and " + platform::formatByteCount(*availableBytes) +
           " is free. Free some space and try again; the VM keeps running.";
}

// Works on its own copy, so the password is emptied in what is written to disk while the caller's
// configuration keeps it.
VMConfig configForSavedState(VMConfig config) {
    if (config.macProvisioning) config.macProvisioning->password.clear();
    return config;
}

void abandonPartialSave(const VMStore& store, const VMConfig& config) {
    removeQuietly(store.bundleDirectory(config) / bundle_files::kSavedStatePartial);
}

// Expects the partial state file to be complete already. Either the whole set of files is in place
// on return, or all of them are removed and the error is passed on.
void commitSavedState(const VMStore& store, const VMConfig& config,
                      const std::optional<std::string>& screenshotPNG, const std::string& hostBuild,
                      const std::string& corvaneBuild) {
    const fs::path bundle = store.bundleDirectory(config);
    const fs::path state = store.savedStateURL(config);
    const fs::path partial = bundle / bundle_files::kSavedStatePartial;
    try {
        // With no new screenshot, an earlier one is removed so that it is not shown for this
        // session.
        if (screenshotPNG)
            platform::writeFileAtomically(store.savedScreenshotURL(config), *screenshotPNG);
        else
            removeQuietly(store.savedScreenshotURL(config));
        platform::writeFileAtomically(store.savedConfigURL(config),
                                      writeStoreJSON(configForSavedState(config).toJSON()));
        try {
            store.writeSavedStateManifest(config, bundle, hostBuild, corvaneBuild);
        } catch (const std::exception&) {
            // Without a manifest a failed restore is only worded less precisely.
            removeQuietly(store.savedManifestURL(config));
        }
        // Both files are flushed before the rename, so the final name does not appear ahead of the
        // data it stands for. The directory is synced afterwards to flush the rename itself.
        syncFile(partial);
        syncFile(store.savedConfigURL(config));
        renameOver(partial, state);
        platform::syncDirectory(bundle);
    } catch (...) {
        // The failure may come before or after the rename, for example from the directory sync, so
        // both names are removed.
        removeQuietly(partial);
        removeQuietly(state);
        removeQuietly(store.savedScreenshotURL(config));
        removeQuietly(store.savedConfigURL(config));
        removeQuietly(store.savedManifestURL(config));
        throw;
    }
}

void saveMachineStateFiles(const VMStore& store, const VMConfig& config,
                           const SaveMachineState& save,
                           const std::optional<std::string>& screenshotPNG,
                           const std::string& hostBuild, const std::string& corvaneBuild) {
    // A partial file left by an interrupted save is cleared before the new one is written.
    abandonPartialSave(store, config);
    try {
        save(store.bundleDirectory(config) / bundle_files::kSavedStatePartial);
    } catch (...) {
        // The platform's failure leaves everything else as it was.
        abandonPartialSave(store, config);
        throw;
    }
    // Outside the try block, since the commit cleans up after its own failures.
    commitSavedState(store, config, screenshotPNG, hostBuild, corvaneBuild);
}

std::string hostVersionText() {
    struct utsname name {};
    // The text is the system name and release joined by a space, such as "Darwin 24.0.0".
    if (::uname(&name) != 0) return "unknown";
    return std::string(name.sysname) + " " + name.release;
}

// Moves the state to a second name, so the usual name no longer offers a session while it is being
// restored. returnRestoredState undoes this.
void takeRestoredState(const VMStore& store, const VMConfig& config) {
    renameOver(store.savedStateURL(config), store.bundleDirectory(config) / kRestoredState);
    platform::syncDirectory(store.bundleDirectory(config));
}

void returnRestoredState(const VMStore& store, const VMConfig& config) {
    renameOver(store.bundleDirectory(config) / kRestoredState, store.savedStateURL(config));
}

// Covers both names the state can have, so it works whether or not takeRestoredState ran. It also
// deletes the manifest and the failure record, so a failure has to be classified and recorded
// before this call.
void discardRestoredState(const VMStore& store, const VMConfig& config) {
    removeQuietly(store.bundleDirectory(config) / kRestoredState);
    removeQuietly(store.savedStateURL(config));
    removeQuietly(store.savedScreenshotURL(config));
    removeQuietly(store.savedConfigURL(config));
    removeQuietly(store.bundleDirectory(config) / bundle_files::kSavedStatePartial);
    removeQuietly(store.savedManifestURL(config));
    removeQuietly(store.restoreFailureURL(config));
}

std::string failureText(const platform::Error& error) {
    return error.failureReason() ? *error.failureReason() : error.localizedDescription();
}

// Prefers a known incompatibility, flagged true, over the platform's own error text. The compared
// CPU count and memory come from the config passed in, so it must be the one the VM has now.
RestoreFailureWording classifyRestoreFailure(const VMStore& store, const VMConfig& config,
                                             const std::string& text, const std::string& hostBuild,
                                             const std::string& corvaneBuild) {
    std::optional<SavedStateManifest> manifest;
    // A manifest that is missing, unreadable or damaged only leads to the general wording below;
    // it never replaces the restore error with one of its own.
    if (auto bytes = platform::tryReadFile(store.savedManifestURL(config), 1024 * 1024)) {
        try {
            manifest = SavedStateManifest::fromJSON(parseJSON(*bytes), CodingPath{});
        } catch (const DecodingError&) {
        }
    }
    if (!manifest) return {"macOS couldn't restore the saved session (" + text + ").", false};
    const fs::path bundle = store.bundleDirectory(config);
    // Reads the present size from the bundle. No value makes the manifest report the file as
    // missing.
    auto sizeOf = [&](const std::string& name) -> std::optional<std::uint64_t> {
        if (auto attributes = platform::fileAttributes(bundle / name)) return attributes->size;
        return std::nullopt;
    };
    if (auto reason = manifest->incompatibilityReason(hostBuild, corvaneBuild, config.cpuCount,
                                                      config.memoryMB, sizeOf))
        return {*reason, true};
    return {"macOS couldn't restore the saved session (" + text +
                "). Try again; if it keeps failing, start the VM from its disk.",
            false};
}

std::string restoreFailureLogText(const platform::Error& error) {
    // Imitates a printed dictionary: "{}" with no underlying error, otherwise one
    // NSUnderlyingError entry.
    std::string userInfo = "{";
    if (const platform::Error* cause = error.underlyingError())
        userInfo += "NSUnderlyingError = " + cause->logDescription();
    userInfo += "}";
    return "Restore FAILED:\n  localizedDescription: " + error.localizedDescription() +
           "\n  domain: " + error.domain() + "\n  code: " + std::to_string(error.code()) +
           "\n  failureReason: " + error.failureReason().value_or("<nil>") +
           "\n  recoverySuggestion: " + error.recoverySuggestion().value_or("<nil>") +
           "\n  userInfo: " + userInfo;
}

// Returns the record even if it could not be written, so the caller can still show the reason.
RestoreFailurePayload recordRestoreFailure(const VMStore& store, const VMConfig& config,
                                           const platform::Error& error,
                                           const std::optional<std::string>& consoleReason,
                                           const std::string& hostBuild,
                                           const std::string& corvaneBuild) {
    // Read before the new record overwrites it, because the attempt count carries over. A damaged
    // record counts as none.
    std::optional<RestoreFailurePayload> previous;
    if (auto bytes = platform::tryReadFile(store.restoreFailureURL(config), kMaxRestoreFailureBytes)) {
        try {
            previous = RestoreFailurePayload::fromJSON(parseJSON(*bytes), CodingPath{});
        } catch (const DecodingError&) {
        }
    }
    RestoreFailurePayload record;
    record.at = Date::now();
    record.detail = failureText(error);
    if (consoleReason) {
        record.reason = *consoleReason + std::string(kSessionLockedAdvice);
        // A locked session does not use up an attempt: after 2 failures the count stays 2, and
        // with no earlier record it is 0.
        record.attempts = previous ? previous->attempts : 0;
        record.sessionLocked = true;
    } else {
        // Any other failure adds one, so 2 becomes 3. With no earlier record, a negative count or
        // one already at the maximum, it starts again at 1.
        const RestoreFailureWording wording =
            classifyRestoreFailure(store, config, failureText(error), hostBuild, corvaneBuild);
        record.reason = wording.reason;
        // A damaged count never wraps.
        record.attempts = previous && previous->attempts >= 0 && previous->attempts < INT64_MAX
                              ? previous->attempts + 1
                              : 1;
        if (wording.incompatible) record.incompatible = true;
    }
    try {
        platform::writeFileAtomically(store.restoreFailureURL(config),
                                      writeStoreJSON(record.toJSON()));
    } catch (const std::exception&) {
        // The restore fails with its own error either way.
    }
    return record;
}

}  // namespace corvane::runtime
