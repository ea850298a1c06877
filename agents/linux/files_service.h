// Files between the guest and the host: the queue of files guest users offer
// (downloaded by the host), and uploads from the host into the desktop of
// the guest's user, written with that user's identity and never replacing
// anything.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "agents/common/files.h"
#include "agents/linux/guest_ops.h"
#include "agents/linux/http_server.h"
#include "agents/linux/logger.h"
#include "agents/linux/records.h"

namespace corvane::agent {

inline constexpr long long kMaxUpload = 68719476736LL;  // 64 GiB
inline constexpr long long kUploadReserve = 268435456LL;  // 256 MiB kept free

// Who queued a file; none stands for the superuser.
struct Requester {
    int uid = 0;
    int gid = 0;
};

// The destination of an upload below `root` (guest paths), or none when the
// name is refused.
std::optional<std::string> resolveDestination(std::string_view name, const std::string& root);
bool contained(std::string_view path, std::string_view root);
std::string inboundRoot(const std::optional<GuestUser>& user);
std::string desktopDir(const std::string& home);
std::optional<long long> freeBytes(const std::string& guestFolder);
bool readableBy(const std::string& guestPath, int uid, int gid);

// What a file was when its bytes were read: a kept digest stands for the
// file only while all of this is unchanged (a write moves the modification
// and change times, a replacement the inode).
struct FileIdentity {
    unsigned long long device = 0, inode = 0;
    long long size = 0;
    long long modifiedSeconds = 0, modifiedNanoseconds = 0;
    long long changedSeconds = 0, changedNanoseconds = 0;

    static FileIdentity of(const struct stat& st);
    bool operator==(const FileIdentity&) const = default;
};

// Each whole-file digest as it starts and as it ends, finished or given up
// (tests watch the agent's work through it).
enum class DigestStep { started, finished, abandoned };

class FilesService {
public:
    explicit FilesService(std::function<std::optional<GuestUser>()> targetUser);
    // Ends the background digest and joins its worker.
    ~FilesService();
    FilesService(const FilesService&) = delete;
    FilesService& operator=(const FilesService&) = delete;

    // Gives up the digest under way and ends the worker; downloads after it
    // hash as they need. Called at the agent's stop.
    void stop();
    void observeDigests(std::function<void(const std::string& path, DigestStep step)> observer);

    void registerRoutes(HTTPServer& server);
    bool queue(const std::string& path, std::optional<Requester> requester);
    std::vector<std::string> queuedPaths();

    std::optional<Response> handleGet(const Request& request, HTTPConn& conn);
    std::optional<Response> handleClear(const Request& request, HTTPConn& conn);
    std::optional<Response> handleUpload(const Request& request, HTTPConn& conn);

private:
    struct Pending {
        std::string path;
        std::optional<Requester> requester;
    };
    struct Kept {
        FileIdentity identity;
        std::string digest;
    };
    struct UnderWay {
        std::string path;
        FileIdentity identity;
    };

    Response download(const std::string& path);
    // The hex SHA-256 of the open file `fd`, whose identity is `identity`:
    // the kept one when it still stands for the file, else the one under way
    // for the same file once it ends, else read here. Empty when the file
    // could not be read, or the work was given up (`background`: also when a
    // clear came, or another reader already hashes the file).
    std::string checksum(int fd, const std::string& path, const FileIdentity& identity, bool background);
    void digestQueued();
    void notify(const std::string& path, DigestStep step);

    std::function<std::optional<GuestUser>()> targetUser_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<AgentFileEntryPayload> queued_;
    std::map<std::string, std::optional<Requester>> allowed_;
    std::map<std::string, Kept> digests_;
    std::vector<UnderWay> underWay_;
    std::deque<Pending> pending_;
    // Moved on by each clear: a digest begun before it is given up (queued
    // files) or not kept (downloads).
    unsigned long long clears_ = 0;
    bool stopping_ = false;
    std::function<void(const std::string&, DigestStep)> observer_;
    std::thread worker_;
};

}  // namespace corvane::agent
