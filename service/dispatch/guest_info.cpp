#include "service/dispatch/guest_info.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/json_coding.h"
#include "models/networks/custom_network_library.h"
#include "service/core/runner_client.h"
#include "service/core/service_error.h"
#include "service/core/vm_resolution.h"
#include "models/networks/guest_address_lookup.h"

namespace corvane::service {

namespace {

constexpr std::string_view kPlaceholderMACs[] = {"02:00:00:00:00:00", "00:00:00:00:00:00"};

// Interfaces of the guest's own making (loopback, tunnels, bridges,
// container networks) never stand for one of the VM's NICs.
constexpr std::string_view kExcludedNamePrefixes[] = {"lo",     "utun", "awdl",   "llw",  "bridge", "anpi",
                                                      "ap",     "gif",  "stf",    "docker", "veth", "virbr",
                                                      "cni",    "flannel", "tun", "tap"};

// A running VM's unmatched NIC ignores leases granted this long before its
// runner started: they belong to an earlier life of the address.
constexpr double kLeaseSlackSeconds = 120;

constexpr double kGuestInfoTimeout = 10;
constexpr double kStateQueryTimeout = 5;

std::string lowered(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool isPlaceholder(std::string_view canonical)
{
    return std::find(std::begin(kPlaceholderMACs), std::end(kPlaceholderMACs), canonical) != std::end(kPlaceholderMACs);
}

bool hasExcludedName(std::string_view name)
{
    const std::string lower = lowered(name);
    return std::any_of(std::begin(kExcludedNamePrefixes), std::end(kExcludedNamePrefixes),
                       [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

struct VMNIC {
    std::string mac;  // canonical
    std::optional<UUID> networkID;
};

std::vector<VMNIC> nicsOf(const VMConfig& config)
{
    std::vector<VMNIC> nics;
    nics.push_back({canonicalMACAddress(config.macAddress),
                    config.primaryNetworkMode == NICConfig::Mode::vmnet ? config.primaryNetworkID : std::nullopt});
    for (const auto& nic : config.additionalNICs)
        nics.push_back({canonicalMACAddress(nic.macAddress),
                        nic.mode == NICConfig::Mode::vmnet ? nic.networkID : std::nullopt});
    return nics;
}

std::vector<GuestIPAddressPayload> addressesOnly(const std::vector<std::string>& addresses)
{
    std::vector<GuestIPAddressPayload> result;
    for (const auto& address : addresses) result.push_back(GuestIPAddressPayload{address, std::nullopt});
    return result;
}

}  // namespace

std::string canonicalMACAddress(std::string_view mac)
{
    std::vector<unsigned> bytes;
    std::size_t start = 0;
    while (start <= mac.size()) {
        const std::size_t end = std::min(mac.find(':', start), mac.size());
        const std::string_view part = mac.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        unsigned value = 0;
        const auto [stop, error] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
        if (error != std::errc() || stop != part.data() + part.size() || value > 255) continue;
        bytes.push_back(value);
    }
    if (bytes.size() != 6) return lowered(mac);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string result;
    for (unsigned byte : bytes) {
        if (!result.empty()) result += ':';
        result += kDigits[byte >> 4];
        result += kDigits[byte & 0x0F];
    }
    return result;
}

std::optional<std::string> reservedAddressOfNIC(std::size_t index, std::string_view canonicalMAC,
                                                const std::vector<std::optional<UUID>>& nicNetworkIDs,
                                                const std::vector<CustomNetworkConfig>& networks)
{
    if (index >= nicNetworkIDs.size() || !nicNetworkIDs[index]) return std::nullopt;
    const auto network = std::find_if(networks.begin(), networks.end(),
                                      [&](const auto& candidate) { return candidate.id == *nicNetworkIDs[index]; });
    if (network == networks.end()) return std::nullopt;
    for (const auto& reservation : network->dhcpReservations)
        if (canonicalMACAddress(reservation.macAddress) == canonicalMAC) return reservation.ipAddress;
    return std::nullopt;
}

RunnerRecordPayload runnerRecordPayload(const RunnerRecord& record)
{
    return RunnerRecordPayload{record.vmID, record.pid, record.socketPath, formatISO8601Fractional(record.startedAt),
                               record.version, record.networkNote, record.bootNote, record.bootPending};
}

LibraryItem resolveScannedVM(const std::string& selector, const LibraryScan& scan)
{
    std::optional<std::vector<LibraryItem>> items = scan ? scan() : std::nullopt;
    if (!items)
        throw ServiceError::usage(
            "Corvane's background service couldn't read the VM library. Check that your storage locations are "
            "available, then try again.");
    return resolveVM(selector, *items);
}

GuestRunnerReport guestRunnerReport(const Json& reply)
{
    GuestRunnerReport report;
    if (!reply.is_object()) return report;
    const auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return report;
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return report;
    if (auto it = result->find("toolsConnected"); it != result->end() && it->is_boolean())
        report.toolsConnected = it->get<bool>();
    if (auto it = result->find("agentBuild"); it != result->end() && it->is_string())
        report.agentBuild = it->get<std::string>();
    if (auto it = result->find("agentOutdated"); it != result->end() && it->is_boolean())
        report.agentOutdated = it->get<bool>();
    if (auto it = result->find("environment"); it != result->end() && it->is_object()) {
        try {
            report.environment = fromJSON<GuestEnvironmentPayload>(*it);
        } catch (const std::exception&) {
            // An environment of another shape is no environment.
        }
    }
    return report;
}

VMGuestNetworkPayload assembleGuestNetworkPayload(const VMConfig& config, const std::string& state,
                                                  const GuestRunnerReport& report,
                                                  const std::optional<RunnerRecord>& runnerNow,
                                                  const std::vector<CustomNetworkConfig>& networks)
{
    const std::vector<VMNIC> nics = nicsOf(config);
    std::vector<std::optional<UUID>> networkIDs;
    for (const auto& nic : nics) networkIDs.push_back(nic.networkID);
    const std::vector<GuestNICPayload> guestNICs =
        report.environment ? report.environment->nics : std::vector<GuestNICPayload>{};

    // The guest's interfaces by the MAC they report; a later one of the same
    // MAC replaces an earlier one.
    std::map<std::string, GuestNICPayload> byMAC;
    std::vector<const GuestNICPayload*> unidentified;
    for (const auto& guest : guestNICs) {
        const std::optional<std::string> mac =
            guest.macAddress ? std::optional(canonicalMACAddress(*guest.macAddress)) : std::nullopt;
        if (mac && !isPlaceholder(*mac)) {
            byMAC[*mac] = guest;
        } else if (!hasExcludedName(guest.name) && !guest.ipv4.empty()) {
            unidentified.push_back(&guest);
        }
    }

    // Interfaces the guest didn't identify are matched to the VM's NICs by
    // the addresses the Mac sees for each NIC's MAC.
    if (!unidentified.empty()) {
        const auto leaseFile = dhcpLeaseFile();
        for (const auto& nic : nics) {
            if (byMAC.count(nic.mac)) continue;
            std::vector<std::string> seen = lookupARPAddresses(nic.mac);
            if (auto lease = lookupLeaseAddressesByMAC(leaseFile, std::nullopt, normalizeMACAddress(nic.mac)))
                seen.push_back(*lease);
            const GuestNICPayload* match = nullptr;
            for (const auto* guest : unidentified) {
                const bool shares = std::any_of(guest->ipv4.begin(), guest->ipv4.end(), [&](const auto& address) {
                    return std::find(seen.begin(), seen.end(), address.address) != seen.end();
                });
                if (shares) {
                    match = guest;
                    break;
                }
            }
            if (!match && nics.size() == 1 && unidentified.size() == 1) match = unidentified.front();
            if (match) byMAC[nic.mac] = *match;
        }
    }

    const bool running = state == "running";
    const std::optional<Date> leaseLimit =
        runnerNow ? std::optional(runnerNow->startedAt.addingSeconds(-kLeaseSlackSeconds)) : std::nullopt;
    VMGuestNetworkPayload payload;
    payload.vmID = config.id.string();
    payload.vmName = config.name;
    payload.state = state;
    payload.live = report.environment.has_value();
    payload.toolsConnected = report.toolsConnected;
    payload.environment = report.environment;
    payload.agentBuild = report.agentBuild;
    payload.agentOutdated = report.agentOutdated;
    for (std::size_t i = 0; i < nics.size(); ++i) {
        const std::string& mac = nics[i].mac;
        if (auto found = byMAC.find(mac); found != byMAC.end()) {
            payload.nics.push_back(GuestNICPayload{found->second.name, mac, found->second.ipv4, found->second.ipv6,
                                                   found->second.isUp});
            continue;
        }
        GuestNICPayload entry{i == 0 ? std::string("Primary NIC") : "NIC " + std::to_string(i + 1), mac, {}, {},
                              std::nullopt};
        if (running) {
            std::vector<std::string> addresses = lookupARPAddresses(mac);
            if (addresses.empty()) {
                if (auto lease = lookupLeaseAddressesByMAC(dhcpLeaseFile(), leaseLimit, normalizeMACAddress(mac)))
                    addresses.push_back(*lease);
            }
            if (addresses.empty()) {
                if (auto reserved = reservedAddressOfNIC(i, mac, networkIDs, networks))
                    addresses.push_back(*reserved);
            }
            if (addresses.empty() && i == 0 && config.cloudInit) {
                if (auto lease = lookupLeaseAddressesByName(dhcpLeaseFile(), leaseLimit, config.cloudInit->hostname))
                    addresses.push_back(*lease);
            }
            entry.ipv4 = addressesOnly(addresses);
        }
        payload.nics.push_back(std::move(entry));
    }
    return payload;
}

asio::awaitable<CaptureFramePayload> handleCaptureFrame(std::string selector, LibraryScan scan,
                                                        RunnerRegistry registry)
{
    const LibraryItem item = resolveScannedVM(selector, scan);
    const std::optional<RunnerRecord> record = registry.record(item.config.id.string());
    if (!record) throw ServiceError::notFound(std::string(kVMNotRunningText));

    const RunnerClient client(record->socketPath);
    const double timeout = runnerCommandTimeout("captureFrame");
    std::string command = "captureFrame";
    std::vector<std::string> arguments;
    Json reply;
    std::optional<std::string> sendFailure;
    try {
        reply = co_await client.sendAsync(std::move(command), std::move(arguments), timeout);
    } catch (const std::exception& error) {
        sendFailure = error.what();
    }
    if (sendFailure) throw ServiceError::socket(*sendFailure);

    RunnerEnvelope envelope = decodeRunnerReply(reply);
    if (!envelope.ok) throw ServiceError::socket(envelope.error.value_or("captureFrame returned an error."));
    CaptureFramePayload payload;
    payload.state = "captured";
    if (envelope.result) {
        if (const auto* state = envelope.result->member("state"); state && state->asString())
            payload.state = *state->asString();
        if (const auto* frame = envelope.result->member("frameData"); frame && frame->asString())
            payload.frameData = *frame->asString();
    }
    payload.runner = runnerRecordPayload(*record);
    payload.runnerResponse = std::move(envelope);
    co_return payload;
}

asio::awaitable<VMGuestNetworkPayload> handleGuestInfo(std::string selector, LibraryScan scan,
                                                       RunnerRegistry registry)
{
    const LibraryItem item = resolveScannedVM(selector, scan);
    const std::string vmID = item.config.id.string();

    std::optional<std::string> state;
    if (const auto record = registry.record(vmID)) state = runnerReportedState(*record, kStateQueryTimeout);
    if (!state) state = savedSessionState(item.bundle);

    GuestRunnerReport report;
    if (const auto record = registry.record(vmID)) {
        const RunnerClient client(record->socketPath);
        std::string command = "guestInfo";
        std::vector<std::string> arguments;
        try {
            const Json reply = co_await client.sendAsync(std::move(command), std::move(arguments), kGuestInfoTimeout);
            report = guestRunnerReport(reply);
        } catch (const std::exception&) {
            // No report: the Mac's own view still gives addresses.
        }
    }

    const std::vector<CustomNetworkConfig> networks =
        *state == "running" ? CustomNetworkLibrary::loadNetworks() : std::vector<CustomNetworkConfig>{};
    co_return assembleGuestNetworkPayload(item.config, *state, report, registry.record(vmID), networks);
}

}  // namespace corvane::service
