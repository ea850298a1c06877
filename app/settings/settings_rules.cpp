/*
 * Turns a VM's configuration and run state into what its settings show and permit: labels, counts,
 * warnings, guards and cleaned-up input. The functions are free and keep no changing state;
 * setters write into the draft they are handed. An empty optional means rejected input or nothing
 * to show, depending on the function. Some choices are stored in two fields, and their setters
 * keep the pair in step, so change them through those. At the end canSave compares the draft with
 * the loaded configuration, and changeImpactSummary words when the changes take effect.
 */
#include "app/settings/settings_rules.h"

#include <algorithm>
#include <set>

#include "app/library/vm_library.h"
#include "app/settings/settings_values.h"
#include "app/viewkit/network_mode_label.h"
#include "models/config/ssh_key_discovery.h"
#include "platform/foundation/unicode.h"

namespace corvane::app {

namespace {

// The separator goes in only once there is text before it, so a single part comes back unchanged
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

}  // namespace

// ---- Frame ---------------------------------------------------------------------------

std::string_view sectionTitle(SettingsSection section)
{
    // A new section needs a case here and in sectionSymbol; without one it falls through to the
    // empty string.
    switch (section) {
    case SettingsSection::general: return "General";
    case SettingsSection::display: return "Display";
    case SettingsSection::storage: return "Storage";
    case SettingsSection::network: return "Network";
    case SettingsSection::cloudInit: return "Cloud-Init";
    case SettingsSection::sharing: return "Sharing";
    case SettingsSection::advanced: return "Advanced";
    }
    return "";
}

std::string_view sectionSymbol(SettingsSection section)
{
    switch (section) {
    case SettingsSection::general: return "gearshape";
    case SettingsSection::display: return "display";
    case SettingsSection::storage: return "internaldrive";
    case SettingsSection::network: return "network";
    case SettingsSection::cloudInit: return "cloud";
    case SettingsSection::sharing: return "folder.badge.person.crop";
    case SettingsSection::advanced: return "slider.horizontal.3";
    }
    return "";
}

std::vector<SettingsSection> visibleSections(const VMConfig& config)
{
    std::vector<SettingsSection> sections;
    // Keeps the order of allSettingsSections. Cloud-Init needs both a Linux guest and a cloudInit
    // block in the configuration; every other section is shown for any VM.
    for (const auto section : allSettingsSections)
        if (section != SettingsSection::cloudInit || (config.os == OSKind::linux && config.cloudInit))
            sections.push_back(section);
    return sections;
}

int sectionBadgeCount(SettingsSection section, const VMConfig& config)
{
    switch (section) {
    case SettingsSection::display:
        // The primary display isn't in additionalDisplays, hence the one added: two additional
        // displays give 3. A headless VM counts none, even if displays are still configured.
        return config.headlessMode ? 0 : static_cast<int>(config.additionalDisplays.size()) + 1;
    case SettingsSection::storage:
        // The boot disk always counts as one. With one additional disk, two images and an
        // installer the badge is 1 + 3 + 1 = 5.
        return 1 + static_cast<int>(config.additionalDisks.size() + config.storageImages.size()) +
               (config.installerPath ? 1 : 0);
    case SettingsSection::network: return static_cast<int>(config.additionalNICs.size()) + 1;
    // Folders have no built-in first entry, so unlike adapters this count can be 0.
    case SettingsSection::sharing: return static_cast<int>(config.sharedFolders.size());
    default: return 0;
    }
}

// An unknown state counts as not live, so the rules built on this treat such a VM as not running.
bool isLiveState(std::optional<VMRuntimeState> state) { return state && VMLibrary::isLiveRunState(*state); }

bool showsRunningBanner(std::optional<VMRuntimeState> state) { return isLiveState(state); }

// ---- Add-device menu and disk-edit guard ---------------------------------------------

std::optional<std::string> diskEditBlockReason(std::optional<VMRuntimeState> state)
{
    // No reason means that disks may be edited, and an unknown state gives none. Suspending shares
    // the message of a running VM, while suspended and installing have their own.
    if (!state) return std::nullopt;
    if (isLiveState(state) || *state == VMRuntimeState::suspending) return std::string(kShutDownToEditDisks);
    if (*state == VMRuntimeState::suspended) return std::string(kSuspendedDiskGuard);
    if (*state == VMRuntimeState::installing) return std::string(kInstallingDiskGuard);
    return std::nullopt;
}

std::vector<AddDeviceItem> addDeviceItems(const VMConfig& draft, const std::optional<std::string>& diskGuard)
{
    using K = AddDeviceItem::Kind;
    // The first flag turns false for sound output and microphone once the draft has such a device,
    // and for the hard disk while diskGuard holds a reason. The second is true for just the three
    // items whose titles end in an ellipsis.
    return {
        {K::soundOutput, "Sound Output", "speaker.wave.2", !draft.audioOutputDevice, false},
        {K::microphoneInput, "Microphone Input", "microphone", !draft.audioInputDevice, false},
        {K::networkAdapter, "Network Adapter", "network", true, false},
        {K::hardDisk, "Hard Disk…", "internaldrive", !diskGuard, true},
        {K::diskImage, "Disk Image / ISO…", "opticaldisc", true, false},
        {K::sharedFolder, "Shared Folder…", "folder.badge.person.crop", true, false},
    };
}

NICConfig newNetworkAdapter()
{
    NICConfig nic;
    // A fresh id and a random MAC address keep the new adapter distinct from those already in the
    // draft. It starts as NAT, with no interface or network chosen.
    nic.id = UUID::random();
    nic.macAddress = randomMACAddressText();
    nic.mode = NICConfig::Mode::nat;
    return nic;
}

StorageImageAttachment newStorageImage(const std::string& path)
{
    StorageImageAttachment image;
    image.id = UUID::random();
    image.path = path;
    // The extension is compared in lower case, so "Setup.ISO" is attached read-only as well, while
    // "data.img" stays writable.
    const std::string lower = platform::lowercased(std::filesystem::path(path).extension().string());
    image.readOnly = lower == ".iso";
    image.bus = StorageBus::usb;
    return image;
}

// ---- Disk confirmations --------------------------------------------------------------

std::string diskRemovalMessage(const DiskAttachment& disk)
{
    return disk.fileName + " (" + std::to_string(disk.sizeGB) + " GB) will be permanently removed.";
}

std::string conversionTitle(std::string_view fileName) { return "Convert " + std::string(fileName) + " to ASIF?"; }

// ---- General -------------------------------------------------------------------------

std::string limitedNotes(std::string_view text) { return platform::prefixGraphemes(text, kNotesLimit); }

std::optional<std::string> notesCounter(std::string_view notes)
{
    // An empty note shows no counter at all. Otherwise the count uses graphemes, the same unit
    // limitedNotes cuts by, so the two agree at the limit.
    if (notes.empty()) return std::nullopt;
    return std::to_string(platform::graphemeCount(notes)) + "/" + std::to_string(kNotesLimit);
}

bool notesCounterIsFull(std::string_view notes) { return platform::graphemeCount(notes) >= kNotesLimit; }

std::int64_t memorySliderMaximum(std::uint64_t physicalMemoryBytes)
{
    // Leaves 2 GiB to the host and drops any fraction: 16 GiB gives 14. The sum is done in
    // floating point because an unsigned subtraction would wrap on a host below 2 GiB; such a
    // result is raised to 1.
    const double gib = static_cast<double>(physicalMemoryBytes) / 1073741824.0 - 2.0;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(gib));
}

std::string cpuValueText(std::int64_t cpuCount) { return std::to_string(cpuCount) + " vCPU"; }

// ---- Display -------------------------------------------------------------------------

const std::vector<DisplayPreset>& displayPresetTable()
{
    // Built once and kept for the life of the program, so the returned reference stays valid. The
    // leading number is the key displayPreset searches by, not a position in the table.
    static const std::vector<DisplayPreset> table{
        {1, "1080p (1920×1080)", 1920, 1080, 80},
        {2, "1440p (2560×1440)", 2560, 1440, 80},
        {3, "4K (3840×2160)", 3840, 2160, 80},
        {4, "Studio Display (5120×2880)", 5120, 2880, 218},
        {5, "Classic (1920×1200)", 1920, 1200, 80},
    };
    return table;
}

std::optional<DisplayPreset> displayPreset(int number)
{
    // A number that isn't in the table gives no preset, so callers must allow for that.
    for (const auto& preset : displayPresetTable())
        if (preset.number == number) return preset;
    return std::nullopt;
}

void setHeadless(VMConfig& config, bool on)
{
    config.headlessMode = on;
    // On macOS acceleration is the opposite of headless, so turning headless off turns it on
    // whatever it was before. For other guests it is off either way.
    config.gpuAcceleration = config.os == OSKind::macOS ? !on : false;
}

namespace {
// Out-of-range input is refused, not moved to the nearest bound: "100" as a primary dimension
// gives nothing, while 320 and 16384 themselves are accepted.
std::optional<std::int64_t> inRange(std::string_view text, std::int64_t low, std::int64_t high)
{
    const auto value = parseWholeNumber(text);
    if (!value || *value < low || *value > high) return std::nullopt;
    return std::clamp(*value, low, high);
}
}  // namespace

std::optional<std::int64_t> acceptedPrimaryDimension(std::string_view text) { return inRange(text, 320, 16384); }
std::optional<std::int64_t> acceptedPrimaryPPI(std::string_view text) { return inRange(text, 40, 600); }

// The position counts from 0 within the additional displays, and the primary one is the first, so
// position 0 reads "Display 2".
std::string additionalDisplayTitle(std::size_t position) { return "Display " + std::to_string(position + 2); }

std::string displaySummary(const DisplayConfig& display)
{
    return std::to_string(display.widthInPixels) + "×" + std::to_string(display.heightInPixels) + " @" +
           std::to_string(display.pixelsPerInch) + "ppi";
}

// ---- Keyboard and pointer, sharing ---------------------------------------------------

std::string_view releaseShortcutLabel(VMWindowPolicy::ReleaseShortcut shortcut)
{
    return shortcut == VMWindowPolicy::ReleaseShortcut::controlOption ? "Control-Option" : "Control-Command";
}

std::string_view closeActionLabel(VMWindowPolicy::CloseAction action)
{
    switch (action) {
    case VMWindowPolicy::CloseAction::hide: return "Hide Window";
    case VMWindowPolicy::CloseAction::ask: return "Ask Each Time";
    case VMWindowPolicy::CloseAction::stop: return "Shut Down VM";
    }
    return "";
}

// Makes a tag no other folder in the list uses. "My Project" becomes "my-project"; if that is
// taken, "my-project-2" is tried, then "my-project-3" and so on.
std::string sharedFolderTag(std::string_view folderName, const std::vector<std::string>& existingTags)
{
    std::string base = platform::lowercased(folderName);
    std::replace(base.begin(), base.end(), ' ', '-');
    // The cut comes before the suffix is added, so a number put on later is never cut off and the
    // candidates stay different from one another.
    base = platform::prefixGraphemes(base, 30);
    const std::set<std::string> taken(existingTags.begin(), existingTags.end());
    if (!taken.count(base)) return base;
    // The loop ends because the taken tags are finite in number and each round tries a new one.
    for (int n = 2;; ++n) {
        std::string candidate = base + "-" + std::to_string(n);
        if (!taken.count(candidate)) return candidate;
    }
}

SharedFolder newSharedFolder(const std::string& path, const VMConfig& draft)
{
    std::vector<std::string> tags;
    // Tags are gathered from the draft, not the saved configuration, so two folders added before
    // saving still get different tags.
    for (const auto& folder : draft.sharedFolders) tags.push_back(folder.tag);
    SharedFolder folder;
    folder.id = UUID::random();
    folder.tag = sharedFolderTag(std::filesystem::path(path).filename().string(), tags);
    folder.hostPath = path;
    folder.readOnly = false;
    // With cloud-init the folder is set to appear at the host's own path in the guest, which is
    // what sharedFoldersFooter promises. Without it guestPath stays unset and sharedFolderDetail
    // shows the tag instead.
    if (draft.cloudInit) folder.guestPath = path;
    return folder;
}

std::string sharedFolderDetail(const SharedFolder& folder)
{
    // A guest path takes precedence over the tag, since it tells the user where to look.
    if (folder.guestPath) return "At " + *folder.guestPath + " in the guest" + (folder.readOnly ? " (read-only)" : "");
    return "Tag: " + folder.tag + " " + (folder.readOnly ? "(Read-Only)" : "");
}

std::string_view sharedFoldersFooter(const VMConfig& draft)
{
    return draft.cloudInit ? "The Corvane agent mounts them at the same path in the guest at every boot."
                           : "Mount inside the guest by tag.";
}

ClipboardSharing clipboardChoice(const VMConfig& draft)
{
    // The explicit choice wins. Only when it is unset does the plain on/off flag decide, and that
    // can express just both ways or off.
    if (draft.trustPolicy.clipboardSharing) return *draft.trustPolicy.clipboardSharing;
    return draft.trustPolicy.clipboardSyncEnabledByDefault ? ClipboardSharing::both : ClipboardSharing::off;
}

// Writes both fields so that they can't contradict each other. A one-way choice also sets the flag
// to true, since sharing is then on in some form; the direction lives in clipboardSharing alone.
void setClipboardChoice(VMConfig& draft, ClipboardSharing choice)
{
    draft.trustPolicy.clipboardSharing = choice;
    draft.trustPolicy.clipboardSyncEnabledByDefault = choice != ClipboardSharing::off;
}

std::string_view clipboardLabel(ClipboardSharing choice)
{
    switch (choice) {
    case ClipboardSharing::both: return "Both Ways";
    case ClipboardSharing::toGuest: return "Mac to VM Only";
    case ClipboardSharing::fromGuest: return "VM to Mac Only";
    case ClipboardSharing::off: return "Off";
    }
    return "";
}

std::string_view guestToolsFooter(OSKind os)
{
    return os == OSKind::macOS ? "Clipboard, file transfer, and port forwarding. In the guest, drag Corvane Agent "
                                 "from the mounted volume into Applications and open it once."
                               : "Clipboard, file transfer, and port forwarding. In the guest, run sudo sh "
                                 "install-linux.sh from the Corvane Agent volume once.";
}

// ---- Cloud-Init ----------------------------------------------------------------------

std::vector<std::string> authorizedKeyLines(std::string_view text)
{
    // Pasted text becomes one entry per key. A blank line yields nothing, so two keys separated by
    // an empty line still give two entries.
    std::vector<std::string> lines;
    std::string current;
    auto flush = [&] {
        // White space is trimmed, line breaks split (they never reach here).
        std::string trimmed = trimmedHostText(current);
        if (!trimmed.empty()) lines.push_back(std::move(trimmed));
        current.clear();
    };
    for (const char32_t point : platform::codePoints(text)) {
        // Covers line feed, vertical tab, form feed and carriage return as one range, then the
        // Unicode next-line, line and paragraph separators. A CR LF pair flushes twice, but the
        // second flush finds only empty text and adds nothing.
        const bool lineBreak = (point >= 0x0A && point <= 0x0D) || point == 0x85 || point == 0x2028 || point == 0x2029;
        if (lineBreak) flush();
        else current += platform::utf8FromCodePoint(point);
    }
    // The last line usually has no break after it and would be lost without this flush.
    flush();
    return lines;
}

// Filters an account name while it is typed, dropping what doesn't fit instead of refusing the
// text. "9Bob Smith" becomes "bobsmith": the digit can't come first and the space fits nowhere.
std::string accountNameAsTyped(std::string_view text)
{
    std::string cleaned;
    for (const char32_t c : platform::codePoints(platform::lowercased(text))) {
        const bool leading = (c >= U'a' && c <= U'z') || c == U'_';
        const bool following = leading || (c >= U'0' && c <= U'9') || c == U'-';
        // Which set applies depends on what has been kept, not on the position typed, so rejected
        // characters at the start don't let a digit through. The cast loses nothing, as both sets
        // are ASCII.
        if (cleaned.empty() ? leading : following) cleaned.push_back(static_cast<char>(c));
    }
    // One byte is one character here, so cutting by size can't split one.
    if (cleaned.size() > 32) cleaned.resize(32);
    return cleaned;
}

// Filters a host name while it is typed. Each run of other characters becomes one hyphen, and a
// run at the start vanishes: "My  Mac's VM" becomes "my-mac-s-vm".
std::string hostnameAsTyped(std::string_view text)
{
    std::string cleaned;
    bool lastWasHyphen = false;
    for (const char32_t c : platform::codePoints(platform::lowercased(text))) {
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            cleaned.push_back(static_cast<char>(c));
            lastWasHyphen = false;
        } else if (!lastWasHyphen && !cleaned.empty()) {
            // A typed hyphen takes this path too, so repeated hyphens shrink to one just as
            // repeated spaces do.
            cleaned.push_back('-');
            lastWasHyphen = true;
        }
    }
    if (cleaned.size() > 63) cleaned.resize(63);
    return cleaned;
}

std::optional<std::string> authorizedKeysWarning(const std::vector<std::string>& keys)
{
    // Only the first entry that isn't a recognised key is reported; the next shows up once that
    // one is corrected. An empty list gives no warning.
    for (const auto& key : keys) {
        if (knownHostsKey(key)) continue;
        // Written in order: a string prepended to (text + a temporary) is
        // moved up in place, a copy GCC misjudges as overflowing.
        std::string warning = "\"";
        // Keys can be very long, so the message quotes only the beginning, enough to find the
        // line.
        warning += platform::prefixGraphemes(key, 24);
        warning += "…\" isn't an OpenSSH public key.";
        return warning;
    }
    return std::nullopt;
}

std::optional<std::string> userDataWarning(const std::optional<std::string>& userData)
{
    if (!userData) return std::nullopt;
    // Text of nothing but white space is treated like no user data. The warning is left for text
    // whose content type can't be determined.
    if (trimmedHostText(*userData).empty()) return std::nullopt;
    if (CloudInitConfig::userDataContentType(*userData)) return std::nullopt;
    return std::string(kUserDataWarning);
}

std::string newInstanceID()
{
    std::string hex;
    // A UUID's text has 32 hexadecimal digits and four hyphens. Without the hyphens and with the
    // prefix the id is 34 characters long, and lower case throughout.
    for (const char c : platform::lowercased(UUID::random().string()))
        if (c != '-') hex += c;
    return "i-" + hex;
}

bool setsUpAgain(const std::optional<VMConfig>& draft, const std::optional<VMConfig>& loaded)
{
    // A missing configuration and one without cloud-init both give no id. Two of those compare
    // equal and answer false, while a changed id, or an id on one side only, answers true.
    auto id = [](const std::optional<VMConfig>& config) -> std::optional<std::string> {
        if (!config || !config->cloudInit) return std::nullopt;
        return config->cloudInit->instanceID;
    };
    return id(draft) != id(loaded);
}

std::string_view containerRuntimeLabel(std::optional<ContainerRuntime> runtime)
{
    if (!runtime) return "None";
    switch (*runtime) {
    case ContainerRuntime::containerd: return "containerd + nerdctl";
    case ContainerRuntime::docker: return "Docker Engine";
    case ContainerRuntime::podman: return "Podman";
    case ContainerRuntime::k3s: return "k3s (Kubernetes)";
    }
    return "None";
}

// ---- Automatic setup (macOS) ---------------------------------------------------------

MacProvisioningConfig defaultMacSetup()
{
    // These values stand in wherever the draft has no macProvisioning block: macSetupFlag shows
    // them and both setters start from them.
    MacProvisioningConfig setup;
    setup.logsInAutomatically = true;
    setup.enablesRemoteLogin = false;
    return setup;
}

namespace {
// Returns a reference into the setup it is given, so one mapping from field to member serves both
// reading and writing. The setup must outlive the use of that reference.
std::string& textOf(MacProvisioningConfig& setup, MacSetupText field)
{
    switch (field) {
    case MacSetupText::fullName: return setup.fullName;
    case MacSetupText::username: return setup.username;
    // Password leaves the switch for the final return, so a reference comes back for every field.
    case MacSetupText::password: break;
    }
    return setup.password;
}
}  // namespace

std::string macSetupText(const VMConfig& draft, MacSetupText field)
{
    if (!draft.macProvisioning) return "";
    // textOf needs a setup it may change, while the draft is const, hence the copy.
    auto copy = *draft.macProvisioning;
    return textOf(copy, field);
}

bool macSetupFlag(const VMConfig& draft, MacSetupFlag flag)
{
    // Reading a flag never creates the block: without one the default is shown and the draft stays
    // equal to the loaded configuration.
    const auto setup = draft.macProvisioning.value_or(defaultMacSetup());
    return flag == MacSetupFlag::logsInAutomatically ? setup.logsInAutomatically : setup.enablesRemoteLogin;
}

void setMacSetupText(VMConfig& draft, MacSetupText field, std::string text)
{
    auto setup = draft.macProvisioning.value_or(defaultMacSetup());
    textOf(setup, field) = std::move(text);
    // The block exists only while some text is filled in. Emptying the last of the three removes
    // it, flags included, and macSetupFlag then shows the defaults again.
    if (setup.fullName.empty() && setup.username.empty() && setup.password.empty()) draft.macProvisioning.reset();
    else draft.macProvisioning = std::move(setup);
}

void setMacSetupFlag(VMConfig& draft, MacSetupFlag flag, bool value)
{
    auto setup = draft.macProvisioning.value_or(defaultMacSetup());
    (flag == MacSetupFlag::logsInAutomatically ? setup.logsInAutomatically : setup.enablesRemoteLogin) = value;
    // Unlike the text setter this keeps the block even when all its texts are empty, so a flag can
    // be set before any name is typed.
    draft.macProvisioning = std::move(setup);
}

// ---- Advanced ------------------------------------------------------------------------

bool nvramUnavailable(std::optional<VMRuntimeState> state)
{
    // Suspending and installing are added to the live states here. A missing state leaves the
    // variables available.
    return isLiveState(state) ||
           (state && (*state == VMRuntimeState::suspending || *state == VMRuntimeState::installing));
}

// ---- Storage -------------------------------------------------------------------------

std::string_view diskFormatLabel(DiskFormat format) { return format == DiskFormat::asif ? "ASIF" : "Raw (legacy)"; }

std::string_view cachingLabel(DiskCachingPolicy policy)
{
    switch (policy) {
    case DiskCachingPolicy::automatic: return "Automatic";
    case DiskCachingPolicy::cached: return "Cached";
    case DiskCachingPolicy::uncached: return "Uncached";
    }
    return "";
}

std::string_view synchronizationLabel(DiskSynchronizationPolicy policy)
{
    switch (policy) {
    case DiskSynchronizationPolicy::full: return "Full";
    case DiskSynchronizationPolicy::fsync: return "Fsync";
    case DiskSynchronizationPolicy::none: return "None";
    }
    return "";
}

std::string_view synchronizationExplanation(DiskSynchronizationPolicy policy)
{
    switch (policy) {
    case DiskSynchronizationPolicy::full: return "Flushes to permanent storage. Safest for saved state and snapshots.";
    case DiskSynchronizationPolicy::fsync: return "Uses fsync-style flushing. Faster, but drive caches may retain data.";
    case DiskSynchronizationPolicy::none: return "No flush guarantee. Fastest, unsafe after host crash or power loss.";
    }
    return "";
}

std::string bootDiskRowName(const VMConfig& config)
{
    return config.diskFormat == DiskFormat::asif ? "disk.asif" : "disk.img";
}

std::string bootDiskFile(const VMConfig& config)
{
    // With layers, the boot disk's file is the overlay on top; otherwise it goes by the format's
    // fixed name. Resizing and the reader count both rely on this name, while bootDiskRowName
    // ignores layers.
    if (config.bootDiskLayers) return config.bootDiskLayers->overlayFileName;
    return bootDiskRowName(config);
}

// Counts the other VMs whose boot disk is layered on this VM's present boot file. The VM's own
// record is needed to learn that file's name, so an unknown id gives 0.
int bootDiskReaderCount(const RecordList& records, const UUID& vmID)
{
    const auto own = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id() == vmID; });
    if (own == records.end()) return 0;
    const std::string file = bootDiskFile(own->config);
    int count = 0;
    for (const auto& record : records) {
        if (record.id() == vmID || !record.config.bootDiskLayers) continue;
        const auto& bases = record.config.bootDiskLayers->bases;
        // VM and file name must both match, because the fixed names such as "disk.asif" repeat
        // from VM to VM. A VM counts once, however many of its bases match.
        if (std::any_of(bases.begin(), bases.end(),
                        [&](const DiskLayerRef& base) { return base.vmID == vmID && base.fileName == file; }))
            ++count;
    }
    return count;
}

std::string bootDiskSummary(const VMConfig& config)
{
    return std::to_string(config.diskSizeGB) + " GB · " + std::string(diskFormatLabel(config.diskFormat));
}

std::string diskSummary(const DiskAttachment& disk)
{
    // A writable disk leaves the third part out: "64 GB · ASIF · Automatic · Full" against "64 GB
    // · ASIF · read-only · Automatic · Full".
    return std::to_string(disk.sizeGB) + " GB · " + std::string(diskFormatLabel(disk.format)) +
           (disk.readOnly ? " · read-only" : "") + " · " + std::string(cachingLabel(disk.cachingPolicy)) + " · " +
           std::string(synchronizationLabel(disk.synchronizationPolicy));
}

std::string bootDiskResizeHelp(int readers)
{
    // With no readers the text describes the action; from one reader on it gives the reason
    // against it, with separate wording for the singular.
    if (readers <= 0) return "Change the size of the boot disk";
    if (readers == 1) return "A VM made from this template reads its disk, so it can't be resized.";
    return std::to_string(readers) + " VMs made from this template read its disk, so it can't be resized.";
}

// ---- Resize --------------------------------------------------------------------------

std::uint64_t ResizeState::newSize() const { return validDiskSizeGB(newSizeGB).value_or(0); }
bool ResizeState::growing() const { return currentSizeGB < newSize(); }
// newSize is 0 for an entry that isn't a valid size, and without the first test that would count
// as shrinking. From 64 GB, an entry of 32 shrinks, while an invalid one neither shrinks nor
// grows.
bool ResizeState::shrinking() const { return newSize() != 0 && newSize() < currentSizeGB; }

bool ResizeState::canApply() const
{
    const auto wanted = newSize();
    if (wanted == 0) return false;
    // The present size is refused either way, as there would be nothing to do. A disk that may
    // shrink accepts any other valid size, a grow-only disk just a larger one.
    return mayShrink() ? wanted != currentSizeGB : wanted > currentSizeGB;
}

std::string ResizeState::verb() const { return format == DiskFormat::asif ? "Resize" : "Expand"; }
std::string ResizeState::title() const { return verb() + " Disk (" + diskName + ")"; }

std::string ResizeState::explanation() const
{
    return growOnlyReason.value_or("This disk can be grown or shrunk.") + " Current size " +
           std::to_string(currentSizeGB) + " GB.";
}

// The button says "Shrink" only when that is both allowed and asked for; a smaller entry on a
// grow-only disk keeps the usual verb.
std::string ResizeState::applyTitle() const { return mayShrink() && shrinking() ? "Shrink" : verb(); }

std::optional<std::pair<std::string, bool>> ResizeState::message() const
{
    // The second value is true for the shrink warning and false for the growth hint. A smaller
    // size on a grow-only disk gives no message here; explanation already carries the reason.
    if (mayShrink() && shrinking()) return std::pair{std::string(kShrinkWarning), true};
    if (growing()) return std::pair{std::string(kGrowHint), false};
    return std::nullopt;
}

ResizeState bootDiskResize(const VMConfig& shown)
{
    ResizeState state;
    // The request names the file the disk is: a linked clone's top file.
    state.diskName = bootDiskFile(shown);
    state.format = shown.diskFormat;
    state.currentSizeGB = shown.diskSizeGB;
    // Only one reason is shown, and the first match wins: a raw disk of a Linux VM reports the
    // format, not the guest. If none matches, growOnlyReason stays unset and explanation says that
    // the disk can go both ways.
    if (shown.diskFormat == DiskFormat::raw) state.growOnlyReason = std::string(kRawGrowOnly);
    else if (shown.bootDiskLayers) state.growOnlyReason = std::string(kLayeredGrowOnly);
    else if (shown.os == OSKind::linux) state.growOnlyReason = std::string(kLinuxGrowOnly);
    // The field starts at the present size, so canApply is false until the user changes it.
    state.newSizeGB = static_cast<double>(state.currentSizeGB);
    return state;
}

ResizeState additionalDiskResize(const DiskAttachment& disk, const VMConfig& shown)
{
    ResizeState state;
    state.diskName = disk.fileName;
    state.format = disk.format;
    state.currentSizeGB = disk.sizeGB;
    // The format is the disk's own and may differ from the boot disk's; only the guest system
    // comes from the VM. Boot disk layers play no part for an additional disk.
    if (disk.format == DiskFormat::raw) state.growOnlyReason = std::string(kRawGrowOnly);
    else if (shown.os == OSKind::linux) state.growOnlyReason = std::string(kLinuxGrowOnly);
    state.newSizeGB = static_cast<double>(state.currentSizeGB);
    return state;
}

// ---- Images --------------------------------------------------------------------------

std::string_view storageBusLabel(StorageBus bus)
{
    switch (bus) {
    case StorageBus::virtio: return "Virtio";
    case StorageBus::nvme: return "NVMe";
    case StorageBus::usb: return "USB";
    }
    return "";
}

std::string_view storageImageSymbol(const std::string& path)
{
    // Goes by the end of the path in any letter case, so the symbol agrees with the read-only
    // default that newStorageImage picks for an ISO.
    return platform::lowercased(path).ends_with(".iso") ? "opticaldisc" : "externaldrive";
}

bool showsAttachNow(const StorageImageAttachment& image, std::optional<VMRuntimeState> state)
{
    // Offered for USB images alone, and only while the VM is live; a stopped VM has nothing to
    // attach to at once.
    return image.bus == StorageBus::usb && isLiveState(state);
}

// ---- Network -------------------------------------------------------------------------

std::string_view networkModeLabel(NICConfig::Mode mode)
{
    switch (mode) {
    case NICConfig::Mode::nat: return "NAT";
    case NICConfig::Mode::bridged: return "Bridged";
    case NICConfig::Mode::vmnet: return "Custom";
    }
    return "";
}

// Counts like additionalDisplayTitle: the primary adapter is the first, so position 0 reads
// "Adapter 2".
std::string adapterTitle(std::size_t position) { return "Adapter " + std::to_string(position + 2); }

std::string customNetworkLabel(const CustomNetworkConfig& network)
{
    return network.name + " (" + std::string(modeLabel(network.mode)) + ")";
}

std::string_view customNetworkFootnote(bool hasNetworks)
{
    return hasNetworks ? "A private network shared by the VMs on it; Shared mode also reaches the internet. Managed "
                         "in the Networks section."
                       : "No custom networks yet. Create one in the Networks section.";
}

void setPrimaryNetworkMode(VMConfig& config, NICConfig::Mode mode)
{
    // The mode and the bridged flag are written together; setting the mode alone could leave the
    // flag claiming the opposite.
    config.primaryNetworkMode = mode;
    config.bridgedNetworking = mode == NICConfig::Mode::bridged;
}

bool hasInvalidMACAddress(const std::optional<VMConfig>& draft)
{
    if (!draft) return false;
    // Checks the primary adapter first, then the additional ones, and one bad address is enough.
    // No draft counts as nothing invalid, so canSave tests for the draft itself.
    if (!isValidMACAddress(draft->macAddress)) return true;
    return std::any_of(draft->additionalNICs.begin(), draft->additionalNICs.end(),
                       [](const NICConfig& nic) { return !isValidMACAddress(nic.macAddress); });
}

AttachmentSelection nicAttachmentSelection(const std::optional<VMConfig>& draft, std::int64_t index)
{
    // Index 0 is the primary adapter and index 1 the first entry of additionalNICs. A negative
    // index is turned away before the cast to an unsigned type, and one past the end gives an
    // empty selection.
    if (!draft || index < 0) return {};
    if (index == 0) return {draft->primaryNetworkMode, draft->bridgedInterface, draft->primaryNetworkID};
    const auto position = static_cast<std::size_t>(index - 1);
    if (position >= draft->additionalNICs.size()) return {};
    const auto& nic = draft->additionalNICs[position];
    return {nic.mode, nic.bridgedInterface, nic.networkID};
}

// ---- Port forwarding -----------------------------------------------------------------

std::string normalizedForwardHost(std::string_view host)
{
    // Trimming and lower case come before the comparison, so " LocalHost " is also turned into the
    // numeric loopback address and matches a forward stored that way.
    std::string normal = platform::lowercased(trimmedHostText(host));
    return normal == "localhost" ? "127.0.0.1" : normal;
}

bool hostPortInUse(const std::optional<VMConfig>& draft, std::string_view host, std::uint16_t port)
{
    if (!draft) return false;
    for (const auto& forward : draft->portForwards) {
        // A disabled forward doesn't occupy its port, so the same port can be entered again while
        // it is off.
        if (!forward.enabled || forward.hostPort != port) continue;
        // An all-interfaces address on either side overlaps with every host, so port 8080 on all
        // interfaces clashes with 8080 on localhost. Two different specific addresses can share a
        // port.
        if (isAllInterfacesAddress(forward.hostAddress) || isAllInterfacesAddress(host) ||
            normalizedForwardHost(forward.hostAddress) == normalizedForwardHost(host))
            return true;
    }
    return false;
}

bool canAddForward(const std::optional<VMConfig>& draft, const NewForwardFields& fields)
{
    const auto hostPort = parsePort(fields.hostPort);
    // Both ports must parse and the host must be valid before the search for a clash, which needs
    // the parsed host port.
    if (!hostPort || !parsePort(fields.guestPort) || !isValidHostAddress(fields.hostAddress)) return false;
    return !hostPortInUse(draft, trimmedHostText(fields.hostAddress), *hostPort);
}

NewForwardFields freshForwardFields(const std::optional<VMConfig>& draft)
{
    NewForwardFields fields;
    // The form opens with its default values. If their host port is already taken in the draft,
    // name and ports are emptied so that it doesn't open on an error; the host address is kept.
    if (const auto port = parsePort(fields.hostPort);
        port && hostPortInUse(draft, trimmedHostText(fields.hostAddress), *port)) {
        fields.name.clear();
        fields.hostPort.clear();
        fields.guestPort.clear();
    }
    return fields;
}

std::optional<std::string> newForwardMessage(const std::optional<VMConfig>& draft, const NewForwardFields& fields)
{
    // Gives one message at a time, the most pressing first: an invalid host, then a port in use,
    // then the notice about publishing to the network. A blank host gets no message about being
    // invalid.
    const std::string host = trimmedHostText(fields.hostAddress);
    if (!host.empty() && !isValidHostAddress(host))
        return "Host must be an IP address of this Mac (127.0.0.1 is the safe default) or 0.0.0.0 for every "
               "interface.";
    if (const auto port = parsePort(fields.hostPort); port && hostPortInUse(draft, host, *port))
        return "Host port " + std::to_string(*port) + " is already forwarded on this VM.";
    if (isAllInterfacesAddress(fields.hostAddress))
        return host + " publishes the guest port to every device on your network, not just this Mac.";
    return std::nullopt;
}

bool newForwardMessageIsWarning(const std::optional<VMConfig>& draft, const NewForwardFields& fields)
{
    // The publishing notice is a warning only if the forward could be added as it stands. When the
    // port is also taken, newForwardMessage shows that error instead, and this answers false.
    return isAllInterfacesAddress(fields.hostAddress) && canAddForward(draft, fields);
}

std::optional<PortForwardConfig> forwardFromFields(const NewForwardFields& fields)
{
    const auto hostPort = parsePort(fields.hostPort);
    const auto guestPort = parsePort(fields.guestPort);
    // Only the ports are checked here; the host's validity and a clash with other forwards are
    // canAddForward's business, so ask that first.
    if (!hostPort || !guestPort) return std::nullopt;
    PortForwardConfig forward;
    forward.id = UUID::random();
    const std::string name = trimmedHostText(fields.name);
    // A blank name is left unset and not stored as empty text.
    if (!name.empty()) forward.name = name;
    forward.hostAddress = trimmedHostText(fields.hostAddress);
    forward.hostPort = *hostPort;
    forward.guestPort = *guestPort;
    forward.enabled = true;
    forward.source = PortForwardConfig::Source::manual;
    forward.proto.reset();
    return forward;
}

std::string forwardSummary(const PortForwardConfig& forward)
{
    return forward.hostAddress + ":" + std::to_string(forward.hostPort) + " -> guest:" +
           std::to_string(forward.guestPort);
}

std::optional<std::pair<std::string, bool>> forwardNotice(const PortForwardConfig& forward)
{
    // The all-interfaces case is tested first and flagged true; the notice about an invalid host
    // is flagged false. An ordinary valid address gives no notice.
    if (isAllInterfacesAddress(forward.hostAddress)) return std::pair{std::string(kAllInterfacesNotice), true};
    if (!isValidHostAddress(forward.hostAddress)) return std::pair{std::string(kInvalidHostNotice), false};
    return std::nullopt;
}

// ---- Save ----------------------------------------------------------------------------

VMConfig normalizedForSave(VMConfig config)
{
    // All three approvals are switched on in what is saved, whatever the draft says. The
    // configuration is taken by value, so a caller that passes a copy keeps its own unchanged.
    config.trustPolicy.requireApprovalForGuestFiles = true;
    config.trustPolicy.requireApprovalForGuestURLs = true;
    config.trustPolicy.requireApprovalForAutoPortForwarding = true;
    return config;
}

bool nameIsBlank(std::string_view name)
{
    // Spaces and tabs alone count as blank, and so does the empty string, where the search finds
    // nothing either.
    return name.find_first_not_of(" \t") == std::string_view::npos;
}

bool canSave(const std::optional<VMConfig>& draft, const std::optional<VMConfig>& loaded)
{
    // Without both configurations there is nothing to compare, and an unchanged draft has nothing
    // to save. The test also makes the dereference of draft below valid.
    if (!draft || !loaded || *draft == *loaded) return false;
    return !hasInvalidMACAddress(draft) && !nameIsBlank(draft->name);
}

std::vector<ImpactLine> changeImpactSummary(const ConfigMutationImpact& impact, bool suspended)
{
    // Matched by exact text against the labels in liveAppliedFields. If one is reworded there and
    // not here, it moves to the "Applies now" line for a suspended VM.
    static const std::set<std::string> resumeApplied{"Port forwards", "Trust policy"};
    std::vector<std::string> now;
    std::vector<std::string> onResume;
    // The two labels wait only when the VM is suspended. With "Port forwards" and a label outside
    // the set, a suspended VM gets two lines and any other VM just one.
    for (const auto& label : impact.liveAppliedFields)
        (suspended && resumeApplied.count(label) ? onResume : now).push_back(label);
    std::vector<ImpactLine> lines;
    if (!now.empty()) lines.push_back({"Applies now: " + joined(now, ", "), false});
    if (!onResume.empty()) lines.push_back({"Applies when it resumes: " + joined(onResume, ", "), false});
    // This line alone carries true, marking changes that need a restart. For a suspended VM the
    // wording differs, since resuming brings back the old settings and only a shutdown and new
    // start applies them.
    if (!impact.restartRequiredFields.empty())
        lines.push_back({std::string(suspended ? "The saved session resumes with the previous settings. Once the VM "
                                                 "is shut down and started again: "
                                               : "At next start: ") +
                             joined(impact.restartRequiredFields, ", "),
                         true});
    return lines;
}

std::vector<std::string> bridgedInterfacesOf(const VMConfig& config)
{
    std::vector<std::string> names;
    auto add = [&](bool bridged, const std::optional<std::string>& name) {
        // An interface counts only if its adapter is in bridged mode, as a name may remain after
        // the mode was changed. Unset and empty names are skipped, and repeats are dropped.
        if (bridged && name && !name->empty() && std::find(names.begin(), names.end(), *name) == names.end())
            names.push_back(*name);
    };
    // The primary adapter goes first and the order is kept: en0 there, then en1 and en0 on
    // additional bridged adapters, gives en0, en1.
    add(config.primaryNetworkMode == NICConfig::Mode::bridged, config.bridgedInterface);
    for (const auto& nic : config.additionalNICs) add(nic.mode == NICConfig::Mode::bridged, nic.bridgedInterface);
    return names;
}

}  // namespace corvane::app
