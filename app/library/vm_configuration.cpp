// Saving an edited configuration with its change impact, and the disk and
// installer-image actions: the service edits the bundle, the library reloads
// its copy.
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/task.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

namespace {

using K = RequestKind;

constexpr double kConfigTimeout = 30;
constexpr double kDiskTimeout = 30;
// A conversion copies the whole image.
constexpr double kConversionTimeout = 3600;

// A format other than asif is written as "raw", so a new DiskFormat value needs a case of its own
// here. The view points at a string literal and stays valid after the return.
std::string_view diskFormatText(DiskFormat format)
{
    return format == DiskFormat::asif ? "asif" : "raw";
}

}  // namespace

// Observers are told only when the value differs, so storing an equal impact, or none over none,
// is silent. The assignment comes before the notice so that an observer reading the field sees the
// new value.
void VMLibrary::setLastConfigMutationImpact(std::optional<ConfigMutationImpact> value)
{
    if (service_->lastConfigMutationImpact_ == value) return;
    service_->lastConfigMutationImpact_ = std::move(value);
    observers_.notify(Field::lastConfigMutationImpact);
}

// Gives the impact the service reported, or none. None has several meanings: encoding failed, the
// service refused, the reply named no impact, or the reload after a successful save failed. So
// none alone doesn't tell the caller that nothing was saved.
asio::awaitable<std::optional<ConfigMutationImpact>> VMLibrary::updateConfig(VMConfig edited,
                                                                             std::optional<VMConfig> base)
{
    std::string editedJSON;
    try {
        // Encoded before a request is built, so a configuration that can't be written is shown as
        // an error and nothing is sent.
        editedJSON = encodeJSON(edited);
    } catch (const std::exception& error) {
        presentError(std::string(error.what()));
        co_return std::nullopt;
    }
    // The record's configuration is read before anything is sent.
    if (!base)
        if (const auto current = record(edited.id)) base = current->config;
    const std::string vmID = edited.id.string();
    std::optional<CorvaneRequest> request;
    if (base) {
        try {
            // The edited text is copied here, not moved: if encoding the base throws, the request
            // for the whole configuration below still needs it.
            request = CorvaneRequest::make<K::updateConfigMerge>(
                {.vmID = vmID, .baseConfigData = Bytes(encodeJSON(*base)), .newConfigData = Bytes(editedJSON)});
        } catch (const std::exception&) {
            // A base that can't be written: the whole configuration goes.
        }
    }
    // There is no request yet when the caller gave no base and the library has no record, or when
    // the merge request couldn't be built.
    if (!request)
        request = CorvaneRequest::make<K::updateConfig>({.vmID = vmID, .configData = Bytes(std::move(editedJSON))});

    const ActionReply reply = co_await sendAction(std::move(*request), kConfigTimeout,
                                                  "CorvaneService updateConfig failed.");
    if (reply.failure) {
        presentError(*reply.failure);
        co_return std::nullopt;
    }
    std::optional<VMMutationPayload> payload;
    try {
        payload = reply.response->decodeResult<VMMutationPayload>();
    } catch (const std::exception&) {
        // Saved all the same; the reload below brings the stored state.
    }
    std::optional<ConfigMutationImpact> impact = payload ? payload->configImpact : std::nullopt;
    // Stored before the reload, so a reload that fails leaves the new impact in place. A reply
    // without one stores none and so drops the impact of an earlier save.
    setLastConfigMutationImpact(impact);
    // A returned configuration that could be applied spares the reload. When there is none, or
    // applying it gives false, the library is read again.
    if (payload && payload->config && applyConfigMutationResult(*payload->config)) co_return impact;
    try {
        co_await reloadLibrary(false);
    } catch (const std::system_error& error) {
        // Cancellation is passed on to whoever awaits this and isn't shown as a failure.
        if (dispatch::isCancellation(error)) throw;
        presentError(std::string(error.what()));
        co_return std::nullopt;
    } catch (const std::exception& error) {
        presentError(std::string(error.what()));
        co_return std::nullopt;
    }
    co_return impact;
}

// The request and the fallback text are taken by value, so the coroutine owns them after the
// caller's temporaries are gone. A refusal returns before the reload, since it leaves nothing new
// to read.
asio::awaitable<void> VMLibrary::runDiskAction(CorvaneRequest request, double timeout, std::string fallback)
{
    const ActionReply reply = co_await sendAction(std::move(request), timeout, std::move(fallback));
    if (reply.failure) {
        presentError(*reply.failure);
        co_return;
    }
    co_await reloadShowingFailure();
}

// No record is looked up first, here or in the other disk actions: an id the library doesn't list
// is sent too, and the service decides.
asio::awaitable<void> VMLibrary::addDisk(UUID vmID, std::uint64_t sizeGB, DiskFormat format)
{
    auto request = CorvaneRequest::make<K::addDisk>(
        {.vmID = vmID.string(), .sizeGB = sizeGB, .format = std::string(diskFormatText(format))});
    co_await runDiskAction(std::move(request), kDiskTimeout, "CorvaneService addDisk failed.");
}

asio::awaitable<void> VMLibrary::convertDiskToASIF(UUID vmID, std::string fileName)
{
    auto request = CorvaneRequest::make<K::convertDiskToASIF>({.vmID = vmID.string(), .fileName = std::move(fileName)});
    co_await runDiskAction(
        std::move(request),
        kConversionTimeout, "CorvaneService convertDiskToASIF failed.");
}

asio::awaitable<void> VMLibrary::removeDisk(UUID vmID, UUID diskID)
{
    auto request = CorvaneRequest::make<K::removeDisk>({.vmID = vmID.string(), .diskID = diskID.string()});
    co_await runDiskAction(std::move(request),
                           kDiskTimeout, "CorvaneService removeDisk failed.");
}

asio::awaitable<void> VMLibrary::expandDisk(UUID vmID, std::string fileName, std::uint64_t newSizeGB)
{
    auto request = CorvaneRequest::make<K::expandDisk>(
        {.vmID = vmID.string(), .fileName = std::move(fileName), .newSizeGB = newSizeGB});
    co_await runDiskAction(std::move(request), kDiskTimeout, "CorvaneService expandDisk failed.");
}

asio::awaitable<void> VMLibrary::attachISO(UUID vmID, std::string path)
{
    auto request = CorvaneRequest::make<K::attachISO>({.vmID = vmID.string(), .path = std::move(path)});
    co_await runDiskAction(std::move(request),
                           kDiskTimeout, "CorvaneService attachISO failed.");
}

asio::awaitable<void> VMLibrary::detachISO(UUID vmID)
{
    auto request = CorvaneRequest::make<K::detachISO>({vmID.string()});
    co_await runDiskAction(std::move(request), kDiskTimeout,
                           "CorvaneService detachISO failed.");
}

}  // namespace corvane::app
