#include "service/library/bundle_steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/json_coding.h"
#include "platform/foundation/file_copy.h"
#include "platform/foundation/files.h"
#include "service/core/clone_identity.h"
#include "service/core/config_store.h"
#include "service/core/library_scan.h"
#include "service/library/library_context.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {
namespace fs = std::filesystem;

namespace {

// The folder the runner shares with the guest: what it holds belongs to this
// one VM and never leaves the Mac in an export.
constexpr const char* kSecretsFolder = ".secrets";

void removeQuietly(const fs::path& item) {
    std::error_code ignored;
    fs::remove_all(item, ignored);
}

// The bundle folder and everything in it but its secrets. The secrets are
// never copied, so that no failure to remove them afterwards can leave them
// in a copy meant to leave the Mac.
void copyBundleWithoutSecrets(const fs::path& bundle, const fs::path& copy) {
    struct stat info {};
    if (::stat(bundle.c_str(), &info) != 0) throw platform::FileError::fromErrno(errno, bundle, "read");
    if (!S_ISDIR(info.st_mode)) throw platform::FileError::fromErrno(ENOTDIR, bundle, "copy");
    if (::mkdir(copy.c_str(), 0700) != 0) throw platform::FileError::fromErrno(errno, copy, "create the folder");
    try {
        for (const auto& entry : fs::directory_iterator(bundle)) {
            const auto name = entry.path().filename();
            if (name == kSecretsFolder) continue;
            platform::copyItem(entry.path(), copy / name);
        }
        (void)::chmod(copy.c_str(), info.st_mode & 07777);
    } catch (const fs::filesystem_error& error) {
        removeQuietly(copy);
        throw platform::FileError::fromErrno(error.code().value(), error.path1(), "copy");
    } catch (...) {
        removeQuietly(copy);
        throw;
    }
}

bool hasBootedOnce(const VMItem& source) {
    if (!source.document) return source.config.hasBootedOnce;
    const auto found = source.document->find("hasBootedOnce");
    return found != source.document->end() && found->is_boolean() && found->get<bool>();
}

// The copy's snapshot folders in listing order; none when there are none or
// they can't be listed.
std::vector<fs::path> snapshotEntries(const fs::path& copy) {
    std::vector<fs::path> entries;
    std::error_code error;
    fs::directory_iterator it(copy / "snapshots", error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) entries.push_back(it->path());
    return entries;
}

// The id a config.json names, as upper-case UUID text; none when the file
// doesn't read or names none.
std::optional<std::string> idInConfigFile(const fs::path& file) {
    try {
        const auto bytes = platform::tryReadFile(file);
        if (!bytes) return std::nullopt;
        const Json document = parseJSON(*bytes);
        if (!document.is_object()) return std::nullopt;
        const auto found = document.find("id");
        if (found == document.end() || !found->is_string()) return std::nullopt;
        const auto id = UUID::parse(found->get<std::string>());
        if (!id) return std::nullopt;
        return id->string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void exportBundleCopy(const VMItem& source, const fs::path& temporaryFolder, const fs::path& destination) {
    copyBundleWithoutSecrets(source.bundleURL, temporaryFolder);
    try {
        try {
            ConfigStore::shared().editDocument(temporaryFolder / "config.json", [](Json& document) {
                blankProvisioningPasswordAfterFirstBoot(document);
            });
        } catch (const std::exception&) {
            // The copy's config.json keeps what it had; the export goes on.
        }
        if (hasBootedOnce(source)) {
            const auto snapshots = snapshotEntries(temporaryFolder);
            ServiceSnapshotStore::scrubProvisioningPassword(temporaryFolder);
            for (const auto& folder : snapshots) ServiceSnapshotStore::scrubProvisioningPassword(folder);
        }
        removeQuietly(temporaryFolder / kSecretsFolder);
        platform::moveItem(temporaryFolder, destination);
    } catch (...) {
        removeQuietly(temporaryFolder);
        throw;
    }
}

bool isVMIDTakenElsewhere(const LibraryContext& context, const std::string& vmID, const fs::path& bundle) noexcept {
    try {
        const fs::path given = platform::standardizedPath(bundle);
        const LibraryScanResult scan = context.scanLibrary();
        for (const auto& item : scan.items) {
            if (item.config.id.string() != vmID) continue;
            if (platform::standardizedPath(item.bundleURL) != given) return true;
        }
        // The scan lists only the first bundle of an id and hides the others
        // as duplicates, so a bundle it hid holds the id just as well.
        for (const auto& issue : scan.issues) {
            if (!issue.configPath || platform::standardizedPath(issue.bundlePath) == given) continue;
            if (const auto id = idInConfigFile(*issue.configPath); id && *id == vmID) return true;
        }
    } catch (const std::exception&) {
        // A scan that can't be made finds nothing.
    }
    return false;
}

VMConfig configForCloneFromSnapshot(const fs::path& snapshotFolder, const VMItem& source) {
    std::string captured;
    try {
        const auto bytes = platform::tryReadFile(snapshotFolder / "meta.json");
        if (!bytes) return source.config;
        const Json meta = parseJSON(*bytes);
        if (!meta.is_object()) return source.config;
        const auto found = meta.find("capturedConfig");
        if (found == meta.end() || !found->is_object()) return source.config;
        // Below: the one failure that reaches the caller.
        captured = writeJSON(*found);
    } catch (const DecodingError&) {
        return source.config;
    }
    try {
        return readVMConfigJSON(captured);
    } catch (const std::exception&) {
        return source.config;
    }
}

void removeUnfinishedCloneFile(bool made, bool committed, const fs::path& file) noexcept {
    if (!made || committed) return;
    std::error_code ignored;
    fs::remove_all(file, ignored);
}

}  // namespace corvane::service
