/*
 * Keeps the progress of a set-up under a mutex and builds the errors its steps throw. A setter
 * changes the value under the lock, releases it and then calls changed(), which locks again to
 * copy the value and the observer before it calls the observer.
 */
#include "runner/provisioning/agentsetup/agent_setup_records.h"

namespace corvane::runner {

AgentSetupProgress::Snapshot AgentSetupProgress::read() const {
    std::lock_guard guard(lock_);
    return value_;
}

void AgentSetupProgress::set(std::string state, std::string detail) {
    {
        std::lock_guard guard(lock_);
        value_.state = std::move(state);
        value_.detail = std::move(detail);
    }
    changed();
}

void AgentSetupProgress::setDetail(std::string detail) {
    {
        std::lock_guard guard(lock_);
        value_.detail = std::move(detail);
    }
    changed();
}

void AgentSetupProgress::observe(std::function<void(const Snapshot&)> observer) {
    // Replaces the earlier observer and doesn't report the current value; the new one first hears
    // of the next change.
    std::lock_guard guard(lock_);
    observer_ = std::move(observer);
}

void AgentSetupProgress::changed() {
    // Copies let the observer call read() or set() itself: the mutex isn't recursive, so calling
    // it under the lock would deadlock.
    std::function<void(const Snapshot&)> observer;
    Snapshot now;
    {
        std::lock_guard guard(lock_);
        observer = observer_;
        now = value_;
    }
    if (observer) observer(now);
}

// The description is what what() returns; the bare text is kept so that a caller can put its own
// lead-in before it, as waitForSSH() does.
MacAgentSetupError::MacAgentSetupError(Kind kind, const std::string& description, std::string text)
    : std::runtime_error(description), kind_(kind), text_(std::move(text)) {}

MacAgentSetupError MacAgentSetupError::passwordRefused(const std::string& text) {
    return MacAgentSetupError(Kind::passwordRefused, "The guest refused the account's password: " + text, text);
}
MacAgentSetupError MacAgentSetupError::failed(const std::string& text) {
    return MacAgentSetupError(Kind::failed, text, text);
}
MacAgentSetupError MacAgentSetupError::sshUnavailable(const std::string& text) {
    return MacAgentSetupError(Kind::sshUnavailable, "SSH isn't ready yet: " + text, text);
}
MacAgentSetupError MacAgentSetupError::noAddress() {
    return MacAgentSetupError(Kind::noAddress, "The VM never answered on SSH (port 22).", "");
}

}  // namespace corvane::runner
