/*
 * Moves files between guest and host behind three HTTP routes. Offered files enter through queue,
 * which records who offered them and wakes a worker that hashes them ahead of time; a download
 * reopens the file as that user, obtains its digest from checksum and streams it. An upload is
 * placed below the target user's desktop, home or /tmp, created folder by folder with that user's
 * identity, and removed again if copying or its checksum fails. One mutex guards the queue, the
 * digests and the stop flag, and one condition variable wakes both the worker and downloads
 * waiting for a digest.
 */
#include "agents/linux/files_service.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/common/sha256.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "base/json_coding.h"

namespace corvane::agent {

namespace {

// handleUpload cuts this length off the request path and takes the rest as the file name, so the
// closing slash matters.
constexpr std::string_view kUploadPrefix = "/api/v1/files/";

// The guest path a guest path resolves to through symbolic links.
std::optional<std::string> resolveGuest(const std::string& guestPath) {
    char buffer[PATH_MAX];
    // realpath needs every part of the path to exist, so a missing file or folder gives none.
    if (::realpath(guestSystem().hostPath(guestPath).c_str(), buffer) == nullptr) return std::nullopt;
    return guestSystem().guestPathOf(buffer);
}

// Accepts -1, so that error paths can call it whether or not the open succeeded.
void closeFD(int fd) {
    if (fd >= 0) ::close(fd);
}

// The first class that matches decides alone, as in the kernel: for a file of mode 0604, a member
// of its group is refused although others may read it.
bool permits(const struct stat& st, int uid, const std::vector<int>& groups, mode_t owner, mode_t group, mode_t other) {
    if (static_cast<uid_t>(uid) == st.st_uid) return (st.st_mode & owner) != 0;
    if (std::find(groups.begin(), groups.end(), static_cast<int>(st.st_gid)) != groups.end()) return (st.st_mode & group) != 0;
    return (st.st_mode & other) != 0;
}

// The file opened for reading as the user who queued it (none: the
// superuser); -1 with `error` set when that user may not, or it is gone.
int openAs(const std::string& path, const std::optional<Requester>& requester, int& error) {
    int fd = -1;
    error = 0;
    auto open = [&] {
        fd = ::open(guestSystem().hostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
        // errno is saved inside the closure, before the return to the agent's own identity can
        // overwrite it.
        if (fd < 0) error = errno;
    };
    try {
        if (requester) {
            asUser(requester->uid, requester->gid, supplementaryGroups(requester->uid, requester->gid), open);
        } else {
            open();
        }
    } catch (const SystemError& e) {
        // A failed change of identity without an error number counts as EACCES, which download
        // answers with 403 and not 404.
        error = e.code() != 0 ? e.code() : EACCES;
    }
    return fd;
}

void asGuestUser(const std::optional<GuestUser>& user, const std::function<void()>& work) {
    if (!user) {
        work();
        return;
    }
    asUser(user->uid, user->gid, supplementaryGroups(user->uid, user->gid), work);
}

}  // namespace

// Compares the cleaned text only and follows no links. The added slash keeps /home/ann2 out of
// /home/ann; a root of "/" already ends in one.
bool contained(std::string_view path, std::string_view root) {
    const std::string p = cleanPath(path), r = cleanPath(root);
    return p == r || startsWith(p, r == "/" ? r : r + "/");
}

std::optional<std::string> resolveDestination(std::string_view name, const std::string& root) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> elements;
    for (auto& element : split(name, '/')) {
        if (element.empty() || element == ".") continue;
        // Any ".." refuses the whole name, even one such as a/../b that would stay below the root.
        // Empty and "." elements are merely dropped: docs//./x.txt becomes docs/x.txt.
        if (element == "..") return std::nullopt;
        elements.push_back(element);
    }
    if (elements.empty()) return std::nullopt;
    const std::string candidate = cleanPath(root + "/" + join(elements, "/"));
    if (!contained(candidate, root)) return std::nullopt;
    // The root may itself be reached through a link, so both sides of the later comparison are
    // resolved.
    const std::string resolvedRoot = resolveGuest(root).value_or(root);
    // The folders of an upload need not exist yet, so the nearest existing one is judged. For
    // pics/new/x.png where pics is a link to /etc and /etc/new is absent, the climb stops at pics,
    // which resolves to /etc and is refused.
    std::string ancestor = dirName(candidate);
    while (!guestPathExists(ancestor) && ancestor != "/") ancestor = dirName(ancestor);
    const auto resolvedAncestor = resolveGuest(ancestor);
    if (!resolvedAncestor) return candidate;
    if (contained(*resolvedAncestor, resolvedRoot)) return candidate;
    return std::nullopt;
}

std::string desktopDir(const std::string& home) {
    if (const auto text = readGuestFile(cleanPath(home + "/.config/user-dirs.dirs"))) {
        for (const auto& raw : split(*text, '\n')) {
            const std::string_view line = trimSpace(raw);
            // The first line with this key decides; its 16 characters are cut off below, then the
            // quotes around the value.
            if (!startsWith(line, "XDG_DESKTOP_DIR=")) continue;
            std::string_view value = line.substr(16);
            while (!value.empty() && value.front() == '"') value.remove_prefix(1);
            while (!value.empty() && value.back() == '"') value.remove_suffix(1);
            if (value == "$HOME") return home;
            // With the home /home/ann, "$HOME/Bureau" gives /home/ann/Bureau. Other values are
            // returned as written, and inboundRoot checks what they lead to.
            if (startsWith(value, "$HOME/")) return cleanPath(home + "/" + std::string(value.substr(6)));
            return std::string(value);
        }
    }
    return cleanPath(home + "/Desktop");
}

std::string inboundRoot(const std::optional<GuestUser>& user) {
    if (!user || user->home.empty()) return "/tmp";
    const std::string desktop = desktopDir(user->home);
    struct stat st{};
    // The desktop has to be an existing folder owned by the user; otherwise the home is tried,
    // then /tmp.
    if (::stat(guestSystem().hostPath(desktop).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        static_cast<int>(st.st_uid) == user->uid)
        return desktop;
    if (guestIsDirectory(user->home)) return user->home;
    return "/tmp";
}

std::optional<long long> freeBytes(const std::string& guestFolder) {
    struct statvfs st{};
    if (::statvfs(guestSystem().hostPath(guestFolder).c_str(), &st) != 0) return std::nullopt;
    // f_bavail leaves out the blocks reserved for the superuser and is counted in units of
    // f_frsize: 1000 blocks of 4096 bytes make 4096000.
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
}

// Judges by mode bits without changing identity: read permission on the file, then search
// permission on every folder up to the top. For /srv/a.txt that is the file, /srv and /. At
// download, openAs lets the kernel decide again.
bool readableBy(const std::string& guestPath, int uid, int gid) {
    if (uid == 0) return true;
    const auto groups = supplementaryGroups(uid, gid);
    struct stat st{};
    if (::stat(guestSystem().hostPath(guestPath).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (!permits(st, uid, groups, 0400, 040, 04)) return false;
    std::string folder = dirName(guestPath);
    for (;;) {
        struct stat dir{};
        if (::stat(guestSystem().hostPath(folder).c_str(), &dir) != 0) return false;
        if (!permits(dir, uid, groups, 0100, 010, 01)) return false;
        // "." ends the climb for a relative path, which would not arrive at "/".
        if (folder == "/" || folder == ".") return true;
        folder = dirName(folder);
    }
}

FileIdentity FileIdentity::of(const struct stat& st) {
    // The values are assigned by position, so their order has to follow the fields of
    // FileIdentity; a swap of two times would still compile.
    return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
            static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec),
            static_cast<long long>(st.st_ctim.tv_sec), static_cast<long long>(st.st_ctim.tv_nsec)};
}

// One worker hashes queued files in turn, so that the host's first download
// of an offered file finds its checksum ready instead of reading the whole
// file before the reply's head.
FilesService::FilesService(std::function<std::optional<GuestUser>()> targetUser)
    : targetUser_(std::move(targetUser)), worker_([this] { digestQueued(); }) {}

// The worker uses the other members, so it has to be joined before they are destroyed.
FilesService::~FilesService() { stop(); }

// May be called more than once: after the first join the worker is no longer joinable. The flag is
// set under the lock, so the worker cannot miss it between testing its condition and going to
// sleep.
void FilesService::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        pending_.clear();
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void FilesService::observeDigests(std::function<void(const std::string& path, DigestStep step)> observer) {
    std::lock_guard lock(mu_);
    observer_ = std::move(observer);
}

void FilesService::notify(const std::string& path, DigestStep step) {
    std::function<void(const std::string&, DigestStep)> observer;
    {
        std::lock_guard lock(mu_);
        // The observer is copied under the lock but called without it, so it may call back into
        // this service without a deadlock.
        observer = observer_;
    }
    if (observer) observer(path, step);
}

void FilesService::digestQueued() {
    for (;;) {
        Pending next;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (stopping_) return;
            next = std::move(pending_.front());
            pending_.pop_front();
        }
        int error = 0;
        const int fd = openAs(next.path, next.requester, error);
        // A file that is gone or unreadable is skipped silently; a later download reports it.
        if (fd < 0) continue;
        struct stat st{};
        // The result is dropped here: the gain is the entry that checksum keeps in digests_. The
        // identity comes from the open descriptor, so it belongs to the file that is read.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) checksum(fd, next.path, FileIdentity::of(st), true);
        closeFD(fd);
    }
}

void FilesService::registerRoutes(HTTPServer& server) {
    // The handlers hold a plain pointer to this service, which therefore has to outlive their use
    // by the server.
    server.handle("GET", "/api/v1/files", [this](const Request& r, HTTPConn& c) { return handleGet(r, c); });
    server.handle("DELETE", "/api/v1/files", [this](const Request& r, HTTPConn& c) { return handleClear(r, c); });
    server.handlePrefix("PUT", std::string(kUploadPrefix), [this](const Request& r, HTTPConn& c) { return handleUpload(r, c); });
}

bool FilesService::queue(const std::string& path, std::optional<Requester> requester) {
    struct stat st{};
    if (::stat(guestSystem().hostPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    {
        std::lock_guard lock(mu_);
        // The same path queued twice is listed twice, while allowed_ keeps just the latest
        // requester for it. The size is that of this moment; a download measures again.
        queued_.push_back({path, baseName(path), static_cast<std::int64_t>(st.st_size)});
        allowed_[path] = requester;
        // After stop there is no worker left to take it; the file can still be downloaded and is
        // hashed then.
        if (!stopping_) pending_.push_back({path, requester});
    }
    // The worker and waiting downloads share this condition variable, so waking a single thread
    // could reach the wrong one.
    changed_.notify_all();
    return true;
}

std::vector<std::string> FilesService::queuedPaths() {
    std::lock_guard lock(mu_);
    std::vector<std::string> paths;
    for (const auto& file : queued_) paths.push_back(file.path);
    return paths;
}

std::optional<Response> FilesService::handleGet(const Request& request, HTTPConn& conn) {
    conn.drain(request.contentLength());
    const auto it = request.query.find("path");
    // One route serves two purposes: a non-empty path downloads that file, anything else lists the
    // queue.
    if (it != request.query.end() && !it->second.empty()) return download(it->second);
    std::vector<AgentFileEntryPayload> copy;
    {
        std::lock_guard lock(mu_);
        copy = queued_;
    }
    return jsonResponse(200, nlohmann::json{{"queued", nlohmann::json(toJSON(copy))}});
}

Response FilesService::download(const std::string& path) {
    std::optional<Requester> requester;
    {
        std::lock_guard lock(mu_);
        // The text has to match the path as it was queued; other spellings of the same file are
        // refused.
        const auto it = allowed_.find(path);
        if (it == allowed_.end()) return textResponse(403, "Path not in download queue");
        requester = it->second;
    }
    int openError = 0;
    const int fd = openAs(path, requester, openError);
    if (fd < 0) {
        if (openError == EACCES || openError == EPERM) return textResponse(403, "Path not readable by the user who queued it");
        return textResponse(404, "File not found");
    }
    struct stat st{};
    // A folder can be opened read-only, and the path may have been replaced since it was queued,
    // so the opened object itself is checked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        closeFD(fd);
        return textResponse(403, "Not a regular file");
    }
    // The digest goes into the reply's headers, so this blocks until the file is hashed here or by
    // the thread already at it.
    const std::string digest = checksum(fd, path, FileIdentity::of(st), false);
    if (digest.empty()) {
        closeFD(fd);
        return textResponse(500, "Could not read the file");
    }
    Response response;
    response.status = 200;
    response.headers = {{"content-type", "application/octet-stream"},
                        {"x-filename", baseName(path)},
                        {"x-mode", fmt::format("{:o}", st.st_mode & 0777)},
                        {"content-length", std::to_string(st.st_size)},
                        {"x-checksum", "sha256:" + digest}};
    // The length promised in the header is fixed here: bytes appended later are not sent, and a
    // file that has shrunk ends the stream with an error.
    const long long size = st.st_size;
    response.streamer = [fd, size](Writer& writer) {
        std::string buffer(1 << 20, '\0');
        long long left = size;
        while (left > 0) {
            const ssize_t n = ::read(fd, buffer.data(), static_cast<std::size_t>(std::min<long long>(left, buffer.size())));
            if (n < 0) throw SystemError::fromErrno("read");
            if (n == 0) throw SystemError("unexpected EOF");
            writer.write(buffer.data(), static_cast<std::size_t>(n));
            left -= n;
        }
    };
    // The descriptor now belongs to the response, which is why this path does not close it as the
    // error paths above do.
    response.done = [fd] { closeFD(fd); };
    return response;
}

std::string FilesService::checksum(int fd, const std::string& path, const FileIdentity& identity, bool background) {
    unsigned long long clears = 0;
    {
        std::unique_lock lock(mu_);
        for (;;) {
            // A kept digest counts only while size, times and inode are the same; a changed file
            // falls through and is hashed again.
            if (const auto it = digests_.find(path); it != digests_.end() && it->second.identity == identity)
                return it->second.digest;
            const bool reading = std::any_of(underWay_.begin(), underWay_.end(), [&](const UnderWay& work) {
                return work.path == path && work.identity == identity;
            });
            if (!reading) break;
            // The same bytes are being read: its digest, once kept, serves
            // here too (if it is given up, this reads them itself).
            if (background) return {};
            // Any change wakes this wait, so everything is looked up afresh: the digest may now be
            // kept, still be under way, or have been given up.
            changed_.wait(lock);
        }
        if (background && stopping_) return {};
        // Entered under the same lock as the search above, so two threads cannot both start on the
        // same file and identity.
        underWay_.push_back({path, identity});
        clears = clears_;
    }
    notify(path, DigestStep::started);
    // A queued file's digest gives way to a clear or the agent's stop; a
    // download's never, as its reply waits on it.
    auto givenUp = [&] {
        if (!background) return false;
        std::lock_guard lock(mu_);
        return stopping_ || clears_ != clears;
    };
    SHA256 hash;
    std::string buffer(1 << 20, '\0');
    long long offset = 0;
    bool read = true;
    // A file of 2.5 MiB takes three reads: 1, 1 and 0.5 MiB. An empty file takes none and gets the
    // digest of no bytes.
    while (offset < identity.size) {
        // Tested before each block, so a clear or a stop waits for at most one read and hash of 1
        // MiB.
        if (givenUp()) {
            read = false;
            break;
        }
        // pread leaves the descriptor's offset at the start, where download's streamer later
        // begins to read.
        const ssize_t n = ::pread(fd, buffer.data(), static_cast<std::size_t>(std::min<long long>(identity.size - offset, buffer.size())), offset);
        // Zero bytes before the recorded size means that the file has shrunk, which counts as a
        // failure like a read error.
        if (n <= 0) {
            read = false;
            break;
        }
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    const std::string digest = read ? SHA256::hex(hash.finish()) : std::string();
    {
        std::lock_guard lock(mu_);
        // The entry made above is there exactly once, so the search finds it; it has to go on
        // failure too, or waiting downloads would wait forever.
        underWay_.erase(std::find_if(underWay_.begin(), underWay_.end(), [&](const UnderWay& work) {
            return work.path == path && work.identity == identity;
        }));
        // If a clear came meanwhile, the digest is still returned to the caller but not kept.
        if (read && clears_ == clears) digests_[path] = {identity, digest};
    }
    changed_.notify_all();
    notify(path, read ? DigestStep::finished : DigestStep::abandoned);
    return digest;
}

std::optional<Response> FilesService::handleClear(const Request& request, HTTPConn& conn) {
    conn.drain(request.contentLength());
    {
        std::lock_guard lock(mu_);
        queued_.clear();
        pending_.clear();
        digests_.clear();
        // Without this step, a digest begun before the clear would be put back after it. One that
        // began at 0 finds 1 at its end and is not kept.
        ++clears_;
    }
    changed_.notify_all();
    return jsonResponse(200, nlohmann::json{{"ok", true}});
}

std::optional<Response> FilesService::handleUpload(const Request& request, HTTPConn& conn) {
    const long long length = request.contentLength();
    // Reads the unread body off the connection before answering, so it suits only refusals made
    // before the copying starts.
    auto refuse = [&](int status, std::string text) {
        conn.drain(length);
        return textResponse(status, std::move(text));
    };
    // Decoded before the name is checked, so %2e%2e is seen as ".." and refused.
    const auto name = percentDecode(std::string_view(request.path).substr(kUploadPrefix.size()));
    if (!name || name->empty()) return refuse(400, "Missing filename");
    // Asked once, so that the folder chosen and the identity used for writing belong to the same
    // user.
    const auto user = targetUser_();
    const std::string root = inboundRoot(user);
    const auto destination = resolveDestination(*name, root);
    if (!destination) return refuse(403, "Illegal path: " + *name);
    if (length > kMaxUpload) return refuse(413, "Upload exceeds limit");
    // With 1 GiB free, at most 768 MiB is accepted. When the free space cannot be read, this check
    // is passed over.
    if (const auto free = freeBytes(root); free && length > *free - kUploadReserve)
        return refuse(413, "Insufficient disk space");

    // Every folder below the root and the file itself are made relative to
    // the opened folder above them, never through a link: a component that
    // was swapped for a link after the check above is refused here.
    const std::string relative = destination->substr(cleanPath(root).size() + (cleanPath(root) == "/" ? 0 : 1));
    // For the root /home/ann/Desktop and the destination /home/ann/Desktop/a/b.txt this gives a
    // and b.txt: folders first, the file last.
    const auto components = split(relative, '/');
    int dirFD = -1;
    CreatedFile created{-1, {}};
    std::string folderPath = cleanPath(root);
    int failure = 0;
    std::string failureText;
    try {
        asGuestUser(user, [&] {
            dirFD = ::open(guestSystem().hostPath(root).c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
            if (dirFD < 0) throw SystemError::fromErrno("open " + root);
            for (std::size_t i = 0; i + 1 < components.size(); ++i) {
                const std::string& part = components[i];
                const std::string shown = cleanPath(folderPath + "/" + part);
                // A folder that already exists is used as it is.
                if (::mkdirat(dirFD, part.c_str(), 0755) != 0 && errno != EEXIST) throw SystemError::fromErrno("mkdir " + shown);
                // O_NOFOLLOW refuses a link and O_DIRECTORY a plain file, so each step stays in
                // the folder opened before.
                const int next = ::openat(dirFD, part.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC);
                if (next < 0) throw SystemError::fromErrno("mkdir " + shown, errno == ELOOP ? ENOTDIR : errno);
                ::close(dirFD);
                // dirFD holds the deepest folder reached, so whoever handles an error has one
                // descriptor to close.
                dirFD = next;
                folderPath = shown;
            }
            try {
                created = createNonClobbering(dirFD, components.back());
            } catch (const SystemError& e) {
                // An error without a number is passed on unchanged; the others are rethrown with
                // the full path in their text.
                if (e.code() == 0) throw;
                throw SystemError::fromErrno("open " + cleanPath(folderPath + "/" + components.back()), e.code());
            }
        });
    } catch (const SystemError& e) {
        // -1 stands for failures without an error number, so that they are not taken for success
        // below.
        failure = e.code() == 0 ? -1 : e.code();
        failureText = e.what();
    } catch (const std::exception& e) {
        failure = -1;
        failureText = e.what();
    }
    if (failure != 0) {
        closeFD(dirFD);
        if (failure == EACCES || failure == EPERM) return refuse(403, "Not allowed to write there: " + failureText);
        return refuse(500, failureText);
    }
    // Built from the name that was really created, which is also the one reported to the host.
    const std::string finalPath = cleanPath(folderPath + "/" + created.name);
    long long copied = 0;
    std::optional<std::string> error;
    // Two read buffers in turn: one is written to the file while the digest,
    // on its own thread, takes the other. The digest is declared after them,
    // so it is done with their bytes before they go.
    // Each buffer is filled before it moves on: a stream hands over a frame
    // at a time, and every hand-over and write costs a wake-up under
    // emulation.
    std::string buffers[2] = {std::string(1 << 20, '\0'), std::string(1 << 20, '\0')};
    SHA256Pipeline hash;
    // Returns less than a full buffer only when the body has ended, and 0 once nothing is left.
    auto fill = [&](std::string& buffer) {
        std::size_t filled = 0;
        for (std::size_t n; filled < buffer.size() && (n = conn.body.read(buffer.data() + filled, buffer.size() - filled)) > 0;)
            filled += n;
        return filled;
    };
    try {
        int turn = 0;
        // The buffer index alternates 0, 1, 0. The digest and the write both only read the current
        // buffer, while the next fill goes into the other.
        for (std::size_t n; (n = fill(buffers[turn])) > 0; turn ^= 1) {
            const char* bytes = buffers[turn].data();
            hash.update(bytes, n);
            std::size_t written = 0;
            // write may take fewer bytes than offered, so the rest is offered again; an
            // interrupted call is simply repeated.
            while (written < n) {
                const ssize_t w = ::write(created.fd, bytes + written, n - written);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    throw SystemError::fromErrno("write " + finalPath);
                }
                written += static_cast<std::size_t>(w);
            }
            copied += static_cast<long long>(n);
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    // close can report a write error that was held back, so it counts as a failed upload; an
    // earlier error keeps its place.
    if (::close(created.fd) != 0 && !error) error = SystemError::fromErrno("close " + finalPath).what();
    if (!error && copied != length) error = "unexpected EOF";
    auto removeFile = [&] {
        try {
            // Removal goes through the still open folder and the user's identity, so it reaches
            // the file created there even if the path has changed. dirFD is therefore closed only
            // afterwards.
            asGuestUser(user, [&] { ::unlinkat(dirFD, created.name.c_str(), 0); });
        } catch (const std::exception&) {
        }
    };
    if (error) {
        removeFile();
        closeFD(dirFD);
        return textResponse(500, "Upload failed: " + *error);
    }
    const std::string expected = request.header("x-checksum");
    // The comparison is made only when the host sent a checksum; without one, the length check
    // above decides alone.
    if (!expected.empty() && expected != "sha256:" + SHA256::hex(hash.finish())) {
        removeFile();
        closeFD(dirFD);
        return textResponse(422, "Checksum mismatch");
    }
    closeFD(dirFD);
    return jsonResponse(201, toJSON(AgentFileUploadAckPayload{finalPath, copied}));
}

}  // namespace corvane::agent
