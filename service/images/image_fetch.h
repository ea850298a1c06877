// One call turns an image URL into a complete, verified file on local disk:
// download into <base>/Downloads (resuming a partial), both digests in one
// pass, the publisher's digest checked, xz unpacked. Also the download
// folder's clean-up, the file-digest routine and the template name of an
// image URL. Everything blocks the calling thread (an operation's worker).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/url.h"

namespace corvane::service {

// The process-wide home of the per-download locks: a caller that must not run
// two downloads of one thing at once holds keyLock(key) for the whole fetch.
// Locks are made on first use and never removed.
class CloudImageImporter {
public:
    static CloudImageImporter& shared();
    std::mutex& keyLock(const std::string& key);

private:
    std::mutex lock_;
    std::map<std::string, std::unique_ptr<std::mutex>> keyLocks_;
};

inline constexpr std::string_view kDownloadsFolderName = "Downloads";

using FetchProgress = std::function<void(const std::string& text, double fraction)>;
using FractionProgress = std::function<void(double fraction)>;

struct FileDigests {
    std::string sha256;  // lower-case hex
    std::string sha512;
};

struct FetchedImage {
    std::filesystem::path file;  // the partial itself, or the unpacked file
    FileDigests digests;         // of the file as downloaded
};

// `expectedDigest`: "sha256:<hex>" or "sha512:<hex>", any case. Progress:
// download 0–0.80, digests 0.80–0.85, unpacking 0.85–1. Fetches of one
// partial file wait for each other. Throws the downloader's errors,
// checksumMismatch, the decompressor's errors and file errors.
FetchedImage fetchImage(const platform::URL& source, const std::optional<std::string>& expectedDigest,
                        const std::filesystem::path& baseFolder, const std::string& displayName,
                        const FetchProgress& progress);

// The unpacked file in <base>/Downloads when `file` is xz, else `file` itself.
std::filesystem::path unpackIfNeeded(const std::filesystem::path& file, const std::filesystem::path& baseFolder,
                                     const FractionProgress& progress);

// Deletes downloads untouched for 14 days and the old layout's ".download-*"
// and ".unpacked-*" entries. Never fails.
void removeStaleDownloads(const std::filesystem::path& baseFolder);
// Removes <base>/Downloads when it holds nothing but ".DS_Store". Never fails.
void removeDownloadsFolderIfEmpty(const std::filesystem::path& baseFolder);

// SHA-256 and SHA-512 of a file in one pass of 4 MiB reads. Throws file errors.
FileDigests digestDownload(const std::filesystem::path& file, const FetchProgress& progress,
                           const std::string& displayName);  // "Verifying <name>", 0.80–0.85
FileDigests digestFile(const std::filesystem::path& file, const FetchProgress& progress,
                       const std::string& displayName);  // "Checking <name>", 0–0.5
FileDigests digestFileWithFraction(const std::filesystem::path& file, const FractionProgress& progress);
FileDigests digestFileQuietly(const std::filesystem::path& file);

std::string hexString(std::string_view bytes);

// The file name a download of `url` is kept under: its last path component,
// nothing for an address without a file (whose last component is "/"), so
// that the name always stays inside its folder.
std::string downloadFileName(const platform::URL& url);

// The URL's last path component without ".xz", ".qcow2", ".img", ".raw"
// (in that order, each once, any case).
std::string imageBaseName(const platform::URL& url);

}  // namespace corvane::service
