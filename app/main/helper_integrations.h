// The privileged helper's registration as a launch daemon, and the repair of
// what it installs (the tool's links, the resolver files) from the service
// refresh loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "platform/launchd/launchd.h"

namespace corvane::app {

struct LibraryCell;

struct HelperIntegrationHooks {
    std::function<launchd::ServiceStatus()> daemonStatus;
    // Blocks and throws; runs on the pool.
    std::function<void()> registerHelper;
    std::function<std::string()> statusDescription;
    std::function<asio::awaitable<void>()> installCLILinkIfNeeded;
    std::function<asio::awaitable<void>()> installResolverFiles;
    std::function<bool()> linksInstalled;
    std::function<bool(const std::filesystem::path&)> fileExists;
    // The firewall statuses pushed to the helper (none: skipped).
    std::function<asio::awaitable<void>(bool enforce)> refreshFirewallStatuses;

    // The helper client's, the tool installer's and the system root's.
    static HelperIntegrationHooks standard();
};

// True when the helper's daemon is enabled at the end; never throws.
asio::awaitable<bool> registerAdminHelper(HelperIntegrationHooks hooks);

// One pass's repair: a daemon that just became enabled gets its links and
// resolver files at once, afterwards only every 12th pass.
// Acts on the library model in `cell` while there is one.
asio::awaitable<void> repairHelperIntegrations(std::shared_ptr<LibraryCell> cell, int tick,
                                               HelperIntegrationHooks hooks);

}  // namespace corvane::app
