/*
 * Reads and writes the guest's clipboard by running the graphical session's own tools, and serves
 * it to the host over HTTP. Detection picks a tool family and the environment to run it in, and
 * the service keeps that result once it has found one. A GET reads through the backend, a POST
 * writes through it, and poll() announces new content with a push message. The digest of the last
 * content seen or written links them: it keeps poll() from announcing the same content twice or
 * reporting the host's own write. One mutex guards that digest and the cached backend.
 */
#include "agents/linux/clipboard.h"

#include <nlohmann/json.hpp>

#include "agents/linux/guest_ops.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"

namespace corvane::agent {

namespace {
// The last match wins: with DISPLAY=:0 followed by DISPLAY=:1 the result is ":1". A variable that
// is absent and one that is set to nothing both give an empty string.
std::string lastValue(const std::vector<std::string>& env, std::string_view name) {
    std::string value;
    const std::string prefix = std::string(name) + "=";
    for (const auto& entry : env)
        if (startsWith(entry, prefix)) value = entry.substr(prefix.size());
    return value;
}
}  // namespace

// Matches by substring in any letter case, so "public.TIFF" gives image/tiff. Whatever is not
// recognised counts as plain text.
std::string utiToMIME(std::string_view uti) {
    const std::string lower = toLower(uti);
    if (contains(lower, "png")) return "image/png";
    if (contains(lower, "tiff")) return "image/tiff";
    if (contains(lower, "rtf")) return "text/rtf";
    return "text/plain";
}

// The command must hold at least the program name. A failed run gives nullopt, while a successful
// one without output gives an empty string, and callers that care must test for both.
std::optional<std::string> ClipboardBackend::run(const std::optional<std::string>& input,
                                                 const std::vector<std::string>& command) const {
    CommandOptions options;
    options.timeout = std::chrono::seconds(5);
    options.environment = env;
    options.input = input;
    const auto result = runCommand(command[0], std::vector<std::string>(command.begin() + 1, command.end()), options);
    if (!result.ok()) return std::nullopt;
    return result.output;
}

std::vector<std::string> ClipboardBackend::types() const {
    if (kind == "xsel") return {"text/plain"};
    std::optional<std::string> out;
    if (kind == "wayland") out = run(std::nullopt, {"wl-paste", "--list-types"});
    if (kind == "xclip") out = run(std::nullopt, {"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
    return out ? fields(*out) : std::vector<std::string>{};
}

std::optional<std::pair<std::string, std::string>> ClipboardBackend::get() const {
    const auto offered = types();
    for (const auto& [mime, uti] : {std::pair{"image/png", "public.png"}, std::pair{"image/tiff", "public.tiff"}}) {
        // The list elements are std::string, so this compares text although mime is a C string.
        if (std::find(offered.begin(), offered.end(), mime) == offered.end()) continue;
        std::optional<std::string> out;
        if (kind == "wayland") out = run(std::nullopt, {"wl-paste", "--type", mime});
        if (kind == "xclip") out = run(std::nullopt, {"xclip", "-selection", "clipboard", "-o", "-t", mime});
        // An image that is listed but comes back empty, or whose tool fails, falls through to the
        // next type and finally to text.
        if (out && !out->empty()) return std::pair{std::string(uti), *out};
    }
    std::optional<std::string> text;
    // Without --no-newline wl-paste may append a newline, and poll() would then take text the host
    // has just written for a change.
    if (kind == "wayland") text = run(std::nullopt, {"wl-paste", "--no-newline"});
    if (kind == "xclip") text = run(std::nullopt, {"xclip", "-selection", "clipboard", "-o"});
    if (kind == "xsel") text = run(std::nullopt, {"xsel", "--clipboard", "--output"});
    if (text && !text->empty()) return std::pair{std::string("public.utf8-plain-text"), *text};
    return std::nullopt;
}

void ClipboardBackend::set(const std::string& uti, const std::string& bytes) const {
    const std::string mime = utiToMIME(uti);
    if (kind == "wayland") run(bytes, {"wl-copy", "--type", mime});
    if (kind == "xclip") run(bytes, {"xclip", "-selection", "clipboard", "-t", mime, "-i"});
    // xsel carries text only; other content is dropped.
    if (kind == "xsel" && mime == "text/plain") run(bytes, {"xsel", "--clipboard", "--input"});
}

ClipboardBackend detectClipboard() {
    const auto user = activeGraphicalUser();
    ClipboardBackend backend;
    backend.env = sessionEnvironment(user);
    const auto& system = guestSystem();
    // Reading and writing are separate programs here, so both must be present. A Wayland session
    // that lacks one can still use an X11 tool if DISPLAY is set.
    if (!lastValue(backend.env, "WAYLAND_DISPLAY").empty() && system.findProgram("wl-paste") && system.findProgram("wl-copy")) {
        backend.kind = "wayland";
    } else if (!lastValue(backend.env, "DISPLAY").empty() && user) {
        // xclip is tried first because it can carry images, which the xsel backend cannot.
        if (system.findProgram("xclip")) backend.kind = "xclip";
        else if (system.findProgram("xsel")) backend.kind = "xsel";
    }
    return backend;
}

// Returns a copy, so callers run the slow tools without holding the mutex.
ClipboardBackend ClipboardService::current() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // A backend that was found is kept for good. While there is none, detection runs again only
    // after more than 30 seconds: after a miss at 0 s, a call at 20 s returns the empty backend
    // and one at 31 s looks again.
    if (backend_.kind.empty() && (!detected_ || now - *detected_ > std::chrono::seconds(30))) {
        backend_ = detectClipboard();
        detected_ = now;
        if (!backend_.kind.empty()) log_.info("[Clipboard] backend: {}", backend_.kind);
    }
    return backend_;
}

// The handlers hold a plain pointer to this service, so it must outlive their use by the server.
void ClipboardService::registerRoutes(HTTPServer& server) {
    server.handle("GET", "/api/v1/clipboard", [this](const Request& r, HTTPConn& c) { return handleGet(r, c); });
    server.handle("POST", "/api/v1/clipboard", [this](const Request& r, HTTPConn& c) { return handleSet(r, c); });
}

void ClipboardService::poll() {
    const auto backend = current();
    if (backend.kind.empty()) return;
    const auto content = backend.get();
    // An empty clipboard leaves the stored digest alone, so copying the same content again after a
    // clear is not announced.
    if (!content) return;
    const auto digest = SHA256::of(content->second);
    SHA256::Digest previous;
    {
        std::lock_guard lock(mu_);
        previous = lastHash_;
        lastHash_ = digest;
    }
    if (digest != previous) push_.push({{"type", "clipboardChanged"}});
}

std::optional<Response> ClipboardService::handleGet(const Request& request, HTTPConn& conn) {
    conn.drain(request.contentLength());
    const auto backend = current();
    if (!backend.kind.empty()) {
        // Content of exactly 10485760 bytes is still sent. One byte more gets the same 204 as an
        // empty clipboard or a missing backend.
        if (auto content = backend.get(); content && static_cast<long long>(content->second.size()) <= kMaxClipboard) {
            Response response;
            response.headers = {{"content-type", "application/octet-stream"}, {"x-type", content->first}};
            response.body = std::move(content->second);
            return response;
        }
    }
    Response empty;
    empty.status = 204;
    return empty;
}

std::optional<Response> ClipboardService::handleSet(const Request& request, HTTPConn& conn) {
    const long long length = request.contentLength();
    const std::string type = request.header("content-type");
    if (type.empty()) {
        conn.drain(length);
        return textResponse(400, "Missing Content-Type");
    }
    // The limit is checked before the buffer is allocated, because the length comes from the
    // request.
    if (length > kMaxClipboard) {
        conn.drain(length);
        return textResponse(413, "Clipboard too large");
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    try {
        if (length > 0) readFull(conn.body, bytes.data(), bytes.size());
    } catch (const std::exception&) {
        return textResponse(400, "Incomplete clipboard body");
    }
    const auto backend = current();
    if (!backend.kind.empty()) {
        backend.set(type, bytes);
        std::lock_guard lock(mu_);
        // Storing the digest of the host's bytes makes the next poll() see them as already known.
        lastHash_ = SHA256::of(bytes);
    }
    return jsonResponse(200, nlohmann::json{{"ok", true}});
}

}  // namespace corvane::agent
