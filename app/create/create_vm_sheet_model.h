// The "New Virtual Machine" sheet as plain state: what the user has chosen,
// the rules that keep those choices consistent (each runs once, in the
// setter of the value it watches), what the form shows for that state, and
// the submission that turns it into a new VM. Main queue only; the sheet's
// view renders it and hands edits back through the setters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/create/cloud_image_form_model.h"
#include "app/library/vm_library.h"
#include "base/observer_list.h"
#include "models/config/vm_config.h"

namespace corvane::app {

inline constexpr std::string_view kLastProvisionUsernameKey = "macProvisioning.lastUsername";
inline constexpr std::string_view kCreateSheetTitle = "New Virtual Machine";
inline constexpr std::string_view kCreateSheetSubtitle =
    "Pick a system and a name. Everything else has a sensible default.";
inline constexpr double kCreateTimeout = 30;

// What the sheet reads of the host: its processors and memory, whether it
// can nest virtualization, and the guest icons the application carries.
struct CreateSheetHost {
    std::uint32_t processorCount = 1;
    std::uint64_t physicalMemoryBytes = 0;
    bool nestedVirtualizationSupported = false;
    std::vector<std::string> iconNames;

    // This machine, the simulated host's profile and the bundle's icons.
    static CreateSheetHost current();
};

// Which sections the form shows, top to bottom.
struct CreateSheetSections {
    bool cloudImageSource = false;
    bool macOSInstaller = false;
    bool installerDisc = false;
    bool templateSection = false;
    bool resources = false;
    bool nestedVirtualization = false;
    bool location = false;
    bool icon = false;
    bool cloudImageOptions = false;  // account, development, user data
    bool moreOptions = false;
    friend bool operator==(const CreateSheetSections&, const CreateSheetSections&) = default;
};

// One row of a slider: its bounds, its step and the value's text.
struct ResourceSlider {
    std::string label;
    double lower = 1;
    double upper = 1;
    double step = 1;
    double value = 1;
    std::string valueText;
};

// An item of the macOS installer picker.
struct InstallerPickerItem {
    enum class Kind { installer, divider, ipswFile };
    Kind kind = Kind::installer;
    std::string title;
    std::string id;  // empty for the divider and the restore image file
    friend bool operator==(const InstallerPickerItem&, const InstallerPickerItem&) = default;
};

// The values a submission sends, derived once when the user submits.
struct CreateValues {
    std::string name;
    std::int64_t cpuCount = 0;
    std::uint64_t memoryMB = 0;
    std::uint64_t diskSizeGB = 0;
    std::string accountName;
    std::optional<MacProvisioningConfig> provisioning;
};

class CreateVMSheetModel : public std::enable_shared_from_this<CreateVMSheetModel> {
public:
    enum class LinuxSource { cloudImage, installer, templateCopy };
    enum class Field {
        name, os, cpuCount, memoryGB, diskGB, installerPath, ipswPath, macOSInstaller, nestedVirtualization,
        provisionFullName, provisionUsername, provisionPassword, provisionAutoLogin, provisionRemoteLogin,
        submitting, iconName, locationID, showMoreOptions, templateID, linuxSource, library, form,
    };

    CreateVMSheetModel(VMLibrary& library, CreateSheetHost host, CloudImageFormEnvironment formEnvironment);
    ~CreateVMSheetModel();
    CreateVMSheetModel(const CreateVMSheetModel&) = delete;
    CreateVMSheetModel& operator=(const CreateVMSheetModel&) = delete;

    ObserverList<Field>& observers() { return observers_; }
    VMLibrary& library() const { return library_; }
    const CreateSheetHost& host() const { return host_; }
    CloudImageFormModel& cloudForm() { return *cloudForm_; }
    const CloudImageFormModel& cloudForm() const { return *cloudForm_; }
    // Closes the sheet (the view sets it).
    std::function<void()> dismiss;

    // ---- State --------------------------------------------------------------------
    const std::string& name() const { return name_; }
    // The Name field's edit: also marks the name as the user's own.
    void editName(std::string value);
    bool nameEdited() const { return nameEdited_; }
    OSKind os() const { return os_; }
    void setOS(OSKind value);
    double cpuCount() const { return cpuCount_; }
    void setCPUCount(double value);
    double memoryGB() const { return memoryGB_; }
    void setMemoryGB(double value);
    double diskGB() const { return diskGB_; }
    void setDiskGB(double value);
    DiskFormat diskFormat() const { return diskFormat_; }
    const std::string& installerPath() const { return installerPath_; }
    void setInstallerPath(std::string value);
    const std::string& ipswPath() const { return ipswPath_; }
    void setIPSWPath(std::string value);
    const std::string& macOSInstaller() const { return macOSInstaller_; }
    void setMacOSInstaller(std::string value);
    bool nestedVirtualization() const { return nestedVirtualization_; }
    void setNestedVirtualization(bool value);
    const std::string& provisionFullName() const { return provisionFullName_; }
    void setProvisionFullName(std::string value);
    const std::string& provisionUsername() const { return provisionUsername_; }
    void setProvisionUsername(std::string value);
    const std::string& provisionPassword() const { return provisionPassword_; }
    void setProvisionPassword(std::string value);
    bool provisionAutoLogin() const { return provisionAutoLogin_; }
    void setProvisionAutoLogin(bool value);
    bool provisionRemoteLogin() const { return provisionRemoteLogin_; }
    void setProvisionRemoteLogin(bool value);
    bool submitting() const { return submitting_; }
    const std::optional<std::string>& iconName() const { return iconName_; }
    // A pick in the icon picker: the icon is the user's own from now on.
    void pickIcon(std::string name);
    bool iconManuallySet() const { return iconManuallySet_; }
    const std::optional<UUID>& locationID() const { return locationID_; }
    void setLocationID(std::optional<UUID> value);
    bool showMoreOptions() const { return showMoreOptions_; }
    void setShowMoreOptions(bool value);
    const std::optional<UUID>& templateID() const { return templateID_; }
    void setTemplateID(std::optional<UUID> value);
    LinuxSource linuxSource() const { return linuxSource_; }
    void setLinuxSource(LinuxSource value);

    // ---- Derived values --------------------------------------------------------
    bool usesCloudImage() const;
    RecordList matchingTemplates() const;
    std::vector<CloudImageCatalogEntry> macOSInstallerChoices() const;
    std::set<std::string> downloadedInstallerIDs() const;
    bool canCreate() const;

    // ---- Rules ---------------------------------------------------------------------
    void applyOSChange(OSKind os);
    void applyLinuxSourceChange(LinuxSource source);
    void updateIconFromInstaller();
    void suggestName();
    void updateIconFromCloudImage();
    // When the sheet comes on screen: the presets handed over by other
    // views (each taken and cleared), the cloud-image disk raised to 64 GB,
    // nested virtualization on where it can be, and the suggested name.
    void applyPendingSelection();

    // ---- What the form shows ---------------------------------------------------
    CreateSheetSections sections() const;
    // The Linux "Start From" segments: Cloud Image, Installer ISO and, with a
    // matching template, Template.
    std::vector<LinuxSource> linuxSourceChoices() const;
    // The three sliders with their bounds read from the host now.
    std::vector<ResourceSlider> resourceSliders() const;
    double cpuUpperBound() const;
    double memoryUpperBound() const;
    std::string nestedVirtualizationNote() const;
    // The location shown: the chosen one, else the library's default.
    UUID shownLocationID() const;
    std::vector<InstallerPickerItem> installerPickerItems() const;
    std::string installerFooter() const;
    // The automatic-setup warning: the platform's verdict on the account
    // while an account name is given.
    std::optional<std::string> automaticSetupWarning() const;
    std::string createButtonTitle() const;
    bool createButtonEnabled() const;
    // The runtime picker exists (a cloud image that isn't FreeBSD).
    bool runtimePickerShown() const;

    // The installer section's preselection once the list is known: the
    // first catalogue installer while neither an installer nor a file is set.
    void preselectInstallerChoice();
    // The source section's repair, after the list is known.
    void reconcileImageSelection();

    // ---- Submission ------------------------------------------------------------
    // The values as the submission sends them.
    CreateValues derivedValues() const;
    // The configuration createVM sends, for the restore image file (macOS)
    // or an installer disc or empty disk (Linux).
    VMConfig makeConfig(const CreateValues& values, std::string macAddress, Date now) const;
    // The create button: marks the sheet submitting, remembers the account
    // name, and starts the path's work on a task of its own.
    void create();

private:
    template <class T>
    void assign(T& stored, T value, Field field);
    void libraryChanged(VMLibrary::Field field);
    void formChanged(CloudImageFormModel::Field field);
    void setName(std::string value);
    void setIconName(std::optional<std::string> value);
    void setSubmitting(bool value);
    void close();

    friend struct CreateSubmission;

    VMLibrary& library_;
    CreateSheetHost host_;
    std::unique_ptr<CloudImageFormModel> cloudForm_;
    ObserverList<Field> observers_;
    std::size_t libraryObserver_ = 0;
    std::size_t formObserver_ = 0;
    bool runtimePickerWasShown_ = false;

    std::string name_ = "Linux VM";
    OSKind os_ = OSKind::linux;
    double cpuCount_ = 4;
    double memoryGB_ = 4;
    double diskGB_ = 32;
    DiskFormat diskFormat_ = DiskFormat::asif;
    std::string installerPath_;
    std::string ipswPath_;
    std::string macOSInstaller_;
    bool nestedVirtualization_ = false;
    std::string provisionFullName_ = "Mac";
    std::string provisionUsername_ = "mac";
    std::string provisionPassword_;
    bool provisionAutoLogin_ = true;
    bool provisionRemoteLogin_ = true;
    bool submitting_ = false;
    std::optional<std::string> iconName_;
    bool iconManuallySet_ = false;
    std::optional<UUID> locationID_;
    bool showMoreOptions_ = false;
    std::optional<UUID> templateID_;
    LinuxSource linuxSource_ = LinuxSource::cloudImage;
    bool nameEdited_ = false;
};

// The asynchronous parts of the sheet, each on the main queue: the
// installer section's and the source section's tasks (the list loaded first
// when the library has none), and the paths of a submission.
asio::awaitable<void> preselectInstaller(std::weak_ptr<CreateVMSheetModel> sheet);
asio::awaitable<void> reconcileSelection(std::weak_ptr<CreateVMSheetModel> sheet);

}  // namespace corvane::app
