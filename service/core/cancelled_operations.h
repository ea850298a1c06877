// The operations whose cancellation was asked for while they run in the
// service without a VM (the image downloads), and the operation the calling
// thread works for. A cancel request only adds an id to the set; the work of
// that operation looks for its own id while it runs and takes it out again
// when its scope ends.
#pragma once

#include <mutex>
#include <optional>
#include <set>

#include "base/uuid.h"

namespace corvane::service {

// The process-wide set of operation ids whose cancellation was asked for.
// Every call takes the set's own lock, held only around the one change or
// look-up.
class CancelledOperationIDs {
public:
    void insert(const UUID& operationID);
    void erase(const UUID& operationID);
    bool contains(const UUID& operationID) const;

private:
    mutable std::mutex lock_;
    std::set<UUID> ids_;
};

// The one set of the process, made empty on first use.
CancelledOperationIDs& cancelledOperationIDs();

// The operation the calling thread works for; none outside an operation's
// scope.
std::optional<UUID> currentOperationID();

// Whether the operation the calling thread works for has been asked to
// stop; false outside an operation's scope.
bool isCurrentOperationCancelled();

// Ends an operation's scope on the calling thread: the earlier operation id
// becomes the thread's again (none when there was none), and `operationID`
// leaves the cancelled set. Never fails.
void endOperationScope(std::optional<UUID> earlier, const UUID& operationID);

// The scope of one operation's work on the calling thread: from its making
// the thread works for `operationID`; its end is endOperationScope with the
// id the thread had before. Make and end it on the same thread.
class OperationScope {
public:
    explicit OperationScope(const UUID& operationID);
    ~OperationScope();
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    std::optional<UUID> earlier_;
    UUID operationID_;
};

}  // namespace corvane::service
