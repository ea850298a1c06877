// Where a bundle lives: a bundle brought into the library, a VM moved to
// another storage location, a VM or template moved to the Trash. Each is one
// request; the service does the file work, and the library brings its
// selection and orders up to date afterwards.
#include <algorithm>
#include <exception>
#include <string>

#include "app/library/operation_progress.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "base/json_coding.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "runner/runtime/vm_error.h"

namespace corvane::app {

namespace {

// Copying or moving a large bundle may take hours.
constexpr double kBundleTransferTimeout = 21600;
constexpr double kTrashTimeout = 30;
// Seconds a finished move stays listed with “Moved” before its timer removes it.
constexpr double kFinishedMoveRemovalDelay = 0.9;

// The bundle's folder name without its extension.
std::string bundleDisplayName(const std::filesystem::path& bundle)
{
    auto folder = bundle.lexically_normal();
    // A path such as “/VMs/Base.corvanevm/” ends in a separator, so its filename is empty and the
    // stem would be empty too. The parent path drops only that separator, and the result is
    // “Base”.
    if (folder.filename().empty()) folder = folder.parent_path();
    return folder.stem().string();
}

std::string importNoticeMessage(const std::filesystem::path& bundle, const std::vector<std::string>& warnings)
{
    std::string message = "Corvane imported " + bundleDisplayName(bundle) +
                          " and changed settings that reach outside the VM:\n\n";
    for (std::size_t index = 0; index < warnings.size(); ++index) {
        // The break goes before each warning but the first, so the message ends without a trailing
        // newline.
        if (index > 0) message += "\n";
        message += "• " + warnings[index];
    }
    return message;
}

}  // namespace

// An error in the request, the decoding or the reload ends the import before the notice and the
// selection, even when the service has already finished its part.
asio::awaitable<void> VMLibrary::importVM(std::filesystem::path sourceURL, std::optional<UUID> locationID, bool move)
{
    // Already in the library: shown, nothing sent.
    if (selectRecordForBundle(sourceURL)) co_return;
    RequestArguments<RequestKind::importVM> arguments;
    arguments.sourcePath = sourceURL.string();
    if (locationID) arguments.locationID = locationID->string();
    arguments.move = move;
    VMMutationPayload payload;
    std::optional<std::string> failure;
    try {
        const auto response =
            co_await service_->client_.send(CorvaneRequest::make<RequestKind::importVM>(std::move(arguments)),
                                  kBundleTransferTimeout);
        payload = response.decodeResult<VMMutationPayload>();
        // The reload must come before record(*id) below: the new bundle's kind is read from the
        // reloaded records.
        co_await reloadLibrary(true);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        presentError(std::move(*failure));
        co_return;
    }
    if (payload.warnings && !payload.warnings->empty())
        setLastNotice(LibraryNotice{"Imported with changes", importNoticeMessage(sourceURL, *payload.warnings)});
    // The notice is already set here, so a reply with a missing or malformed id still reports its
    // warnings and leaves the selection alone.
    const auto id = payload.vmID ? UUID::parse(*payload.vmID) : std::nullopt;
    if (!id) co_return;
    const auto imported = record(*id);
    // An id the reload did not list has no record and is shown as a VM.
    if (imported && imported->config.isTemplate) showAsTemplate(*id);
    else showAsVM(*id);
}

// Tracks one progress entry through the whole move: added before the request goes out, marked
// failed or succeeded by the reply, and marked failed after all if the reload breaks. A VM without
// a record ends the call before anything is tracked.
asio::awaitable<void> VMLibrary::migrateVM(UUID vmID, UUID destinationLocationID, bool warm)
{
    const auto moved = record(vmID);
    if (!moved) co_return;
    std::string destination;
    const auto location = std::find_if(storageLocations_.begin(), storageLocations_.end(),
                                       [&](const StorageLocation& entry) { return entry.id == destinationLocationID; });
    // An unknown location does not stop the move; only the entry's detail stays empty.
    if (location != storageLocations_.end()) destination = location->name;
    auto progress = std::make_shared<VMOperationProgress>(
        std::nullopt, moved->id(), warm ? "Moving (warm)" : "Moving VM", destination, std::nullopt, false,
        "A storage migration cannot be cancelled once the copy starts.", [] {});
    trackOperationProgress(progress);

    std::optional<std::string> failure;
    try {
        auto request = CorvaneRequest::make<RequestKind::migrateVM>({vmID.string(), destinationLocationID.string(), warm});
        const auto response = co_await service_->client_.send(
            std::move(request),
            kBundleTransferTimeout);
        // The payload is not decoded here, so a refusal has to be detected from the flag. Throwing
        // sends it down the same path as a transport error.
        if (!response.ok) throw runtime::VMError::serviceFailed(response.error.value_or("CorvaneService migrate failed."));
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        // The entry gets its copy of the text first, because the next line moves the string away.
        progress->fail(*failure);
        presentError(std::move(*failure));
        co_return;
    }
    progress->succeed("Moved");
    if (environment_->after) {
        std::weak_ptr<int> alive = lifetime_;
        const UUID entry = progress->id();
        // The callback can fire after the library is gone, so it tests the lifetime token before
        // it touches any member. It holds the entry's id, not the entry, and looks it up in the
        // list as it is by then; if the entry has already left, nothing is erased.
        environment_->after(kFinishedMoveRemovalDelay, [this, alive, entry] {
            if (alive.expired()) return;
            auto entries = activeOperations_;
            std::erase_if(entries, [&](const auto& e) { return e->id() == entry && e->isComplete(); });
            setActiveOperations(std::move(entries));
        });
    }
    try {
        co_await reloadLibrary(false);
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // This turns an entry that already reads “Moved” into a failed one.
    progress->fail(*failure);
    presentError(std::move(*failure));
}

asio::awaitable<void> VMLibrary::moveToTrash(UUID vmID)
{
    const auto item = record(vmID);
    if (!item) co_return;
    // The kind as it was before sending: events may change the records.
    const bool wasTemplate = item->config.isTemplate;
    // The selection is cleared before the request and is not restored if the service refuses.
    if (selectedVMID_ == vmID) setSelectedVMID(std::nullopt);
    if (selectedTemplateID_ == vmID) setSelectedTemplateID(std::nullopt);
    auto request = CorvaneRequest::make<RequestKind::moveToTrash>({vmID.string()});
    const auto response = co_await sendUserAction(std::move(request),
                                                  kTrashTimeout, "CorvaneService moveToTrash failed.");
    if (!response) co_return;
    // The orders change only once the service has accepted. The id is taken out of both, whichever
    // one held it.
    removeFromVMOrder(vmID);
    removeFromTemplateOrder(vmID);
    std::optional<std::string> failure;
    try {
        co_await reloadLibrary(false);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (failure) {
        presentError(std::move(*failure));
        co_return;
    }
    // Only a selection still empty is filled: the user may have chosen
    // another item meanwhile.
    if (wasTemplate && !selectedTemplateID_) {
        // The orders no longer hold the trashed id: with VMs ordered B, A and A trashed, B is
        // selected. With none left, the selection stays empty.
        const auto remaining = orderedTemplates();
        if (!remaining.empty()) setSelectedTemplateID(remaining.front().id());
    } else if (!wasTemplate && !selectedVMID_) {
        const auto remaining = orderedVMs();
        if (!remaining.empty()) setSelectedVMID(remaining.front().id());
    }
}

}  // namespace corvane::app
