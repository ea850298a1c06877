/*
 * Turns one VM's library record, guest information and live figures into plain display values:
 * rows, tiles, texts and flags. Most functions are pure and read just their arguments; the byte,
 * percent and port helpers at the top give the cards one number style. Edits take a copy of the
 * configuration, change it and go through saveOverviewEdit, which queues a task on the main queue.
 * The balloon and USB coroutines await the library, then write the result into the shared
 * OverviewState and call notify. Several conditions rest on isLive, so cards and statuses agree on
 * which run states count as live.
 */
#include "app/detail/overview_cards.h"

#include <algorithm>
#include <cinttypes>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "models/config/config_mutation_impact.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/guest_payloads.h"

namespace corvane::app {

namespace {

using runtime::VMRuntimeState;

// 2^30, the factor from GB to bytes; signed because the byte totals are std::int64_t.
constexpr std::int64_t kGiB = 1073741824;
// Cap applied to a disk size before it is multiplied by kGiB. 16384 GB gives 2^14 * 2^30 = 2^44
// bytes, well inside std::int64_t, whereas an unchecked size from the configuration could overflow
// the signed product.
constexpr std::uint64_t kMaxDiskGB = 16384;

bool isLive(const LibraryRecord& record) { return VMLibrary::isLiveRunState(record.state); }

// Up to three significant digits, trailing zeros dropped.
std::string trimmedNumber(double value)
{
    // The number of decimals shrinks as the value grows: 1.5 prints as "1.50" and ends as "1.5",
    // 12.04 prints as "12.0" and ends as "12", 250.4 prints as "250".
    char text[32];
    if (value >= 100) std::snprintf(text, sizeof text, "%.0f", value);
    else if (value >= 10) std::snprintf(text, sizeof text, "%.1f", value);
    else std::snprintf(text, sizeof text, "%.2f", value);
    std::string out = text;
    // The trimming needs a decimal point to stop at. Without this test "100" would lose its zeros
    // and read "1".
    if (out.find('.') != std::string::npos) {
        while (out.back() == '0') out.pop_back();
        if (out.back() == '.') out.pop_back();
    }
    return out;
}

// Binary units from `first` to `last` (0 = bytes, 1 = KB, 2 = MB, 3 = GB).
std::string binaryByteText(std::int64_t bytes, int first, int last)
{
    static const char* const units[] = {"bytes", "KB", "MB", "GB"};
    // A negative count is shown as zero, so a bad figure yields "0 MB" rather than a negative
    // size.
    const double magnitude = static_cast<double>(bytes < 0 ? 0 : bytes);
    int unit = first;
    double value = magnitude / std::pow(1024.0, first);
    // Stops at `last` even when the value is still 1024 or more, so 2 TiB shown with last = 3
    // reads "2048 GB". Going the other way, nothing drops below `first`: 100 KB with first = 2
    // reads "0.1 MB". Both bounds must stay within 0 to 3, the indexes of `units`.
    while (unit < last && value >= 1024) {
        value /= 1024;
        ++unit;
    }
    return trimmedNumber(value) + " " + units[unit];
}

std::string percentText(double percent)
{
    char text[32];
    // Not capped at 100: a reading of 250 shows as "250%", while the bar beside it is clamped
    // separately in liveStatTiles.
    std::snprintf(text, sizeof text, "%.0f%%", percent);
    return text;
}

std::string portText(std::uint16_t port) { return std::to_string(port); }

// Every kind other than macOS reads as Linux here; a new OSKind would need its own case.
std::string osText(OSKind os) { return os == OSKind::macOS ? "macOS" : "Linux"; }

std::string upperText(std::string text)
{
    // The step through unsigned char matters: std::toupper is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// ---- Layout ------------------------------------------------------------------------

bool isWideOverview(double width) { return width >= kWideOverviewWidth; }

// Each column takes its share of the width but keeps a minimum. At 980 the summary gets 323.4 and
// the live column, whose share would be 225.4, gets 240. The function doesn't test isWideOverview
// itself.
WideColumns wideColumns(double width) { return {std::max(0.33 * width, 300.0), std::max(0.23 * width, 240.0)}; }

bool showsNotesCard(const LibraryRecord& record) { return !record.config.notes.empty(); }
bool showsDevelopmentCard(const LibraryRecord& record) { return record.config.cloudInit.has_value(); }

// The push order is the display order. The balloon card needs both the configuration flag and a
// live VM, the USB card just a live VM, so a stopped VM shows configuration, guest tools and
// snapshots.
std::vector<SectionCard> sectionCards(const LibraryRecord& record)
{
    std::vector<SectionCard> cards{SectionCard::configuration, SectionCard::guestTools};
    if (record.config.memoryBallooning && isLive(record)) cards.push_back(SectionCard::memoryBalloon);
    cards.push_back(SectionCard::snapshots);
    if (isLive(record)) cards.push_back(SectionCard::usbMassStorage);
    return cards;
}

std::string_view sectionCardTitle(SectionCard card)
{
    switch (card) {
    case SectionCard::configuration: return "Configuration";
    case SectionCard::guestTools: return "Guest Tools";
    case SectionCard::memoryBalloon: return "Memory Balloon";
    case SectionCard::snapshots: return "Snapshots";
    case SectionCard::usbMassStorage: return "USB Mass Storage";
    }
    // Reached just for a value outside the enumeration. The switch has no default, which lets a
    // compiler warn when a new card lacks a title.
    return "";
}

// Starting at MB means small sizes appear as fractions of a MB, and zero as "0 MB"; rateByteText
// starts one unit lower because traffic is often below 1 MB.
std::string overviewByteText(std::int64_t bytes) { return binaryByteText(bytes, 2, 3); }
std::string rateByteText(std::int64_t bytes) { return binaryByteText(bytes, 1, 3); }

// ---- Configuration card ------------------------------------------------------------

std::vector<InfoRowContent> machineRows(const LibraryRecord& record)
{
    const auto& config = record.config;
    const bool mac = config.os == OSKind::macOS;
    // The memory row caps the configured MB at 2^30 before multiplying by 2^20, so the product is
    // at most 2^50 and can't overflow the signed type. 8192 MB becomes 8589934592 bytes and reads
    // "8 GB".
    std::vector<InfoRowContent> rows{
        {mac ? "apple.logo" : "terminal.fill", "Operating System", osText(config.os)},
        {"cpu", "Machine Type", mac ? "Apple Silicon VM" : "Linux VM (EFI \u00B7 Virtio)"},
        {"cpu.fill", "CPU", std::to_string(config.cpuCount) + " vCPU"},
        {"memorychip", "Memory",
         overviewByteText(static_cast<std::int64_t>(std::min<std::uint64_t>(config.memoryMB, 1ull << 30)) * 1048576)},
    };
    std::string disk =
        overviewByteText(static_cast<std::int64_t>(std::min(config.diskSizeGB, kMaxDiskGB)) * kGiB) + " \u00B7 " +
        upperText(config.bootDiskBus);
    // The layer count appears from two up; a single layer or an unknown count adds nothing to the
    // disk text.
    if (record.diskLayers && *record.diskLayers >= 2)
        disk += " \u00B7 " + std::to_string(*record.diskLayers) + " layers";
    rows.push_back({"internaldrive", "Boot Disk", std::move(disk)});
    if (!config.additionalDisks.empty())
        rows.push_back({"externaldrive", "Extra Disks", std::to_string(config.additionalDisks.size())});
    // Nested virtualization is listed for Linux guests alone, even if a macOS configuration
    // carries the flag.
    if (!mac && config.nestedVirtualization)
        rows.push_back({"square.stack.3d.down.right", "Hypervisor", "Nested Virtualization"});
    return rows;
}

std::optional<FlattenRowContent> flattenRow(const LibraryRecord& record)
{
    // An unknown amount and a zero amount both mean no row at all.
    if (!record.reclaimableLayerBytes || *record.reclaimableLayerBytes == 0) return std::nullopt;
    // Limits the unsigned count to the largest signed value first, since a larger one would turn
    // negative in the cast and then show as "0 MB".
    const auto bytes = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*record.reclaimableLayerBytes, std::numeric_limits<std::int64_t>::max()));
    // The row appears in any run state; just its enabled flag depends on the VM being stopped with
    // no snapshots, the condition that kFlattenHelp tells the user.
    return FlattenRowContent{overviewByteText(bytes) + " in disk layers no clone uses any more.",
                             record.state == VMRuntimeState::stopped && record.snapshots.empty()};
}

// ---- Guest tools card --------------------------------------------------------------

std::string_view guestToolsStatusText(GuestToolsStatus status)
{
    switch (status) {
    case GuestToolsStatus::running: return "Running";
    case GuestToolsStatus::outdated: return "Outdated";
    case GuestToolsStatus::notDetected: return "Not Detected";
    case GuestToolsStatus::vmNotRunning: return "Unknown (VM not running)";
    case GuestToolsStatus::disabled: return "Disabled";
    }
    return "";
}

ui::NamedColour guestToolsStatusColour(GuestToolsStatus status)
{
    switch (status) {
    case GuestToolsStatus::running: return ui::NamedColour::systemGreen;
    case GuestToolsStatus::outdated:
    case GuestToolsStatus::notDetected: return ui::NamedColour::systemOrange;
    // Covers vmNotRunning and disabled. A status added later would also land here without a
    // compiler warning.
    default: return ui::NamedColour::secondaryLabel;
    }
}

// The order of the tests sets the precedence: disabled wins over a VM that isn't live, and guest
// information is looked up just for a live VM with tools enabled, so leftover information can't
// make a stopped VM look connected.
GuestToolsStatus guestToolsStatus(const VMLibrary& library, const LibraryRecord& record)
{
    if (!record.config.guestTools.enabled) return GuestToolsStatus::disabled;
    if (!isLive(record)) return GuestToolsStatus::vmNotRunning;
    const auto info = library.guestNetwork(record.id());
    if (!info) return GuestToolsStatus::notDetected;
    if (info->toolsConnected == false) return GuestToolsStatus::notDetected;
    if (info->toolsConnected == true && info->agentOutdated == true) return GuestToolsStatus::outdated;
    // Guest information that says neither disconnected nor outdated counts as running.
    return GuestToolsStatus::running;
}

namespace {

bool isWordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Whether `version` stands in `name` as a word: not inside a longer number
// or word ("3" is not in "Fedora 39"), though a finer version may follow
// ("22.04" is in "Ubuntu 22.04.3 LTS").
bool nameHoldsVersion(std::string_view name, std::string_view version)
{
    // Each further search begins one character after the last match, so a rejected hit doesn't
    // hide a later one: "3" fails inside "39" but is still found in "39 build 3". The caller rules
    // out an empty version first.
    for (std::size_t at = name.find(version); at != std::string_view::npos; at = name.find(version, at + 1)) {
        // A dot before the match also disqualifies it, so "04" isn't found in "22.04", where it is
        // merely the tail of another version.
        const bool startsWord = at == 0 || (!isWordCharacter(name[at - 1]) && name[at - 1] != '.');
        const std::size_t end = at + version.size();
        // A dot after the match is accepted, unlike one before it; this is what lets "22.04" match
        // "22.04.3".
        const bool endsWord = end == name.size() || !isWordCharacter(name[end]);
        if (startsWord && endsWord) return true;
    }
    return false;
}

}  // namespace

std::string guestOSText(std::string_view osName, std::string_view osVersion)
{
    // "Fedora" with "39" skips this line and ends as "Fedora 39"; with both parts empty the result
    // is an empty string.
    if (osVersion.empty() || nameHoldsVersion(osName, osVersion)) return std::string(osName);
    if (osName.empty()) return std::string(osVersion);
    std::string text(osName);
    text.append(" ").append(osVersion);
    return text;
}

// Collects the whole card from one status reading, so the hints follow the status that is
// displayed. The two hints exclude each other because each belongs to a different status.
GuestToolsContent guestToolsContent(const VMLibrary& library, const LibraryRecord& record)
{
    GuestToolsContent content;
    const bool mac = record.config.os == OSKind::macOS;
    content.status = guestToolsStatus(library, record);
    // Compares with running itself instead of using isLive: a VM that counts as live in some other
    // state can have the status notDetected but gets no install steps.
    if (content.status == GuestToolsStatus::notDetected && record.state == VMRuntimeState::running)
        content.installHint = mac ? "In the guest, drag Corvane Agent from the \u201CCorvane Agent\u201D volume into "
                                    "Applications, then open it."
                                  : "In the guest, run sudo sh install-linux.sh from the Corvane Agent volume.";
    if (content.status == GuestToolsStatus::outdated)
        content.updateHint = mac ? "The agent is older than Corvane. If it isn't updated in a minute, drag Corvane "
                                   "Agent from the \u201CCorvane Agent\u201D volume into Applications again, then open it."
                                 : "The agent is older than Corvane. In the guest, run sudo sh install-linux.sh from "
                                   "the Corvane Agent volume to update it.";
    // The facts don't depend on the status: they appear whenever the library has an environment
    // for this VM. Hostname and kernel are skipped when absent or empty, while the Guest OS row is
    // added in any case.
    if (const auto info = library.guestNetwork(record.id()); info && info->environment) {
        const auto& environment = *info->environment;
        content.facts.push_back({"checkmark.seal", "Guest OS", guestOSText(environment.osName, environment.osVersion)});
        if (environment.hostname && !environment.hostname->empty())
            content.facts.push_back({"dot.radiowaves.left.and.right", "Hostname", *environment.hostname});
        if (environment.kernelVersion && !environment.kernelVersion->empty())
            content.facts.push_back({"gearshape.2", "Kernel", *environment.kernelVersion});
    }
    content.toolsEnabled = record.config.guestTools.enabled;
    content.showsSuspendedNote = record.state == VMRuntimeState::suspended;
    content.showsClipboardPicker = record.config.guestTools.enabled;
    content.clipboard = clipboardSelection(record.config.trustPolicy);
    return content;
}

const std::vector<ClipboardSharing>& clipboardChoices()
{
    // Built once on first use and kept until the program ends, so callers may hold the returned
    // reference.
    static const std::vector<ClipboardSharing> choices{ClipboardSharing::both, ClipboardSharing::toGuest,
                                                       ClipboardSharing::fromGuest, ClipboardSharing::off};
    return choices;
}

std::string_view clipboardChoiceTitle(ClipboardSharing sharing)
{
    switch (sharing) {
    case ClipboardSharing::both: return "Both Ways";
    case ClipboardSharing::toGuest: return "Mac to VM Only";
    case ClipboardSharing::fromGuest: return "VM to Mac Only";
    case ClipboardSharing::off: return "Off";
    }
    return "";
}

ClipboardSharing clipboardSelection(const VMTrustPolicy& policy)
{
    // An explicit direction wins. Without one the default flag decides, and it can express just
    // two of the four choices: true is both ways, false is off.
    if (policy.clipboardSharing) return *policy.clipboardSharing;
    return policy.clipboardSyncEnabledByDefault ? ClipboardSharing::both : ClipboardSharing::off;
}

VMConfig withClipboardSharing(VMConfig config, ClipboardSharing sharing)
{
    // Both fields are written together so they can't contradict each other: fromGuest sets the
    // flag to true, off sets it to false. A reader of the flag alone still learns whether sharing
    // is on.
    config.trustPolicy.clipboardSharing = sharing;
    config.trustPolicy.clipboardSyncEnabledByDefault = sharing != ClipboardSharing::off;
    return config;
}

VMConfig withGuestToolsEnabled(VMConfig config, bool enabled)
{
    config.guestTools.enabled = enabled;
    return config;
}

// Returns before the save has happened, and the outcome of updateConfig is discarded here. The
// library is held by reference, so it must outlive the queued task.
void saveOverviewEdit(VMLibrary& library, VMConfig edited, VMConfig base)
{
    // The lambda captures nothing and takes everything as parameters on purpose of lifetime:
    // parameters are kept in the coroutine's frame, whereas captures would live in the temporary
    // lambda, which is gone once this statement ends while the task may still be suspended.
    dispatch::spawn(dispatch::Queue::main(),
                    [](VMLibrary& library, VMConfig edited, VMConfig base) -> asio::awaitable<void> {
                        (void)co_await library.updateConfig(std::move(edited), std::move(base));
                    }(library, std::move(edited), std::move(base)));
}

// ---- Snapshots card ----------------------------------------------------------------

std::vector<runtime::Snapshot> recentSnapshots(const LibraryRecord& record)
{
    // Sorts a copy, so the record keeps its own order.
    auto snapshots = record.snapshots;
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const runtime::Snapshot& a, const runtime::Snapshot& b) { return a.createdAt > b.createdAt; });
    if (snapshots.size() > 3) snapshots.resize(3);
    return snapshots;
}

bool takeSnapshotEnabled(VMRuntimeState state)
{
    // Exactly these two states allow it; a suspended VM, for instance, doesn't.
    return state == VMRuntimeState::stopped || state == VMRuntimeState::running;
}

std::optional<std::string> showAllSnapshotsTitle(const LibraryRecord& record)
{
    if (record.snapshots.empty()) return std::nullopt;
    char text[48];
    std::snprintf(text, sizeof text, "Show All (%lld)", static_cast<long long>(record.snapshots.size()));
    return std::string(text);
}

void showAllSnapshots(VMLibrary& library)
{
    if (library.vmDetailTab() != VMDetailTab::snapshots) library.setVMDetailTab(VMDetailTab::snapshots);
}

// ---- Live statistics card ----------------------------------------------------------

bool usesOnlyCustomNetworks(const VMConfig& config)
{
    // The primary interface is judged first. With no additional NICs std::all_of is true, so a
    // lone vmnet primary counts as custom networks only.
    if (config.primaryNetworkMode != NICConfig::Mode::vmnet) return false;
    return std::all_of(config.additionalNICs.begin(), config.additionalNICs.end(),
                       [](const NICConfig& nic) { return nic.mode == NICConfig::Mode::vmnet; });
}

std::int64_t provisionedDiskBytes(const VMConfig& config)
{
    // The cap applies to each disk, not to the sum. With at most 2^44 bytes per disk, the signed
    // total would need 2^19 disks to overflow.
    std::int64_t total = static_cast<std::int64_t>(std::min(config.diskSizeGB, kMaxDiskGB)) * kGiB;
    for (const auto& disk : config.additionalDisks)
        total += static_cast<std::int64_t>(std::min<std::uint64_t>(disk.sizeGB, kMaxDiskGB)) * kGiB;
    return total;
}

// The tiles hold pointers to the history vectors inside `state` rather than copies, so `state`
// must outlive the returned tiles. Their order is fixed: CPU, memory, GPU, network.
std::vector<StatTileContent> liveStatTiles(const LibraryRecord& record, const OverviewState& state)
{
    const auto& config = record.config;
    const auto& stats = state.stats;
    const bool live = isLive(record);
    // A VM that isn't live replaces the detail text alone; a value still present in the statistics
    // is shown as it is.
    const auto detail = [&](std::string text) { return live ? std::move(text) : std::string(kNotRunningDetail); };
    // Must run after tile.value is set, because the red and dimmed flags read it.
    const auto fill = [](StatTileContent& tile, std::optional<double> fraction) {
        tile.fraction = std::clamp(fraction.value_or(0.0), 0.0, 1.0);
        // NaN compares false with both bounds and passes through std::clamp, so it is turned into
        // an empty bar here.
        if (std::isnan(tile.fraction)) tile.fraction = 0;
        // Uses the fraction before clamping and a strict comparison: 0.9 stays normal, 0.95 is
        // red, and 2.5 is red with a full bar.
        tile.red = tile.value && fraction && *fraction > 0.9;
        tile.dimmed = !tile.value;
    };
    const double allocated =
        static_cast<double>(std::min<std::uint64_t>(config.memoryMB, 1ull << 30)) * 1048576.0;

    // All four elements exist before references are taken. Adding them one by one could reallocate
    // the vector and leave `cpu`, `memory` and `gpu` dangling.
    std::vector<StatTileContent> tiles(4);
    auto& cpu = tiles[0];
    // Assigning the aggregate resets the value as well, so the value has to be filled in
    // afterwards.
    cpu = {"cpu", "CPU", detail("of " + std::to_string(config.cpuCount) + " vCPU"), {}, 0, false, false,
           &state.cpuHistory};
    if (stats.cpuPercentOfAllocated) cpu.value = percentText(*stats.cpuPercentOfAllocated);
    fill(cpu, stats.cpuPercentOfAllocated ? std::optional(*stats.cpuPercentOfAllocated / 100) : std::nullopt);

    auto& memory = tiles[1];
    memory = {"memorychip", "Memory", detail(overviewByteText(static_cast<std::int64_t>(allocated)) + " allocated"),
              {}, 0, false, false, &state.memoryHistory};
    if (stats.hostMemoryBytes) memory.value = overviewByteText(*stats.hostMemoryBytes);
    // Host memory is measured against the allocation: 4 GiB used of 8 GiB gives 0.5. The lower
    // limit of 1 avoids a division by zero when the configured memory is 0.
    fill(memory, stats.hostMemoryBytes
                     ? std::optional(static_cast<double>(*stats.hostMemoryBytes) / std::max(allocated, 1.0))
                     : std::nullopt);

    auto& gpu = tiles[2];
    gpu = {"rectangle.on.rectangle", "GPU", detail("host GPU (all processes)"), {}, 0, false, false, nullptr};
    if (stats.gpuPercent) gpu.value = percentText(*stats.gpuPercent);
    fill(gpu, stats.gpuPercent ? std::optional(*stats.gpuPercent / 100) : std::nullopt);

    auto& network = tiles[3];
    std::string networkDetail;
    // Tested before the general message because an empty interface list has a different meaning on
    // custom networks: there, waiting for traffic wouldn't bring figures.
    if (stats.networkInterfaces.empty() && usesOnlyCustomNetworks(config))
        networkDetail = "per-VM traffic isn't measurable on custom networks";
    else if (stats.networkInterfaces.empty())
        networkDetail = "no attributable host interface (guest has not sent traffic yet)";
    else {
        // The separator is added from the second name on, giving text such as "en0, en1".
        for (const auto& name : stats.networkInterfaces)
            networkDetail += (networkDetail.empty() ? "" : ", ") + name;
        if (stats.networkIsBridgeWide) networkDetail += " (bridge-wide)";
    }
    network = {"network", "Network", detail(networkDetail), {}, 0, false, false, &state.networkHistory};
    // One known direction is enough for a value; the other then reads as zero. Receiving 1572864
    // bytes per second with no send figure gives "1.5 MB/s" down and "0 KB/s" up.
    if (stats.networkRXPerSecond || stats.networkTXPerSecond) {
        const auto rate = [](std::optional<double> value) {
            return rateByteText(static_cast<std::int64_t>(std::trunc(value.value_or(0.0)))) + "/s";
        };
        network.value = "\u2193 " + rate(stats.networkRXPerSecond) + "  \u2191 " + rate(stats.networkTXPerSecond);
    }
    // `fill` isn't used for this tile: its bar stays empty and dimmed even when a rate is shown.
    network.fraction = 0;
    network.dimmed = true;
    return tiles;
}

// Splits the measured bytes into disk, saved state and snapshots so the segments add up to the
// total. With 10 GB allocated, 2 GB of saved state and 3 GB of snapshots, the disk segment is 8 GB
// and the total 13 GB.
StorageTileContent storageTile(const VMConfig& config, const LiveStats& stats)
{
    StorageTileContent tile;
    const std::int64_t saved = stats.savedStateBytes.value_or(0);
    // The saved state is taken out of the allocated bytes because it gets its own segment and
    // would otherwise count twice. The floor of 0 covers a saved state reported larger than the
    // allocation.
    const std::int64_t disk = stats.disk ? std::max<std::int64_t>(stats.disk->allocatedBytes - saved, 0) : 0;
    const std::int64_t snapshots = stats.disk ? stats.disk->snapshotAllocatedBytes : 0;
    const std::int64_t provisioned = provisionedDiskBytes(config);
    tile.total = disk + saved + snapshots;
    // Never below the total, so the segments can't run past the end of the bar when usage exceeds
    // the provisioned size.
    tile.capacity = std::max(tile.total, provisioned);
    // Without a disk measurement the value and the segments stay empty, while the total still
    // carries a known saved state.
    if (!stats.disk) return tile;
    tile.value = overviewByteText(tile.total);
    tile.segments.push_back({"Disk", disk, ui::NamedColour::accent,
                             overviewByteText(disk) + " / " + overviewByteText(provisioned)});
    // Saved state and snapshots appear from one byte up; the disk segment is present even at zero.
    if (saved >= 1) tile.segments.push_back({"Saved state", saved, ui::NamedColour::systemTeal, overviewByteText(saved)});
    if (snapshots >= 1)
        tile.segments.push_back({"Snapshots", snapshots, ui::NamedColour::systemOrange,
                                 overviewByteText(snapshots) + " (" +
                                     overviewByteText(stats.disk->snapshotPrivateBytes) + ")"});
    return tile;
}

std::string runnerLogSource(const UUID& vmID)
{
    // A UUID's text needs no escaping.
    return "{\"runner\":{\"_0\":\"" + vmID.string() + "\"}}";
}

// ---- Network and port forwarding ---------------------------------------------------

std::string networkModeText(const VMLibrary& library, NICConfig::Mode mode, const std::optional<UUID>& networkID,
                            const std::optional<std::string>& bridgedInterface)
{
    switch (mode) {
    case NICConfig::Mode::nat: return "NAT";
    case NICConfig::Mode::bridged: return bridgedInterface ? "Bridged (" + *bridgedInterface + ")" : "Bridged";
    case NICConfig::Mode::vmnet: {
        // A missing identifier and one the library can't resolve both end in the generic "Custom
        // network".
        const auto network = networkID ? library.customNetwork(*networkID) : std::nullopt;
        if (!network) return "Custom network";
        return network->name + " (" +
               (network->mode == CustomNetworkConfig::NetworkMode::hostOnly ? "Host Only" : "Shared (NAT)") + ")";
    }
    }
    return "NAT";
}

NetworkSectionContent networkSection(const VMLibrary& library, const LibraryRecord& record)
{
    NetworkSectionContent content;
    const auto& config = record.config;
    // Set before the guest branch returns, so the note reaches both forms of the section.
    if (VMLibrary::isLiveRunState(record.state)) content.note = record.runnerNetworkNote;
    // Guest information replaces the configured view entirely: the early return leaves the rows
    // and the copyable address empty, even if the guest reports no NICs.
    if (const auto guest = library.guestNetwork(record.id())) {
        content.fromGuest = true;
        for (const auto& nic : guest->nics) {
            GuestNICBlock block{nic.name, {}};
            if (nic.macAddress) block.rows.push_back({"MAC", *nic.macAddress});
            for (const auto& address : nic.ipv4) block.rows.push_back({"IPv4", address.address});
            for (const auto& address : nic.ipv6) block.rows.push_back({"IPv6", address.address});
            content.guestNICs.push_back(std::move(block));
        }
        return content;
    }
    content.rows.push_back({"network", "Mode",
                            networkModeText(library, config.primaryNetworkMode, config.primaryNetworkID,
                                            config.bridgedInterface)});
    content.rows.push_back({"number", "MAC Address", config.macAddress});
    if (const auto address = library.guestIPAddress(record)) content.address = CopyRowContent{"IPv4", *address};
    for (std::size_t i = 0; i < config.additionalNICs.size(); ++i) {
        const auto& nic = config.additionalNICs[i];
        // The primary interface is counted as the first, so additionalNICs[0] is labelled "NIC 2".
        content.rows.push_back({"cable.connector", "NIC " + std::to_string(i + 2),
                                networkModeText(library, nic.mode, nic.networkID, nic.bridgedInterface)});
    }
    return content;
}

AutoForwardRowContent autoForwardRow(const AutoPortForward& forward)
{
    AutoForwardRowContent row;
    // Just the exact text "udp" counts; any other transport is treated like TCP, without a prefix
    // and with a possible link.
    const bool udp = forward.transport == std::optional<std::string>("udp");
    row.title = (forward.process ? *forward.process : "port " + portText(forward.guestPort)) + " (automatic)";
    // An error takes the place of the address text. Otherwise host port 8080 to guest port 80
    // reads "localhost:8080 → guest:80".
    row.detail = forward.error ? *forward.error
                               : std::string(udp ? "UDP localhost:" : "localhost:") + portText(forward.hostPort) +
                                     " \u2192 guest:" + portText(forward.guestPort);
    row.active = forward.active;
    // A link needs an active forward that isn't UDP, since a browser can't open a UDP port over
    // http.
    if (forward.active && !udp) {
        row.link = "http://localhost:" + portText(forward.hostPort);
        row.linkHelp = "Open " + *row.link;
    }
    return row;
}

ConfiguredForwardRowContent configuredForwardRow(const PortForwardConfig& forward)
{
    ConfiguredForwardRowContent row;
    row.id = forward.id;
    // An empty name is treated like a missing one, and the title falls back to the two ports. The
    // detail carries the host address in either case.
    row.title = forward.name && !forward.name->empty()
                    ? *forward.name
                    : portText(forward.hostPort) + " \u2192 " + portText(forward.guestPort);
    row.detail = std::string(forward.proto == PortForwardConfig::PortProtocol::udp ? "UDP " : "") +
                 forward.hostAddress + ":" + portText(forward.hostPort) + " \u2192 guest:" +
                 portText(forward.guestPort);
    return row;
}

PortForwardingContent portForwardingSection(const LibraryRecord& record)
{
    PortForwardingContent content;
    for (const auto& forward : record.autoForwards) content.automatic.push_back(autoForwardRow(forward));
    // True just when both lists are empty; a single automatic or configured forward is enough to
    // clear it, even a disabled one.
    content.showsNone = record.autoForwards.empty() && record.config.portForwards.empty();
    for (const auto& forward : record.config.portForwards) content.configured.push_back(configuredForwardRow(forward));
    return content;
}

bool forwardEnabled(const VMConfig& config, const UUID& forwardID)
{
    for (const auto& forward : config.portForwards)
        if (forward.id == forwardID) return forward.enabled;
    return false;
}

std::optional<VMConfig> withForwardEnabled(VMConfig config, const UUID& forwardID, bool enabled)
{
    // Changes the first match and stops, the same entry forwardEnabled reads, so the switch shows
    // what it wrote even if an id occurs twice.
    for (auto& forward : config.portForwards) {
        if (forward.id != forwardID) continue;
        forward.enabled = enabled;
        return config;
    }
    return std::nullopt;
}

// True means the save was queued, not that it has finished. The unedited record.config goes along
// as the base for the merge.
bool setForwardEnabled(VMLibrary& library, const LibraryRecord& record, const UUID& forwardID, bool enabled)
{
    auto edited = withForwardEnabled(record.config, forwardID, enabled);
    if (!edited) return false;
    saveOverviewEdit(library, std::move(*edited), record.config);
    return true;
}

// ---- Memory balloon ----------------------------------------------------------------

std::uint64_t balloonFloorMB(OSKind os, std::uint64_t configuredMB)
{
    const std::uint64_t least = os == OSKind::macOS ? 4096 : 1024;
    // A quarter of the configured memory, raised to the minimum for the system, but never above
    // the configured amount. For Linux, 8192 MB gives 2048, 2048 gives 1024, and 512 stays 512;
    // for macOS, 8192 gives 4096.
    return std::min(configuredMB, std::max(configuredMB / 4, least));
}

std::string gibText(std::uint64_t megabytes)
{
    // Rounding happens on whole tenths: 1587 MB is 15.498 tenths, becomes 15 and prints as "1.5".
    // With "%g" a whole number has no decimal part, so 8192 MB prints as "8".
    const double tenths = std::round(static_cast<double>(megabytes) / 1024.0 * 10.0);
    char text[32];
    std::snprintf(text, sizeof text, "%g", tenths / 10.0);
    return text;
}

// Reads the text as GiB and returns MB. On a Linux VM with 8192 MB, "1.5" is 1536 and is raised to
// the floor of 2048, "6" gives 6144, and "100" is cut to 8192.
std::optional<std::uint64_t> parsedBalloonTargetMB(std::string_view text, const LibraryRecord& record)
{
    const auto& config = record.config;
    if (!config.memoryBallooning || !isLive(record)) return std::nullopt;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    const std::string number(text);
    char* end = nullptr;
    // std::strtod stops at the first character it can't use, so the check on `end` is what rejects
    // input such as "4 GB". It follows the C locale for the decimal separator.
    const double value = std::strtod(number.c_str(), &end);
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // numbers.
    if (end != number.c_str() + number.size() || !(value > 0)) return std::nullopt;
    const double C = static_cast<double>(config.memoryMB);
    // The upper limit is applied before the cast to an integer. An overflowing entry such as 1e999
    // becomes infinity, which has no integer form, and ends here as C.
    const double target = std::round(std::min(value * 1024.0, C));
    return std::max(static_cast<std::uint64_t>(target), balloonFloorMB(config.os, config.memoryMB));
}

std::string balloonHint(const LibraryRecord& record, const std::optional<std::uint64_t>& currentMB)
{
    const auto& config = record.config;
    // The range uses the same floor as parsedBalloonTargetMB, so the hint matches what will be
    // accepted: a Linux VM with 8192 MB reads "2 to 8 GiB".
    std::string hint = "How much memory the guest may use right now: " +
                       gibText(balloonFloorMB(config.os, config.memoryMB)) + " to " + gibText(config.memoryMB) +
                       " GiB.";
    if (currentMB) hint += " Now " + gibText(*currentMB) + " GiB.";
    return hint;
}

std::string balloonConfirmTitle(std::string_view vmName, const std::optional<std::uint64_t>& pendingMB)
{
    return "Leave \u201C" + std::string(vmName) + "\u201D with " + gibText(pendingMB.value_or(0)) + " GiB?";
}

std::string balloonConfirmMessage(std::uint64_t configuredMB)
{
    return "That takes back more than half of its " + gibText(configuredMB) +
           " GiB. Programs in the guest that need more may slow down or be closed.";
}

void applyBalloonTarget(VMLibrary& library, const LibraryRecord& record, const std::shared_ptr<OverviewState>& state)
{
    // Text that yields no target is ignored: the state is left alone and no redraw is requested.
    const auto target = parsedBalloonTargetMB(state->balloonTargetGiB, record);
    if (!target) return;
    // With 8192 MB configured, 4096 is sent at once and 4095 waits for confirmation.
    if (*target >= record.config.memoryMB / 2) {
        dispatch::spawn(dispatch::Queue::main(), sendBalloonTarget(library, record.id(), *target, state));
        return;
    }
    // Nothing is sent on this path; the target is just stored and announced, and sending it takes
    // a separate call to sendBalloonTarget.
    state->pendingBalloonTargetMB = target;
    state->notify();
}

// The identifier and the state are taken by value because the coroutine may resume after the
// caller's variables are gone; the shared pointer keeps the state alive meanwhile. The library is
// a reference and must outlive the call.
asio::awaitable<void> sendBalloonTarget(VMLibrary& library, UUID vmID, std::uint64_t targetMB,
                                        std::shared_ptr<OverviewState> state)
{
    const auto reported = co_await library.setMemoryBalloonTarget(vmID, targetMB);
    // Without a reported figure the field keeps what the user typed. A null state is allowed: the
    // target is still sent, just not recorded.
    if (!reported || !state) co_return;
    state->currentBalloonTargetMB = static_cast<std::uint64_t>(std::max<std::int64_t>(*reported, 0));
    // Replaces the typed text with the reported amount, which may differ from the request.
    state->balloonTargetGiB = gibText(*state->currentBalloonTargetMB);
    state->notify();
}

asio::awaitable<void> loadBalloonStatus(VMLibrary& library, LibraryRecord record,
                                        std::shared_ptr<OverviewState> state)
{
    // Fills the field with the full configured memory before the first wait, so it isn't blank
    // while the status loads. Text already entered is kept.
    if (state->balloonTargetGiB.empty()) {
        state->balloonTargetGiB = gibText(record.config.memoryMB);
        state->notify();
    }
    const auto current = co_await library.memoryBalloonStatus(record.id());
    // A missing status clears the earlier figure, which also removes the "Now" part of
    // balloonHint. A negative one is stored as 0, since the field is unsigned.
    state->currentBalloonTargetMB =
        current ? std::optional(static_cast<std::uint64_t>(std::max<std::int64_t>(*current, 0))) : std::nullopt;
    state->notify();
}

// ---- USB mass storage --------------------------------------------------------------

USBDeviceRowContent usbDeviceRow(const VMLibrary::USBDevice& device)
{
    // Starts from the defaults and overrides each field just when its key exists and holds text,
    // so a device with odd data still gets a row, without a uuid if need be.
    USBDeviceRowContent row{"USB Device", std::nullopt};
    if (const auto kind = device.find("kind"); kind != device.end() && kind->second.asString())
        row.kind = *kind->second.asString();
    if (const auto uuid = device.find("uuid"); uuid != device.end() && uuid->second.asString())
        row.uuid = *uuid->second.asString();
    return row;
}

bool usbAttachEnabled(const VMConfig& config) { return config.guestTools.allowRuntimeUSBAttach; }

const std::vector<std::string>& diskImageExtensions()
{
    static const std::vector<std::string> extensions{"img", "dmg", "iso", "raw", "asif"};
    return extensions;
}

asio::awaitable<void> refreshUSBDevicesIfLive(VMLibrary& library, LibraryRecord record,
                                              std::shared_ptr<OverviewState> state)
{
    if (!isLive(record)) co_return;
    co_await refreshUSBDevices(library, record.id(), std::move(state));
}

// Replaces the whole list with the library's answer. The state must not be null here, unlike in
// sendBalloonTarget.
asio::awaitable<void> refreshUSBDevices(VMLibrary& library, UUID vmID, std::shared_ptr<OverviewState> state)
{
    auto devices = co_await library.listUSB(vmID);
    state->attachedUSBDevices = std::move(devices);
    state->notify();
}

asio::awaitable<void> attachUSBImage(VMLibrary& library, UUID vmID, std::string path,
                                     std::shared_ptr<OverviewState> state)
{
    // The attach has to finish before the list is read again, or the new device could be missing
    // from it. The list comes from the library instead of being extended here, so it shows what is
    // really attached.
    co_await library.attachUSBMassStorage(vmID, std::move(path));
    co_await refreshUSBDevices(library, vmID, std::move(state));
}

asio::awaitable<void> ejectUSBDevice(VMLibrary& library, UUID vmID, std::string uuid,
                                     std::shared_ptr<OverviewState> state)
{
    // Same order as attaching: detach first, then read the list, so the row disappears just when
    // the library no longer reports the device.
    co_await library.detachUSB(vmID, std::move(uuid));
    co_await refreshUSBDevices(library, vmID, std::move(state));
}

}  // namespace corvane::app
