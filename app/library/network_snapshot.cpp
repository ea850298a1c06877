// The host network inventory the network views and the VM cards show, the
// firewall statuses beside it, and the count of VMs on a custom network.
#include <algorithm>

#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "platform/dispatch/task.h"

namespace corvane::app {

bool VMLibrary::isLiveRunState(runtime::VMRuntimeState state)
{
    return runtime::isActiveRunState(state);
}

void VMLibrary::setNetworkSnapshot(HostNetworkSnapshot value)
{
    networkSnapshot_ = std::move(value);
    observers_.notify(Field::networkSnapshot);
}

void VMLibrary::setFirewallStatuses(std::map<UUID, FirewallNetworkStatus> value)
{
    if (service_->firewallStatuses_ == value) return;
    service_->firewallStatuses_ = std::move(value);
    observers_.notify(Field::firewallStatuses);
}

asio::awaitable<void> VMLibrary::refreshNetworkSnapshot()
{
    auto capture = environment_->captureNetworkSnapshot;
    if (!capture) capture = &HostNetworkSnapshot::capture;
    // The tools block for as long as they run; the main queue goes on.
    const auto alive = lifetime();
    auto work = [capture] { return capture(); };
    auto snapshot = co_await dispatch::runBlocking(std::move(work));
    if (alive.expired()) co_return;
    setNetworkSnapshot(std::move(snapshot));
    lastNetworkSnapshotAt = environment_->now ? environment_->now() : Date::now();
    const auto taken = records_;
    for (const auto& record : taken) {
        if (!isLiveRunState(record.state)) continue;
        if (environment_->refreshGuestInfo)
            co_await environment_->refreshGuestInfo(record.id());
        else
            co_await guestInfo(record.id());
        if (alive.expired()) co_return;
    }
    if (environment_->rememberFirewallSubnets) environment_->rememberFirewallSubnets();
    if (environment_->refreshFirewallStatus) co_await environment_->refreshFirewallStatus(false);
}

int VMLibrary::countRecordsUsingNetwork(const UUID& networkID) const
{
    return static_cast<int>(std::count_if(records_.begin(), records_.end(), [&](const LibraryRecord& record) {
        return recordUsesNetwork(record, networkID);
    }));
}

}  // namespace corvane::app
