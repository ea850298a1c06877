/*
 * Gets the privileged helper's daemon enabled and keeps its links, resolver files and firewall
 * statuses in place, acting only through the hooks it is handed. registerAdminHelper does one
 * registration and reports whether the daemon ended up enabled. repairHelperIntegrations does one
 * pass of a repeating loop; what it remembers between passes is the library's
 * adminHelperWasEnabled flag, which tells a daemon that has just become enabled from one that was
 * so before. Both read the daemon's status before they install anything.
 */
#include "app/main/helper_integrations.h"

#include <exception>
#include <system_error>

#include "app/foundation/admin_helper_client.h"
#include "app/foundation/cli_installer.h"
#include "app/foundation/control_plane_log.h"
#include "app/library/vm_library.h"
#include "app/main/service_refresh.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/folders.h"

namespace corvane::app {

namespace {

// Counted in passes, not in time: the caller's tick has to advance by one a pass for this to mean
// every twelfth.
constexpr int kRepairEvery = 12;

// An unset daemonStatus hook counts as not enabled, so nothing is installed then.
bool enabled(const HelperIntegrationHooks& hooks)
{
    return hooks.daemonStatus && hooks.daemonStatus() == launchd::ServiceStatus::enabled;
}

asio::awaitable<void> pushFirewall(const HelperIntegrationHooks& hooks)
{
    if (hooks.refreshFirewallStatuses) co_await hooks.refreshFirewallStatuses(true);
}

}  // namespace

HelperIntegrationHooks HelperIntegrationHooks::standard()
{
    // refreshFirewallStatuses stays unset here, so pushFirewall does nothing with these hooks
    // until a caller fills it in.
    HelperIntegrationHooks hooks;
    hooks.daemonStatus = [] { return AdminHelperClient::daemonStatus(); };
    hooks.registerHelper = [] { AdminHelperClient::register_(); };
    hooks.statusDescription = [] { return AdminHelperClient::statusDescription(); };
    hooks.installCLILinkIfNeeded = [] { return AdminHelperClient::installCLILinkIfNeeded(); };
    hooks.installResolverFiles = [] { return AdminHelperClient::installResolverFiles(); };
    hooks.linksInstalled = [] { return CLIInstaller::linksInstalled(); };
    // The error_code overload turns a failed check into false instead of an exception, so the file
    // counts as absent.
    hooks.fileExists = [](const std::filesystem::path& path) {
        std::error_code error;
        return std::filesystem::exists(platform::systemPath(path.string()), error);
    };
    return hooks;
}

// The hooks are taken by value: the coroutine's frame then owns them across its suspensions, and
// pushFirewall may borrow them by reference.
asio::awaitable<bool> registerAdminHelper(HelperIntegrationHooks hooks)
{
    if (enabled(hooks)) {
        if (hooks.installCLILinkIfNeeded) co_await hooks.installCLILinkIfNeeded();
        co_return true;
    }
    // The task gets its own copy of the hook and hands a thrown error back as text; an empty text
    // means nothing was thrown.
    auto registerHelper = hooks.registerHelper;
    auto registration = [registerHelper]() -> std::string {
        try {
            if (registerHelper) registerHelper();
            return {};
        } catch (const std::exception& error) {
            return error.what();
        }
    };
    const std::string failure = co_await dispatch::runBlocking(std::move(registration));
    if (!failure.empty()) controlPlaneLog("Admin helper registration failed: " + failure);
    // The status decides, not the exception: a registration that returned normally may still await
    // approval, and one that threw still counts if the daemon is enabled now.
    if (!enabled(hooks)) {
        controlPlaneLog("Admin helper status after registration: " +
                        (hooks.statusDescription ? hooks.statusDescription() : std::string("Not found")) + ".");
        co_return false;
    }
    controlPlaneLog("Admin helper registered.");
    if (hooks.installCLILinkIfNeeded) co_await hooks.installCLILinkIfNeeded();
    co_await pushFirewall(hooks);
    co_return true;
}

asio::awaitable<void> repairHelperIntegrations(std::shared_ptr<LibraryCell> cell, int tick,
                                               HelperIntegrationHooks hooks)
{
    if (!cell->library) co_return;
    if (!enabled(hooks)) {
        cell->library->setAdminHelperWasEnabled(false);
        co_return;
    }
    const bool wasEnabled = cell->library->adminHelperWasEnabled();
    const bool complete = hooks.linksInstalled && hooks.linksInstalled() && hooks.fileExists &&
                          hooks.fileExists("/etc/resolver/tarn") && hooks.fileExists("/etc/resolver/corvane");
    // An incomplete set is repaired at once after the daemon became enabled, else by tick: with
    // the flag already set, tick 13 does nothing (13 % 12 = 1) and tick 24 installs again.
    if (!complete && (!wasEnabled || tick % kRepairEvery == 0)) {
        if (hooks.installCLILinkIfNeeded) co_await hooks.installCLILinkIfNeeded();
        if (hooks.installResolverFiles) co_await hooks.installResolverFiles();
        if (!wasEnabled) co_await pushFirewall(hooks);
    } else if (complete && !wasEnabled) {
        co_await pushFirewall(hooks);
    }
    // Looked up again because the library may have gone while the steps above were suspended. The
    // flag is set last, so the whole pass works with the value read at its start.
    if (cell->library) cell->library->setAdminHelperWasEnabled(true);
}

}  // namespace corvane::app
