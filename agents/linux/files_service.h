// Files between the guest and the host: the queue of files guest users offer
// (downloaded by the host), and uploads from the host into the desktop of
// the guest's user, written with that user's identity and never replacing
// anything.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

class FilesService {
public:
    explicit FilesService(std::function<std::optional<GuestUser>()> targetUser);

    void registerRoutes(HTTPServer& server);
    bool queue(const std::string& path, std::optional<Requester> requester);
    std::vector<std::string> queuedPaths();

    std::optional<Response> handleGet(const Request& request, HTTPConn& conn);
    std::optional<Response> handleClear(const Request& request, HTTPConn& conn);
    std::optional<Response> handleUpload(const Request& request, HTTPConn& conn);

private:
    Response download(const std::string& path);
    std::string checksum(int fd, const std::string& path, long long size, long long mtimeNanoseconds);

    std::function<std::optional<GuestUser>()> targetUser_;
    std::mutex mu_;
    std::vector<AgentFileEntryPayload> queued_;
    std::map<std::string, std::optional<Requester>> allowed_;
    std::map<std::string, std::string> checksums_;
};

}  // namespace corvane::agent
