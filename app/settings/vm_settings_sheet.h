// The settings editor of one VM: a draft of its configuration next to the
// stored one it was taken from, kept in step with the library (unsaved edits
// survive a newer stored configuration by a field merge), the immediate disk,
// image, adapter actions, and Save with its change impact. Main queue only;
// `changed` runs after every change of what the editor shows.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/library/vm_library.h"
#include "app/settings/settings_rules.h"

namespace corvane::app {

class VMSettingsSheet {
public:
    VMSettingsSheet(VMLibrary& library, UUID vmID);
    ~VMSettingsSheet();
    VMSettingsSheet(const VMSettingsSheet&) = delete;
    VMSettingsSheet& operator=(const VMSettingsSheet&) = delete;

    VMLibrary& library() const { return library_; }
    const UUID& vmID() const { return vmID_; }
    std::optional<LibraryRecord> record() const { return library_.record(vmID_); }
    std::optional<VMRuntimeState> state() const;

    // ---- Draft ----
    const std::optional<VMConfig>& draftConfig() const { return draft_; }
    const std::optional<VMConfig>& loadedConfig() const { return loaded_; }
    // Both from the library's record; nothing without one.
    void reloadFromLibrary();
    // A newer stored configuration taken in, the unsaved edits kept.
    void syncDraftDisks(const VMConfig& current);
    // A control's write: a copy of the draft changed and stored back;
    // nothing without a draft.
    void edit(const std::function<void(VMConfig&)>& change);
    bool isDirty() const;

    SettingsSection selectedSection = SettingsSection::general;
    void select(SettingsSection section);

    // ---- Add-device menu ----
    std::optional<std::string> diskEditBlockReason() const { return app::diskEditBlockReason(state()); }
    void chooseAddDevice(AddDeviceItem::Kind kind);
    // The open panels' results.
    void addStorageImages(const std::vector<std::string>& paths);
    void addSharedFolder(const std::string& path);
    // Asked by the view to show its panels.
    std::function<void()> showImagePanel;
    std::function<void()> showFolderPanel;
    std::function<void()> showISOPanel;

    // ---- Disks ----
    std::optional<DiskAttachment> pendingDiskRemoval;
    std::optional<std::string> pendingASIFConversion;
    bool showAddDiskSheet = false;
    double newDiskSizeGB = 16;
    DiskFormat newDiskFormat = DiskFormat::asif;
    bool showResizePopover = false;
    ResizeState resize;
    void openAddDiskSheet();
    void requestDiskRemoval(const DiskAttachment& disk);
    void requestDiskConversion(std::string fileName);
    void requestBootDiskConversion();
    void beginBootDiskResize();
    void beginDiskResize(const DiskAttachment& disk);
    // The confirmations' answers and the sheets' buttons; each library call
    // runs in a task of its own and its result is taken into the draft.
    void confirmDiskRemoval(bool confirmed);
    void confirmConversion(bool confirmed);
    void confirmAddDisk();
    void cancelAddDisk();
    void applyResize(std::uint64_t sizeGB);
    void cancelResize();
    void attachISO(const std::string& path);
    void detachISO();
    void attachImageNow(const StorageImageAttachment& image);
    int bootDiskReaderCount() const { return app::bootDiskReaderCount(library_.records(), vmID_); }

    // ---- Network ----
    std::vector<bool> liveNICConnections;
    std::optional<std::int64_t> busyNICIndex;
    std::optional<std::string> nicError;
    bool nicConnected(std::int64_t index) const;
    void setNICConnection(std::int64_t index, bool connected, bool reattach);
    void loadNICConnections();
    void addNetworkAdapter();
    void removeNetworkAdapter(std::size_t position);
    NewForwardFields newForward;
    void addForward();

    // ---- Save ----
    bool canSave() const { return app::canSave(draft_, loaded_); }
    // The preview of saving now; none when it changes nothing live or at the
    // next start.
    std::vector<ImpactLine> pendingChangeImpact() const;
    void save();
    void revert();
    // The answer of a save: the stored result, or the edits kept.
    void finishSave(const std::optional<ConfigMutationImpact>& impact, const std::optional<VMConfig>& base);
    bool saving() const { return savesInFlight_ > 0; }
    // The impact of the last save the service took, until the next edit.
    std::optional<ConfigMutationImpact> savedImpact;
    // The last save was refused: the edits stayed.
    bool saveFailed = false;
    // The helper's sentence when the last save named a host interface the
    // administrator's list of bridged interfaces lacks and the helper didn't
    // add it (the user isn't an administrator, ...); the setting is saved
    // all the same. Until the next edit or save.
    std::optional<std::string> bridgingNote;
    // Asks the admin helper to add the configuration's bridged interfaces to
    // that list, when one is missing from it.
    void allowBridging(const VMConfig& saved);
    bool askingToBridge() const { return bridgingAsks_ > 0; }
    void finishBridgingAsk(std::optional<std::string> refusal);

    std::function<void()> changed;
    void notify();

private:
    // Runs `work` on a main-queue task; `after` runs once it has ended, if
    // the sheet still lives, then the draft follows the record.
    void runAction(std::function<asio::awaitable<void>(VMLibrary&)> work, bool syncAfter = true);
    void libraryChanged();

    VMLibrary& library_;
    UUID vmID_;
    std::optional<VMConfig> draft_;
    std::optional<VMConfig> loaded_;
    std::optional<VMConfig> observed_;
    int savesInFlight_ = 0;
    int bridgingAsks_ = 0;
    std::size_t observer_ = 0;
    std::shared_ptr<VMSettingsSheet*> lifeline_;
};

}  // namespace corvane::app
