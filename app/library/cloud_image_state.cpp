// The library's state of cloud images and installers, and what the menu-bar
// item asks of it; the actions that change them live in app/create.
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"

namespace corvane::app {

// Stores the image and installer state behind setters that compare first and notify after storing,
// so observers read the new value and hear nothing when it is unchanged.
void VMLibrary::setCloudImages(std::optional<CloudImagesPayload> value)
{
    if (service_->cloudImages_ == value) return;
    service_->cloudImages_ = std::move(value);
    observers_.notify(Field::cloudImages);
}

void VMLibrary::insertPullingCloudImage(const std::string& key)
{
    // A set holds no count: adding "debian-13" twice notifies once, and a single removal clears
    // it.
    if (pullingCloudImages_.insert(key).second) observers_.notify(Field::pullingCloudImages);
}

void VMLibrary::removePullingCloudImage(const std::string& key)
{
    if (pullingCloudImages_.erase(key) > 0) observers_.notify(Field::pullingCloudImages);
}

void VMLibrary::setCreateSheetImage(std::optional<std::string> value)
{
    if (createSheetImage_ == value) return;
    createSheetImage_ = std::move(value);
    observers_.notify(Field::createSheetImage);
}

void VMLibrary::setCreateSheetMacOSInstaller(std::optional<std::string> value)
{
    if (createSheetMacOSInstaller_ == value) return;
    createSheetMacOSInstaller_ = std::move(value);
    observers_.notify(Field::createSheetMacOSInstaller);
}

void VMLibrary::runDeferredCloudImageRefresh()
{
    if (!cloudImagesRefreshDeferred) return;
    // Cleared before the hook runs, so a refresh that has to be deferred again can set it anew
    // without losing it here.
    cloudImagesRefreshDeferred = false;
    if (environment_->refreshCloudImages) environment_->refreshCloudImages();
}

void VMLibrary::runMenuBarVMAction(MenuBarVMAction action, const UUID& vmID) const
{
    if (environment_->menuBarVMAction) environment_->menuBarVMAction(action, vmID);
}

std::optional<std::string> VMLibrary::menuBarGuestAddress(const LibraryRecord& record) const
{
    // Without an active run state no address is looked up.
    if (!runtime::isActiveRunState(record.state)) return std::nullopt;
    return guestIPAddress(record);
}

}  // namespace corvane::app
