// What the sidebar frame shows, decided from the library model alone: its
// categories and their search placeholders, the header's credit line, the
// toolbar buttons, the width clamp of its column, the service status row,
// the new-item control of each category and the group of bundles the
// service couldn't read. The Qt side lives in widgets/sidebar_view.*.
#pragma once

#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/foundation/service_client.h"
#include "app/library/library_types.h"
#include "platform/ui/named_colour.h"
#include "protocol/payloads/service_info_payloads.h"

namespace corvane::app {

// ---- Categories ------------------------------------------------------------

struct SidebarCategoryInfo {
    SidebarCategory category;
    std::string_view rawValue;
    std::string_view symbol;
    std::string_view title;  // tooltip and accessibility label
    std::string_view searchPlaceholder;
};

// The four categories in their order.
const std::vector<SidebarCategoryInfo>& sidebarCategories();
const SidebarCategoryInfo& sidebarCategoryInfo(SidebarCategory category);
// The case of exactly that raw value; none for any other text.
std::optional<SidebarCategory> sidebarCategoryFromRawValue(std::string_view raw);

// The switcher's rounded background: the primary colour at this opacity.
double switcherBackgroundOpacity(ui::Appearance appearance);
// The selected segment's fill: a named colour at an opacity.
struct SegmentFill {
    ui::NamedColour colour;
    double opacity;
};
SegmentFill selectedSegmentFill(ui::Appearance appearance);

// The search field's clear button shows for any text, spaces too.
bool showsClearSearch(std::string_view searchText);
inline constexpr std::string_view kClearSearchHelp = "Clear Search";

// ---- Header and toolbar ------------------------------------------------------

inline constexpr std::string_view kSidebarTitle = "Corvane (Beta)";
inline constexpr std::string_view kSidebarCreditBy = "by";
inline constexpr std::string_view kMakerLogoResource = "halvorn.svg";
inline constexpr int kSidebarIconSize = 64;
inline constexpr double kMakerLogoHeight = 9;
inline constexpr std::string_view kDashboardButtonHelp = "Show the dashboard for this Mac";
inline constexpr std::string_view kHostRowSymbol = "macstudio";

// The main bundle's "halvorn.svg" when it is there and reads as an image
// (`readable` decides; the Qt side passes the SVG loader). Computed once per
// process, on first use, and kept.
const std::optional<std::filesystem::path>& makerLogo(
    const std::function<bool(const std::filesystem::path&)>& readable);
// Tests that change the bundle make the next use look again.
void forgetMakerLogoForTesting();
// The same decision, uncached, for a resources folder (tests).
std::optional<std::filesystem::path> findMakerLogo(const std::filesystem::path& resources,
                                                   const std::function<bool(const std::filesystem::path&)>& readable);

// The computer's name; "This Mac" when the system gives none.
std::string hostDisplayName();

struct SidebarToolbarButton {
    std::string_view label;
    std::string_view symbol;
    std::string_view help;
};
inline constexpr SidebarToolbarButton kToggleSidebarButton{"Toggle Sidebar", "sidebar.leading",
                                                           "Show or hide sidebar"};
inline constexpr SidebarToolbarButton kRefreshButton{"Refresh", "arrow.clockwise", "Refresh"};
// Refresh is disabled while a library reload runs, in every category.
bool refreshEnabled(const VMLibrary& library);

// The sidebar's Refresh: the category is read when the task starts. VMs and
// templates: the service status (30 s), then a load with snapshots; a failed
// load is presented once and noted for the library's retry. Storage: a scan
// of every location in order, then the active operations. Networks: the
// network snapshot, then the active operations.
asio::awaitable<void> refreshSidebar(VMLibrary& library);

// ---- Column width ------------------------------------------------------------

struct SplitWidthLimits {
    double minWidth = 220;
    double maxWidth = 400;
    double detailMinWidth = 820;
};
inline constexpr double kSidebarIdealWidth = 260;
inline constexpr double kClampTolerance = 0.5;

// U = max(min, min(W − D − detailMin, max)).
double sidebarUpperBound(const SplitWidthLimits& limits, double splitWidth, double dividerThickness);
// Where the divider goes for a first pane `paneWidth` wide: none when it
// stays (collapsed, no width, or within 0.5 of the target).
std::optional<double> clampedSidebarWidth(const SplitWidthLimits& limits, double splitWidth,
                                          double dividerThickness, double paneWidth, bool collapsed);

// ---- Service status row ----------------------------------------------------------

enum class ServiceRowState { running, starting, notResponding, notInstalled };

struct ServiceStatusRow {
    ServiceRowState state = ServiceRowState::notInstalled;
    ui::NamedColour dot = ui::NamedColour::systemRed;
    std::string title;
    std::string help;
    // "1 runner", "3 runners": only while reachable with at least one.
    std::optional<std::string> runners;
};
// `runningVMs`: once the library has loaded, how many of its VMs are in a
// state other than stopped. Each runner drives one VM, so a count above that
// is a status taken before a VM stopped: the row shows no more runners than
// VMs that still run, from the moment the stop's event or reply sets the
// record's state, not only at the next status request.
ServiceStatusRow serviceStatusRow(const CorvaneServiceStatus& status, bool serviceIsStarting,
                                  std::optional<std::int64_t> runningVMs = std::nullopt);
// The row for the library's status, starting flag and records.
ServiceStatusRow serviceStatusRow(const VMLibrary& library);
// The VMs of a loaded library not stopped; none before the first load, when
// the service's count is all there is.
std::optional<std::int64_t> runningVMCount(const VMLibrary& library);

// ---- New-item control ------------------------------------------------------------

enum class NewItemAction { presentCreateSheet, chooseImageFiles, createCustomNetwork, showCreateVLAN };

struct NewItemMenuEntry {
    std::string_view title;
    std::string_view symbol;
    NewItemAction action;
};

struct NewItemControl {
    bool isMenu = false;
    std::string_view symbol = "plus";
    std::string_view help;
    NewItemAction action = NewItemAction::presentCreateSheet;  // a button's
    std::vector<NewItemMenuEntry> menu;                        // a menu's
};
// None in the storage category (its list has its own button).
std::optional<NewItemControl> newItemControl(SidebarCategory category);
inline constexpr std::string_view kImageChooserMessage =
    "Choose Linux cloud images (qcow2, raw, .xz) or macOS installers (.ipsw).";

// ---- Unreadable items ------------------------------------------------------------

inline constexpr std::string_view kLoadIssuesSymbol = "exclamationmark.triangle.fill";
inline constexpr std::string_view kPrivacySettingsURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders";

std::string loadIssuesSummary(std::size_t count);
// The bundle folder's name, a trailing slash ignored.
std::string loadIssueName(const LibraryLoadIssuePayload& issue);
// The configuration file's path when known, else the bundle's.
std::string loadIssueHelp(const LibraryLoadIssuePayload& issue);

enum class LoadIssueAction { openPrivacySettings, reveal, copyPath };
struct LoadIssueMenuEntry {
    std::string_view title;
    LoadIssueAction action;
};
// "Open Privacy & Security Settings" first only when the reason names
// "Privacy & Security"; then "Reveal in Finder", "Copy Path".
std::vector<LoadIssueMenuEntry> loadIssueMenu(const LibraryLoadIssuePayload& issue);

}  // namespace corvane::app
