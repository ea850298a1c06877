// The guest's general pasteboard toward the host: GET and POST
// "/api/v1/clipboard" for the first of four mirrored types, and a
// "clipboardChanged" push when another application changed it. The agent's
// own write is never announced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/macos/server/http_server.h"
#include "agents/macos/server/push_server.h"
#include "platform/dispatch/queue.h"
#include "platform/pasteboard/session_pasteboard.h"

namespace corvane::macagent {

class AgentClipboardService : public std::enable_shared_from_this<AgentClipboardService> {
public:
    static constexpr std::int64_t kMaxBytes = 10485760;  // 10 MiB
    // PNG, TIFF, RTF, plain text, in the order they are offered.
    static const std::vector<std::string>& mirroredTypes();

    // Takes the pasteboard's change count now, so what it holds at start is never announced.
    AgentClipboardService(std::shared_ptr<AgentPushServer> pushServer, pasteboard::SessionPasteboard board);

    void registerRoutes(AgentHTTPServer& server);
    // Queues the change test and returns at once.
    void checkForChange();

    AgentHTTPResponse handleGet(const HTTPRequestHead& head, int fd);
    AgentHTTPResponse handlePost(const HTTPRequestHead& head, int fd);

private:
    void pushChange();
    template <class F>
    auto onQueue(F work) -> decltype(work());

    std::shared_ptr<AgentPushServer> pushServer_;
    pasteboard::SessionPasteboard board_;
    std::mutex mutex_;
    std::int64_t lastChangeCount_ = 0;
    dispatch::Queue queue_;
};

}  // namespace corvane::macagent
