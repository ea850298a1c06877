/*
 * Adapts the library and the platform to the plain values and callbacks that the networks views
 * take. Records become VM entries, guest addresses become a lookup function, and a VLAN change
 * gets an environment of closures over the helper client, the interface manager and the library.
 * Those closures can run long after they are made, so the ones that use the library first check
 * that it still exists.
 */
#include "app/networks/widgets/network_view_support.h"

#include "app/foundation/admin_helper_client.h"
#include "app/library/vm_library.h"
#include "platform/dispatch/task.h"
#include "platform/ui/qt_named_colour.h"
#include "platform/vz/configuration.h"
#include "protocol/records/durable_operation.h"

namespace corvane::app {

// One entry for each record, in the library's order and whatever its state; nothing is filtered
// here.
std::vector<NetworkVM> networkVMs(const VMLibrary& library)
{
    std::vector<NetworkVM> vms;
    for (const auto& record : library.records()) vms.push_back({record.config, record.state});
    return vms;
}

std::function<std::optional<std::string>(const std::string& mac)> guestAddressLookup(const VMLibrary& library)
{
    // Holds the library by reference and asks it at each call, so the function must not be kept
    // longer than the library.
    return [&library](const std::string& mac) -> std::optional<std::string> {
        const auto entry = library.guestNetworkEntry(mac);
        // An unknown MAC and a guest that has reported no IPv4 address give the same answer, and
        // front below needs a list that is not empty.
        if (!entry || entry->ipv4.empty()) return std::nullopt;
        return entry->ipv4.front().address;
    };
}

QColor statusColour(StatusColour colour, const QPalette& palette)
{
    switch (colour) {
    case StatusColour::secondary: return ui::namedColour(ui::NamedColour::secondaryLabel, palette);
    case StatusColour::green: return ui::namedColour(ui::NamedColour::systemGreen, palette);
    case StatusColour::blue: return ui::namedColour(ui::NamedColour::systemBlue, palette);
    case StatusColour::orange: return ui::namedColour(ui::NamedColour::systemOrange, palette);
    case StatusColour::red: return ui::namedColour(ui::NamedColour::systemRed, palette);
    }
    // Reached just by a value outside the enumerators, as the cases above all return.
    return ui::namedColour(ui::NamedColour::secondaryLabel, palette);
}

VLANChangeEnvironment libraryVLANEnvironment(VMLibrary& library)
{
    VLANChangeEnvironment environment;
    // Asked at each call and not stored, so a helper enabled later is noticed.
    environment.helperEnabled = [] { return AdminHelperClient::daemonStatus() == launchd::ServiceStatus::enabled; };
    environment.helperCreate = &AdminHelperClient::createVLAN;
    environment.helperDelete = &AdminHelperClient::deleteVLAN;
    environment.inAppCreate = [](std::string name, long long tag, std::string parentBSD) {
        return VLANInterfaceManager::create(name, tag, parentBSD);
    };
    environment.inAppRemove = [](std::string bsdName) { VLANInterfaceManager::remove(bsdName); };
    // A handle that expires with the library and does not keep it alive. The three closures below
    // each hold a copy.
    const auto alive = library.lifetime();
    environment.recordActivity = [&library, alive](std::string title, std::string detail,
                                                   std::optional<std::string> failure) {
        if (alive.expired()) return;
        // Spawned and not awaited: the caller goes on before the activity is recorded.
        dispatch::spawn(dispatch::Queue::main(), library.recordActivity(DurableOperationKind::networkChange,
                                                                        std::move(title), std::move(detail),
                                                                        std::move(failure)));
    };
    // A coroutine that reads its captures from the closure, so the environment must stay alive
    // until the refresh has finished. The check runs when the coroutine is started, not when it is
    // created.
    environment.refreshNetworkSnapshot = [&library, alive]() -> asio::awaitable<void> {
        if (alive.expired()) co_return;
        co_await library.refreshNetworkSnapshot();
    };
    environment.presentError = [&library, alive](std::string message) {
        if (!alive.expired()) library.presentError(std::move(message));
    };
    return environment;
}

NetworksViewsServices defaultNetworksViewsServices()
{
    NetworksViewsServices services;
    services.bridgeableInterfaces = [] {
        std::set<std::string> names;
        for (const auto& interface : vz::bridgedNetworkInterfaces()) names.insert(interface.identifier);
        return names;
    };
    services.vlanEnvironment = &libraryVLANEnvironment;
    services.physicalInterfaces = &VLANInterfaceManager::availablePhysicalInterfaces;
    return services;
}

}  // namespace corvane::app
