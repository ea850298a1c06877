#include "service/core/library_scan.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/json_coding.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unicode.h"
#include "platform/foundation/storage_root_access.h"

namespace corvane::service {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTemplatesFolderName = "Templates";
constexpr const char* kBundleExtension = ".corvane";
constexpr const char* kRevertAsideName = ".restore-aside";

std::mutex& recoveryLock() {
    static std::mutex lock;
    return lock;
}

InterruptedRevertRecovery& installedRecovery() {
    static InterruptedRevertRecovery recovery;
    return recovery;
}

InterruptedRevertRecovery currentRecovery() {
    const std::lock_guard guard(recoveryLock());
    return installedRecovery();
}

bool existsAt(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The description users read for whatever a bundle's read or decode threw.
std::string describe(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const platform::Error*>(&error))
        return platformError->localizedDescription();
    return error.what();
}

// Orders names as the user's locale does, ignoring letter case. Both names
// are case-folded first: some locales (the POSIX one among them) order
// capitals apart from small letters at every strength. The POSIX locale's
// byte order is no language's, so it falls back to the root collation.
class NameOrder {
public:
    NameOrder() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getName()).starts_with("en_US_POSIX")) locale = icu::Locale::getRoot();
        collator_.reset(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status)) collator_.reset();
    }

    bool before(const std::string& a, const std::string& b) const {
        const std::string left = platform::caseFolded(a), right = platform::caseFolded(b);
        if (!collator_) return left < right;
        UErrorCode status = U_ZERO_ERROR;
        const auto order = collator_->compareUTF8(left, right, status);
        if (U_FAILURE(status)) return left < right;
        return order == UCOL_LESS;
    }

private:
    std::unique_ptr<icu::Collator> collator_;
};

// One folder's bundle candidates: directories whose name ends in exactly
// ".corvane", hidden ones included, in the file system's order. A listing
// that fails gives nothing.
std::vector<fs::path> bundleCandidates(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return {};
    for (auto it = fs::begin(entries); it != fs::end(entries); it.increment(error)) {
        if (error) return {};
        std::error_code statusError;
        // The entry itself, not what a link points to: a link is no bundle.
        const auto status = it->symlink_status(statusError);
        if (statusError || !fs::is_directory(status)) continue;
        if (it->path().extension() != kBundleExtension) continue;
        found.push_back(it->path());
    }
    if (error) return {};
    return found;
}

}  // namespace

LibraryItem VMItem::libraryItem() const { return LibraryItem{config, bundleURL}; }

std::string locationUnreadableReason(const std::string& failure) {
    return "This folder couldn't be read (" + failure +
           "). If access was denied, allow CorvaneService under System Settings → Privacy & "
           "Security → Files and Folders.";
}

std::string duplicateVMIDReason(const UUID& id, const std::string& name) {
    return "Duplicate VM id " + id.string() + " — this looks like a copy of \"" + name +
           "\". Import it to make an independent VM.";
}

std::mutex& revertsInProgressLock() {
    static std::mutex lock;
    return lock;
}

std::set<std::string>& revertsInProgress() {
    static std::set<std::string> paths;
    return paths;
}

void setInterruptedRevertRecovery(InterruptedRevertRecovery recovery) {
    const std::lock_guard guard(recoveryLock());
    installedRecovery() = std::move(recovery);
}

LibraryScanResult LibraryScanner::scan(const std::vector<fs::path>& roots) const {
    StorageRootAccess& rootAccess = access ? *access : StorageRootAccess::shared();
    const InterruptedRevertRecovery recover =
        recoverInterruptedRevert ? recoverInterruptedRevert : currentRecovery();

    LibraryScanResult result;
    std::set<UUID> takenIDs;

    std::vector<fs::path> folders;
    for (const auto& root : roots) {
        folders.push_back(root);
        folders.push_back(root / kTemplatesFolderName);
    }

    for (const auto& folder : folders) {
        const bool isRoot = std::find(roots.begin(), roots.end(), folder) != roots.end();
        const fs::path location = isRoot ? folder : folder.parent_path();
        const auto state = rootAccess.probe(location);
        using Kind = StorageRootAccess::State::Kind;
        if (state.kind == Kind::pending) {
            if (isRoot) result.issues.push_back({folder.string(), std::nullopt, kPermissionPendingReason});
            continue;
        }
        if (state.kind == Kind::failed) {
            if (isRoot)
                result.issues.push_back({folder.string(), std::nullopt,
                                         existsAt(folder) ? locationUnreadableReason(state.failure)
                                                          : std::string(kLocationUnavailableReason)});
            continue;
        }
        if (!existsAt(folder)) {
            if (isRoot) result.issues.push_back({folder.string(), std::nullopt, kLocationUnavailableReason});
            continue;
        }

        for (const auto& bundle : bundleCandidates(folder)) {
            std::error_code asideError;
            if (fs::symlink_status(bundle / kRevertAsideName, asideError).type() != fs::file_type::not_found &&
                !asideError) {
                const std::lock_guard guard(revertsInProgressLock());
                if (!revertsInProgress().contains(platform::standardizedPath(bundle).string()) && recover)
                    (void)recover(bundle);
            }

            const fs::path configFile = bundle / "config.json";
            if (!existsAt(configFile)) {
                result.issues.push_back({bundle.string(), configFile.string(), kMissingConfigReason});
                continue;
            }
            try {
                VMConfig config = readVMConfigJSON(platform::readFile(configFile));
                if (takenIDs.contains(config.id)) {
                    result.issues.push_back(
                        {bundle.string(), configFile.string(), duplicateVMIDReason(config.id, config.name)});
                    continue;
                }
                // Taken before the document is built: a bundle that fails
                // from here on still holds its id.
                takenIDs.insert(config.id);
                auto document = std::make_shared<Json>(parseJSON(writeVMConfigJSON(config)));
                if (!document->is_object())
                    throw DecodingError::dataCorrupted(CodingPath{}, "The configuration didn't encode as an object.");
                result.items.push_back(VMItem{bundle, configFile, std::move(config), std::move(document)});
            } catch (const std::exception& error) {
                const std::string description = describe(error);
                const std::string line =
                    "Skipping invalid VM config at " + configFile.string() + ": " + description + "\n";
                std::fputs(line.c_str(), stderr);
                result.issues.push_back({bundle.string(), configFile.string(), description});
            }
        }
    }

    const NameOrder order;
    std::stable_sort(result.items.begin(), result.items.end(), [&](const VMItem& a, const VMItem& b) {
        return order.before(a.config.name, b.config.name);
    });
    return result;
}

LibraryScanResult scanLibrary(const std::vector<fs::path>& roots) { return LibraryScanner{}.scan(roots); }

LibraryScan libraryScanOfStorageLocations() {
    return []() -> std::optional<std::vector<LibraryItem>> {
        const auto scanned = scanLibrary(StorageLocationStore::rootURLs());
        std::vector<LibraryItem> items;
        items.reserve(scanned.items.size());
        for (const auto& item : scanned.items) items.push_back(item.libraryItem());
        return items;
    };
}

std::string savedSessionState(const fs::path& bundle) {
    return existsAt(bundle / "state.vzsave") ? "suspended" : "stopped";
}

std::vector<Json> portForwardsOfDocument(const VMItem& item) {
    if (!item.document) return {};
    const auto found = item.document->find("portForwards");
    if (found == item.document->end() || !found->is_array()) return {};
    std::vector<Json> forwards;
    for (const auto& entry : *found) {
        if (!entry.is_object()) return {};
        forwards.push_back(entry);
    }
    return forwards;
}

}  // namespace corvane::service
