/*
 * Keeps the new-VM sheet's state consistent while the user, the library and the cloud-image form
 * change it. Setters store through assign(), which drops equal values and notifies observers;
 * those for the guest system, Linux source and installer paths then run rules that call further
 * setters, so one edit can notify several times. Library and form changes arrive through two
 * observers that live as long as the model and may renew the suggested name and icon. What the
 * sheet shows, such as sections, sliders, picker items and button state, is computed on each call
 * from this state, the library and the form.
 */
#include "app/create/create_vm_sheet_model.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "app/create/cloud_image_sections.h"
#include "app/create/form_text.h"
#include "app/library/mac_provisioning_validation.h"
#include "app/viewkit/guest_icons.h"
#include "platform/foundation/user_defaults.h"
#include "platform/hostinfo/host_resources.h"
#include "platform/vz/profiles.h"

namespace corvane::app {

namespace {

// A double, so dividing the host's bytes by it keeps fractions of a GiB.
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Cuts the fraction off instead of rounding: 7.9 gives "7".
std::string integerText(double value) { return std::to_string(static_cast<long long>(value)); }

// The icon a candidate name stands for, "linux" when it names none the
// application carries.
std::string iconForCandidate(const std::string& candidate, const std::vector<std::string>& iconNames)
{
    if (candidate.empty()) return "linux";
    // A candidate may be a path or a plain name. "isos/debian.iso" is judged by "debian.iso";
    // "debian/" has an empty last part, so the whole text is judged.
    const std::string last = std::filesystem::path(candidate).filename().string();
    const auto family = guestOSFamily(last.empty() ? candidate : last);
    // A recognised family still needs an icon of its own in the list, otherwise the result is
    // "linux".
    if (family && std::find(iconNames.begin(), iconNames.end(), *family) != iconNames.end()) return *family;
    return "linux";
}

}  // namespace

// Takes the host's values once; the sheet then works from this copy for its bounds and icons.
CreateSheetHost CreateSheetHost::current()
{
    CreateSheetHost host;
    host.processorCount = hostinfo::processorCount();
    host.physicalMemoryBytes = hostinfo::physicalMemoryBytes();
    host.nestedVirtualizationSupported = vz::hostProfile().nestedVirtualizationSupported;
    host.iconNames = guestIconNames();
    return host;
}

// The form must exist before runtimePickerShown() reads it. The observers capture `this` and are
// added after the start values are settled, so none of those assignments reaches them.
CreateVMSheetModel::CreateVMSheetModel(VMLibrary& library, CreateSheetHost host, CloudImageFormEnvironment formEnvironment)
    : library_(library), host_(std::move(host))
{
    // The form shares the library's defaults unless the caller, such as a test, brings its own.
    if (!formEnvironment.defaults) formEnvironment.defaults = &library_.defaults();
    cloudForm_ = std::make_unique<CloudImageFormModel>(std::move(formEnvironment));
    if (auto stored = library_.defaults().stringForKey(kLastProvisionUsernameKey)) provisionUsername_ = *stored;
    // A host smaller than the start values: they start inside the sliders'
    // ranges, so what is sent is what the sliders show.
    cpuCount_ = std::min(cpuCount_, cpuUpperBound());
    // On an 8 GiB host the bound is 8 - 2 = 6, so a larger start value becomes 6.
    memoryGB_ = std::min(memoryGB_, memoryUpperBound());
    libraryObserver_ = library_.observers().add([this](VMLibrary::Field field) { libraryChanged(field); });
    formObserver_ = cloudForm_->observers().add([this](CloudImageFormModel::Field field) { formChanged(field); });
    // The first image change compares with this value, so it must be set before any notification
    // comes in.
    runtimePickerWasShown_ = runtimePickerShown();
}

CreateVMSheetModel::~CreateVMSheetModel()
{
    // Both handlers hold `this`. The library outlives the sheet and would otherwise call into a
    // destroyed object.
    library_.observers().remove(libraryObserver_);
    cloudForm_->observers().remove(formObserver_);
}

// An equal value neither stores nor notifies, which also lets rules call setters freely without
// endless rounds. The new value and the picker's visibility are stored before the notification, so
// an observer that reads the model back sees the finished state.
template <class T>
void CreateVMSheetModel::assign(T& stored, T value, Field field)
{
    if (stored == value) return;
    stored = std::move(value);
    runtimePickerWasShown_ = runtimePickerShown();
    observers_.notify(field);
}

void CreateVMSheetModel::libraryChanged(VMLibrary::Field field)
{
    using F = VMLibrary::Field;
    // Other library fields don't affect what this sheet shows, so they cause no notification.
    if (field != F::cloudImages && field != F::records && field != F::storageLocations &&
        field != F::customNetworks && field != F::templateOrder && field != F::defaultStorageLocationID)
        return;
    // Only a new image list renews the suggestion; a change of the records alone leaves the name
    // as it is. The renewal comes before the library notification, so observers then read the new
    // name.
    if (field == F::cloudImages && usesCloudImage()) suggestName();
    runtimePickerWasShown_ = runtimePickerShown();
    observers_.notify(Field::library);
}

void CreateVMSheetModel::formChanged(CloudImageFormModel::Field field)
{
    if (field == CloudImageFormModel::Field::image) {
        // The runtime picker drops a runtime the new image can't run, but
        // only where it was there before and stays.
        const bool before = runtimePickerWasShown_;
        // `before` was remembered ahead of this change, while this call already sees the new
        // image. Going from a Linux image to FreeBSD hides the picker, so the runtime is kept;
        // going between two Linux images checks it.
        const bool after = runtimePickerShown();
        if (before && after && cloudForm_->runtime()) {
            const auto offered = availableRuntimes(library_.cloudImages(), *cloudForm_);
            if (std::find(offered.begin(), offered.end(), *cloudForm_->runtime()) == offered.end())
                cloudForm_->setRuntime(std::nullopt);
        }
        if (usesCloudImage()) suggestName();
    }
    runtimePickerWasShown_ = runtimePickerShown();
    observers_.notify(Field::form);
}

// ---- State ---------------------------------------------------------------------------------

void CreateVMSheetModel::setName(std::string value) { assign(name_, std::move(value), Field::name); }

// For names the user types. The flag stops suggestName() from replacing them, whereas the rules
// use setName(), which leaves the flag alone.
void CreateVMSheetModel::editName(std::string value)
{
    nameEdited_ = true;
    setName(std::move(value));
}

void CreateVMSheetModel::setOS(OSKind value)
{
    // assign() doesn't report whether anything changed, so the check is repeated here. Without it,
    // choosing the same system again would clear the template and could reset the icon.
    if (os_ == value) return;
    assign(os_, value, Field::os);
    applyOSChange(value);
}

void CreateVMSheetModel::setCPUCount(double value) { assign(cpuCount_, value, Field::cpuCount); }
void CreateVMSheetModel::setMemoryGB(double value) { assign(memoryGB_, value, Field::memoryGB); }
void CreateVMSheetModel::setDiskGB(double value) { assign(diskGB_, value, Field::diskGB); }

void CreateVMSheetModel::setInstallerPath(std::string value)
{
    // Compared before the move, so an unchanged path doesn't work out the icon again.
    if (installerPath_ == value) return;
    assign(installerPath_, std::move(value), Field::installerPath);
    updateIconFromInstaller();
}

void CreateVMSheetModel::setIPSWPath(std::string value)
{
    if (ipswPath_ == value) return;
    assign(ipswPath_, std::move(value), Field::ipswPath);
    updateIconFromInstaller();
}

void CreateVMSheetModel::setMacOSInstaller(std::string value)
{
    assign(macOSInstaller_, std::move(value), Field::macOSInstaller);
}
void CreateVMSheetModel::setNestedVirtualization(bool value)
{
    assign(nestedVirtualization_, value, Field::nestedVirtualization);
}
void CreateVMSheetModel::setProvisionFullName(std::string value)
{
    assign(provisionFullName_, std::move(value), Field::provisionFullName);
}
void CreateVMSheetModel::setProvisionUsername(std::string value)
{
    assign(provisionUsername_, std::move(value), Field::provisionUsername);
}
void CreateVMSheetModel::setProvisionPassword(std::string value)
{
    assign(provisionPassword_, std::move(value), Field::provisionPassword);
}
void CreateVMSheetModel::setProvisionAutoLogin(bool value) { assign(provisionAutoLogin_, value, Field::provisionAutoLogin); }
void CreateVMSheetModel::setProvisionRemoteLogin(bool value)
{
    assign(provisionRemoteLogin_, value, Field::provisionRemoteLogin);
}
void CreateVMSheetModel::setSubmitting(bool value) { assign(submitting_, value, Field::submitting); }
void CreateVMSheetModel::setIconName(std::optional<std::string> value) { assign(iconName_, std::move(value), Field::iconName); }

void CreateVMSheetModel::pickIcon(std::string name)
{
    // Set before the icon, and it holds back the automatic icons until macOS is chosen, which
    // clears it.
    iconManuallySet_ = true;
    setIconName(std::move(name));
}

void CreateVMSheetModel::setLocationID(std::optional<UUID> value) { assign(locationID_, value, Field::locationID); }
void CreateVMSheetModel::setShowMoreOptions(bool value) { assign(showMoreOptions_, value, Field::showMoreOptions); }
void CreateVMSheetModel::setTemplateID(std::optional<UUID> value) { assign(templateID_, value, Field::templateID); }

void CreateVMSheetModel::setLinuxSource(LinuxSource value)
{
    if (linuxSource_ == value) return;
    assign(linuxSource_, value, Field::linuxSource);
    // While macOS is chosen the source is only stored; template, disk size and name stay
    // untouched.
    if (os_ == OSKind::linux) applyLinuxSourceChange(value);
}

void CreateVMSheetModel::close()
{
    // The callback is optional, so without one closing does nothing.
    if (dismiss) dismiss();
}

// ---- Derived values ----------------------------------------------------------------------

bool CreateVMSheetModel::usesCloudImage() const
{
    // A chosen template outranks the source: its copy needs no cloud image, whatever linuxSource_
    // says.
    return os_ == OSKind::linux && linuxSource_ == LinuxSource::cloudImage && !templateID_;
}

RecordList CreateVMSheetModel::matchingTemplates() const
{
    // Templates that carry cloud-image settings are left out, so this list holds only the other
    // ones of the chosen guest system.
    return library_.orderedTemplates().filtered(
        [&](const LibraryRecord& record) { return record.config.os == os_ && !record.config.cloudImage; });
}

std::vector<CloudImageCatalogEntry> CreateVMSheetModel::macOSInstallerChoices() const
{
    std::vector<CloudImageCatalogEntry> choices;
    // Without an image list there are no choices. Entries that name no os are skipped, not taken
    // for macOS.
    if (const auto& images = library_.cloudImages())
        for (const auto& entry : images->catalog)
            if (entry.os && *entry.os == "macos") choices.push_back(entry);
    return choices;
}

std::set<std::string> CreateVMSheetModel::downloadedInstallerIDs() const
{
    const auto& images = library_.cloudImages();
    // A missing list and a list that doesn't name downloads both count as nothing downloaded.
    if (!images || !images->downloadedInstallers) return {};
    return {images->downloadedInstallers->begin(), images->downloadedInstallers->end()};
}

// The checks go from general to specific: a name of spaces alone is refused in every case, and a
// template needs nothing further.
bool CreateVMSheetModel::canCreate() const
{
    if (trimSpaces(name_).empty()) return false;
    if (templateID_) return true;
    // Also refused while SSH keys are being looked for, as the form's keys aren't settled until
    // then.
    if (usesCloudImage()) return !cloudForm_->validationMessage() && !cloudForm_->discoveringKeys();
    // Either a catalogue installer or an own restore image is enough.
    if (os_ == OSKind::macOS) return !macOSInstaller_.empty() || !ipswPath_.empty();
    return true;
}

// ---- Rules ----------------------------------------------------------------------------------

void CreateVMSheetModel::applyOSChange(OSKind os)
{
    // Cleared first, because a template belongs to the system left behind and would make
    // usesCloudImage() false in the steps below.
    setTemplateID(std::nullopt);
    if (os == OSKind::macOS) {
        // An edited name survives, except one that reads exactly "Linux VM".
        if (name_ == "Linux VM" || !nameEdited_) setName("macOS VM");
        // The minimums for macOS only raise values. Going back to Linux doesn't lower them again.
        if (diskGB_ < 64) setDiskGB(64);
        // Raised to 8 GB but never past the slider's end: a 16 GiB host gives min(8, 14) = 8, an 8
        // GiB host min(8, 6) = 6, and a 2 GiB host max(1, 0) = 1.
        if (memoryGB_ < 8)
            setMemoryGB(std::min(8.0, std::max(1.0, static_cast<double>(host_.physicalMemoryBytes) / kGiB - 2)));
        if (cpuCount_ < 4) setCPUCount(std::min(4.0, static_cast<double>(host_.processorCount)));
        iconManuallySet_ = false;
        setIconName(std::string("macos"));
    } else if (name_ == "macOS VM") {
        setName("Linux VM");
    }
    updateIconFromInstaller();
    // For Linux with a cloud image this replaces "Linux VM" at once if the name was never edited.
    // For macOS it changes nothing.
    suggestName();
}

void CreateVMSheetModel::applyLinuxSourceChange(LinuxSource source)
{
    if (source == LinuxSource::templateCopy) {
        const auto templates = matchingTemplates();
        // Takes the first matching template. The empty check comes first because front() needs an
        // element.
        setTemplateID(templates.empty() ? std::nullopt : std::optional<UUID>(templates.front().config.id));
    } else {
        setTemplateID(std::nullopt);
    }
    // Raises a smaller disk to 64 GB and leaves a larger one alone.
    if (source == LinuxSource::cloudImage && diskGB_ < 64) setDiskGB(64);
    suggestName();
}

void CreateVMSheetModel::updateIconFromInstaller()
{
    if (os_ == OSKind::macOS) {
        // On macOS the icon is fixed, so a picked one is dropped here and doesn't return when
        // Linux is chosen again.
        iconManuallySet_ = false;
        setIconName(std::string("macos"));
        return;
    }
    if (iconManuallySet_) return;
    setIconName(resolvedGuestIconName(installerPath_, os_, host_.iconNames));
}

void CreateVMSheetModel::updateIconFromCloudImage()
{
    if (iconManuallySet_ || !usesCloudImage()) return;
    const auto& images = library_.cloudImages();
    // Before the list has arrived the icon stays as it is.
    if (!images) return;
    const std::string& image = cloudForm_->image();
    // Names that may tell the guest's family, the most reliable first; the loop at the end takes
    // the first that leads to an icon.
    std::vector<std::string> candidates;
    const auto familyOf = [&](const std::string& id) -> std::optional<std::string> {
        for (const auto& entry : images->catalog)
            if (entry.id == id) return entry.family;
        return std::nullopt;
    };
    // Templates are searched before the catalogue, since the selected id can be of either kind.
    const auto found = std::find_if(images->templates.begin(), images->templates.end(),
                                    [&](const auto& entry) { return entry.id == image; });
    if (found != images->templates.end()) {
        // The catalogue may no longer hold the image a template was made from. Its guest system,
        // name and file name then have to do.
        if (found->source.catalogID)
            if (auto family = familyOf(*found->source.catalogID)) candidates.push_back(*family);
        if (found->source.guestOS) candidates.push_back(*found->source.guestOS);
        candidates.push_back(found->name);
        candidates.push_back(found->source.sourceFileName);
    } else {
        const auto entry = std::find_if(images->catalog.begin(), images->catalog.end(),
                                        [&](const auto& e) { return e.id == image; });
        // An id found in neither list, such as the own-file choice, leaves the icon unchanged.
        if (entry == images->catalog.end()) return;
        candidates.push_back(entry->family);
        candidates.push_back(entry->name);
    }
    std::string icon = "linux";
    for (const auto& candidate : candidates) {
        icon = iconForCandidate(candidate, host_.iconNames);
        // "linux" also means that nothing was recognised, so the search goes on and the icon stays
        // "linux" only if no later candidate does better.
        if (icon != "linux") break;
    }
    setIconName(icon);
}

void CreateVMSheetModel::suggestName()
{
    // Comes before the check below, because an edited name shouldn't keep the icon from following
    // the image.
    updateIconFromCloudImage();
    if (nameEdited_ || !usesCloudImage()) return;
    const auto& images = library_.cloudImages();
    std::string key = cloudForm_->image();
    if (images)
        for (const auto& entry : images->templates)
            if (entry.id == cloudForm_->image()) {
                // Families are listed by catalogue id, so a template is looked up under the image
                // it was made from. Without one its own id stays the key.
                if (entry.source.catalogID) key = *entry.source.catalogID;
                break;
            }
    std::optional<std::string> family;
    if (images)
        for (const auto& entry : images->catalog)
            if (entry.id == key) {
                family = entry.family;
                break;
            }
    // An own file or an image missing from the catalogue has no family here and gives "linux-dev".
    const std::string base = family.value_or("linux") + "-dev";
    std::set<std::string> taken;
    for (const auto& record : library_.records()) {
        std::string lowered = record.config.name;
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which the bytes of non-ASCII names can be.
        for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        taken.insert(std::move(lowered));
    }
    std::string candidate = base;
    // Numbering starts at 2. With records "Ubuntu-Dev" and "ubuntu-dev-2", the family "ubuntu"
    // gives "ubuntu-dev-3".
    for (int number = 2; taken.count(candidate); ++number) candidate = base + "-" + std::to_string(number);
    setName(candidate);
}

// Applies what another part of the application asked the sheet to open with. If both an image and
// an installer are waiting, the installer comes second and decides the guest system.
void CreateVMSheetModel::applyPendingSelection()
{
    if (auto image = library_.createSheetImage()) {
        // Cleared before use, so the request counts once and the next sheet doesn't repeat it.
        // `image` is a copy and stays valid.
        library_.setCreateSheetImage(std::nullopt);
        setOS(OSKind::linux);
        setLinuxSource(LinuxSource::cloudImage);
        cloudForm_->setImage(*image);
    }
    if (auto installer = library_.createSheetMacOSInstaller()) {
        library_.setCreateSheetMacOSInstaller(std::nullopt);
        setOS(OSKind::macOS);
        // A leading slash marks a restore image on disk; anything else is a catalogue id. The id
        // is emptied for a file so that only one of the two is set.
        if (installer->starts_with("/")) {
            setMacOSInstaller("");
            setIPSWPath(*installer);
        } else {
            setMacOSInstaller(*installer);
        }
    }
    // setOS() and setLinuxSource() return early when nothing changes, so on a sheet already set to
    // a cloud image the disk rule hasn't run yet.
    if (linuxSource_ == LinuxSource::cloudImage && os_ == OSKind::linux && diskGB_ < 64) setDiskGB(64);
    setNestedVirtualization(host_.nestedVirtualizationSupported);
    suggestName();
}

// ---- What the form shows -----------------------------------------------------------------

CreateSheetSections CreateVMSheetModel::sections() const
{
    CreateSheetSections shown;
    const bool noTemplate = !templateID_;
    const bool cloud = usesCloudImage();
    // The source decides among the next three sections, so at most one of them shows, and none of
    // them with a template.
    shown.cloudImageSource = noTemplate && cloud;
    shown.macOSInstaller = noTemplate && !cloud && os_ == OSKind::macOS;
    shown.installerDisc = noTemplate && !cloud && os_ == OSKind::linux;
    shown.templateSection = !noTemplate;
    shown.resources = noTemplate;
    shown.nestedVirtualization = noTemplate && os_ == OSKind::linux;
    // With a single storage location there is nothing to choose.
    shown.location = library_.storageLocations().size() >= 2;
    shown.icon = os_ == OSKind::linux;
    shown.cloudImageOptions = noTemplate && cloud;
    shown.moreOptions = noTemplate && os_ == OSKind::macOS;
    return shown;
}

std::vector<CreateVMSheetModel::LinuxSource> CreateVMSheetModel::linuxSourceChoices() const
{
    std::vector<LinuxSource> choices{LinuxSource::cloudImage, LinuxSource::installer};
    // Offered only when there is something to copy, by the same filter that
    // applyLinuxSourceChange() picks its template from.
    if (!matchingTemplates().empty()) choices.push_back(LinuxSource::templateCopy);
    return choices;
}

// At least 1, so the slider's range, which starts at 1, can't turn inside out.
double CreateVMSheetModel::cpuUpperBound() const { return std::max(1.0, static_cast<double>(host_.processorCount)); }

double CreateVMSheetModel::memoryUpperBound() const
{
    // Leaves 2 GiB for the host: 16 GiB gives 14. Hosts of 3 GiB or less get 1.
    return std::max(1.0, static_cast<double>(host_.physicalMemoryBytes) / kGiB - 2);
}

std::vector<ResourceSlider> CreateVMSheetModel::resourceSliders() const
{
    // Each range matches the bounds the start values were cut to. The disk moves in steps of 8,
    // and the 64 set by the rules lies on one.
    return {
        {"CPU", 1, cpuUpperBound(), 1, cpuCount_, integerText(cpuCount_) + " vCPU"},
        {"Memory", 1, memoryUpperBound(), 1, memoryGB_, integerText(memoryGB_) + " GB"},
        {"Disk", 8, 512, 8, diskGB_, integerText(diskGB_) + " GB"},
    };
}

std::string CreateVMSheetModel::nestedVirtualizationNote() const
{
    return host_.nestedVirtualizationSupported
               ? "Lets the guest run KVM: virtual machines and Docker-in-VM inside this VM."
               : "Needs an M3 or later.";
}

// Until the user picks a location the library's default shows, and it follows a later change of
// that default.
UUID CreateVMSheetModel::shownLocationID() const { return locationID_.value_or(library_.defaultStorageLocationID()); }

std::vector<InstallerPickerItem> CreateVMSheetModel::installerPickerItems() const
{
    std::vector<InstallerPickerItem> items;
    const auto downloaded = downloadedInstallerIDs();
    const auto choices = macOSInstallerChoices();
    // The arrow marks an installer that still has to be downloaded. Only the title differs; the
    // value stays the plain id.
    for (const auto& entry : choices)
        items.push_back({InstallerPickerItem::Kind::installer,
                         downloaded.count(entry.id) ? entry.name : entry.name + "  \u2193", entry.id});
    // The divider would separate nothing without installers above it.
    if (!choices.empty()) items.push_back({InstallerPickerItem::Kind::divider, "", ""});
    // Its empty value equals an empty macOSInstaller_, so this item is the selected one while no
    // catalogue installer is chosen.
    items.push_back({InstallerPickerItem::Kind::ipswFile, "IPSW File\u2026", ""});
    return items;
}

std::string CreateVMSheetModel::installerFooter() const
{
    // An empty id means an own file or no choice yet, and neither needs a download.
    if (macOSInstaller_.empty() || downloadedInstallerIDs().count(macOSInstaller_))
        return "Apple's macOS restore image. Installation starts right after the VM is created.";
    return "\u2193 Downloaded from Apple first (about 18 GB, checked against its SHA-256) and kept for next time; "
           "then installed.";
}

std::optional<std::string> CreateVMSheetModel::automaticSetupWarning() const
{
    const std::string username = trimSpaces(provisionUsername_);
    // An empty username means no automatic setup is wanted, so the other fields aren't checked.
    if (username.empty()) return std::nullopt;
    MacProvisioningConfig account;
    account.fullName = trimSpaces(provisionFullName_);
    account.username = username;
    // Passed on untrimmed, unlike the names, because spaces can be part of a password.
    account.password = provisionPassword_;
    account.logsInAutomatically = provisionAutoLogin_;
    account.enablesRemoteLogin = provisionRemoteLogin_;
    return validateMacProvisioning(account);
}

std::string CreateVMSheetModel::createButtonTitle() const
{
    // Copying a macOS template installs nothing, so the title is the plain one.
    return os_ == OSKind::macOS && !templateID_ ? "Create & Install" : "Create";
}

// Disabled while a request is under way, so a second press can't create another VM.
bool CreateVMSheetModel::createButtonEnabled() const { return canCreate() && !submitting_; }

bool CreateVMSheetModel::runtimePickerShown() const
{
    // Depends on the model's state, the image list and the form, which is why assign() and both
    // observers refresh runtimePickerWasShown_.
    return !templateID_ && usesCloudImage() && !imageIsFreeBSD(library_.cloudImages(), *cloudForm_);
}

void CreateVMSheetModel::preselectInstallerChoice()
{
    // Keeps a choice already made, be it a catalogue id or a file, as when the sheet was opened
    // for a certain installer.
    if (!macOSInstaller_.empty() || !ipswPath_.empty()) return;
    const auto choices = macOSInstallerChoices();
    if (!choices.empty()) setMacOSInstaller(choices.front().id);
}

void CreateVMSheetModel::reconcileImageSelection()
{
    // A selection still on offer comes back unchanged. A replacement reaches formChanged() through
    // the form's observer, which then renews name and icon.
    cloudForm_->setImage(reconciledImage(library_.cloudImages(), cloudForm_->image()));
}

}  // namespace corvane::app
