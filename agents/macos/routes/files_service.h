// Files between the guest and the host: the queue of files the guest user
// offers (listed, downloaded with name, mode and SHA-256, cleared) and the
// host's uploads into the user's Desktop folder. Paths are guest paths.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agents/macos/payloads/agent_log.h"
#include "agents/macos/server/http_server.h"

namespace corvane::macagent {

class AgentFilesService {
public:
    static constexpr std::int64_t kMaxUploadBytes = 68719476736;  // 64 GiB
    static constexpr std::int64_t kFreeSpaceReserve = 268435456;  // 256 MiB

    // GET and DELETE "/api/v1/files", PUT "/api/v1/files/<name>".
    void registerRoutes(AgentHTTPServer& server);

    // Offers the item at a guest path (main queue).
    void enqueue(const std::string& guestPath);
    std::vector<std::string> queuedPaths() const;

    AgentHTTPResponse listOrServe(const HTTPRequestHead& head, int fd);
    AgentHTTPResponse clearQueue(const HTTPRequestHead& head, int fd);
    AgentHTTPResponse receiveUpload(const HTTPRequestHead& head, int fd);

    // The upload folder as a guest path: the user's Desktop folder.
    static std::string uploadDirectory();
    // The destination of a name under a folder (guest paths); none when refused.
    static std::optional<std::string> safeDestination(const std::string& name, const std::string& folder);

    // How many times a file was read to hash it (the cache saves the rest).
    std::size_t checksumPasses() const;

private:
    std::optional<std::string> sha256Checksum(const std::string& path, int fd, std::int64_t size, double modified);

    mutable std::mutex mutex_;
    std::vector<AgentFileEntryPayload> queuedFiles_;
    std::set<std::string> allowedPaths_;
    std::map<std::string, std::string> checksumCache_;
    std::size_t checksumPasses_ = 0;
};

}  // namespace corvane::macagent
