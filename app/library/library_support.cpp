// Small routines of the library model that its loads, configuration changes,
// custom-network edits and long-running actions rely on.
#include <algorithm>
#include <exception>
#include <string>

#include "app/library/operation_progress.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "base/json_coding.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app {

// Returns false, with records_ untouched, when the value doesn't decode as a configuration or its
// id matches no record. On success only the configuration is replaced; the record's state,
// snapshots and runner fields stay.
bool VMLibrary::applyConfigMutationResult(const JSONValue& value)
{
    VMConfig config;
    try {
        // The generic value is encoded and decoded again to get a typed configuration. This comes
        // before any change, so a failure has nothing to undo.
        config = decodeJSON<VMConfig>(encodeJSON(value));
    } catch (const std::exception&) {
        return false;
    }
    const auto found = std::find_if(records_.begin(), records_.end(),
                                    [&](const LibraryRecord& record) { return record.id() == config.id; });
    if (found == records_.end()) return false;
    // edit puts a fresh copy in the list, so lists copied from records_ earlier keep the old
    // configuration and can tell that the row changed.
    auto& changed = records_.edit(found);
    changed.config = std::move(config);
    // Read before the notice, whose observers may replace the list.
    const bool inBundle = changed.bundlePath.has_value();
    notifyRecords();
    // The hook may be unset, hence the test before the call. It runs after the notice, and only
    // for a VM with a bundle path.
    if (inBundle && environment_->decorateBundleIcons) environment_->decorateBundleIcons();
    return true;
}

// `compared` is what decides whether anything changed, `stored` is what goes into the list.
// `compared` must come without the two serialized fields, because they are cleared from the
// existing entry before the comparison; with them set, it would count as changed.
VMLibrary::NetworkUpsert VMLibrary::upsertCustomNetwork(std::vector<CustomNetworkConfig>& networks, const UUID& id,
                                                        const CustomNetworkConfig& compared, CustomNetworkConfig stored)
{
    NetworkUpsert result;
    const auto found = std::find_if(networks.begin(), networks.end(),
                                    [&](const CustomNetworkConfig& network) { return network.id == id; });
    // A new network is appended with the serialized fields just as the caller gave them. It is
    // copied into the list first, so that `stored` can then be moved into the result.
    if (found == networks.end()) {
        result.changed = true;
        result.appended = true;
        networks.push_back(stored);
        result.stored = std::move(stored);
        return result;
    }
    // A copy, because the entry itself must keep its serialized fields for the lines below. An
    // entry that differs from `compared` in nothing but those two fields gives `changed` as false.
    CustomNetworkConfig previous = *found;
    previous.serializedNetwork.reset();
    previous.serializedByPID.reset();
    result.changed = !(previous == compared);
    // Carried over before the entry is overwritten, or the values it holds would be lost. The
    // overwrite happens even when `changed` is false.
    stored.serializedNetwork = found->serializedNetwork;
    stored.serializedByPID = found->serializedByPID;
    *found = stored;
    result.stored = std::move(stored);
    return result;
}

void VMLibrary::removeCustomNetwork(std::vector<CustomNetworkConfig>& networks, const UUID& id)
{
    // Removes every entry with this id; an unknown id leaves the list as it is.
    std::erase_if(networks, [&](const CustomNetworkConfig& network) { return network.id == id; });
}

bool VMLibrary::recordUsesNetwork(const LibraryRecord& record, const UUID& networkID)
{
    const auto& config = record.config;
    // The mode is checked along with the id, so a network id on an interface in another mode
    // doesn't count as use.
    if (config.primaryNetworkMode == NICConfig::Mode::vmnet && config.primaryNetworkID == networkID) return true;
    return std::any_of(config.additionalNICs.begin(), config.additionalNICs.end(), [&](const NICConfig& nic) {
        return nic.mode == NICConfig::Mode::vmnet && nic.networkID == networkID;
    });
}

void VMLibrary::trackOperationProgress(std::shared_ptr<VMOperationProgress> progress)
{
    // Drops only finished operations of the same VM. If VM A has one finished and one running and
    // VM B has one finished, a new one for A leaves A's running one, B's finished one and the new
    // one. `progress` must not be null, as the filter reads its VM.
    auto kept = activeOperations_;
    std::erase_if(kept, [&](const std::shared_ptr<VMOperationProgress>& entry) {
        return entry->vmID() == progress->vmID() && entry->isComplete();
    });
    setActiveOperations(std::move(kept));
    // Copied afresh from the member, so the addition builds on the list as it stands after the
    // first setter call.
    auto grown = activeOperations_;
    grown.push_back(std::move(progress));
    setActiveOperations(std::move(grown));
}

// The texts are taken by value, so the coroutine owns them however long it is suspended and the
// caller's strings may go away.
asio::awaitable<void> VMLibrary::recordActivity(DurableOperationKind kind, std::string title,
                                                std::optional<std::string> detail, std::optional<std::string> failed)
{
    RequestArguments<RequestKind::recordActivity> arguments;
    arguments.kind = std::string(enumName(kind));
    arguments.title = std::move(title);
    arguments.detail = std::move(detail);
    arguments.failed = std::move(failed);
    try {
        // A failed send is swallowed: the entry is lost, and the action being recorded carries on
        // as if it had been written. The caller gets no sign of it.
        co_await service_->client_.send(CorvaneRequest::make<RequestKind::recordActivity>(std::move(arguments)), 30);
    } catch (const std::exception&) {
    }
}

}  // namespace corvane::app
