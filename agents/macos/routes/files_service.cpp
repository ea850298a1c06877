#include "agents/macos/routes/files_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "agents/common/files.h"
#include "agents/common/sha256.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "agents/macos/server/json_reply.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/volume_capacity.h"

namespace corvane::macagent {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 1048576;
constexpr std::string_view kUploadPrefix = "/api/v1/files/";

std::string hostPathOf(const std::string& guestPath) { return agent::guestSystem().hostPath(guestPath); }

std::string guestFormOf(const fs::path& hostPath)
{
    if (const auto guest = agent::guestSystem().guestPathOf(hostPath.string())) return *guest;
    return hostPath.string();
}

// "." and ".." removed, duplicate separators dropped, no trailing separator.
std::string standardize(const std::string& path) { return agent::cleanPath(path); }

struct Attributes {
    std::int64_t size = 0;
    unsigned mode = 0644;
    double modified = 0;
};

Attributes attributesOf(int fd)
{
    Attributes attributes;
    struct stat st{};
    if (::fstat(fd, &st) != 0) return attributes;
    attributes.size = static_cast<std::int64_t>(st.st_size);
    attributes.mode = st.st_mode & 07777;
    attributes.modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    return attributes;
}

// An open file, closed when it goes.
struct OpenFile {
    explicit OpenFile(int descriptor) : fd(descriptor) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile()
    {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

}  // namespace

void AgentFilesService::registerRoutes(AgentHTTPServer& server)
{
    server.addRoute(HTTPMethod::get, "/api/v1/files",
                    [this](const HTTPRequestHead& head, int fd) { return listOrServe(head, fd); });
    server.addRoute(HTTPMethod::del, "/api/v1/files",
                    [this](const HTTPRequestHead& head, int fd) { return clearQueue(head, fd); });
    server.addPrefixRoute(HTTPMethod::put, std::string(kUploadPrefix),
                          [this](const HTTPRequestHead& head, int fd) { return receiveUpload(head, fd); });
}

void AgentFilesService::enqueue(const std::string& guestPath)
{
    AgentFileEntryPayload entry;
    entry.path = guestPath;
    entry.name = agent::baseName(guestPath);
    struct stat st{};
    // The item's own size, a link's or a folder's included: folders are offered as one entry.
    if (::lstat(hostPathOf(guestPath).c_str(), &st) == 0) entry.size = static_cast<std::int64_t>(st.st_size);
    std::lock_guard guard(mutex_);
    queuedFiles_.push_back(entry);
    allowedPaths_.insert(guestPath);
}

std::vector<std::string> AgentFilesService::queuedPaths() const
{
    std::lock_guard guard(mutex_);
    std::vector<std::string> paths;
    for (const auto& entry : queuedFiles_) paths.push_back(entry.path);
    return paths;
}

std::size_t AgentFilesService::checksumPasses() const
{
    std::lock_guard guard(mutex_);
    return checksumPasses_;
}

AgentHTTPResponse AgentFilesService::listOrServe(const HTTPRequestHead& head, int)
{
    const auto requested = head.query.find("path");
    if (requested == head.query.end()) {
        AgentFileQueuePayload payload;
        {
            std::lock_guard guard(mutex_);
            payload.queued = queuedFiles_;
        }
        return jsonReply(200, payload);
    }
    const std::string& path = requested->second;
    {
        std::lock_guard guard(mutex_);
        if (!allowedPaths_.contains(path)) return AgentHTTPResponse::forbidden("Path not in download queue");
    }
    const int opened = ::open(hostPathOf(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) return AgentHTTPResponse::notFound("File not found: " + path);
    auto file = std::make_shared<OpenFile>(opened);
    // What the stream sends is what the descriptor reaches, so a queued link
    // carries its target's size, mode and time.
    const auto attributes = attributesOf(opened);
    const auto checksum = sha256Checksum(path, opened, attributes.size, attributes.modified);
    if (!checksum) return AgentHTTPResponse::internalServerError("Could not read " + path);

    AgentHTTPResponse response;
    response.head.status = 200;
    response.head.reason = "OK";
    response.head.headers["x-filename"] = agent::baseName(path);
    response.head.headers["x-mode"] = fmt::format("{:o}", attributes.mode);
    response.head.headers["x-checksum"] = "sha256:" + *checksum;
    response.head.headers["content-type"] = "application/octet-stream";
    if (attributes.size >= 1) response.head.headers["content-length"] = std::to_string(attributes.size);
    response.body = AgentHTTPResponse::Stream([file, size = attributes.size](int connection) {
        std::string buffer(kChunk, '\0');
        auto remaining = size;
        while (remaining > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, kChunk));
            const auto n = ::read(file->fd, buffer.data(), want);
            if (n < 0) {
                if (errno == EINTR) continue;
                throw platform::Error::posix(errno, "The file couldn't be read.");
            }
            if (n == 0) break;
            agent::sendAll(connection, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            remaining -= n;
        }
    });
    return response;
}

std::optional<std::string> AgentFilesService::sha256Checksum(const std::string& path, int fd, std::int64_t size,
                                                             double modified)
{
    const auto key = fmt::format("{}|{}|{}", path, size, modified);
    {
        std::lock_guard guard(mutex_);
        if (const auto it = checksumCache_.find(key); it != checksumCache_.end()) return it->second;
        ++checksumPasses_;
    }
    agent::SHA256 hash;
    std::string buffer(kChunk, '\0');
    auto remaining = size;
    bool complete = true;
    while (remaining > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(remaining, kChunk));
        const auto n = ::read(fd, buffer.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) {
            complete = false;
            break;
        }
        hash.update(buffer.data(), static_cast<std::size_t>(n));
        remaining -= n;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0 || !complete) return std::nullopt;
    const auto digits = agent::SHA256::hex(hash.finish());
    std::lock_guard guard(mutex_);
    checksumCache_[key] = digits;
    return digits;
}

AgentHTTPResponse AgentFilesService::clearQueue(const HTTPRequestHead&, int)
{
    {
        std::lock_guard guard(mutex_);
        queuedFiles_.clear();
    }
    return jsonReply(200, AgentHealthPayload{true});
}

std::string AgentFilesService::uploadDirectory()
{
    // The Desktop folder is reported whether or not it exists, as the platform does.
    const auto home = guestFormOf(platform::homeDirectory());
    return standardize(home + "/Desktop");
}

std::optional<std::string> AgentFilesService::safeDestination(const std::string& name, const std::string& folder)
{
    if (name.starts_with("/")) return std::nullopt;
    bool anyPart = false;
    for (const auto& part : agent::split(name, '/')) {
        if (part.empty()) continue;
        if (part == "..") return std::nullopt;
        anyPart = true;
    }
    if (!anyPart) return std::nullopt;
    const auto candidate = standardize(folder + "/" + name);
    // Links resolved on the host side: the parent must stay inside the folder.
    std::error_code ec;
    const auto resolvedFolder = fs::weakly_canonical(hostPathOf(folder), ec).lexically_normal().string();
    if (ec) return std::nullopt;
    const auto resolvedParent =
        fs::weakly_canonical(hostPathOf(agent::dirName(candidate)), ec).lexically_normal().string();
    if (ec) return std::nullopt;
    auto trimmed = [](std::string path) {
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        return path;
    };
    const auto base = trimmed(resolvedFolder), parent = trimmed(resolvedParent);
    if (parent != base && !parent.starts_with(base + "/")) return std::nullopt;
    if (candidate != folder && !candidate.starts_with(folder + "/")) return std::nullopt;
    return candidate;
}

AgentHTTPResponse AgentFilesService::receiveUpload(const HTTPRequestHead& head, int fd)
{
    const auto decoded = agent::percentDecode(std::string_view(head.path).substr(kUploadPrefix.size()));
    if (!decoded || decoded->empty()) return AgentHTTPResponse::badRequest("Missing filename");
    const auto& name = *decoded;
    const auto folder = uploadDirectory();
    const auto destination = safeDestination(name, folder);
    if (!destination) return AgentHTTPResponse::forbidden("Illegal path: " + name);

    const auto declared = contentLength(head.headers);
    if (static_cast<std::uint64_t>(declared) > static_cast<std::uint64_t>(kMaxUploadBytes))
        return AgentHTTPResponse::payloadTooLarge("Upload exceeds limit");
    if (const auto capacity = platform::availableCapacityForImportantUsage(hostPathOf(folder))) {
        if (*capacity - kFreeSpaceReserve < declared) return AgentHTTPResponse::payloadTooLarge("Insufficient disk space");
    }

    const auto parent = agent::dirName(*destination);
    std::error_code ec;
    fs::create_directories(hostPathOf(parent), ec);
    if (ec) throw platform::FileError::fromErrno(ec.value(), hostPathOf(parent), "create the folder");
    OpenFile folderFD(::open(hostPathOf(parent).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFD.fd < 0) throw platform::FileError::fromErrno(errno, hostPathOf(parent), "open the folder");
    // Made exclusively: an upload never writes into a file that is already there.
    agent::CreatedFile created;
    try {
        created = agent::createNonClobbering(folderFD.fd, agent::baseName(*destination));
    } catch (const agent::SystemError& error) {
        throw platform::Error::posix(error.code() != 0 ? error.code() : EEXIST,
                                     fmt::format("The file \"{}\" couldn't be created.", agent::baseName(*destination)));
    }
    OpenFile file(created.fd);
    const auto finalPath = parent == "/" ? "/" + created.name : parent + "/" + created.name;
    auto removeFile = [&] { ::unlinkat(folderFD.fd, created.name.c_str(), 0); };

    agent::SHA256 hash;
    std::int64_t received = 0;
    try {
        while (received < declared) {
            const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(declared - received, kChunk));
            const auto bytes = readExactly(fd, piece);
            std::size_t written = 0;
            while (written < bytes.size()) {
                const auto n = ::write(file.fd, bytes.data() + written, bytes.size() - written);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throw platform::Error::posix(errno, fmt::format("The file \"{}\" couldn't be written.", created.name));
                }
                written += static_cast<std::size_t>(n);
            }
            hash.update(bytes);
            received += static_cast<std::int64_t>(bytes.size());
        }
    } catch (...) {
        ::close(file.fd);
        file.fd = -1;
        removeFile();
        throw;
    }
    ::close(file.fd);
    file.fd = -1;
    if (const auto expected = head.headers.find("x-checksum"); expected != head.headers.end()) {
        if ("sha256:" + agent::SHA256::hex(hash.finish()) != expected->second) {
            removeFile();
            return AgentHTTPResponse::unprocessableEntity("Checksum mismatch");
        }
    }
    return jsonReply(201, AgentFileUploadAckPayload{finalPath, received});
}

}  // namespace corvane::macagent
