/*
 * Fetches a URL into a partial file on disk and carries on from the bytes already there when a
 * transfer is cut. start picks the route: download for https and loopback http, downloadWithCurl
 * for plain http with a pinned digest, including the case where download runs into a redirect to
 * plain http. Each round of the loop in download builds a fresh Attempt, whose validate, receive
 * and complete run as the transfer's callbacks while the calling thread waits; the thread then
 * reads the recorded failure and returns, throws or retries. The Validator sidecar carries state
 * between attempts and calls: it is saved when a 200 arrives, before any body byte is written, and
 * discarded once the file is complete or given up.
 */
#include "service/images/downloader.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/field_table.h"
#include "base/json_coding.h"
#include "base/utf8.h"
#include "platform/foundation/files.h"
#include "platform/foundation/format_bytes.h"
#include "platform/foundation/spawn.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/foundation/volume_capacity.h"
#include "platform/http/http_transfer.h"
#include "service/core/cancelled_operations.h"
#include "service/core/rotating_file_log.h"
#include "service/images/image_import_error.h"
#include "service/images/text_pieces.h"


namespace corvane::service {

namespace fs = std::filesystem;
using platform::URL;

namespace Downloader {

CORVANE_DEFINE_RECORD(Validator,
    field("etag", &Validator::etag),
    field("lastModified", &Validator::lastModified),
    field("total", &Validator::total),
    field("url", &Validator::url))

fs::path Validator::sidecarPath(const fs::path& destination) {
    fs::path sidecar = destination;
    // += appends to the file name itself, where / would add a path component: "disk.img" gives
    // "disk.img.meta" in the same folder.
    sidecar += ".meta";
    return sidecar;
}

// A sidecar that doesn't decode counts as no sidecar, so damage to it costs at most a restart from
// zero and never fails the download.
std::optional<Validator> Validator::decode(std::string_view bytes) {
    try {
        return decodeJSON<Validator>(bytes);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Validator> Validator::load(const fs::path& destination) {
    const auto bytes = platform::tryReadFile(sidecarPath(destination), 64 * 1024);
    if (!bytes) return std::nullopt;
    return decode(*bytes);
}

// A failed save must not stop a transfer that is otherwise working; the sidecar only helps a later
// attempt to resume.
void Validator::save(const fs::path& destination) const {
    try {
        platform::writeFileAtomically(sidecarPath(destination), encodeJSON(*this));
    } catch (...) {
    }
}

void Validator::discard(const fs::path& destination) {
    // The error_code overload keeps remove from throwing, since download also calls this when no
    // sidecar was ever written.
    std::error_code ignored;
    fs::remove(sidecarPath(destination), ignored);
}

}  // namespace Downloader

namespace {

// Both limits apply to one attempt, not to the whole call, because each attempt builds its own
// request.
constexpr auto kRequestTimeout = std::chrono::seconds(60);
constexpr auto kResourceTimeout = std::chrono::seconds(21600);

// Guards gRetrySleep, which setRetrySleep may replace while a download runs on another thread.
std::mutex gTestingLock;
std::function<void(double)> gRetrySleep;

// Rounds down, so 1572864 bytes show as 1 MiB; used for log and error texts only, not for offsets.
std::int64_t mebibytes(std::int64_t bytes) { return bytes / 1048576; }

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hostOrServer(const URL& url, const char* fallback) {
    return url.host().empty() ? std::string(fallback) : url.host();
}

// An exception_ptr can't be inspected directly, so the failure is rethrown here and caught by
// type.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return platform::describeError(error);
    } catch (...) {
        return "an unknown failure";
    }
}

void retrySleep(double seconds) {
    std::function<void(double)> sleep;
    {
        // The function is copied under the lock and called after it is released, so a long wait
        // doesn't hold up setRetrySleep and the function may call setRetrySleep itself.
        std::lock_guard guard(gTestingLock);
        sleep = gRetrySleep;
    }
    if (sleep) sleep(seconds);
    else std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

bool isPlainHTTPBeyondLoopback(const URL& url) {
    std::string scheme = url.scheme();
    // The cast to unsigned char is needed because tolower is undefined for negative char values
    // other than EOF.
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "http" && !platform::isLoopbackHTTPHost(url.host());
}

// The volume label of out-of-space messages: volumes have no names here, so
// the folder's path stands in.
std::string volumeLabel(const fs::path& folder) { return folder.string(); }

// One attempt: the state the transfer's callbacks write and the waiting
// thread reads once the transfer has completed.
struct Attempt {
    fs::path destination;
    std::string name;
    URL source;
    const DownloadProgressHandler* onProgress = nullptr;
    const AvailableSpace* availableSpace = nullptr;
    std::optional<UUID> operationID;
    // Open for writing, with its offset at the end of the bytes kept so far; receive ignores
    // chunks when it is empty.
    platform::UniqueFd handle;
    DownloadPace pace;
    double lastReport = 0;
    // Bytes in the partial file, earlier attempts included. The resume checks compare server
    // offsets with it, so it has to match the file's length.
    std::int64_t written = 0;
    std::optional<std::int64_t> expectedTotal;
    // What download looks at after the wait; null means success. Once it is set, receive and
    // complete leave it alone, so the first cause is the one reported.
    std::exception_ptr failure;
    // Ends the call without a retry but keeps the partial file and sidecar, so that a later call
    // can resume.
    bool failureEndsCall = false;  // cancelled or out of space
    // Also ends the call without a retry, but download deletes the partial file and sidecar first.
    bool permanent = false;
    // Set when a 416 shows that no bytes are left to fetch; complete then ignores the error of the
    // cancelled transfer.
    bool alreadyComplete = false;
    platform::HTTPTransfer* transfer = nullptr;

    explicit Attempt(URL url) : source(std::move(url)) {}

    // The exception is stored under its static type E, so callers must pass the concrete error:
    // start catches ImageImportError by that type.
    template <class E>
    void fail(E error, bool endsCall = false) {
        failure = std::make_exception_ptr(std::move(error));
        failureEndsCall = endsCall;
    }

    void restartFromZero() {
        if (handle) {
            // Truncating doesn't move the file offset. Without the seek back to 0 the next write
            // would land at the old position and leave a gap of zeros before it.
            if (::ftruncate(handle.get(), 0) == 0) ::lseek(handle.get(), 0, SEEK_SET);
        }
        written = 0;
    }

    // False when the volume can't take the rest of the file; the failure is set.
    bool spaceSuffices() {
        // With the total or the free space unknown the transfer goes ahead, and a full disk shows
        // up as a failed write in receive.
        if (!expectedTotal || !*availableSpace) return true;
        const auto available = (*availableSpace)(destination.parent_path());
        if (!available) return true;
        // Only the missing part has to fit: with 3000 bytes expected, 1000 written and 1500 free,
        // 2000 are needed and the error reports 500 to free.
        const std::int64_t needed = *expectedTotal - written;
        if (*available >= needed) return true;
        fail(ImageImportError::outOfSpace(name, volumeLabel(destination.parent_path()), needed - *available, written),
             true);
        return false;
    }

    // Runs before any body byte and decides whether the body may be appended to what is on disk.
    // Each cancel except the already complete case leaves a failure set, which tells download how
    // to go on.
    platform::ResponseDisposition validate(const platform::HTTPResponse& response) {
        using platform::ResponseDisposition;
        const long status = response.status;
        if (status == 200) {
            // A 200 carries the whole file even if a range was asked for, as when If-Range no
            // longer matches, so the old bytes must go before the new ones arrive.
            if (written >= 1) restartFromZero();
            // A length below 1 is taken as unknown; complete then can't check the final size.
            expectedTotal = response.expectedContentLength >= 1
                                ? std::optional<std::int64_t>(response.expectedContentLength)
                                : std::nullopt;
            Downloader::Validator validator;
            validator.etag = response.header("ETag");
            validator.lastModified = response.header("Last-Modified");
            validator.total = expectedTotal;
            validator.url = source.displayString();
            // Saved before the body, so that a cut at any later point leaves a record to resume
            // with.
            validator.save(destination);
            return spaceSuffices() ? ResponseDisposition::allow : ResponseDisposition::cancel;
        }
        if (status == 206) {
            // "bytes 1000-2999/3000" becomes "1000-2999/3000", then the pieces "1000-2999" and
            // "3000". The start, 1000, has to equal the bytes on disk.
            std::string range = response.header("Content-Range").value_or("");
            for (auto at = range.find("bytes "); at != std::string::npos; at = range.find("bytes "))
                range.erase(at, 6);
            const auto pieces = nonEmptyPieces(range, '/');
            if (!pieces.empty()) {
                const auto bounds = nonEmptyPieces(pieces[0], '-');
                if (!bounds.empty()) {
                    if (auto start = readInteger(bounds[0]); start && *start != written) {
                        // Appending here would misplace the server's bytes. The file is emptied,
                        // so the next attempt asks for all of it without a Range header.
                        restartFromZero();
                        fail(ImageImportError::downloadFailed("the server resumed from the wrong offset"));
                        return ResponseDisposition::cancel;
                    }
                }
            }
            // A total given as "*" isn't a number and leaves expectedTotal unset.
            if (pieces.size() == 2)
                if (auto total = readInteger(pieces[1])) expectedTotal = *total;
            return spaceSuffices() ? ResponseDisposition::allow : ResponseDisposition::cancel;
        }
        if (status == 416) {
            const std::string range = response.header("Content-Range").value_or("");
            const auto pieces = nonEmptyPieces(range, '/');
            std::optional<std::int64_t> total;
            if (!pieces.empty()) total = readInteger(trim(pieces.back()));
            if (total && *total == written) {
                expectedTotal = *total;
                alreadyComplete = true;
                return ResponseDisposition::cancel;
            }
            restartFromZero();
            fail(ImageImportError::downloadFailed("the server rejected the resume offset"));
            return ResponseDisposition::cancel;
        }
        fail(ImageImportError::downloadFailed(fmt::format("HTTP {} from {}", status, hostOrServer(source, "server"))));
        // Client errors such as 404 won't change on a retry. 408 (timeout) and 429 (too many
        // requests) may pass, as may 5xx, so those are retried.
        permanent = status >= 400 && status <= 499 && status != 408 && status != 429;
        return ResponseDisposition::cancel;
    }

    void receive(std::string_view chunk) {
        // Chunks may still arrive after a failure; writing them would take the file past the point
        // that the failure recorded.
        if (!handle || failure) return;
        // Cancellation is checked once per chunk, so a transfer that delivers nothing notices it
        // only when data flows again or the transfer ends.
        if (operationID && cancelledOperationIDs().contains(*operationID)) {
            fail(ImageImportError::cancelled(), true);
            transfer->cancel();
            return;
        }
        std::size_t done = 0;
        // write may take only part of the chunk, so the loop goes on from done until all of it is
        // stored; a call interrupted by a signal is simply repeated.
        while (done < chunk.size()) {
            const ssize_t n = ::write(handle.get(), chunk.data() + done, chunk.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Copied at once, because later calls may overwrite errno.
                const int code = errno;
                const auto error = platform::FileError::fromErrno(code, destination, "write to");
                if (Downloader::isOutOfSpace(error)) {
                    fail(ImageImportError::outOfSpace(name, volumeLabel(destination.parent_path()), shortfall(),
                                                      written + static_cast<std::int64_t>(done)),
                         true);
                } else {
                    fail(error);
                    // A write error other than a full disk gets no retry.
                    permanent = true;
                }
                // Counts the part of this chunk that did reach the file, so that written still
                // matches its length.
                written += static_cast<std::int64_t>(done);
                transfer->cancel();
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        written += static_cast<std::int64_t>(chunk.size());
        const double at = now();
        const auto rate = pace.record(at, written);
        // Reports at most every half second, plus one when the last byte arrives, so that the
        // display ends on the full size. lastReport starts at 0, so the first chunk is reported at
        // once.
        if (at - lastReport >= 0.5 || (expectedTotal && *expectedTotal == written)) {
            lastReport = at;
            if (*onProgress) (*onProgress)(DownloadProgress{written, expectedTotal, rate});
        }
    }

    // What to free after a failed write: the rest of the file less what the
    // volume still has, when both are known; the rest of the file otherwise.
    std::optional<std::int64_t> shortfall() const {
        // With 3000 bytes expected, 1000 written and 500 free, the rest is 2000 and the result
        // 1500. A negative free space counts as 0.
        if (!expectedTotal) return std::nullopt;
        const std::int64_t rest = *expectedTotal - written;
        if (*availableSpace)
            if (auto available = (*availableSpace)(destination.parent_path()); available && *available < rest)
                return rest - std::max<std::int64_t>(*available, 0);
        return rest;
    }

    // Settles the outcome once the transfer has ended. The order of the checks matters: an error
    // that merely follows our own cancel must not replace the reason for it.
    void complete(const std::optional<platform::Error>& error) {
        if (alreadyComplete) return;
        if (!error) {
            // The connection can close without an error and still be short of the announced size;
            // this turns it into a failure that the next attempt resumes from.
            if (!failure && expectedTotal && written != *expectedTotal)
                fail(ImageImportError::downloadFailed(fmt::format("the connection closed after {} of {} MiB",
                                                                  mebibytes(written), mebibytes(*expectedTotal))));
            return;
        }
        if (failure) return;
        // The transfer was led to a plain http address. start looks for exactly this error to
        // switch to curl.
        if (error->is(platform::URLErrorCode::secureConnectionRequired)) {
            fail(ImageImportError::insecureRedirect(hostOrServer(source, "the server")));
            permanent = true;
            return;
        }
        fail(ImageImportError::downloadFailed(error->localizedDescription()));
    }

    static std::string trim(std::string_view text) {
        const auto first = text.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) return {};
        const auto last = text.find_last_not_of(" \t\r\n");
        return std::string(text.substr(first, last - first + 1));
    }

    // Accepts a number only when it fills the whole text: "3000" is read, while "3000 ", "*" and
    // values beyond 64 bits give none. This is why the 416 branch trims first.
    static std::optional<std::int64_t> readInteger(std::string_view text) {
        if (text.empty()) return std::nullopt;
        std::int64_t value = 0;
        const char* end = text.data() + text.size();
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (error != std::errc() || stop != end) return std::nullopt;
        return value;
    }
};

// Creates the partial file when missing (its folder too, should a clean-up
// have removed it meanwhile) and opens it at its end.
platform::UniqueFd openPartial(const fs::path& destination, std::int64_t* offset) {
    std::error_code ignored;
    if (!fs::exists(destination, ignored)) {
        // Errors are ignored here because the open that follows fails and reports the problem.
        fs::create_directories(destination.parent_path(), ignored);
        platform::UniqueFd created(::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!created) throw ImageImportError::downloadFailed("couldn't create " + destination.filename().string());
    }
    platform::UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) throw platform::FileError::fromErrno(errno, destination, "open");
    // The seek yields the resume offset and also places the next write there; the file isn't
    // opened for appending, so writes go wherever this offset stands.
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    if (end < 0) throw platform::FileError::fromErrno(errno, destination, "read the size of");
    *offset = end;
    return fd;
}

}  // namespace

// Drops the oldest sample while the second oldest is over 15 s old, which keeps one sample from
// before the window as the base. With samples at 0, 10, 20 and 26 s the first goes, and the rate
// is taken from 10 to 26 s.
std::optional<double> DownloadPace::record(double at, std::int64_t bytes) {
    samples.push_back({at, bytes});
    while (samples.size() > 2 && at - samples[1].at > 15) samples.erase(samples.begin());
    const Sample& first = samples.front();
    // Under a second of history would give erratic rates, and no growth would give zero, which
    // etaText's caller can't divide by.
    if (at - first.at >= 1 && first.bytes < bytes) return static_cast<double>(bytes - first.bytes) / (at - first.at);
    return std::nullopt;
}

std::string DownloadProgress::text() const {
    std::string line = total ? platform::formatByteCount(received) + " of " + platform::formatByteCount(*total)
                             : platform::formatByteCount(received);
    // The time left needs both a rate and a total: 2 GB missing at 25 MB/s is 80 s, shown as
    // "about 1 min left".
    if (bytesPerSecond && *bytesPerSecond > 0) {
        line += " · " + platform::formatByteCount(static_cast<std::int64_t>(*bytesPerSecond)) + "/s";
        if (total)
            line += " · " + Downloader::etaText(static_cast<double>(std::max<std::int64_t>(*total - received, 0)) /
                                                *bytesPerSecond);
    }
    return line;
}

namespace Downloader {

std::string etaText(double seconds) {
    if (seconds < 60) return "under a minute left";
    // Minutes are rounded down, so 119 s reads as 1 min, and 3600 s as "about 1 h 0 min left".
    const auto minutes = static_cast<std::int64_t>(seconds / 60);
    if (minutes > 59) return fmt::format("about {} h {} min left", minutes / 60, minutes % 60);
    return fmt::format("about {} min left", minutes);
}

bool isOutOfSpace(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const platform::Error*>(&failure)) {
        const platform::Error* current = error;
        // The disk-full code may sit below a more general error, so the whole chain of underlying
        // errors is searched.
        while (current) {
            if (current->domain() == "NSCocoaErrorDomain" && current->code() == 640) return true;
            if (current->domain() == platform::kPOSIXErrorDomain &&
                (current->code() == ENOSPC || current->code() == EDQUOT))
                return true;
            current = current->underlyingError();
        }
        return false;
    }
    if (const auto* system = dynamic_cast<const std::system_error*>(&failure))
        return system->code() == std::errc::no_space_on_device || system->code().value() == EDQUOT;
    return false;
}

void download(const URL& source, const fs::path& destination, const AvailableSpace& availableSpace,
              const DownloadProgressHandler& onProgress, bool hasPinnedDigest) {
    // Plain http beyond loopback never goes out through this path, whoever calls it.
    if (isPlainHTTPBeyondLoopback(source)) throw ImageImportError::insecureRedirect(hostOrServer(source, "the server"));
    const std::string name = source.lastPathComponent();
    // Four retries after the first try make five attempts. Failures marked as ending the call or
    // permanent leave the loop early.
    int retriesLeft = 4;
    for (int attempt = 1;; ++attempt) {
        Attempt state(source);
        state.destination = destination;
        state.name = name;
        state.onProgress = &onProgress;
        state.availableSpace = &availableSpace;
        // Read here on the calling thread, because the callbacks that check for cancellation may
        // run on another one.
        state.operationID = currentOperationID();

        std::int64_t offset = 0;
        state.handle = openPartial(destination, &offset);
        state.written = offset;

        platform::HTTPRequest request{source, {}, kRequestTimeout, kResourceTimeout};
        // Decides whether the bytes on disk may be continued. Setting offset back to 0 makes the
        // request below ask for the whole file.
        if (offset >= 1) {
            const auto validator = Validator::load(destination);
            if (validator && validator->url && *validator->url != source.displayString()) {
                // Bytes of another address: continuing would splice two files.
                state.restartFromZero();
                Validator::discard(destination);
                offset = 0;
            } else if (validator && validator->total && *validator->total == offset) {
                // Reached when an earlier call stored the last byte but ended before it discarded
                // the sidecar; no request is needed.
                logService(fmt::format("{} is already complete ({} MiB); verifying.", name, mebibytes(offset)));
                state.handle.reset();
                Validator::discard(destination);
                return;
            } else if (!hasPinnedDigest && !(validator && (validator->etag || validator->lastModified))) {
                // Nothing tells whether the server's file is still the one
                // these bytes came from, and no digest will check the result.
                state.restartFromZero();
                offset = 0;
            }
        }
        if (offset >= 1) {
            // An open-ended range: with 1000 bytes on disk, "bytes=1000-" asks for everything from
            // the 1001st byte on.
            request.headers.emplace_back("Range", fmt::format("bytes={}-", offset));
            if (const auto validator = Validator::load(destination)) {
                // If-Range has the server send the range only if its file is unchanged, and
                // otherwise the whole file with a 200, which validate handles by starting over.
                // The entity tag is preferred to the date, which is less exact.
                if (validator->etag) request.headers.emplace_back("If-Range", *validator->etag);
                else if (validator->lastModified) request.headers.emplace_back("If-Range", *validator->lastModified);
            }
            logService(fmt::format("Resuming {} from {} MiB.", name, mebibytes(offset)));
        }

        platform::HTTPTransfer transfer(
            std::move(request),
            {[&](const platform::HTTPResponse& response) { return state.validate(response); },
             [&](std::string_view chunk) { state.receive(chunk); },
             [&](const std::optional<platform::Error>& error) { state.complete(error); }});
        // Must be set before resume, since receive cancels through this pointer.
        state.transfer = &transfer;
        transfer.resume();
        // The callbacks hold references to state, so nothing below may read it, and the round may
        // not end, before the transfer has completed.
        transfer.wait();
        state.handle.reset();

        if (!state.failure) {
            Validator::discard(destination);
            return;
        }
        // Cancelled or out of space: both files stay for a later call.
        if (state.failureEndsCall) std::rethrow_exception(state.failure);
        if (state.permanent) {
            std::error_code ignored;
            // Removing the partial file also means that curl, if start turns to it next, begins
            // with an empty destination.
            fs::remove(destination, ignored);
            Validator::discard(destination);
            std::rethrow_exception(state.failure);
        }
        // After the last attempt the partial file and sidecar stay, so a new call can continue
        // from them.
        if (retriesLeft == 0) std::rethrow_exception(state.failure);
        const std::string reason = describe(state.failure);
        if (state.written >= 1)
            logService(fmt::format("Download of {} interrupted ({}); resuming from {} MiB (attempt {}).", name, reason,
                                   mebibytes(state.written), attempt + 1));
        else
            logService(fmt::format("Download of {} interrupted ({}); retrying (attempt {}).", name, reason,
                                   attempt + 1));
        // Waits 2, 4, 6 and 8 s after the first to fourth attempts.
        retrySleep(2.0 * attempt);
        --retriesLeft;
    }
}

// Runs curl as a child and watches it from this thread: its stderr becomes the error text, and the
// size of the destination file serves as progress. The total isn't known here, so no time left is
// shown.
void downloadWithCurl(const URL& source, const fs::path& destination, const DownloadProgressHandler& onProgress) {
    const fs::path curl = platform::toolPath("/usr/bin/curl");
    // -f turns HTTP errors into a failing exit status, -sS silences all but error messages, -L
    // follows redirects, and "-C -" resumes from the size of the output file.
    const std::vector<std::string> arguments = {curl.string(), "-fsSL", "--retry", "5", "--retry-all-errors",
                                                "--connect-timeout", "30", "-C", "-", "-o", destination.string(),
                                                source.absoluteString()};
    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) throw platform::Error::posix(errno, "Couldn't start curl.");
    platform::UniqueFd readEnd(errorPipe[0]), writeEnd(errorPipe[1]);
    platform::SpawnOptions options;
    options.descriptors = {platform::ChildDescriptor::nullDevice(STDIN_FILENO), platform::ChildDescriptor::nullDevice(STDOUT_FILENO),
                           platform::ChildDescriptor::handed(STDERR_FILENO, writeEnd.get())};
    const platform::SpawnResult started = platform::spawnChild(curl, arguments, options);
    if (!started) throw platform::Error::posix(started.error, "Couldn't start curl.");
    const pid_t child = started.pid;
    // The parent's copy must be closed, or the pipe would never reach its end and the final read
    // loop below would block forever.
    writeEnd.reset();

    const std::optional<UUID> operation = currentOperationID();
    DownloadPace pace;
    std::string errorText;
    bool pipeOpen = true;
    int status = 0;
    // The child's end wakes the wait at once (a pidfd), not at the next tick.
    platform::UniqueFd childFD(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    auto nextTick = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        // Negative when the tick is already due; it is clamped to 0 below because poll takes a
        // negative timeout as waiting without limit.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - std::chrono::steady_clock::now());
        // poll skips negative descriptors, so a closed pipe or a missing pidfd just drops out of
        // the wait; without the pidfd the one-second tick still notices the child's end.
        pollfd fds[2] = {{pipeOpen ? readEnd.get() : -1, POLLIN, 0}, {childFD ? childFD.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) > 0 && (fds[0].revents != 0)) {
            char buffer[4096];
            // One read per wake: poll has reported the pipe ready, so this doesn't block, and
            // reading as curl runs keeps a full pipe from stalling it.
            const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
            if (n > 0) errorText.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR) pipeOpen = false;
        }
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        if (ended == child) break;
        // Waking for stderr output must not count as a tick; cancellation and progress are handled
        // about once a second.
        if (std::chrono::steady_clock::now() < nextTick) continue;
        nextTick += std::chrono::seconds(1);
        if (operation && cancelledOperationIDs().contains(*operation)) {
            ::kill(child, SIGTERM);
            // Waits for the child after the signal so that no zombie remains and nothing is still
            // writing to the file when the error is thrown.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            throw ImageImportError::cancelled();
        }
        struct stat info{};
        // A file that curl hasn't created yet counts as 0 bytes.
        const std::int64_t size = ::stat(destination.c_str(), &info) == 0 ? info.st_size : 0;
        const auto rate = pace.record(now(), size);
        if (onProgress) onProgress(DownloadProgress{size, std::nullopt, rate});
    }
    // curl may have written its message just before exiting, so the rest of the pipe is read up to
    // its end.
    while (pipeOpen) {
        char buffer[4096];
        const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
        if (n > 0) errorText.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) pipeOpen = false;
    }
    // Follows the shell's convention for a child ended by a signal: SIGTERM, 15, gives 143.
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (exitStatus == 0) return;
    const std::string text = Attempt::trim(repairedUTF8(errorText));
    throw ImageImportError::downloadFailed(text.empty() ? fmt::format("curl exited {}", exitStatus) : text);
}

void start(const URL& source, const fs::path& destination, bool hasPinnedDigest, const AvailableSpace& availableSpace,
           const DownloadProgressHandler& onProgress) {
    const std::string name = source.lastPathComponent();
    // Any letter case: "HTTP://" is as plain as "http://".
    if (isPlainHTTPBeyondLoopback(source)) {
        // Over plain http the bytes can be altered on the way, so only a digest known beforehand
        // lets the transfer go on.
        if (!hasPinnedDigest) throw ImageImportError::insecureRedirect(hostOrServer(source, "the server"));
        logService(fmt::format("{} is served over plain http; fetching with curl (the file is checked against its "
                               "pinned digest).",
                               name));
        downloadWithCurl(source, destination, onProgress);
        return;
    }
    try {
        download(source, destination, availableSpace, onProgress, hasPinnedDigest);
    } catch (const ImageImportError& error) {
        // Other failures, and a redirect to plain http without a pinned digest, pass to the caller
        // unchanged.
        if (!error.is(ImageImportErrorCode::insecureRedirect) || !hasPinnedDigest) throw;
        logService(fmt::format("{} redirects {} to plain http; fetching with curl (the file is checked against its "
                               "pinned digest).",
                               hostOrServer(source, "The server"), name));
        downloadWithCurl(source, destination, onProgress);
    }
}

std::string fetchText(const URL& url, double timeoutSeconds) {
    platform::FetchedData fetched;
    try {
        // Converted to whole milliseconds, so 2.5 s becomes 2500 and fractions of a millisecond
        // are cut off.
        fetched = platform::fetchData(url, std::chrono::milliseconds(static_cast<std::int64_t>(timeoutSeconds * 1000)));
    } catch (const platform::Error& error) {
        throw ImageImportError::downloadFailed(error.localizedDescription());
    }
    const long status = fetched.response.status;
    // A single try, unlike download: a status outside 200 to 299 is thrown at once.
    if (status < 200 || status > 299)
        throw ImageImportError::downloadFailed(fmt::format("HTTP {} from {}", status, hostOrServer(url, "server")));
    return repairedUTF8(fetched.body);
}

}  // namespace Downloader

std::optional<std::int64_t> volumeAvailableSpace(const fs::path& folder) {
    // Linux keeps no purgeable space apart, so the capacity for important
    // usage is also the plain available capacity.
    return platform::availableCapacityForImportantUsage(folder);
}

namespace downloader_testing {
void setRetrySleep(std::function<void(double seconds)> sleep) {
    // A wait that has already copied the earlier function keeps using it; the change applies from
    // the next retry on.
    std::lock_guard guard(gTestingLock);
    gRetrySleep = std::move(sleep);
}
}  // namespace downloader_testing

}  // namespace corvane::service
