// The control-plane setup sheet's work: the first-run setup run (register the
// service's background item, wait for it to answer or for the user's
// approval, wait for the helper's approval, link the tool, check Local
// Network consent) and one onboarding attempt, which the sheet's retry runs
// again. At most one setup run at a time; a reset cancels it.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "app/foundation/service_launcher.h"
#include "base/uuid.h"
#include "platform/dispatch/task.h"
#include "platform/launchd/launchd.h"

namespace corvane::app {

class ControlPlane;
struct LibraryCell;

class ControlPlaneSetup : public std::enable_shared_from_this<ControlPlaneSetup> {
public:
    // launchd and the service-management facility (each blocks: they run on
    // the pool), the helper's status and tool link, and the clock of uptime.
    struct Hooks {
        std::function<bool()> isAgentInstalled;
        std::function<ControlServiceLauncher::LaunchdJobState()> jobState;
        std::function<bool()> registerAgent;
        std::function<bool()> reregister;
        std::function<bool(bool settle)> launchIfNeeded;
        std::function<launchd::ServiceStatus()> helperStatus;
        std::function<asio::awaitable<void>()> installCLILinkIfNeeded;
        std::function<asio::awaitable<void>()> registerAdminHelper;
        std::function<double()> systemUptime;
    };

    static std::shared_ptr<ControlPlaneSetup> create(std::weak_ptr<ControlPlane> plane,
                                                     std::shared_ptr<LibraryCell> cell, Hooks hooks);

    // The sheet is shown: starts a setup run unless a repair is shown, the
    // user removed the service, or a run is under way.
    void begin();
    // The setup run of `run`.
    asio::awaitable<void> perform(UUID run);
    // One onboarding attempt; never throws.
    asio::awaitable<void> runOnce(bool force);
    // Starts one attempt on a task of its own (the retry buttons).
    void retry(bool force);

    bool hasRun() const { return static_cast<bool>(task_); }

private:
    ControlPlaneSetup(std::weak_ptr<ControlPlane> plane, std::shared_ptr<LibraryCell> cell, Hooks hooks);
    asio::awaitable<void> refreshConnection();

    std::weak_ptr<ControlPlane> plane_;
    std::shared_ptr<LibraryCell> cell_;
    Hooks hooks_;
    dispatch::Task<void> task_;
};

}  // namespace corvane::app
