// Replies that concurrent requests share: one is made at a time and handed
// to every request that waited for it, and a large one is encoded for the
// wire once, however many requests send it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/requests/corvane_response.h"

namespace corvane::service {

class SharedReplies {
public:
    // The reply for a request that arrives now, made by `make`. A request
    // that comes while a reply is being made waits for the next one, which
    // starts after it came and serves every request waiting by then, so
    // none gets a reply begun before it arrived. What `make` throws reaches
    // every request it served.
    CorvaneResponse join(const std::function<CorvaneResponse()>& make);

    struct Made;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    // Replies are numbered as they begin.
    std::uint64_t begun_ = 0;
    std::uint64_t finished_ = 0;
    bool making_ = false;
    std::shared_ptr<const Made> last_;
};

// The reply as encodeResponse writes it; one that a SharedReplies handed
// out is copied from the text made for all of its requests.
std::string encodeReply(const CorvaneResponse& response);

}  // namespace corvane::service
