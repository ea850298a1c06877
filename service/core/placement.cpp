/*
 * Picks the folder for a bundle, finds a free name in it and moves a finished work folder to that
 * name. buildBundle runs the sequence: claim a ".tmp" folder, let the caller fill it, rename it
 * into place. The name is searched twice, at the claim and again at the rename, because it can be
 * taken while the fill runs. No state is kept in memory; concurrent callers are told apart by
 * mkdir and the exclusive rename, which fail on an existing entry.
 */
#include "service/core/placement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/uuid.h"
#include "service/core/bundle_permissions.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/exclusive_rename.h"
#include "platform/foundation/files.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

// Links are not followed, so a dangling link still occupies its name. A lookup that fails for
// another reason than absence counts as occupied too.
bool somethingAt(const fs::path& path) {
    std::error_code error;
    return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

// "Dev-Box.corvane" gives "Dev-Box" and "a.b.corvane" gives "a.b"; a name whose only dot comes
// first stays whole.
std::string stemOf(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// The n-th candidate name: the name itself first, then "<stem>-<n>.corvane".
std::string candidateName(const std::string& bundleName, unsigned n) {
    if (n < 2) return bundleName;
    return stemOf(bundleName) + "-" + std::to_string(n) + ".corvane";
}

[[noreturn]] void throwFileError(int code, const fs::path& path, std::string_view action) {
    throw platform::FileError::fromErrno(code, path, action);
}

}  // namespace

fs::path resolveStorageLocation(const std::optional<std::string>& locationID) {
    if (locationID) {
        // A malformed id and an unregistered one both fall through to the default instead of
        // raising an error.
        if (const auto id = UUID::parse(*locationID)) {
            if (auto folder = StorageLocationStore::findLocation(*id)) return *folder;
        }
    }
    return StorageLocationStore::defaultLocationURL();
}

fs::path copyLocationFolder(const std::optional<std::string>& locationID, const fs::path& sourceBundle) {
    if (locationID) {
        if (const auto id = UUID::parse(*locationID)) {
            if (auto folder = StorageLocationStore::findLocation(*id)) return *folder;
        }
    }
    if (auto location = StorageLocationStore::locationOfBundle(sourceBundle)) return location->url;
    return StorageLocationStore::defaultLocationURL();
}

fs::path uniqueBundleURL(const fs::path& parent, const std::string& bundleName) {
    return uniqueBundleURL(parent, bundleName, nullptr);
}

fs::path uniqueBundleURL(const fs::path& parent, const std::string& bundleName,
                         const std::function<bool(const fs::path& bundle)>& alsoTaken) {
    for (unsigned n = 1;; ++n) {
        fs::path candidate = parent / candidateName(bundleName, n);
        // The callback is tested first because the shorter overload passes an empty one, and
        // calling that would throw.
        if (!somethingAt(candidate) && !(alsoTaken && alsoTaken(candidate))) return candidate;
    }
}

WorkFolder claimWorkFolder(const fs::path& parent, const std::string& bundleName) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) throwFileError(error.value(), parent, "create the folder");
    for (unsigned n = 1;; ++n) {
        const std::string name = candidateName(bundleName, n);
        if (somethingAt(parent / name)) continue;
        const fs::path work = parent / (name + ".tmp");
        // mkdir either creates the folder or fails, so of two callers after one name just one gets
        // it; the other sees EEXIST and tries the next number. The name as asked for is stored,
        // not the numbered one, so work done in "Dev-Box-2.corvane.tmp" can still enter as
        // "Dev-Box.corvane" if that is free by then.
        if (::mkdir(work.c_str(), 0700) == 0) return WorkFolder{work, parent, bundleName};
        if (errno != EEXIST) throwFileError(errno, work, "create the folder");
    }
}

fs::path enterLibrary(const WorkFolder& work) {
    for (unsigned n = 1;; ++n) {
        const fs::path bundle = work.parent / candidateName(work.bundleName, n);
        if (somethingAt(bundle)) continue;
        // The check above only skips names known to be taken; this call decides, since an entry
        // may appear between the two.
        const int code = platform::renameExclusive(work.folder, bundle);
        if (code == 0) {
            platform::syncDirectory(work.parent);
            return bundle;
        }
        if (code != EEXIST && code != ENOTEMPTY) throwFileError(code, work.folder, "move into the library");
    }
}

void discardWorkFolder(const WorkFolder& work) {
    // Collecting the error here keeps a failed removal from replacing the exception buildBundle is
    // about to rethrow.
    std::error_code ignored;
    fs::remove_all(work.folder, ignored);
}

void excludeFromBackup(const fs::path&) {}

fs::path buildBundle(const fs::path& parent, const std::string& bundleName,
                     const std::function<void(const fs::path& workFolder)>& fill) {
    const WorkFolder work = claimWorkFolder(parent, bundleName);
    fs::path bundle;
    try {
        fill(work.folder);
        bundle = enterLibrary(work);
    } catch (...) {
        discardWorkFolder(work);
        throw;
    }
    // By now the work folder has become the bundle, so there is nothing left to discard and an
    // error here must not undo the creation.
    try {
        excludeFromBackup(bundle);
    } catch (const std::exception&) {
    }
    restrictBundlePermissions(bundle);
    return bundle;
}

}  // namespace corvane::service
