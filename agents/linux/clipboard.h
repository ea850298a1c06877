// The guest clipboard, shared with the host through the graphical session's
// command-line tools (wl-paste/wl-copy, xclip or xsel).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/linux/http_server.h"
#include "agents/linux/logger.h"
#include "agents/linux/push_server.h"
#include "agents/common/sha256.h"

namespace corvane::agent {

inline constexpr long long kMaxClipboard = 10485760;  // 10 MiB

std::string utiToMIME(std::string_view uti);

struct ClipboardBackend {
    std::string kind;  // "wayland", "xclip", "xsel", or empty for none
    std::vector<std::string> env;

    std::optional<std::string> run(const std::optional<std::string>& input, const std::vector<std::string>& command) const;
    std::vector<std::string> types() const;
    // (UTI, bytes) of the clipboard, or none.
    std::optional<std::pair<std::string, std::string>> get() const;
    void set(const std::string& uti, const std::string& bytes) const;
};

ClipboardBackend detectClipboard();

class ClipboardService {
public:
    ClipboardService(PushServer& push, Logger& log) : push_(push), log_(log) {}
    void registerRoutes(HTTPServer& server);
    void poll();
    ClipboardBackend current();

    std::optional<Response> handleGet(const Request& request, HTTPConn& conn);
    std::optional<Response> handleSet(const Request& request, HTTPConn& conn);

private:
    PushServer& push_;
    Logger& log_;
    std::mutex mu_;
    ClipboardBackend backend_;
    std::optional<std::chrono::steady_clock::time_point> detected_;
    SHA256::Digest lastHash_{};
};

}  // namespace corvane::agent
