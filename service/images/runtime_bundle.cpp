/*
 * Yields the path of one pinned release archive, downloading it only when the cached copy's
 * SHA-256 isn't the pin. The address and the digest both come from an override when one is set,
 * kept behind a single mutex. A download lands under a hidden random name, is hashed there and
 * takes the archive's name only on a match, so this code never puts an unchecked file under that
 * name. Pruning relies on the same naming: a leading dot marks a fetch that may still be running.
 */
#include "service/images/runtime_bundle.h"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/date.h"
#include "base/uuid.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "service/core/rotating_file_log.h"
#include "service/images/downloader.h"
#include "service/images/image_fetch.h"
#include "service/images/image_import_error.h"

#ifndef CORVANE_NERDCTL_SHA256
#define CORVANE_NERDCTL_SHA256 ""
#endif

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// Hidden leftovers of fetches cut short (a killed service) older than this go.
constexpr double kLeftoverSeconds = 86400.0;

std::mutex& overrideLock() {
    static std::mutex lock;
    return lock;
}

// First is the address, second the digest. The reference outlives any lock, so callers hold
// overrideLock() for as long as they use it.
std::optional<std::pair<std::string, std::string>>& sourceOverride() {
    static std::optional<std::pair<std::string, std::string>> value;
    return value;
}

std::string lowercasedHex(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

platform::URL runtimeBundleURL() {
    {
        const std::lock_guard guard(overrideLock());
        // An override whose address doesn't parse falls through to the built-in one.
        if (const auto& chosen = sourceOverride())
            if (auto url = platform::URL::parse(chosen->first)) return *url;
    }
    const std::string text = "https://github.com/containerd/nerdctl/releases/download/v" + std::string(kRuntimeVersion) +
                             "/" + std::string(kRuntimeArchiveName);
    return *platform::URL::parse(text);
}

std::string runtimeBundleDigest() {
    const std::lock_guard guard(overrideLock());
    if (const auto& chosen = sourceOverride()) return chosen->second;
    return lowercasedHex(CORVANE_NERDCTL_SHA256);
}

fs::path runtimeCacheDirectory() { return platform::corvaneSupportDirectory() / "RuntimeCache"; }

void removeItemQuietly(const fs::path& item) {
    std::error_code ignored;
    fs::remove_all(item, ignored);
}

fs::path fetchRuntimeBundle(const std::function<void(const std::string&, double)>& progress) {
    const fs::path folder = runtimeCacheDirectory();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw platform::FileError::fromErrno(error.value(), folder, "create the folder");

    const std::string pinned = runtimeBundleDigest();
    const fs::path archive = folder / std::string(kRuntimeArchiveName);
    if (platform::itemExists(archive)) {
        try {
            // A copy that can't be hashed is treated like one with the wrong digest: the exception
            // is swallowed and the file deleted below. An empty pin matches nothing, so the cached
            // copy goes then too.
            if (!pinned.empty() && digestFileQuietly(archive).sha256 == pinned) return archive;
        } catch (const std::exception&) {
        }
        removeItemQuietly(archive);
    }

    const platform::URL url = runtimeBundleURL();
    // The temporary file sits in the cache folder itself, so the final rename stays within one
    // folder, and the random suffix keeps two simultaneous fetches from writing to the same file.
    const fs::path temporary =
        folder / ("." + std::string(kRuntimeArchiveName) + "." + UUID::random().string().substr(0, 8));
    if (url.scheme() == "http" && !platform::isLoopbackHTTPHost(url.host()))
        throw ImageImportError::insecureRedirect(url.host().empty() ? "the server" : url.host());
    // Without a pin nothing downloaded could be trusted, so nothing is fetched.
    if (pinned.empty())
        throw ImageImportError::downloadFailed("this build of CorvaneService has no pinned checksum for " +
                                               std::string(kRuntimeArchiveName) + ", so it can't be verified");

    // Every way out takes the temporary file and the downloader's sidecar
    // beside it along.
    const auto removeTemporary = [&temporary] {
        removeItemQuietly(temporary);
        Downloader::Validator::discard(temporary);
    };
    const std::string prefix = "Downloading nerdctl " + std::string(kRuntimeVersion) + " \u2014 ";
    try {
        Downloader::download(url, temporary, volumeAvailableSpace, [&](const DownloadProgress& report) {
            double fraction = 0;
            // A missing or zero total leaves the fraction at 0 and avoids dividing by zero. 50 of
            // 200 bytes give 0.25, and more bytes than announced are capped at 1.
            if (report.total && *report.total >= 1)
                fraction = std::min(1.0, static_cast<double>(report.received) / static_cast<double>(*report.total));
            if (progress) progress(prefix + report.text(), fraction);
        });
    } catch (...) {
        removeTemporary();
        throw;
    }
    Downloader::Validator::discard(temporary);
    std::string digest;
    try {
        digest = digestFileQuietly(temporary).sha256;
    } catch (...) {
        removeTemporary();
        throw;
    }
    if (digest != pinned) {
        removeTemporary();
        throw ImageImportError::checksumMismatch(std::string(kRuntimeArchiveName));
    }
    // The rename replaces whatever file bears the archive's name by then, such as the result of a
    // fetch that ran alongside.
    fs::rename(temporary, archive, error);
    if (error) {
        removeTemporary();
        throw platform::FileError::fromErrno(error.value(), archive, "move the runtime archive to");
    }
    return archive;
}

void pruneRuntimeCache() {
    const fs::path folder = runtimeCacheDirectory();
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    const Date cutoff = Date::now().addingSeconds(-kLeftoverSeconds);
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name == kRuntimeArchiveName) continue;
        if (name.front() == '.') {
            // A young hidden file may belong to a fetch in progress, so age decides; one whose
            // attributes can't be read stays.
            const auto attributes = platform::fileAttributes(entry.path());
            if (attributes && attributes->modificationDate < cutoff) removeItemQuietly(entry.path());
            continue;
        }
        // removeItemQuietly would hide the outcome, and the log line is written only when the
        // removal reported no error.
        std::error_code removal;
        fs::remove_all(entry.path(), removal);
        if (!removal) logService("Runtime cache: removed " + name + " (no longer used).");
    }
}

namespace runtime_bundle_testing {
void setSourceOverride(std::optional<std::pair<std::string, std::string>> urlAndDigest) {
    const std::lock_guard guard(overrideLock());
    sourceOverride() = std::move(urlAndDigest);
}
}  // namespace runtime_bundle_testing

}  // namespace corvane::service
