#include "service/core/cancelled_operations.h"

namespace corvane::service {

namespace {

// The thread's operation. A thread-local value rather than a task-local
// one: the downloads that read it run as blocking calls on one thread.
thread_local std::optional<UUID> threadOperationID;

}  // namespace

void CancelledOperationIDs::insert(const UUID& operationID) {
    const std::lock_guard guard(lock_);
    ids_.insert(operationID);
}

void CancelledOperationIDs::erase(const UUID& operationID) {
    const std::lock_guard guard(lock_);
    ids_.erase(operationID);
}

bool CancelledOperationIDs::contains(const UUID& operationID) const {
    const std::lock_guard guard(lock_);
    return ids_.count(operationID) != 0;
}

CancelledOperationIDs& cancelledOperationIDs() {
    // Never destroyed: work still ending while the process exits may look.
    static CancelledOperationIDs* const ids = new CancelledOperationIDs();
    return *ids;
}

std::optional<UUID> currentOperationID() { return threadOperationID; }

bool isCurrentOperationCancelled() {
    const std::optional<UUID> current = threadOperationID;
    return current && cancelledOperationIDs().contains(*current);
}

void endOperationScope(std::optional<UUID> earlier, const UUID& operationID) {
    threadOperationID = earlier;
    cancelledOperationIDs().erase(operationID);
}

OperationScope::OperationScope(const UUID& operationID)
    : earlier_(threadOperationID), operationID_(operationID) {
    threadOperationID = operationID;
}

OperationScope::~OperationScope() { endOperationScope(earlier_, operationID_); }

}  // namespace corvane::service
