// The runner's control socket: "<vm-id>.ctl" in the private socket folder,
// mode 0600, one JSON request per connection from a peer of this user,
// answered with one JSON object on the main queue.
//
//   request  {"command": <text>, "arguments": [<text>...]}  then end of file
//   reply    {"ok": true, "result": {...}} or {"ok": false, "error": <text>}
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "base/uuid.h"

namespace corvane::runner {

inline constexpr std::size_t kMaxRequestBytes = 1048576;
inline constexpr std::chrono::seconds kConnectionTimeout{30};

struct RunnerCommand {
    std::string name;
    std::vector<std::string> arguments;
};

// Request bytes gathered from reads: more than kMaxRequestBytes in total
// throws RunnerError "Request exceeded 1048576 bytes.".
class RequestBuffer {
public:
    void append(std::string_view chunk);
    const std::string& bytes() const { return bytes_; }

private:
    std::string bytes_;
};

// The request's command: `command` when it is text, else the empty name;
// `arguments` when it is a list of texts only, else none. Throws the JSON
// parser's error for bytes that are not JSON and RunnerError "Invalid JSON
// request." for JSON that is not an object.
RunnerCommand decodeRunnerRequest(std::string_view bytes);

// Reads a connection until end of file through a RequestBuffer; a failed
// read (the receive timeout included) throws RunnerError "read() failed: …".
std::string readRunnerRequest(int fd);

// Writes all bytes; throws RunnerError "write() failed: …".
void writeRunnerReply(int fd, std::string_view bytes);

// {"ok": false, "error": message}.
Json runnerErrorReply(const std::string& message);

class RunnerCommandServer {
public:
    using Handler = std::function<asio::awaitable<Json>(RunnerCommand)>;

    struct Options {
        std::chrono::milliseconds connectionTimeout = kConnectionTimeout;
        // The user id a peer must have; this process's by default.
        std::optional<uid_t> allowedUID;
        // The socket folder; the private run-socket folder by default.
        std::optional<std::filesystem::path> folder;
    };

    // Makes the socket folder private (its error is thrown unchanged) and
    // removes a stale socket of an earlier runner.
    RunnerCommandServer(const UUID& vmID, Handler handler);
    RunnerCommandServer(const UUID& vmID, Handler handler, Options options);
    ~RunnerCommandServer();
    RunnerCommandServer(const RunnerCommandServer&) = delete;
    RunnerCommandServer& operator=(const RunnerCommandServer&) = delete;

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // Binds, sets mode 0600, listens and starts accepting. Throws RunnerError
    // (socket) with the failing call's text.
    void start();
    // Ends accepting, closes the socket and removes its file. Idempotent.
    void stop();

private:
    void acceptLoop();

    std::filesystem::path socketPath_;
    std::shared_ptr<const Handler> handler_;
    Options options_;
    std::mutex lock_;
    int serverFD_ = -1;
    bool stopped_ = false;
    std::thread acceptThread_;
};

}  // namespace corvane::runner
