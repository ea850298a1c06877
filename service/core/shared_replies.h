// Replies that concurrent requests share: one is made at a time and handed
// to every request that waited for it, and a large one is encoded for the
// wire once, however many requests send it.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "protocol/requests/corvane_response.h"

namespace corvane::service {

class SharedReplies {
public:
    SharedReplies();
    ~SharedReplies();
    SharedReplies(const SharedReplies&) = delete;
    SharedReplies& operator=(const SharedReplies&) = delete;

    // The reply for a request that arrives now, made by `make` on the
    // blocking queue. A request that comes while a reply is being made waits
    // for the next one, without holding a thread; that one starts after it
    // came and serves every request waiting by then, so none gets a reply
    // begun before it arrived. What `make` throws reaches every request it
    // served.
    asio::awaitable<CorvaneResponse> join(std::function<CorvaneResponse()> make);

    // Diagnostics for tests: the requests waiting for a reply under way.
    std::size_t waitingCount() const;

    struct Made;
    struct State;

private:
    std::shared_ptr<State> state_;
};

// The reply as encodeResponse writes it; one that a SharedReplies handed
// out is copied from the text made for all of its requests.
std::string encodeReply(const CorvaneResponse& response);

}  // namespace corvane::service
