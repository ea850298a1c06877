// Templates and copies: a VM turned into a template and back, full and
// linked clones, VMs made from templates, the export of a bundle and its
// reveal in the file viewer. The service does the file work; here are the
// guards, the requests and where the sidebar shows the result.
#include <exception>
#include <string>

#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "base/json_coding.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

namespace {

constexpr double kTemplateFlagTimeout = 30;
// A full copy of a large disk may take hours.
constexpr double kCopyTimeout = 21600;
constexpr double kLinkedCloneTimeout = 120;

// Keeps “no location chosen” as an absent value, so the request leaves the argument out.
std::optional<std::string> textOf(const std::optional<UUID>& id)
{
    if (!id) return std::nullopt;
    return id->string();
}

}  // namespace

// Sends one action and shows its error itself. An empty result therefore means that the user has
// already been told, and callers just return. It relies on sendAction to fill in a failure
// whenever it gives no response.
asio::awaitable<std::optional<CorvaneResponse>> VMLibrary::sendUserAction(CorvaneRequest request, double timeout,
                                                                          std::string fallback)
{
    auto reply = co_await sendAction(std::move(request), timeout, std::move(fallback));
    if (reply.response) co_return std::move(reply.response);
    presentError(std::move(*reply.failure));
    co_return std::nullopt;
}

// Moves the id to the front of the VM order, switches the sidebar and selects it. No record is
// needed, so an id the last reload did not list can be shown too.
void VMLibrary::showAsVM(const UUID& id)
{
    moveInVMOrder(id);
    setSidebarCategory(SidebarCategory::vms);
    setSelectedVMID(id);
}

void VMLibrary::showAsTemplate(const UUID& id)
{
    moveInTemplateOrder(id);
    setSidebarCategory(SidebarCategory::templates);
    setSelectedTemplateID(id);
}

// True means both that the service took the flag and that the reload worked. False does not prove
// the flag is unchanged: the reload may have failed after the service set it. Either way the error
// is already shown.
asio::awaitable<bool> VMLibrary::setIsTemplate(UUID vmID, bool value)
{
    auto request = CorvaneRequest::make<RequestKind::setIsTemplate>({vmID.string(), value});
    const auto response = co_await sendUserAction(
        std::move(request), kTemplateFlagTimeout,
        "CorvaneService setIsTemplate failed.");
    if (!response) co_return false;
    std::string failure;
    try {
        co_await reloadLibrary(false);
        co_return true;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    presentError(std::move(failure));
    co_return false;
}

asio::awaitable<void> VMLibrary::convertToTemplate(UUID vmID)
{
    const auto found = record(vmID);
    if (!found) co_return;
    // Every state but stopped is turned away, a suspended VM included.
    if (found->state != runtime::VMRuntimeState::stopped) {
        presentError("Stop the VM before converting it to a template.");
        co_return;
    }
    // Orders and selection change only after the flag and the reload have both succeeded, so a
    // failure leaves the sidebar as it was.
    if (!co_await setIsTemplate(vmID, true)) co_return;
    removeFromVMOrder(vmID);
    showAsTemplate(vmID);
}

asio::awaitable<void> VMLibrary::convertToVM(UUID templateID)
{
    const auto found = record(templateID);
    // An unknown id or a plain VM ends here without a message.
    if (!found || !found->config.isTemplate) co_return;
    if (!co_await setIsTemplate(templateID, false)) co_return;
    removeFromTemplateOrder(templateID);
    showAsVM(templateID);
}

// Second half of cloneVM and createVMFromTemplate: sends, decodes, reloads, then shows the copy. A
// throw at any step shows one error and leaves the selection alone.
asio::awaitable<void> VMLibrary::finishCopy(CorvaneRequest request, double timeout, bool templateAware)
{
    // A refusal reaches the decoder, which words it.
    std::string failure;
    try {
        const auto response = co_await service_->client_.send(std::move(request), timeout);
        const auto payload = response.decodeResult<VMMutationPayload>();
        // The library is reloaded even if the reply names no usable id, and the record read below
        // depends on it.
        co_await reloadLibrary(false);
        const auto id = payload.vmID ? UUID::parse(*payload.vmID) : std::nullopt;
        if (!id) co_return;
        const auto copy = record(*id);
        // Only a caller that may get a template back asks for the kind. A copy without a record
        // counts as a VM.
        if (templateAware && copy && copy->config.isTemplate) showAsTemplate(*id);
        else showAsVM(*id);
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    presentError(std::move(failure));
}

asio::awaitable<void> VMLibrary::cloneVM(UUID sourceID, std::string newName, std::optional<UUID> locationID)
{
    if (!record(sourceID)) co_return;
    // The two empty values at the end are the VM flag and the icon name. Left out, they let the
    // copy of a template come back as a template.
    auto request = CorvaneRequest::make<RequestKind::cloneVM>(
        {sourceID.string(), std::move(newName), textOf(locationID), std::nullopt, std::nullopt});
    co_await finishCopy(std::move(request), kCopyTimeout, true);
}

asio::awaitable<void> VMLibrary::createVMFromTemplate(UUID templateID, std::string newName,
                                                      std::optional<UUID> locationID,
                                                      std::optional<std::string> iconName)
{
    const auto found = record(templateID);
    if (!found || !found->config.isTemplate) co_return;
    // Here the VM flag is set, and finishCopy is told to ignore the record's kind, so the result
    // is shown among the VMs in any case.
    auto request = CorvaneRequest::make<RequestKind::cloneVM>(
        {templateID.string(), std::move(newName), textOf(locationID), true, std::move(iconName)});
    co_await finishCopy(std::move(request), kCopyTimeout, false);
}

asio::awaitable<void> VMLibrary::linkedClone(UUID sourceID, std::string newName, std::optional<UUID> locationID)
{
    const auto source = record(sourceID);
    if (!source) co_return;
    // The check precedes the request, so a VM that isn't stopped costs no call to the service.
    if (source->state != runtime::VMRuntimeState::stopped) {
        presentError("Stop “" + source->config.name +
                     "” before making a linked clone — forking seals its current disk state.");
        co_return;
    }
    auto request = CorvaneRequest::make<RequestKind::linkedCloneVM>({sourceID.string(), std::move(newName), textOf(locationID)});
    // Unlike a full copy, a refusal is worded before the payload is read.
    const auto response = co_await sendUserAction(
        std::move(request),
        kLinkedCloneTimeout, "CorvaneService linkedCloneVM failed.");
    if (!response) co_return;
    std::string failure;
    try {
        const auto payload = response->decodeResult<VMMutationPayload>();
        co_await reloadLibrary(false);
        // The clone is shown as a VM without a look at its record. A missing or malformed id
        // leaves the selection as it is.
        if (const auto id = payload.vmID ? UUID::parse(*payload.vmID) : std::nullopt) showAsVM(*id);
        co_return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    presentError(std::move(failure));
}

asio::awaitable<void> VMLibrary::exportVM(UUID vmID, std::filesystem::path destinationFolder)
{
    if (!record(vmID)) co_return;
    // An export leaves the library unchanged, so there is no reload. The result can be dropped
    // because sendUserAction has already shown any error.
    auto request = CorvaneRequest::make<RequestKind::exportVM>({vmID.string(), destinationFolder.string()});
    (void)co_await sendUserAction(
        std::move(request), kCopyTimeout,
        "CorvaneService exportVM failed.");
}

void VMLibrary::revealInFinder(const UUID& vmID)
{
    const auto bundle = bundleURL(vmID);
    // Without a bundle path, or without a viewer callback in the environment, the call does
    // nothing.
    if (!bundle || !environment_->revealInFileViewer) return;
    environment_->revealInFileViewer(*bundle);
}

}  // namespace corvane::app
