// The host's peers and exit flags, shared by its delegate, its server and
// every connection: who keeps the host up, and when it ends itself (after a
// SIGTERM once the last peer left, when retired, when its executable was
// replaced by an update).
//
// Main queue only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::networkhost {

// The running executable's inode and modification time (seconds since 1970
// with fraction), read once at start; (0, 0) when it couldn't be read.
struct LaunchIdentity {
    std::uint64_t inode = 0;
    double modified = 0;

    static LaunchIdentity of(const std::optional<std::filesystem::path>& executable);
};

class NetworkHostLifecycle : public std::enable_shared_from_this<NetworkHostLifecycle> {
public:
    // `requestTermination` asks the application to terminate (which it
    // refuses while peers are attached).
    static std::shared_ptr<NetworkHostLifecycle> create(std::function<void()> requestTermination);

    void setExecutable(std::optional<std::filesystem::path> executable, LaunchIdentity identity);
    const LaunchIdentity& launchIdentity() const { return identity_; }

    std::int64_t attachedPeers() const { return attachedPeers_; }
    bool retiring() const { return retiring_; }
    bool exitWhenIdle() const { return exitWhenIdle_; }
    // Set by SIGTERM while peers are attached.
    void setExitWhenIdle() { exitWhenIdle_ = true; }

    void peerAttached();
    void peerDetached();
    void retire();
    void checkExecutableReplaced();
    void exitRetired();

private:
    explicit NetworkHostLifecycle(std::function<void()> requestTermination)
        : requestTermination_(std::move(requestTermination)) {}

    std::function<void()> requestTermination_;
    std::optional<std::filesystem::path> executable_;
    LaunchIdentity identity_;
    std::int64_t attachedPeers_ = 0;
    bool retiring_ = false;
    bool exitWhenIdle_ = false;
};

}  // namespace corvane::networkhost
