/*
 * Turns a stored network record into a live vmnet network, and frees reservations that nobody can
 * join any more. reserveNetwork wraps createNetwork, which lets go of a dead publisher's
 * generation, builds the configuration with makeConfiguration and then asks vmnet up to five
 * times. There are two layers of retries: the inner one repeats only the vmnet call on a transient
 * status, the outer one repeats the whole creation after a teardown. Refusals travel as
 * HostNetworkError with a finished message. The coroutines take the record by value, so it lives
 * in their frame across the waits.
 */
#include "networkhost/vmnet_network_factory.h"

#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "models/networks/custom_network_library.h"
#include "networkhost/host_errors.h"
#include "networkhost/network_host_log.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"
#include "platform/vmnet/serialized_form.h"

namespace corvane::networkhost {
namespace {

using namespace std::chrono_literals;

// Only these statuses earn another attempt in createNetwork. Others, such as an invalid argument
// or a missing authorization, end the creation at once.
bool isTransient(vmnet::Status status) {
    return status == vmnet::kFailure || status == vmnet::kMemoryFailure || status == vmnet::kSetupIncomplete ||
           status == vmnet::kSharingServiceBusy;
}

// An empty string counts as absent, so a record with "" as its subnet is treated like one without
// a subnet.
bool presentAndNotEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string quotedName(const CustomNetworkConfig& record) { return "'" + record.name + "'"; }

// Being noreturn, it lets callers dereference an optional right after the check that calls it.
[[noreturn]] void fail(std::string message) { throw HostNetworkError(message); }

// A wait that ends early when the task is cancelled: the attempts go on.
asio::awaitable<void> waitCountingInterruptionAsDone(dispatch::Duration delay) {
    try {
        co_await dispatch::sleepFor(delay);
    } catch (const std::system_error&) {
    }
}

// Takes full dotted-decimal notation only, so "10.1" is refused. The address comes back in network
// byte order.
std::optional<in_addr> parseIPv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return address;
}

// Colon-separated hexadecimal bytes; empty pieces and pieces that are no
// byte are skipped, so the caller checks that six remain.
std::vector<std::uint8_t> macBytes(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;
    while (start <= text.size()) {
        // For the last piece find returns npos, which is cut to the text's size; start then
        // becomes size + 1 and the loop ends. With "a:0B" start goes 0, 2, 5 and the bytes are
        // 0x0A and 0x0B.
        const std::size_t end = std::min(text.find(':', start), text.size());
        const std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        unsigned value = 0;
        bool readable = true;
        for (const char c : piece) {
            int digit = -1;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            // Testing the value before it is multiplied keeps it at 0xFF or below, however long
            // the piece. "1FF" fails at its third digit because the value is already 0x1F, while
            // "00F" passes as 0x0F.
            if (digit < 0 || value > 0xF) {
                readable = false;
                break;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        if (readable && value <= 0xFF) bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// Signal 0 delivers nothing and only checks that the process could be signalled. The test for a
// positive pid matters because kill takes 0 and negative numbers as process groups. A process this
// user may not signal counts as absent.
bool processCanBeSignalled(std::int32_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace

std::string vmnetStatusText(vmnet::Status status) {
    switch (status) {
    case vmnet::kSuccess: return "success";
    case vmnet::kFailure: return "general failure (VMNET_FAILURE)";
    case vmnet::kMemoryFailure: return "memory allocation failure";
    case vmnet::kInvalidArgument: return "invalid argument";
    case vmnet::kSetupIncomplete: return "setup incomplete";
    case vmnet::kInvalidAccess: return "permission denied";
    case vmnet::kSharingServiceBusy: return "sharing service busy";
    case vmnet::kNotAuthorized: return "not authorized";
    default: return "status " + std::to_string(status);
    }
}

std::string reservationFailureMessage(const CustomNetworkConfig& record, vmnet::Status status) {
    std::string message = "Could not reserve custom network " + quotedName(record) + ": " + vmnetStatusText(status) + ".";
    // The "/24" can be fixed text because makeConfiguration accepts no mask but 255.255.255.0.
    if (status == vmnet::kFailure && record.ipv4Subnet)
        message += " Subnet " + *record.ipv4Subnet + "/24 is retained by another live network generation.";
    else if (status == vmnet::kInvalidAccess || status == vmnet::kNotAuthorized)
        message += " CorvaneNetworkHost is not authorized for com.apple.vm.networking.";
    return message;
}

// On a shared network without IPv4 NAT the answer is false even with an enabled firewall; NAT66
// and router advertisement then follow the record's own switches.
bool firewallRestrictsIPv6(const CustomNetworkConfig& record) {
    return record.firewall && record.firewall->enabled &&
           (record.mode == CustomNetworkConfig::NetworkMode::hostOnly || record.nat44Enabled);
}

// A failed copy and an outcome other than encoded both end as none; the caller doesn't learn which
// it was or the status behind it.
std::optional<std::string> serializationData(const vmnet::Network& network) {
    vmnet::Status status = 0;
    const auto object = vmnet::networkCopySerialization(network, &status);
    if (!object) return std::nullopt;
    const auto encoded = vmnet::encodeNetworkSerialization(*object);
    if (encoded.outcome != vmnet::EncodedSerialization::Outcome::encoded) return std::nullopt;
    return encoded.bytes;
}

vmnet::XPCObject xpcSerialization(std::string_view bytes) { return vmnet::decodeNetworkSerialization(bytes); }

// Settings are applied in a fixed order and the first refusal throws, so a partly filled
// configuration never reaches the caller. The feature switches are only ever turned off here: one
// that is on in the record means leaving the new configuration as it came.
std::shared_ptr<vmnet::NetworkConfiguration> makeConfiguration(const CustomNetworkConfig& record) {
    using Mode = CustomNetworkConfig::NetworkMode;
    const std::string name = quotedName(record);
    const bool hostOnly = record.mode == Mode::hostOnly;
    vmnet::Status status = 0;
    auto configuration =
        vmnet::networkConfigurationCreate(hostOnly ? vmnet::Mode::hostOnly : vmnet::Mode::shared, &status);
    if (!configuration) fail("Could not create vmnet configuration for " + name + ".");

    // An uplink in a host-only record is passed over without an error.
    if (!hostOnly && presentAndNotEmpty(record.externalInterface)) {
        status = configuration->setExternalInterface(*record.externalInterface);
        if (status != vmnet::kSuccess)
            fail("Custom network " + name + " rejected uplink '" + *record.externalInterface +
                 "': " + vmnetStatusText(status) + ".");
    }

    const bool restrictsIPv6 = firewallRestrictsIPv6(record);
    if (hostOnly || !record.nat44Enabled) configuration->disableNat44();
    // A shared record with NAT44, NAT66 and an enabled firewall keeps NAT44 but loses NAT66, and
    // router advertisement below, although its own switches are on.
    if (hostOnly || !record.nat66Enabled || restrictsIPv6) configuration->disableNat66();
    if (!record.dhcpEnabled) configuration->disableDHCP();
    if (hostOnly || !record.dnsProxyEnabled) configuration->disableDNSProxy();
    if (!record.routerAdvertisementEnabled || restrictsIPv6) configuration->disableRouterAdvertisement();

    if (presentAndNotEmpty(record.ipv4Subnet)) {
        const std::string& subnet = *record.ipv4Subnet;
        const std::string mask = presentAndNotEmpty(record.ipv4Mask) ? *record.ipv4Mask : "255.255.255.0";
        if (!hostOnly) fail("Custom network " + name + ": Shared networks cannot use an explicit IPv4 subnet.");
        if (!subnet.starts_with("192.168.") || mask != "255.255.255.0")
            fail("Custom network " + name + ": explicit vmnet subnets must be 192.168.x.0/24.");
        const auto subnetAddress = parseIPv4(subnet);
        const auto maskAddress = parseIPv4(mask);
        if (!subnetAddress || !maskAddress) fail("Custom network " + name + " has an invalid IPv4 subnet.");
        status = configuration->setIPv4Subnet(*subnetAddress, *maskAddress);
        if (status != vmnet::kSuccess)
            fail("Custom network " + name + " rejected subnet " + subnet + "/" + mask + ": " +
                 vmnetStatusText(status) + ".");
    }

    if (presentAndNotEmpty(record.ipv6Prefix)) {
        in6_addr prefix{};
        if (::inet_pton(AF_INET6, record.ipv6Prefix->c_str(), &prefix) != 1)
            fail("Custom network " + name + " has an invalid IPv6 prefix.");
        status = configuration->setIPv6Prefix(prefix, record.ipv6PrefixLength.value_or(64));
        if (status != vmnet::kSuccess)
            fail("Custom network " + name + " rejected IPv6 prefix " + *record.ipv6Prefix + ": " +
                 vmnetStatusText(status) + ".");
    }

    // An MTU of 0 is treated like a missing one and leaves vmnet's own value in place.
    if (record.mtu && *record.mtu >= 1) {
        // vmnet takes 32 bits; a larger MTU is no value it could accept.
        status = *record.mtu > std::numeric_limits<std::uint32_t>::max()
                     ? vmnet::kInvalidArgument
                     : configuration->setMTU(static_cast<std::uint32_t>(*record.mtu));
        if (status != vmnet::kSuccess)
            fail("Custom network " + name + " rejected MTU " + std::to_string(*record.mtu) + ": " +
                 vmnetStatusText(status) + ".");
    }

    for (const auto& forward : record.portForwards) {
        const auto address = parseIPv4(forward.internalAddress);
        if (!address) fail("Custom network " + name + " has an invalid port-forward address.");
        vmnet::PortForwardingRule rule;
        // These are the IP protocol numbers of UDP (17) and TCP (6).
        rule.protocol = forward.proto == NetworkPortForwardRule::Proto::udp ? 17 : 6;
        rule.addressFamily = AF_INET;
        rule.internalPort = forward.internalPort;
        rule.externalPort = forward.externalPort;
        rule.internalAddress = *address;
        status = configuration->addPortForwardingRule(rule);
        if (status != vmnet::kSuccess)
            fail("Custom network " + name + " rejected a port forward: " + vmnetStatusText(status) + ".");
    }

    for (const auto& reservation : record.dhcpReservations) {
        const auto bytes = macBytes(reservation.macAddress);
        const auto address = parseIPv4(reservation.ipAddress);
        // macBytes drops what it can't read, so the count is what exposes a bad address:
        // "02:00:00:00:zz:01" leaves five bytes and is refused. The check also has to come before
        // the copy into the entry's address.
        if (bytes.size() != 6 || !address) fail("Custom network " + name + " has an invalid DHCP reservation.");
        vmnet::DHCPReservation entry;
        std::copy(bytes.begin(), bytes.end(), entry.etherAddress.begin());
        entry.address = *address;
        status = configuration->addDHCPReservation(entry);
        if (status != vmnet::kSuccess)
            fail("Custom network " + name + " rejected a DHCP reservation: " + vmnetStatusText(status) + ".");
    }
    return configuration;
}

asio::awaitable<std::shared_ptr<vmnet::Network>> createNetwork(CustomNetworkConfig record) {
    // A generation whose host died still holds its subnet: joining and
    // letting go of it frees the reservation before the fresh one.
    if (record.serializedNetwork && !(record.serializedByPID && processCanBeSignalled(*record.serializedByPID))) {
        // A failed join is no error: the status is ignored and the creation goes on without the
        // pause. A record that names no publisher pid also takes this path.
        vmnet::Status ignored = 0;
        auto stale = vmnet::networkCreateWithSerialization(xpcSerialization(record.serializedNetwork->data), &ignored);
        if (stale) {
            // The network has to be let go before the pause; held until the end of the block, it
            // would keep its subnet through the very wait meant for freeing it.
            stale.reset();
            co_await waitCountingInterruptionAsDone(500ms);
        }
    }
    // Built once and used for all five attempts. A refused setting throws from here, before vmnet
    // is asked for a network.
    auto configuration = makeConfiguration(record);
    // Four waits lie between five attempts, 3 s in all. The loop leaves at attempt 4 before it
    // would index past the last entry.
    static constexpr dispatch::Duration kWaits[] = {200ms, 400ms, 800ms, 1600ms};
    vmnet::Status status = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Cleared for each attempt, so the message after the loop tells of the last attempt and
        // not of an earlier one.
        status = 0;
        if (auto network = vmnet::networkCreate(*configuration, &status)) co_return network;
        if (!isTransient(status) || attempt == 4) break;
        co_await waitCountingInterruptionAsDone(kWaits[attempt]);
    }
    fail(reservationFailureMessage(record, status));
}

asio::awaitable<std::shared_ptr<vmnet::Network>> reserveNetwork(CustomNetworkConfig record, bool fresh) {
    // With fresh set, attempts 0 to 4 make five creations with 1 + 2 + 3 + 4 = 10 s of waits
    // between them, each creation with its own inner retries. Otherwise the first error goes
    // straight to the caller.
    const int extraAttempts = fresh ? 4 : 0;
    for (int attempt = 0;; ++attempt) {
        std::string failure;
        try {
            co_return co_await createNetwork(record);
        } catch (const HostNetworkError& error) {
            // Each HostNetworkError counts here, a refused setting as much as a busy vmnet; other
            // exceptions pass through at once.
            if (attempt >= extraAttempts) throw;
            // The message is carried out of the handler because C++ allows no co_await inside a
            // catch block, and the wait follows below.
            failure = error.message();
        }
        const int seconds = attempt + 1;
        networkHostLog("Custom network " + quotedName(record) + ": fresh reservation not ready (" + failure +
                       "); retrying in " + std::to_string(seconds) + " s.");
        co_await waitCountingInterruptionAsDone(std::chrono::seconds(seconds));
    }
}

void releaseUnjoinableReservations() {
    // An unreadable list may name serializations still joined: nothing is
    // freed on its word.
    const auto networks = CustomNetworkLibrary::readNetworks();
    if (!networks) {
        networkHostLog("networks.json can't be read, so no orphaned network reservation is freed; it is looked at again "
                       "at the host's next start.");
        return;
    }
    std::vector<vmnet::SavedSerialization> saved;
    // Each serialization goes along with its publisher's pid, since one whose publisher still runs
    // protects its reservation. Networks without a serialization have nothing to protect.
    for (const auto& network : *networks)
        if (network.serializedNetwork) saved.push_back({network.serializedNetwork->data, network.serializedByPID});
    // A failure here is logged and goes no further, so the caller carries on with the old
    // reservations still in place.
    try {
        for (const auto& id : vmnet::releaseUnjoinableNetworks(saved))
            networkHostLog("Freed network reservation " + id + ": every process that held it has ended and none can join it again.");
    } catch (const std::exception& failure) {
        networkHostLog("Orphaned network reservations weren't looked at: " + platform::describeError(failure));
    }
}

}  // namespace corvane::networkhost
