#include "agents/macos/routes/clipboard_service.h"

#include <future>
#include <optional>

#include "agents/macos/server/json_reply.h"

namespace corvane::macagent {

const std::vector<std::string>& AgentClipboardService::mirroredTypes()
{
    static const std::vector<std::string> types = {"public.png", "public.tiff", "public.rtf", "public.utf8-plain-text"};
    return types;
}

AgentClipboardService::AgentClipboardService(std::shared_ptr<AgentPushServer> pushServer,
                                             pasteboard::SessionPasteboard board)
    : pushServer_(std::move(pushServer)), board_(std::move(board)),
      // The pasteboard's lock is shared with other processes, and a save is synced.
      queue_(dispatch::Queue::serialForBlockingWork("com.halvorn.CorvaneAgent.clipboard"))
{
    lastChangeCount_ = board_.changeCount();
}

template <class F>
auto AgentClipboardService::onQueue(F work) -> decltype(work())
{
    using Result = decltype(work());
    std::promise<Result> promise;
    auto future = promise.get_future();
    queue_.post([&] {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
                promise.set_value();
            } else {
                promise.set_value(work());
            }
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    });
    return future.get();
}

void AgentClipboardService::registerRoutes(AgentHTTPServer& server)
{
    server.addRoute(HTTPMethod::get, "/api/v1/clipboard",
                    [this](const HTTPRequestHead& head, int fd) { return handleGet(head, fd); });
    server.addRoute(HTTPMethod::post, "/api/v1/clipboard",
                    [this](const HTTPRequestHead& head, int fd) { return handlePost(head, fd); });
}

void AgentClipboardService::checkForChange()
{
    queue_.post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->pushChange();
    });
}

void AgentClipboardService::pushChange()
{
    std::int64_t count = 0;
    try {
        count = board_.changeCount();
    } catch (const std::exception&) {
        return;
    }
    {
        std::lock_guard guard(mutex_);
        if (count == lastChangeCount_) return;
        lastChangeCount_ = count;
    }
    AgentPushEnvelope envelope;
    envelope.type = "clipboardChanged";
    pushServer_->push(std::move(envelope));
}

AgentHTTPResponse AgentClipboardService::handleGet(const HTTPRequestHead&, int)
{
    const auto found = onQueue([this]() -> std::optional<std::pair<std::string, std::string>> {
        for (const auto& type : mirroredTypes()) {
            auto data = board_.data(type);
            if (!data || data->empty() || static_cast<std::int64_t>(data->size()) > kMaxBytes) continue;
            return std::pair{type, std::move(*data)};
        }
        return std::nullopt;
    });
    AgentHTTPResponse response;
    if (!found) {
        response.head.status = 204;
        response.head.reason = "No Content";
        return response;
    }
    response.head.status = 200;
    response.head.reason = "OK";
    response.head.headers["x-type"] = found->first;
    response.head.headers["content-type"] = "application/octet-stream";
    response.head.headers["content-length"] = std::to_string(found->second.size());
    response.body = std::move(found->second);
    return response;
}

AgentHTTPResponse AgentClipboardService::handlePost(const HTTPRequestHead& head, int fd)
{
    const auto type = head.headers.find("content-type");
    if (type == head.headers.end() || type->second.empty()) return AgentHTTPResponse::badRequest("Missing Content-Type");
    const auto declared = contentLength(head.headers);
    if (static_cast<std::uint64_t>(declared) > static_cast<std::uint64_t>(kMaxBytes))
        return AgentHTTPResponse::payloadTooLarge("Clipboard too large");
    const std::string data = declared > 0 ? readExactly(fd, static_cast<std::size_t>(declared)) : std::string();
    onQueue([&] {
        board_.clearContents();
        try {
            board_.setData(type->second, data);
        } catch (const std::exception&) {
            // As on the platform, the outcome of setting the data isn't looked at.
        }
        std::lock_guard guard(mutex_);
        lastChangeCount_ = board_.changeCount();
    });
    return jsonReply(200, AgentHealthPayload{true});
}

}  // namespace corvane::macagent
