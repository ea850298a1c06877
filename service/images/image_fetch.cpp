/*
 * Brings an image from a URL to a checked local file. fetchImage takes the lock for its partial
 * file, sweeps old downloads, creates the folder, downloads, digests, compares and unpacks, in
 * that order; a failure after the download runs the clean-up in its catch block. The four public
 * digest functions share one read loop and differ in how they scale and word the progress. The
 * lock table in CloudImageImporter is the state shared between threads, and clean-up works through
 * error codes so that it cannot hide the failure that led to it.
 */
#include "service/images/image_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/foundation/files.h"
#include "platform/foundation/unicode.h"
#include "platform/foundation/unique_fd.h"
#include "platform/security/digests.h"
#include "service/images/downloader.h"
#include "service/images/image_import_error.h"
#include "service/images/xz_decompressor.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestChunk = 4 * 1024 * 1024;
// 14 days of 86400 seconds. It is measured against an entry's modification time, so a partial that
// is still being written stays fresh.
constexpr auto kStaleAfter = std::chrono::seconds(1209600);

// Lowers the text but not the suffix, so callers must pass the suffix in lower case. The size test
// comes first because the unsigned subtraction would wrap for a text shorter than the suffix.
bool endsWithLowered(const std::string& text, std::string_view suffix) {
    const std::string lowered = platform::lowercased(text);
    return lowered.size() >= suffix.size() && lowered.compare(lowered.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// remove_all also takes folders, which old leftovers can be, and a path that does not exist is no
// error to it.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The one pass of the digest variants: `report` gets the fraction done,
// once per whole-percent change.
FileDigests digestWithReport(const fs::path& file, const std::function<void(double)>& report) {
    platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw platform::FileError::fromErrno(errno, file, "open");
    struct stat info{};
    // At least 1, so an empty file or a failed fstat never leads to a division by zero. An empty
    // file ends the loop at its first read: it gets the digests of no data and no progress report.
    const double size = ::fstat(fd.get(), &info) == 0 ? std::max<double>(static_cast<double>(info.st_size), 1) : 1;
    security::Digest sha256(security::DigestAlgorithm::sha256);
    security::Digest sha512(security::DigestAlgorithm::sha512);
    std::string buffer(kDigestChunk, '\0');
    std::int64_t read = 0;
    // Empty until the first report, so the first chunk of a huge file is reported even when it
    // comes to 0 percent.
    std::optional<std::int64_t> lastPercent;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw platform::FileError::fromErrno(errno, file, "read");
        if (n == 0) break;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        sha256.update(chunk);
        sha512.update(chunk);
        read += n;
        // Truncated to whole percents: a 9 MiB file read in 4 MiB chunks gives 44, 88 and 100, so
        // three reports. Chunks that stay within one percent report once.
        const auto percent = static_cast<std::int64_t>(static_cast<double>(read) / size * 100);
        if (!lastPercent || *lastPercent != percent) {
            lastPercent = percent;
            // The clamp matters when the file grows after fstat or when its size was unknown and
            // stands at 1.
            if (report) report(std::min(static_cast<double>(read) / size, 1.0));
        }
    }
    return FileDigests{security::lowerHex(sha256.finish()), security::lowerHex(sha512.finish())};
}

// Splits at the first colon and drops empty pieces, and anything but two pieces is a mismatch:
// "sha256:" and ":<hex>" each leave one. An algorithm word other than "sha512" selects the SHA-256
// value. The digests are already lower-case hex, so lowering the expected text is enough.
bool digestMatches(const std::string& expected, const FileDigests& digests) {
    const std::string lowered = platform::lowercased(expected);
    const auto colon = lowered.find(':');
    std::vector<std::string> pieces;
    if (colon == std::string::npos) {
        if (!lowered.empty()) pieces.push_back(lowered);
    } else {
        if (colon > 0) pieces.push_back(lowered.substr(0, colon));
        if (colon + 1 < lowered.size()) pieces.push_back(lowered.substr(colon + 1));
    }
    if (pieces.size() != 2) return false;
    const std::string& actual = pieces[0] == "sha512" ? digests.sha512 : digests.sha256;
    return pieces[1] == actual;
}

}  // namespace

CloudImageImporter& CloudImageImporter::shared() {
    // Allocated once and never destroyed, so the mutexes stay valid for threads still running
    // while the process exits.
    static CloudImageImporter* const importer = new CloudImageImporter();
    return *importer;
}

// lock_ guards just the map lookup and is released on return, so a caller waiting for one key does
// not hold up the others. The reference stays good because the mutex lives behind a unique_ptr
// that nothing erases.
std::mutex& CloudImageImporter::keyLock(const std::string& key) {
    std::lock_guard guard(lock_);
    auto& slot = keyLocks_[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

std::string hexString(std::string_view bytes) { return security::lowerHex(bytes); }

std::string downloadFileName(const platform::URL& url) {
    std::string name = url.lastPathComponent();
    if (name == "/") return {};
    // With a slash left in it the name would add a folder level once joined to a path: "a/b"
    // becomes "a_b".
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

FileDigests digestDownload(const fs::path& file, const FetchProgress& progress, const std::string& displayName) {
    return digestWithReport(file, [&](double done) {
        // Maps the pass onto 0.80 to 0.85, so half the file reads as 0.825.
        if (progress) progress("Verifying " + displayName, 0.80 + 0.05 * done);
    });
}

FileDigests digestFile(const fs::path& file, const FetchProgress& progress, const std::string& displayName) {
    return digestWithReport(file, [&](double done) {
        if (progress) progress("Checking " + displayName, 0.5 * done);
    });
}

FileDigests digestFileWithFraction(const fs::path& file, const FractionProgress& progress) {
    return digestWithReport(file, progress);
}

// The null function is skipped by the test in the read loop, so the digest runs without reports.
FileDigests digestFileQuietly(const fs::path& file) { return digestWithReport(file, nullptr); }

void removeDownloadsFolderIfEmpty(const fs::path& baseFolder) {
    const fs::path downloads = baseFolder / std::string(kDownloadsFolderName);
    std::error_code error;
    fs::directory_iterator entries(downloads, error);
    // A missing folder ends here. An empty one goes on, since the loop below then finds nothing to
    // object to.
    if (error) return;
    bool onlyFinderLitter = true;
    for (const auto& entry : entries) {
        if (entry.path().filename() != ".DS_Store") {
            onlyFinderLitter = false;
            break;
        }
    }
    if (!onlyFinderLitter) return;
    std::error_code ignored;
    fs::remove(downloads / ".DS_Store", ignored);
    // rmdir, not a recursive removal: a download that started meanwhile keeps its folder.
    ::rmdir(downloads.c_str());
}

void removeStaleDownloads(const fs::path& baseFolder) {
    const auto cutoff = fs::file_time_type::clock::now() - kStaleAfter;
    const fs::path downloads = baseFolder / std::string(kDownloadsFolderName);
    std::error_code error;
    // Paths are gathered first and deleted afterwards, so the folder does not change under the
    // iterator. An entry whose time can't be read is kept.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(downloads, error), end; !error && it != end; it.increment(error)) {
        std::error_code timeError;
        const auto modified = fs::last_write_time(it->path(), timeError);
        if (!timeError && modified < cutoff) stale.push_back(it->path());
    }
    for (const auto& path : stale) removeQuietly(path);
    error.clear();
    std::vector<fs::path> leftovers;
    for (fs::directory_iterator it(baseFolder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // rfind from position 0 matches at the start of the name alone. These entries go whatever
        // their age.
        if (name.rfind(".download-", 0) == 0 || name.rfind(".unpacked-", 0) == 0) leftovers.push_back(it->path());
    }
    for (const auto& path : leftovers) removeQuietly(path);
    removeDownloadsFolderIfEmpty(baseFolder);
}

fs::path unpackIfNeeded(const fs::path& file, const fs::path& baseFolder, const FractionProgress& progress) {
    if (!XZDecompressor::isXZFile(file)) return file;
    std::string name = file.filename().string();
    // ".partial" has to go first to expose ".xz": "image.qcow2.xz.partial" becomes "image.qcow2"
    // and the target "image.qcow2.unpacked".
    if (endsWithLowered(name, ".partial")) name.resize(name.size() - 8);
    if (endsWithLowered(name, ".xz")) name.resize(name.size() - 3);
    const fs::path downloads = baseFolder / std::string(kDownloadsFolderName);
    fs::create_directories(downloads);
    const fs::path target = downloads / (name + ".unpacked");
    removeQuietly(target);
    try {
        XZDecompressor::decompress(file, target, progress);
    } catch (...) {
        removeQuietly(target);
        throw;
    }
    return target;
}

FetchedImage fetchImage(const platform::URL& source, const std::optional<std::string>& expectedDigest,
                        const fs::path& baseFolder, const std::string& displayName, const FetchProgress& progress) {
    const fs::path downloads = baseFolder / std::string(kDownloadsFolderName);
    const fs::path partial = downloads / (downloadFileName(source) + ".partial");
    // Two fetches of one partial file would write it at once: the second waits.
    const std::lock_guard partialLock(CloudImageImporter::shared().keyLock("partial:" + partial.string()));

    // The sweep may remove an empty Downloads folder, so the folder is created after it, not
    // before.
    removeStaleDownloads(baseFolder);
    fs::create_directories(downloads);

    const std::string host = source.host().empty() ? std::string("the vendor") : source.host();
    // Stands outside the try block, so when the download itself throws, nothing here deletes the
    // partial. An unknown or zero total reports 0; 30 of 120 bytes give 0.8 × 0.25 = 0.2.
    Downloader::start(source, partial, expectedDigest.has_value(), volumeAvailableSpace,
                      [&](const DownloadProgress& report) {
                          if (!progress) return;
                          const double fraction =
                              report.total && *report.total >= 1
                                  ? 0.8 * std::min(static_cast<double>(report.received) /
                                                       static_cast<double>(*report.total),
                                                   1.0)
                                  : 0.0;
                          progress("Downloading " + displayName + " from " + host + " — " + report.text(), fraction);
                      });

    try {
        // Digested and compared before unpacking, so bytes that fail an expected digest never
        // reach the decompressor.
        const FileDigests digests = digestDownload(partial, progress, displayName);
        if (expectedDigest && !digestMatches(*expectedDigest, digests))
            throw ImageImportError::checksumMismatch(source.lastPathComponent());
        const fs::path file = unpackIfNeeded(partial, baseFolder, [&](double fraction) {
            if (progress) progress("Unpacking " + displayName, 0.85 + 0.15 * fraction);
        });
        // For a plain image the partial is the result and must stay; after unpacking it is no
        // longer needed.
        if (file != partial) {
            std::error_code ignored;
            fs::remove(partial, ignored);
        }
        return FetchedImage{file, digests};
    } catch (const std::exception& failure) {
        // When space ran out the partial stays for a later fetch. After other failures, such as a
        // wrong checksum, the partial and its validator go, so the next fetch does not build on
        // them.
        if (!Downloader::isOutOfSpace(failure)) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            Downloader::Validator::discard(partial);
        }
        removeDownloadsFolderIfEmpty(baseFolder);
        throw;
    }
}

std::string imageBaseName(const platform::URL& url) {
    std::string name = url.lastPathComponent();
    for (std::string_view suffix : {".xz", ".qcow2", ".img", ".raw"})
        // erase, not resize: only ever shorter, which GCC 12 at -O3 cannot
        // see through resize (it warned of a fill of unbounded size).
        if (endsWithLowered(name, suffix)) name.erase(name.size() - suffix.size());
    return name;
}

}  // namespace corvane::service
