// What a set-up of the macOS guest agent over SSH shares with the runner's
// controller: its progress, its failures, the outcome of one SSH run and the
// request that starts it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace corvane::runner {

// In the VM bundle's ".secrets" folder.
inline constexpr const char* kAgentSetupDoneMarker = "agent-setup.done";
inline constexpr const char* kAgentSetupKnownHosts = "agent-setup.known_hosts";

// The set-up's state and a line for the user; every read and write locks.
class AgentSetupProgress {
public:
    struct Snapshot {
        std::string state = "idle";
        std::string detail;
    };
    Snapshot read() const;
    void set(std::string state, std::string detail);
    // The step the set-up is at; the state stays as it is.
    void setDetail(std::string detail);
    // Called after every change, outside the lock, with the new value.
    void observe(std::function<void(const Snapshot&)> observer);

private:
    void changed();
    mutable std::mutex lock_;
    Snapshot value_;
    std::function<void(const Snapshot&)> observer_;
};

// The failures of the steps over SSH. Only sshUnavailable is retried.
class MacAgentSetupError : public std::runtime_error {
public:
    enum class Kind { passwordRefused, failed, sshUnavailable, noAddress };
    static MacAgentSetupError passwordRefused(const std::string& text);
    static MacAgentSetupError failed(const std::string& text);
    static MacAgentSetupError sshUnavailable(const std::string& text);
    static MacAgentSetupError noAddress();
    Kind kind() const { return kind_; }
    // The text the description was made from (without its lead-in).
    const std::string& text() const { return text_; }

private:
    MacAgentSetupError(Kind kind, const std::string& description, std::string text);
    Kind kind_;
    std::string text_;
};

struct SSHOutcome {
    int status = 0;
    std::string output;
};

// What one set-up gets: the VM, the account, and questions it may ask while
// it runs.
struct MacAgentSetupRequest {
    std::string vmName;
    std::filesystem::path bundle;
    std::string username;
    std::string password;
    std::function<std::optional<std::string>()> guestAddress;
    std::function<bool()> isRunning;
    std::function<bool()> isAgentConnected;
    // The set-up's pauses, when its owner can cut them short (the runner's
    // controller ends them as it goes); none: the steps' own.
    std::function<void(std::chrono::milliseconds)> sleep;
};

}  // namespace corvane::runner
