// The user's request to restart the background service: a draining service
// restarts by itself when its work is done; otherwise launchd is asked to
// restart it (or, failing that, to start it), then the status and the library
// are refreshed.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>

namespace corvane::app {

class VMLibrary;

struct RestartHooks {
    // Both block (launchctl, a 0.5 s pause): they run on the pool.
    std::function<bool()> restart;
    std::function<bool(bool settle)> launchIfNeeded;
    // The status refresh with its timeout in seconds.
    std::function<asio::awaitable<void>(double timeout)> refreshServiceStatus;
};

inline constexpr const char* kServiceRestartFailed = "CorvaneService could not be restarted.";

// launchd's restart; when that fails, a start with a 0.5 s settle. True when
// the service was restarted or runs afterwards. Blocks: never on the main
// thread.
bool restartOrLaunchControlService(const RestartHooks& hooks);

// The whole action, on the main queue; never throws.
asio::awaitable<void> restartControlPlane(VMLibrary& library, RestartHooks hooks);

}  // namespace corvane::app
