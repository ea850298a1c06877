// The rules of the settings editor's sections, as plain functions of a
// configuration: which sections and badges show, the disk-edit guard, the
// texts of rows and warnings, the records that menu items and buttons make,
// and the checks of Save. The editor (vm_settings_sheet.h) applies them to
// its draft.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/library/library_record.h"
#include "models/config/config_mutation_impact.h"
#include "models/config/vm_config.h"
#include "models/networks/custom_network_config.h"
#include "runner/runtime/run_state.h"

namespace corvane::app {

using runtime::VMRuntimeState;

// ---- Frame ---------------------------------------------------------------------------

enum class SettingsSection { general, display, storage, network, cloudInit, sharing, advanced };
inline constexpr std::array<SettingsSection, 7> allSettingsSections{
    SettingsSection::general, SettingsSection::display, SettingsSection::storage, SettingsSection::network,
    SettingsSection::cloudInit, SettingsSection::sharing, SettingsSection::advanced};
std::string_view sectionTitle(SettingsSection section);
std::string_view sectionSymbol(SettingsSection section);
// Every section in order; Cloud-Init only for Linux with cloud-init settings.
std::vector<SettingsSection> visibleSections(const VMConfig& config);
// 0 shows no badge.
int sectionBadgeCount(SettingsSection section, const VMConfig& config);

inline constexpr std::string_view kVMMissingTitle = "VM no longer exists";
inline constexpr std::string_view kRunningBanner = "Running — changes apply at the next start.";
// starting … unresponsive: a guest runs (the banner, "Attach Now", the live
// adapter controls).
bool isLiveState(std::optional<VMRuntimeState> state);
bool showsRunningBanner(std::optional<VMRuntimeState> state);

// ---- Add-device menu and disk-edit guard ---------------------------------------------

inline constexpr std::string_view kShutDownToEditDisks = "Shut the VM down to add, remove, or resize disks.";
inline constexpr std::string_view kSuspendedDiskGuard =
    "Resume the VM and shut it down, or discard its saved state, to add, remove, or resize disks.";
inline constexpr std::string_view kInstallingDiskGuard =
    "Wait for macOS to finish installing to add, remove, or resize disks.";
// None for a stopped VM, one in error, or one the library doesn't hold.
std::optional<std::string> diskEditBlockReason(std::optional<VMRuntimeState> state);

struct AddDeviceItem {
    enum class Kind { soundOutput, microphoneInput, networkAdapter, hardDisk, diskImage, sharedFolder };
    Kind kind;
    std::string title;
    std::string symbol;
    bool enabled = true;
    bool dividerBefore = false;
};
inline constexpr std::string_view kAddDeviceTitle = "Add Device…";
inline constexpr std::string_view kAddDeviceHelp =
    "Add a display, sound device, network adapter, disk, image, or shared folder to this VM";
std::vector<AddDeviceItem> addDeviceItems(const VMConfig& draft, const std::optional<std::string>& diskGuard);

// A new adapter: fresh id, random locally administered MAC, NAT.
NICConfig newNetworkAdapter();
// A new image on the USB bus, read-only exactly for an ".iso" file.
StorageImageAttachment newStorageImage(const std::string& path);

// ---- Disk confirmations --------------------------------------------------------------

inline constexpr std::string_view kDeleteDiskTitle = "Delete Disk?";
inline constexpr std::string_view kDeleteDiskButton = "Delete Disk";
inline constexpr std::string_view kConvertButton = "Convert";
inline constexpr std::string_view kConversionMessage =
    "The disk is rewritten in the ASIF format, so the VM's volume needs as much free space as the disk's full "
    "size until the raw file goes to the Trash. Snapshots taken before this keep the raw disk and revert to it.";
// "data.img (64 GB) will be permanently removed."
std::string diskRemovalMessage(const DiskAttachment& disk);
// "Convert data.img to ASIF?"
std::string conversionTitle(std::string_view fileName);

// ---- General -------------------------------------------------------------------------

inline constexpr std::size_t kNotesLimit = 256;
// The first 256 grapheme clusters.
std::string limitedNotes(std::string_view text);
// "42/256", none for empty notes; orange from 256 on.
std::optional<std::string> notesCounter(std::string_view notes);
bool notesCounterIsFull(std::string_view notes);
// The memory slider's upper bound in GiB: physical GiB − 2, at least 1.
std::int64_t memorySliderMaximum(std::uint64_t physicalMemoryBytes);
std::string cpuValueText(std::int64_t cpuCount);  // "4 vCPU"

// ---- Display -------------------------------------------------------------------------

struct DisplayPreset {
    int number;
    std::string_view label;
    std::int64_t width;
    std::int64_t height;
    std::int64_t ppi;
};
// The five presets (numbers 1 to 5); 0 is "Custom".
const std::vector<DisplayPreset>& displayPresetTable();
std::optional<DisplayPreset> displayPreset(int number);
// The headless switch: on a macOS guest the Mac graphics device follows it
// (off when headless); a Linux guest never has it.
void setHeadless(VMConfig& config, bool on);
// The primary display's fields take only whole numbers in range.
std::optional<std::int64_t> acceptedPrimaryDimension(std::string_view text);
std::optional<std::int64_t> acceptedPrimaryPPI(std::string_view text);
std::string additionalDisplayTitle(std::size_t position);  // "Display 2" for position 0
std::string displaySummary(const DisplayConfig& display);  // "1920×1080 @144ppi"

// ---- Keyboard and pointer, sharing ---------------------------------------------------

std::string_view releaseShortcutLabel(VMWindowPolicy::ReleaseShortcut shortcut);
std::string_view closeActionLabel(VMWindowPolicy::CloseAction action);
// The tag of a new share of a folder so named among `existingTags`.
std::string sharedFolderTag(std::string_view folderName, const std::vector<std::string>& existingTags);
SharedFolder newSharedFolder(const std::string& path, const VMConfig& draft);
// "At <path> in the guest (read-only)" or "Tag: <tag> (Read-Only)".
std::string sharedFolderDetail(const SharedFolder& folder);
std::string_view sharedFoldersFooter(const VMConfig& draft);
ClipboardSharing clipboardChoice(const VMConfig& draft);
void setClipboardChoice(VMConfig& draft, ClipboardSharing choice);
std::string_view clipboardLabel(ClipboardSharing choice);
std::string_view guestToolsFooter(OSKind os);

// ---- Cloud-Init ----------------------------------------------------------------------

// Every line of the editor's text, trimmed, without empty ones.
std::vector<std::string> authorizedKeyLines(std::string_view text);
// The warning naming the first key that isn't an OpenSSH public key.
std::optional<std::string> authorizedKeysWarning(const std::vector<std::string>& keys);
inline constexpr std::string_view kUserDataWarning =
    "Must start with #cloud-config, a #! script line, or ## template: jinja.";
std::optional<std::string> userDataWarning(const std::optional<std::string>& userData);
// "i-" and 32 lower-case hex digits.
std::string newInstanceID();
// Whether "Set up again on next start" reads on.
bool setsUpAgain(const std::optional<VMConfig>& draft, const std::optional<VMConfig>& loaded);
std::string_view containerRuntimeLabel(std::optional<ContainerRuntime> runtime);
// The Account Name field's text while it is typed in: cleaned as the stored
// name is (lower case, a letter or underscore first, then letters, digits,
// underscores and hyphens, at most 32), but without the fallback to "dev"
// for an empty or reserved name, which the field shows only once it is left.
// Typing over a selected "dev" so gives what was typed, not "dev" and then
// the rest appended to it.
std::string accountNameAsTyped(std::string_view text);
// The Hostname field's text while it is typed in: cleaned as the stored name
// is (lower case, letters and digits, one hyphen for each run of anything
// else but at the start, at most 63), but keeping a hyphen at the end, which
// the next character may follow, and without the fallback to "linux".
std::string hostnameAsTyped(std::string_view text);

// ---- Automatic setup (macOS) ---------------------------------------------------------

enum class MacSetupText { fullName, username, password };
enum class MacSetupFlag { logsInAutomatically, enablesRemoteLogin };
MacProvisioningConfig defaultMacSetup();
std::string macSetupText(const VMConfig& draft, MacSetupText field);
bool macSetupFlag(const VMConfig& draft, MacSetupFlag flag);
// The first edit makes a setup; emptying all three texts removes it.
void setMacSetupText(VMConfig& draft, MacSetupText field, std::string text);
// A toggle always stores a setup.
void setMacSetupFlag(VMConfig& draft, MacSetupFlag flag, bool value);

// ---- Advanced ------------------------------------------------------------------------

// NVRAM is read and written only while no runner holds the VM's store:
// never while a guest runs, suspends or installs.
bool nvramUnavailable(std::optional<VMRuntimeState> state);

// ---- Storage -------------------------------------------------------------------------

std::string_view diskFormatLabel(DiskFormat format);
std::string_view cachingLabel(DiskCachingPolicy policy);
std::string_view synchronizationLabel(DiskSynchronizationPolicy policy);
std::string_view synchronizationExplanation(DiskSynchronizationPolicy policy);
inline constexpr std::string_view kCachedWarning =
    "On macOS 27, VMs with a Cached disk have sometimes failed to resume after Suspend or to restore a live "
    "snapshot. Choose Automatic if you rely on those.";
inline constexpr std::string_view kDiskPolicyNote =
    "Disk policy changes require restart and invalidate saved memory state because they change storage "
    "attachment behavior.";
// "disk.asif" or "disk.img" by the boot disk's format (the row's name).
std::string bootDiskRowName(const VMConfig& config);
// The boot disk's current file: the layered stack's top file, else by format.
std::string bootDiskFile(const VMConfig& config);
// The other VMs that read this VM's current boot disk file as a base layer.
int bootDiskReaderCount(const RecordList& records, const UUID& vmID);
std::string bootDiskSummary(const VMConfig& config);  // "64 GB · ASIF"
std::string diskSummary(const DiskAttachment& disk);   // "8 GB · ASIF · Automatic · Full"
std::string bootDiskResizeHelp(int readers);

// ---- Resize --------------------------------------------------------------------------

inline constexpr std::string_view kLayeredGrowOnly = "This disk is layered on a shared base, so it can only be grown.";
inline constexpr std::string_view kLinuxGrowOnly =
    "Linux filesystems mostly can't shrink (XFS never can), so this disk can only be grown.";
inline constexpr std::string_view kRawGrowOnly = "Raw disks can only be grown, not shrunk.";
inline constexpr std::string_view kShrinkWarning =
    "Shrinking below what the guest uses corrupts the disk. Shrink the guest's partition first.";
inline constexpr std::string_view kGrowHint = "After growing, expand the partition inside the guest.";

struct ResizeState {
    std::string diskName;
    DiskFormat format = DiskFormat::raw;
    std::uint64_t currentSizeGB = 0;
    std::optional<std::string> growOnlyReason;
    double newSizeGB = 0;

    std::uint64_t newSize() const;  // 0 when invalid
    bool mayShrink() const { return !growOnlyReason; }
    bool growing() const;
    bool shrinking() const;
    bool canApply() const;
    std::string verb() const;         // "Resize" or "Expand"
    std::string title() const;        // "Resize Disk (disk.asif)"
    std::string explanation() const;  // the reason, then " Current size 64 GB."
    std::string applyTitle() const;   // "Shrink" or the verb
    // The red warning or the orange hint.
    std::optional<std::pair<std::string, bool>> message() const;  // text, isWarning
};
// The boot disk's resize names its current file (a layered disk's top file).
ResizeState bootDiskResize(const VMConfig& shown);
ResizeState additionalDiskResize(const DiskAttachment& disk, const VMConfig& shown);

// ---- Images --------------------------------------------------------------------------

std::string_view storageBusLabel(StorageBus bus);
std::string_view storageImageSymbol(const std::string& path);
bool showsAttachNow(const StorageImageAttachment& image, std::optional<VMRuntimeState> state);

// ---- Network -------------------------------------------------------------------------

std::string_view networkModeLabel(NICConfig::Mode mode);
std::string adapterTitle(std::size_t position);  // "Adapter 2" for position 0
// "Lab (Shared (NAT))", "Lab (Host Only)".
std::string customNetworkLabel(const CustomNetworkConfig& network);
std::string_view customNetworkFootnote(bool hasNetworks);
void setPrimaryNetworkMode(VMConfig& config, NICConfig::Mode mode);
inline constexpr std::string_view kInvalidMACTooltip = "Not a valid MAC address (aa:bb:cc:dd:ee:ff)";
bool hasInvalidMACAddress(const std::optional<VMConfig>& draft);

struct AttachmentSelection {
    NICConfig::Mode mode = NICConfig::Mode::nat;
    std::optional<std::string> bridgedInterface;
    std::optional<UUID> networkID;
};
AttachmentSelection nicAttachmentSelection(const std::optional<VMConfig>& draft, std::int64_t index);
inline constexpr std::string_view kNICChangeFailed = "Could not change the network adapter.";
inline constexpr std::string_view kConnectedCaption =
    "Applies now. Changing the network below takes effect at the next start — Reconnect moves this adapter "
    "immediately.";
inline constexpr std::string_view kUnpluggedCaption = "The guest sees the cable unplugged.";

// ---- Port forwarding -----------------------------------------------------------------

// Trimmed, lower-cased, localhost as 127.0.0.1.
std::string normalizedForwardHost(std::string_view host);
bool hostPortInUse(const std::optional<VMConfig>& draft, std::string_view host, std::uint16_t port);
struct NewForwardFields {
    std::string name = "SSH";
    std::string hostAddress = "127.0.0.1";
    std::string hostPort = "2222";
    std::string guestPort = "22";
};
bool canAddForward(const std::optional<VMConfig>& draft, const NewForwardFields& fields);
// The row a VM's editor opens with: SSH, 127.0.0.1, 2222 to 22 while the VM
// forwards no 2222 of that host; else the host alone, the rest left for the
// user, as after an Add, so a fresh row never opens in an error.
NewForwardFields freshForwardFields(const std::optional<VMConfig>& draft);
std::optional<std::string> newForwardMessage(const std::optional<VMConfig>& draft, const NewForwardFields& fields);
// The orange triangle (true) or the red octagon.
bool newForwardMessageIsWarning(const std::optional<VMConfig>& draft, const NewForwardFields& fields);
// The forward the fields make, none without two ports.
std::optional<PortForwardConfig> forwardFromFields(const NewForwardFields& fields);
std::string forwardSummary(const PortForwardConfig& forward);  // "127.0.0.1:2222 -> guest:22"
inline constexpr std::string_view kAllInterfacesNotice = "Reachable from other devices on your network, not just this Mac.";
inline constexpr std::string_view kInvalidHostNotice =
    "Not an IP address. Use 127.0.0.1, an address of this Mac, or 0.0.0.0 for every interface.";
// The row's notice: text and whether it is the orange one.
std::optional<std::pair<std::string, bool>> forwardNotice(const PortForwardConfig& forward);

// ---- USB and sound -------------------------------------------------------------------

inline constexpr std::string_view kNoUSBDevices = "No devices configured for automatic capture.";

// ---- Save ----------------------------------------------------------------------------

// A copy with the three approvals of the trust policy on.
VMConfig normalizedForSave(VMConfig config);
bool nameIsBlank(std::string_view name);  // spaces and tabs only
bool canSave(const std::optional<VMConfig>& draft, const std::optional<VMConfig>& loaded);
// The preview lines: text and whether it is the orange restart line.
struct ImpactLine {
    std::string text;
    bool restart = false;
};
std::vector<ImpactLine> changeImpactSummary(const ConfigMutationImpact& impact, bool suspended);
inline constexpr std::string_view kSaveFailedNote =
    "The changes weren't saved; they are kept here. Save again once the problem is fixed, or Revert.";
// The host interfaces the configuration's adapters are bridged to (the
// primary one's, then the others' in order, each once), which the fabric
// bridges for a user other than root only once the administrator allows them.
std::vector<std::string> bridgedInterfacesOf(const VMConfig& config);

}  // namespace corvane::app
