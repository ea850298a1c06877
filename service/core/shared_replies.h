// Replies that concurrent requests share: one is made at a time and handed
// to every request that waited for it, and a large one is encoded for the
// wire once, however many requests send it (and, when large enough, put
// once into the sealed memory its replies pass; see xpc::SharedText).
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/task.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::service {

class SharedReplies {
public:
    // How a reply may begin while another is being made.
    enum class Making {
        // Only once the one under way is made.
        oneAtATime,
        // Beside it, once the first request it serves has waited an eighth
        // of the last reply's making (at least 1 ms, at most 50 ms), or as
        // soon as the one under way is made; never more than two at once.
        // A request that comes while a long reply is being made then waits
        // about one making instead of the rest of that one and all of the
        // next, and requests that come together still share one.
        twoAtOnce,
    };

    explicit SharedReplies(Making making = Making::oneAtATime);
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

    // What a reply was made from, as its caller names it: compared by
    // address, and kept alive while the reply is kept so that no other
    // generation can take its address. Null when the caller can't tell.
    using Generation = std::shared_ptr<const void>;
    // The same, and the last reply made is kept with the generation
    // `generation` gives right after the making. A request is answered with
    // the kept reply, without a making, when `generation` checked after the
    // request came gives that same one, so the reply never predates a
    // change the request could see. `generation` runs on the blocking queue.
    asio::awaitable<CorvaneResponse> join(std::function<CorvaneResponse()> make,
                                          std::function<Generation()> generation);

    // Diagnostics for tests: how many replies were made.
    std::size_t makingCount() const;

    // Diagnostics for tests: the requests waiting for a reply, made or yet
    // to begin.
    std::size_t waitingCount() const;

    struct Made;
    struct Waiting;
    struct Round;
    struct State;

private:
    std::shared_ptr<State> state_;
};

// Where a request's handling notes the shared reply it was handed: bound
// (in the request's task) by whoever sends its reply, while the request is
// handled. A request with a record bound is handed a shared reply that has
// a wire text without a copy of its payload: the response's payload is a
// short stand-in, and `payload` is where its bytes lie. A response still
// holding its bytes there is that one, since the layers between pass a
// response on by moving it or replace it with another (they never read a
// shared kind's payload); encodeReply sends the shared text for it.
struct SharedReplyRecord {
    std::shared_ptr<const xpc::SharedText> text;  // the reply's wire text, made once
    const char* payload = nullptr;
    std::size_t size = 0;
};
inline const dispatch::TaskLocal<SharedReplyRecord*> currentSharedReplyRecord;

// The kinds whose handlers may answer with a shared reply (library), for
// whom a sender binds a record.
bool repliesMayBeShared(RequestKind kind);

// The bytes a reply is sent as: its own text, or the text made once for
// every request that a shared reply served.
struct ReplyText {
    std::string own;
    std::shared_ptr<const xpc::SharedText> shared;
    const std::string& text() const { return shared ? shared->bytes() : own; }
};

// The reply as encodeResponse writes it: the recorded shared text when
// `response` is the copy `record` notes, else its own encoding.
ReplyText encodeReply(const CorvaneResponse& response, const SharedReplyRecord& record);

}  // namespace corvane::service
