// What the library keeps of each guest: the service's last report of its
// guest tools, environment and network interfaces, merged so that a guest
// whose tools dropped off keeps its last known addresses; the address shown
// for a VM; and two actions on a VM, a macOS installation from a restore
// image and the guest tools disc.
#include <algorithm>
#include <cctype>
#include <exception>
#include <string>

#include "app/library/vm_library.h"
#include "app/library/vm_library_service.h"
#include "base/json_coding.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"

namespace corvane::app {

namespace {

constexpr double kGuestInfoTimeout = 15;
constexpr double kGuestActionTimeout = 30;

// One interface with an address of either family is enough. A report without interfaces gives
// false, as any_of does for an empty range.
bool hasAddress(const VMGuestNetworkPayload& payload)
{
    return std::any_of(payload.nics.begin(), payload.nics.end(),
                       [](const GuestNICPayload& nic) { return !nic.ipv4.empty() || !nic.ipv6.empty(); });
}

}  // namespace

std::optional<VMGuestNetworkPayload> VMLibrary::guestNetwork(const UUID& vmID) const
{
    const auto found = service_->guestNetworks_.find(vmID);
    if (found == service_->guestNetworks_.end()) return std::nullopt;
    return found->second;
}

// Asks the service for one guest's report and merges it into guestNetworks_. The id is taken by
// value because it is used again after the co_await, when a caller's object could be gone.
asio::awaitable<void> VMLibrary::guestInfo(UUID vmID)
{
    const auto found = record(vmID);
    if (!found || !isLiveRunState(found->state)) {
        // One change of the map, also when there was no entry.
        service_->guestNetworks_.erase(vmID);
        observers_.notify(Field::guestNetworks);
        co_return;
    }
    VMGuestNetworkPayload reply;
    try {
        auto request = CorvaneRequest::make<RequestKind::guestInfo>({vmID.string()});
        const auto response =
            co_await service_->client_.send(std::move(request), kGuestInfoTimeout);
        reply = response.decodeResult<VMGuestNetworkPayload>();
    } catch (const std::exception&) {
        // A failed request and a reply that doesn't decode end alike: the stored entry stays and
        // observers hear nothing.
        co_return;
    }
    // Read and written without suspending in between.
    const auto stored = guestNetwork(vmID);
    // An empty value erases the entry. Each call notifies once, whether or not anything differs,
    // so the branches below compare before they call it.
    const auto store = [&](std::optional<VMGuestNetworkPayload> value) {
        if (value) service_->guestNetworks_[vmID] = std::move(*value);
        else service_->guestNetworks_.erase(vmID);
        observers_.notify(Field::guestNetworks);
    };
    if (reply.live) {
        if (!stored || !(*stored == reply)) store(reply);
        co_return;
    }
    // Without a tools flag the reply says nothing that could be merged, so the entry stays as it
    // was.
    if (!reply.toolsConnected) co_return;
    if (!*reply.toolsConnected) {
        // With the tools disconnected, the reply replaces the entry if it carries an address, and
        // otherwise the entry goes. The test stores when just one side exists or when both differ;
        // *stored is read only once both are known to exist.
        std::optional<VMGuestNetworkPayload> candidate;
        if (hasAddress(reply)) candidate = reply;
        if (candidate.has_value() != stored.has_value() || (candidate && !(*candidate == *stored))) store(candidate);
        co_return;
    }
    if (!stored) {
        store(reply);
        co_return;
    }
    // A new build number alone is not stored: with "1.4" kept and the flags unchanged, a reply
    // with "1.5" leaves "1.4" in the entry.
    if (stored->toolsConnected == std::optional<bool>(true) && stored->agentOutdated == reply.agentOutdated) co_return;
    // The tools are back without the guest's report: keep what is known of
    // its environment and interfaces.
    auto merged = *stored;
    merged.toolsConnected = true;
    merged.agentBuild = reply.agentBuild;
    merged.agentOutdated = reply.agentOutdated;
    store(std::move(merged));
}

// Both sides are normalized, so the case of the letters and dropped leading zeros don't matter.
// Interfaces without a MAC address are passed over, and the caller gets a copy of the first match.
std::optional<GuestNICPayload> VMLibrary::guestNetworkEntry(std::string_view macAddress) const
{
    const auto wanted = normalizedMACAddress(macAddress);
    for (const auto& [vm, payload] : service_->guestNetworks_)
        for (const auto& nic : payload.nics)
            if (nic.macAddress && normalizedMACAddress(*nic.macAddress) == wanted) return nic;
    return std::nullopt;
}

// Tries the guest's own report first and the host's knowledge second. A VM that is not live has no
// address, even if an old one is still known.
std::optional<std::string> VMLibrary::guestIPAddress(const LibraryRecord& record) const
{
    if (!isLiveRunState(record.state)) return std::nullopt;
    // An interface with IPv6 addresses alone doesn't answer here and falls through to the host
    // lookup.
    if (const auto nic = guestNetworkEntry(record.config.macAddress); nic && !nic->ipv4.empty())
        return nic->ipv4.front().address;
    const auto mac = normalizedMACAddress(record.config.macAddress);
    // When this function is set its answer is final, also when it finds nothing; the snapshot is
    // consulted only without it.
    if (environment_->hostAddressForMAC) return environment_->hostAddressForMAC(mac);
    const auto found = networkSnapshot_.ipByMAC.find(mac);
    if (found == networkSnapshot_.ipByMAC.end()) return std::nullopt;
    return found->second;
}

// An unknown VM ends the call without a request or a message. The run state is not checked here.
asio::awaitable<void> VMLibrary::installMacOS(UUID vmID, std::string ipswPath)
{
    if (!record(vmID)) co_return;
    auto request = CorvaneRequest::make<RequestKind::installMacOS>({vmID.string(), std::move(ipswPath)});
    (void)co_await sendUserAction(std::move(request),
                                  kGuestActionTimeout, "CorvaneService installMacOS failed.");
}

asio::awaitable<void> VMLibrary::attachGuestTools(UUID vmID)
{
    const auto found = record(vmID);
    if (!found) co_return;
    if (!isLiveRunState(found->state)) {
        // The disc is attached when the VM next boots.
        auto edited = found->config;
        // The change is made to a copy and handed to saveConfig; the library's own record is not
        // touched here.
        edited.guestTools.enabled = true;
        edited.guestTools.attachInstallerOnBoot = true;
        if (environment_->saveConfig) co_await environment_->saveConfig(std::move(edited));
        co_return;
    }
    if (!found->config.guestTools.allowRuntimeUSBAttach) {
        presentError("Runtime guest tools attach is disabled for this VM. The agent image will be available on next "
                     "boot.");
        co_return;
    }
    std::string failure;
    try {
        auto request = CorvaneRequest::make<RequestKind::attachAgentImage>({vmID.string()});
        const auto response = co_await service_->client_.send(std::move(request),
                                                    kGuestActionTimeout);
        if (response.ok) co_return;
        failure = response.error.value_or("CorvaneService agent attach failed.");
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // An unsuccessful response and a thrown exception both arrive here with their text in failure;
    // success has returned already.
    presentError("Could not attach agent image at runtime: " + failure +
                 ". It will be available on next boot if Guest Tools are enabled.");
}

}  // namespace corvane::app
