// The helper's XPC listener and the eleven methods of its protocol on the Mach
// service "com.halvorn.corvane.adminhelper". It accepts only the application
// and the service signed by the maker's team, has every later message checked
// against the same requirement, authorises each changing request by the
// caller's user id, and ends the process when it has been idle for two
// minutes with no connection open.
//
// On the wire each method is a call named by its selector whose argument and
// reply are JSON arrays (README.md lists them).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/clock.h"
#include "platform/xpc/xpc.h"

namespace corvane::adminhelper {

inline constexpr std::string_view kHelperMachService = "com.halvorn.corvane.adminhelper";
inline constexpr std::string_view kMakerTeam = "T7QKDM4RZP";
inline constexpr std::string_view kRefusal = "Only an administrator of this Mac can make this change through Corvane's helper.";

// The requirement texts the helper judges callers and itself with.
std::string clientRequirement();
std::string developerIDRequirement();
std::string selfTestRequirement();

// CFBundleShortVersionString of the helper's own property list, else "7".
std::string helperVersion();

// The user at the console; none when nobody is logged in (the login window)
// or the system doesn't say.
std::optional<uid_t> consoleUserID();

class HelperListener : public std::enable_shared_from_this<HelperListener> {
public:
    // How the process ends (idle, or after a shutdown for an upgrade).
    using ExitAction = std::function<void(int status)>;

    static std::shared_ptr<HelperListener> create(ExitAction exitAction = {});

    // Resumes the listener, starts the idle timer and logs that it listens.
    void start();
    // start(), then the main loop for the rest of the process's life.
    [[noreturn]] void startListening();

    bool validateCaller(const std::shared_ptr<xpc::Connection>& connection);
    // The refusal text when the current caller may not make the change.
    std::optional<std::string> authorizeCaller(bool adminOnly, std::string_view operation);
    void exitIfIdle();

    // Open for tests.
    long long activeConnections() const;

private:
    explicit HelperListener(ExitAction exitAction);
    xpc::Interface makeInterface();
    void touch();
    void scheduleIdleCheck();
    void shutdownForUpgrade(const xpc::Reply& reply);

    std::shared_ptr<xpc::Listener> listener_;
    mutable std::mutex stateLock_;
    long long activeConnections_ = 0;
    dispatch::TimePoint lastActivity_;
    dispatch::ScheduledWork idleTimer_;
    ExitAction exit_;
};

// What the helper's command line asks for: its first argument "--version",
// "--reapply" or "--status", else the daemon (whatever else it says).
enum class HelperCommand { version, reapply, status, serve };
HelperCommand readHelperCommand(int argc, const char* const* argv);

// The process entry: the root check, "--version", "--reapply", "--status",
// and the daemon's start.
int helperMain(int argc, char** argv);

}  // namespace corvane::adminhelper
