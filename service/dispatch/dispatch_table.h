// The one table every request passes through after the intake: for each
// request kind how its handler runs, what it replies, which VM it locks and
// what follows it (task-history records, events, refreshes). Handlers are
// installed per kind, so that the libraries above this one install theirs
// without this library knowing them; a kind without a handler answers the
// "not available yet" failure, and the kinds the service core serves itself
// fall back to the core. The program's assembly owns its one table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::service {

class ControlServer;
class ControlStates;
struct RecoveryFollowUps;

// How a handler runs in the request's task.
enum class HandlerRun {
    inlined,   // a short synchronous call in the request's task
    awaited,   // an asynchronous operation the task awaits
    blocking,  // a synchronous call that may block: run on the blocking queue
};

// The steps around a reply, in the order a row lists them.
enum class AfterStep {
    lifecycleRecord,     // success: "<verb> \"<name>\"" lifecycle record
    stateEvent,          // success: "vmStateChanged" with the reply's state
    sshRefresh,          // success: rewrite the SSH files from the library
    requestEvent,        // success: the case's own event
    firewallRefresh,     // success: the firewall of a vmnet network
    networksEvent,       // success: "networksChanged" for the reply's network
    configurationEvent,  // success: "vmConfigChanged" for the request's VM
    reply,               // the reply is encoded here
    settingsRecord,      // success only: "Updated \"<name>\"" record
    settingsRecordBoth,  // success and failure: "Updated \"<name>\"" record
    networkRecordBoth,   // success and failure: "Network — \"<name>\"" record
};

struct DispatchRow {
    RequestKind kind;
    HandlerRun runs;
    std::string_view payload;   // the reply payload's type name
    std::string_view lockKey;   // "selector", "vmID", "sourceID" or "" for none
    bool servedByCore;          // answered by the service core's own handlers
    std::vector<AfterStep> after;
};

// Every row, in the protocol's declaration order, one per request kind.
const std::vector<DispatchRow>& dispatchRows();
const DispatchRow& dispatchRow(RequestKind kind);

// Returns the success response or throws the request's error.
using SyncRequestHandler = std::function<CorvaneResponse(ControlServer& server, const CorvaneRequest& request)>;
using AsyncRequestHandler =
    std::function<asio::awaitable<CorvaneResponse>(ControlServer& server, CorvaneRequest request)>;

// What the after-steps reach that lands with later libraries.
struct DispatchSeams {
    // Refreshes the firewall of the given custom networks (none: no refresh).
    std::function<void(const std::vector<std::string>& networkIDs)> scheduleFirewallRefresh;
};

class DispatchTable {
public:
    // Installs (or replaces) the handler of a kind: a synchronous one runs
    // inline or on the blocking queue as its row says.
    void install(RequestKind kind, SyncRequestHandler handler);
    void installAwaited(RequestKind kind, AsyncRequestHandler handler);
    bool hasHandler(RequestKind kind) const;
    void setSeams(DispatchSeams seams);
    // The seams as set now (handlers reach the firewall refresh through it).
    DispatchSeams seams() const { return seamsCopy(); }
    // The per-server state of the handlers installed here (made empty on
    // first use; installControlHandlers sets the one it fills).
    void setControlStates(std::shared_ptr<ControlStates> states);
    std::shared_ptr<ControlStates> controlStates();

    // Runs the request's handler the way its row says, then the row's
    // after-steps; after a failure only the records written on both
    // outcomes. Never throws: an error becomes the failure response.
    asio::awaitable<CorvaneResponse> dispatch(ControlServer& server, CorvaneRequest request);

private:
    struct Entry {
        SyncRequestHandler sync;
        AsyncRequestHandler async;
    };
    std::optional<Entry> entry(RequestKind kind) const;
    DispatchSeams seamsCopy() const;

    mutable std::mutex lock_;
    std::map<RequestKind, Entry> handlers_;
    DispatchSeams seams_;
    std::shared_ptr<ControlStates> controlStates_;
};

// The follow-ups a restart's recovery hands to the handlers of `table`,
// which they keep: each server's own installer and snapshot calls.
RecoveryFollowUps recoveryFollowUpsOf(std::shared_ptr<DispatchTable> table);

// The handlers of this library, installed into `table`.
void installDispatchHandlers(DispatchTable& table);

// The texts the after-steps write.
// The verb of a lifecycle record ("Started (headless)", "Shut down", ...),
// none for a kind without one.
std::optional<std::string> lifecycleVerb(const CorvaneRequest& request);
// The detail of a settings or network record, none for a kind without one.
std::optional<std::string> activityDetail(const CorvaneRequest& request);

}  // namespace corvane::service
