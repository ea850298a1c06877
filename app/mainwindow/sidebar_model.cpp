/*
 * Decides what the sidebar shows and how it refreshes, from the category switcher down to the menu
 * for unreadable items. Most functions here only compute a value from their arguments;
 * `refreshSidebar` makes the library do work, and `makerLogo` fills a cache shared by the whole
 * process. The category lookups read one table, so a new category needs a row there as well as a
 * case in the switches of `refreshSidebar` and `newItemControl`.
 */
#include "app/mainwindow/sidebar_model.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <unistd.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/service_client.h"
#include "app/library/vm_library.h"
#include "platform/dispatch/task.h"

namespace corvane::app {

// ---- Categories ------------------------------------------------------------

const std::vector<SidebarCategoryInfo>& sidebarCategories()
{
    // Built once and never changed, so references into it stay valid while the program runs.
    static const std::vector<SidebarCategoryInfo> categories{
        {SidebarCategory::vms, "vms", "macpro.gen3.server", "Virtual Machines", "Search VMs"},
        {SidebarCategory::templates, "templates", "photo", "Templates", "Search Templates"},
        {SidebarCategory::storage, "storage", "cylinder.split.1x2", "Storage", "Search Storage"},
        {SidebarCategory::networks, "networks", "network", "Networks", "Search Networks"},
    };
    return categories;
}

const SidebarCategoryInfo& sidebarCategoryInfo(SidebarCategory category)
{
    for (const auto& info : sidebarCategories())
        if (info.category == category) return info;
    // A category without a row falls back to the first one, `vms`, so callers always get a usable
    // entry.
    return sidebarCategories().front();
}

// Needs an exact match: "storage" is found, "Storage" is not. Unlike the lookup above there is no
// fallback, so the caller has to handle an unknown value.
std::optional<SidebarCategory> sidebarCategoryFromRawValue(std::string_view raw)
{
    for (const auto& info : sidebarCategories())
        if (info.rawValue == raw) return info.category;
    return std::nullopt;
}

double switcherBackgroundOpacity(ui::Appearance appearance)
{
    return appearance == ui::Appearance::dark ? 0.08 : 0.06;
}

SegmentFill selectedSegmentFill(ui::Appearance appearance)
{
    if (appearance == ui::Appearance::dark) return {ui::NamedColour::controlBackground, 0.9};
    return {ui::NamedColour::windowBackground, 1.0};
}

bool showsClearSearch(std::string_view searchText) { return !searchText.empty(); }

// ---- Header and toolbar ------------------------------------------------------

std::optional<std::filesystem::path> findMakerLogo(const std::filesystem::path& resources,
                                                   const std::function<bool(const std::filesystem::path&)>& readable)
{
    const auto file = resources / std::string(kMakerLogoResource);
    std::error_code error;
    // The overload with an error code returns false for a missing or unreachable path, where the
    // other one could throw.
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    // An empty `readable` skips this check and accepts the file.
    if (readable && !readable(file)) return std::nullopt;
    return file;
}

namespace {
std::mutex logoLock;
// The outer optional tells whether the search has run, the inner one whether it found a file. A
// missing logo is therefore remembered too and not looked for each time.
std::optional<std::optional<std::filesystem::path>> cachedLogo;
}  // namespace

// `readable` matters only for the call that fills the cache; later calls ignore theirs. The
// reference points into the cache, so it must not be used after `forgetMakerLogoForTesting`.
const std::optional<std::filesystem::path>& makerLogo(
    const std::function<bool(const std::filesystem::path&)>& readable)
{
    const std::lock_guard lock(logoLock);
    if (!cachedLogo) {
        const auto bundle = mainBundlePath();
        // Both arms give an `optional<path>`, so even an empty result fills the outer optional and
        // ends the search. Assigning a plain `nullopt` would leave it unset and repeat the search
        // on the next call.
        cachedLogo = bundle ? findMakerLogo(*bundle / "Contents" / "Resources", readable) : std::nullopt;
    }
    return *cachedLogo;
}

void forgetMakerLogoForTesting()
{
    const std::lock_guard lock(logoLock);
    cachedLogo.reset();
}

std::string hostDisplayName()
{
    // Zero-filled, and `gethostname` is offered one byte less than the size, so the name stays
    // terminated even if it is cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
    return "This Mac";
}

bool refreshEnabled(const VMLibrary& library) { return !library.isRefreshingLibrary(); }

// Holds `library` by reference across its suspensions, so the library must outlive the coroutine.
asio::awaitable<void> refreshSidebar(VMLibrary& library)
{
    switch (library.sidebarCategory()) {
    case SidebarCategory::vms:
    case SidebarCategory::templates: {
        co_await library.refreshServiceStatus(30);
        std::optional<std::string> failure;
        try {
            co_await library.reloadLibrary(true);
        } catch (const std::system_error& error) {
            // A cancelled refresh is passed on to the caller and not shown as an error. This
            // handler has to stand before the one for `std::exception`, which would otherwise
            // catch `std::system_error` as well.
            if (dispatch::isCancellation(error)) throw;
            failure = error.what();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            library.presentError(*failure);
            library.noteLibraryLoadFailure(*failure);
        }
        break;
    }
    case SidebarCategory::storage: {
        // Each scan starts and returns at once; a copy, as a scan may change the list.
        const auto locations = library.storageLocations();
        for (const auto& location : locations) library.scanStorageLocation(location.id);
        co_await library.seedActiveOperations();
        break;
    }
    case SidebarCategory::networks:
        co_await library.refreshNetworkSnapshot();
        co_await library.seedActiveOperations();
        break;
    }
}

// ---- Column width ------------------------------------------------------------

double sidebarUpperBound(const SplitWidthLimits& limits, double splitWidth, double dividerThickness)
{
    // The sidebar's minimum wins when space is short. With a split of 1000, a divider of 1 and a
    // detail minimum of 820, 179 is left; a sidebar minimum of 200 still gives 200, at the
    // detail's expense.
    return std::max(limits.minWidth,
                    std::min(splitWidth - dividerThickness - limits.detailMinWidth, limits.maxWidth));
}

std::optional<double> clampedSidebarWidth(const SplitWidthLimits& limits, double splitWidth,
                                          double dividerThickness, double paneWidth, bool collapsed)
{
    // Written as a negation so that a NaN width is refused along with zero and negative ones.
    if (collapsed || !(paneWidth > 0)) return std::nullopt;
    const double upper = sidebarUpperBound(limits, splitWidth, dividerThickness);
    // The upper bound is never below `minWidth`, so capping last cannot push the result under the
    // minimum.
    const double target = std::min(upper, std::max(paneWidth, limits.minWidth));
    // A difference within the tolerance counts as fitting. An empty result means the width can
    // stay; a value is the width to set.
    if (std::abs(target - paneWidth) <= kClampTolerance) return std::nullopt;
    return target;
}

// ---- Service status row ----------------------------------------------------------

std::optional<std::int64_t> runningVMCount(const VMLibrary& library)
{
    // Empty means not known yet, which the status row treats differently from zero.
    if (!library.libraryLoaded) return std::nullopt;
    const auto& records = library.records();
    return static_cast<std::int64_t>(std::count_if(records.begin(), records.end(), [](const LibraryRecord& record) {
        // Each state except `stopped` counts as running.
        return record.state != runtime::VMRuntimeState::stopped;
    }));
}

ServiceStatusRow serviceStatusRow(const VMLibrary& library)
{
    return serviceStatusRow(library.serviceStatus(), library.serviceIsStarting(), runningVMCount(library));
}

// The first matching branch wins: reachable, then starting, then installed, then not installed. A
// service that is still starting is thus not reported as not responding.
ServiceStatusRow serviceStatusRow(const CorvaneServiceStatus& status, bool serviceIsStarting,
                                  std::optional<std::int64_t> runningVMs)
{
    ServiceStatusRow row;
    const std::string unreachable = status.lastError.value_or("CorvaneService is not reachable");
    if (status.isReachable) {
        row.state = ServiceRowState::running;
        row.dot = ui::NamedColour::systemGreen;
        row.title = "Control Plane";
        row.help = "Control plane running (pid " + std::to_string(status.pid.value_or(0)) + "), " +
                   std::to_string(status.vmCount) + " VM" + (status.vmCount == 1 ? "" : "s");
        // The runner count is capped by the number of running VMs once that is known: 3 runners
        // with 2 running VMs shows "2 runners". At zero the label is not set.
        const std::int64_t runners =
            runningVMs ? std::min(status.runnerCount, std::max<std::int64_t>(*runningVMs, 0)) : status.runnerCount;
        if (runners >= 1) row.runners = std::to_string(runners) + " runner" + (runners == 1 ? "" : "s");
    } else if (serviceIsStarting) {
        row.state = ServiceRowState::starting;
        row.dot = ui::NamedColour::systemYellow;
        row.title = "Service Starting…";
        row.help = "Corvane's background service is still starting…";
    } else if (status.launchAgentInstalled) {
        row.state = ServiceRowState::notResponding;
        row.dot = ui::NamedColour::systemOrange;
        row.title = "Service Not Responding";
        row.help = unreachable;
    } else {
        row.state = ServiceRowState::notInstalled;
        row.dot = ui::NamedColour::systemRed;
        row.title = "Service Not Installed";
        row.help = unreachable;
    }
    return row;
}

// ---- New-item control ------------------------------------------------------------

std::optional<NewItemControl> newItemControl(SidebarCategory category)
{
    NewItemControl control;
    switch (category) {
    case SidebarCategory::vms:
        control.help = "New VM";
        control.action = NewItemAction::presentCreateSheet;
        return control;
    case SidebarCategory::templates:
        control.help = "Add Linux Image or macOS Installer from File…";
        control.action = NewItemAction::chooseImageFiles;
        return control;
    case SidebarCategory::storage: return std::nullopt;
    case SidebarCategory::networks:
        control.isMenu = true;
        control.help = "Create a custom network or a VLAN interface";
        control.menu = {
            {"New Custom Network", "point.3.connected.trianglepath.dotted", NewItemAction::createCustomNetwork},
            {"New VLAN Interface…", "rectangle.connected.to.line.below", NewItemAction::showCreateVLAN},
        };
        return control;
    }
    // Reached only by a value outside the listed categories.
    return std::nullopt;
}

// ---- Unreadable items ------------------------------------------------------------

std::string loadIssuesSummary(std::size_t count)
{
    if (count == 1) return "1 item couldn't be loaded";
    return std::to_string(static_cast<long long>(count)) + " items couldn't be loaded";
}

std::string loadIssueName(const LibraryLoadIssuePayload& issue)
{
    // Trailing slashes are cut first, because `filename()` of a path that ends in one is empty:
    // "/VMs/Debian/" gives "Debian". The size test keeps a lone "/" from being cut to nothing.
    std::string path = issue.bundlePath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return std::filesystem::path(path).filename().string();
}

std::string loadIssueHelp(const LibraryLoadIssuePayload& issue)
{
    return issue.configPath.value_or(issue.bundlePath);
}

std::vector<LoadIssueMenuEntry> loadIssueMenu(const LibraryLoadIssuePayload& issue)
{
    std::vector<LoadIssueMenuEntry> entries;
    // The entry depends on this exact phrase in the reason text, so rewording the reason would
    // make it vanish from the menu.
    if (issue.reason.find("Privacy & Security") != std::string::npos)
        entries.push_back({"Open Privacy & Security Settings", LoadIssueAction::openPrivacySettings});
    entries.push_back({"Reveal in Finder", LoadIssueAction::reveal});
    entries.push_back({"Copy Path", LoadIssueAction::copyPath});
    return entries;
}

}  // namespace corvane::app
