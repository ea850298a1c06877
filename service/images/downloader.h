// The resumable downloader every large image comes through. It writes the
// caller's partial file and survives cuts: within one call (up to five
// attempts) and across calls and restarts, through the bytes already on
// disk and a small sidecar (<partial>.meta) naming the response they came
// from. Plain http to anything but loopback is refused unless the caller
// pins a digest, and then goes through /usr/bin/curl. Everything blocks the
// calling thread, which must be the one bound to the operation (its
// cancellation mark is read from there); never call it on a queue that a
// transfer's callbacks need.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
#include "platform/http/url.h"

namespace corvane::service {

struct DownloadProgress {
    std::int64_t received = 0;  // bytes on disk, earlier attempts included
    std::optional<std::int64_t> total;
    std::optional<double> bytesPerSecond;

    // "1 GB of 3 GB · 25 MB/s · about 1 min left"; pieces left out when unknown.
    std::string text() const;
};

// The transfer rate over roughly the last 15 s.
struct DownloadPace {
    struct Sample {
        double at = 0;  // seconds
        std::int64_t bytes = 0;
    };
    std::vector<Sample> samples;

    // Adds a sample; the rate in bytes per second once there is at least 1 s
    // of history with growth, else none.
    std::optional<double> record(double at, std::int64_t bytes);
};

// The free space of the volume holding a folder, or none when unknown.
using AvailableSpace = std::function<std::optional<std::int64_t>(const std::filesystem::path& folder)>;
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

namespace Downloader {

// The resume record of a partial file, stored as compact JSON beside it.
// `url` names the address the bytes came from (without user-info), so that
// a partial of another address is never continued.
struct Validator {
    std::optional<std::string> etag;
    std::optional<std::string> lastModified;
    std::optional<std::int64_t> total;
    std::optional<std::string> url;

    static std::filesystem::path sidecarPath(const std::filesystem::path& destination);
    // None when missing or unreadable.
    static std::optional<Validator> load(const std::filesystem::path& destination);
    // From sidecar bytes; none when they don't decode.
    static std::optional<Validator> decode(std::string_view bytes);
    // Atomic; every error ignored.
    void save(const std::filesystem::path& destination) const;
    static void discard(const std::filesystem::path& destination);

    CORVANE_RECORD(Validator)
};

// The entry for sources that may be plain http. `hasPinnedDigest`: the caller
// checks the finished file against a digest it already holds. Returns when
// `destination` holds the whole file; throws ImageImportError or file errors.
void start(const platform::URL& source, const std::filesystem::path& destination, bool hasPinnedDigest,
           const AvailableSpace& availableSpace, const DownloadProgressHandler& onProgress);

// The resumable transfer over https (or loopback http). Without a validator
// in the sidecar a partial file is continued only when `hasPinnedDigest`
// (the digest catches a spliced file); otherwise it starts over.
void download(const platform::URL& source, const std::filesystem::path& destination,
              const AvailableSpace& availableSpace, const DownloadProgressHandler& onProgress,
              bool hasPinnedDigest = false);

// The transfer through /usr/bin/curl, continuing the bytes in `destination`.
void downloadWithCurl(const platform::URL& source, const std::filesystem::path& destination,
                      const DownloadProgressHandler& onProgress);

// One GET of a small text (a checksum list): the body as UTF-8, invalid
// sequences replaced. Throws ImageImportError downloadFailed.
std::string fetchText(const platform::URL& url, double timeoutSeconds);

// Whether a failure means the disk is full (ENOSPC, EDQUOT, the out-of-space
// file-write code, or such an underlying error).
bool isOutOfSpace(const std::exception& failure);

// "under a minute left", "about 4 min left", "about 1 h 0 min left".
std::string etaText(double seconds);

}  // namespace Downloader

// The larger of the volume's capacity for important usage and its plain
// available capacity; none when both are unknown.
std::optional<std::int64_t> volumeAvailableSpace(const std::filesystem::path& folder);

namespace downloader_testing {
// Replaces the wait between attempts (2, 4, 6, 8 s): the function gets the
// seconds the downloader would sleep (none: sleep for real).
void setRetrySleep(std::function<void(double seconds)> sleep);
}  // namespace downloader_testing

}  // namespace corvane::service
