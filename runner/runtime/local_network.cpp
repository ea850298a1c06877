/*
 * Turns a custom network's settings into a vmnet configuration and reserves the network in this
 * process. makeLocalNetwork() checks and applies the settings group by group, and the first one
 * refused ends it with an invalidConfig error before anything is reserved. It then asks vmnet for
 * the network up to five times, pausing with sleepOnDispatchClock() after failures that may pass.
 * The last status becomes the error text through reservationFailureMessage(), which builds on the
 * same status names the log lines use.
 */
#include "runner/runtime/local_network.h"

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "platform/vmnet/vmnet.h"
#include "runner/runtime/runtime_log.h"
#include "runner/runtime/vm_error.h"

namespace corvane::runtime {

namespace {

constexpr std::string_view kCategory = "ConfigBuilder";

// Takes the full dotted form alone: "192.168.1" or a host name gives nothing. The address comes
// back in network byte order.
std::optional<in_addr> parseIPv4(const std::string& text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    return address;
}

// Six bytes from "aa:bb:...", empty pieces dropped and pieces that are no
// hexadecimal byte (an optional leading "+" allowed) left out.
std::optional<std::array<std::uint8_t, 6>> parseReservationMAC(const std::string& text) {
    std::vector<std::uint8_t> bytes;
    std::size_t start = 0;
    // The bound includes text.size(), so the piece after a trailing colon, or an empty text, is
    // still looked at once. The last piece sets start to size + 1, which ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(':', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        std::size_t at = piece[0] == '+' ? 1 : 0;
        // Leaves out a lone "+" and pieces of more than eight digits. Eight hexadecimal digits
        // just fill 32 bits, so value can't overflow below; leading zeros are fine, "0000000a"
        // being 10.
        if (at == piece.size() || piece.size() - at > 8) continue;
        unsigned value = 0;
        bool valid = true;
        for (; at < piece.size(); ++at) {
            const char c = piece[at];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                valid = false;
                break;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        // Only whole bytes count: "1ff" is 511 and is dropped.
        if (valid && value <= 255) bytes.push_back(static_cast<std::uint8_t>(value));
    }
    // The count is taken after the drops, so "aa:bb:cc:dd:ee:1ff" has five bytes left and is
    // refused.
    if (bytes.size() != 6) return std::nullopt;
    std::array<std::uint8_t, 6> result{};
    std::copy(bytes.begin(), bytes.end(), result.begin());
    return result;
}

// Gives one decimal, enough for the retry delays: 0.2 prints as "0.2", where std::to_string would
// give "0.200000".
std::string delayText(double seconds) {
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

// Returns a phrase without a full stop, as callers put it in brackets or inside a sentence. A
// number not listed here stays visible: 1011 gives "status 1011".
std::string vmnetStatusDescription(std::uint32_t status) {
    switch (status) {
    case 1000: return "success";
    case 1001: return "general failure (VMNET_FAILURE)";
    case 1002: return "memory allocation failure";
    case 1003: return "invalid argument (VMNET_INVALID_ARGUMENT)";
    case 1004: return "setup incomplete";
    case 1005:
        return "permission denied (VMNET_INVALID_ACCESS \u2014 missing com.apple.vm.networking "
               "entitlement?)";
    case 1006: return "packet too big";
    case 1007: return "buffer exhausted";
    case 1008: return "too many packets";
    case 1009: return "sharing service busy";
    case 1010: return "not authorized";
    default: return "status " + std::to_string(status);
    }
}

// Starts with the status in words and adds advice for the statuses where there is some. Others,
// such as 1003, keep the first sentence alone.
std::string reservationFailureMessage(const CustomNetworkConfig& network, std::uint32_t status) {
    std::string message = "Could not reserve custom network '" + network.name +
                          "': " + vmnetStatusDescription(status) + ".";
    switch (status) {
    case 1002:
    case 1004:
    // These three are also retried by makeLocalNetwork(), so from there the text appears only
    // after the last try.
    case 1009:
        message +=
            " The macOS NetworkSharing service is temporarily unavailable or busy; stop unused "
            "VM/network processes and retry.";
        break;
    case 1005:
    // Waiting doesn't help with missing rights, so makeLocalNetwork() doesn't retry these two and
    // the message comes after the first refusal.
    case 1010:
        message +=
            " The signed VM runner is not authorized for vmnet; verify the "
            "com.apple.vm.networking entitlement and provisioning profile.";
        break;
    case 1001:
        // The hint needs a configured subnet, since an automatic one has no address to name. "/24"
        // is fixed because makeLocalNetwork() refuses other masks.
        if (network.ipv4Subnet && !network.ipv4Subnet->empty())
            message += " Subnet " + *network.ipv4Subnet + "/24 may already be reserved by another process.";
        message += " The macOS NetworkSharing service could not fulfill the reservation after several retries.";
        break;
    default: break;
    }
    return message;
}

// Blocks the calling thread until the current dispatch clock reaches the deadline. Under a manual
// clock another thread must advance it, or the call never returns.
void sleepOnDispatchClock(double seconds) {
    // Shared with the callback because the waiter may wake and return while the callback is still
    // unlocking the mutex; on this stack the mutex could be destroyed under it.
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    // Fetched once, so that the deadline is counted and scheduled on the same clock.
    const auto clock = dispatch::currentClock();
    clock->schedule(clock->now() + std::chrono::duration_cast<dispatch::Duration>(
                                       std::chrono::duration<double>(seconds)),
                    [state, done] {
                        // The flag is set under the lock: otherwise the change could fall between
                        // the waiter's check and its sleep, and the wake-up would be missed.
                        std::lock_guard lock(state->first);
                        *done = true;
                        state->second.notify_all();
                    });
    // Locked only after schedule() has returned, so a callback that runs at once isn't held up by
    // this thread.
    std::unique_lock lock(state->first);
    // The predicate covers a callback that ran before the wait began, as well as wake-ups without
    // cause.
    state->second.wait(lock, [&] { return *done; });
}

// Blocks while it retries, for up to 3 s on the dispatch clock. The caller owns the result;
// nothing here records or publishes it.
std::shared_ptr<vmnet::Network> makeLocalNetwork(const CustomNetworkConfig& network) {
    const std::string prefix = "Custom network '" + network.name + "': ";
    const bool shared = network.mode == CustomNetworkConfig::NetworkMode::shared;
    vmnet::Status status = 0;
    auto configuration = vmnet::networkConfigurationCreate(
        shared ? vmnet::Mode::shared : vmnet::Mode::hostOnly, &status);
    if (!configuration || status != vmnet::kSuccess)
        throw VMError::invalidConfig("Could not create configuration for custom network '" +
                                     network.name + "' (status " + std::to_string(status) + ").");
    auto& config = *configuration;

    // The uplink interface and the two NAT settings are read for shared networks only. A host-only
    // network ignores them and has NAT switched off both ways.
    if (shared) {
        if (network.externalInterface && !network.externalInterface->empty()) {
            status = config.setExternalInterface(*network.externalInterface);
            if (status != vmnet::kSuccess)
                throw VMError::invalidConfig(prefix + "uplink interface '" + *network.externalInterface +
                                             "' rejected (" + vmnetStatusDescription(status) + ").");
        }
        // Here and below features are only ever switched off: an enabled setting leaves the
        // configuration as it was created.
        if (!network.nat44Enabled) config.disableNat44();
        if (!network.nat66Enabled) config.disableNat66();
    } else {
        config.disableNat44();
        config.disableNat66();
    }
    if (!network.dhcpEnabled) config.disableDHCP();
    // Host-only networks get no DNS proxy whatever the setting says, while DHCP and router
    // advertisement follow their settings in both modes.
    if (!shared || !network.dnsProxyEnabled) config.disableDNSProxy();
    if (!network.routerAdvertisementEnabled) config.disableRouterAdvertisement();

    // An empty text counts as unset and leaves the choice to vmnet. The checks run from syntax to
    // mode, range and mask, so a misspelt subnet on a shared network is reported as invalid, not
    // as unsupported.
    if (network.ipv4Subnet && !network.ipv4Subnet->empty()) {
        const std::string& subnet = *network.ipv4Subnet;
        // The default lets a subnet given without a mask pass the /24 check below.
        const std::string mask =
            network.ipv4Mask && !network.ipv4Mask->empty() ? *network.ipv4Mask : "255.255.255.0";
        const auto subnetAddress = parseIPv4(subnet);
        const auto maskAddress = parseIPv4(mask);
        if (!subnetAddress || !maskAddress)
            throw VMError::invalidConfig(prefix + "invalid IPv4 subnet " + subnet + "/" + mask + ".");
        if (shared)
            throw VMError::invalidConfig(
                prefix +
                "Shared (NAT) networks don't support a custom IPv4 subnet on this version of macOS "
                "\u2014 VM network attachments fail. Clear the subnet (automatic) or switch the "
                "network to Host Only.");
        if (subnet.rfind("192.168.", 0) != 0)
            throw VMError::invalidConfig(prefix + "vmnet only supports subnets under 192.168.0.0/16 (got " +
                                         subnet +
                                         "). Pick a 192.168.x.0 subnet or leave it empty for an "
                                         "automatic one.");
        if (mask != "255.255.255.0")
            throw VMError::invalidConfig(prefix + "vmnet only supports /24 subnets (mask 255.255.255.0, got " +
                                         mask + ").");
        status = config.setIPv4Subnet(*subnetAddress, *maskAddress);
        if (status != vmnet::kSuccess)
            throw VMError::invalidConfig(prefix + "IPv4 subnet " + subnet + "/" + mask +
                                         " rejected by vmnet (" + vmnetStatusDescription(status) + ").");
    }

    // Empty counts as unset here too. Without a length the prefix is taken as a /64.
    if (network.ipv6Prefix && !network.ipv6Prefix->empty()) {
        in6_addr prefixAddress{};
        if (::inet_pton(AF_INET6, network.ipv6Prefix->c_str(), &prefixAddress) != 1)
            throw VMError::invalidConfig(prefix + "invalid IPv6 prefix " + *network.ipv6Prefix + ".");
        status = config.setIPv6Prefix(prefixAddress, network.ipv6PrefixLength.value_or(64));
        if (status != vmnet::kSuccess)
            throw VMError::invalidConfig(prefix + "IPv6 prefix " + *network.ipv6Prefix + " rejected (" +
                                         vmnetStatusDescription(status) +
                                         "). ULA prefixes (fd00::/8) are the safe choice, or leave empty.");
    }

    // An unset, zero or negative MTU leaves vmnet's default. The setting is wider than 32 bits, so
    // the range is checked before the cast: 4294967296 would otherwise become 0.
    if (network.mtu && *network.mtu >= 1) {
        // A value vmnet can't be given is refused like one it rejects.
        status = *network.mtu > 0xFFFFFFFFll
                     ? vmnet::kInvalidArgument
                     : config.setMTU(static_cast<std::uint32_t>(*network.mtu));
        if (status != vmnet::kSuccess)
            throw VMError::invalidConfig(prefix + "MTU " + std::to_string(*network.mtu) + " rejected (" +
                                         vmnetStatusDescription(status) + ").");
    }

    // One bad rule fails the whole network, so a VM doesn't start with some of its forwards
    // missing.
    for (const NetworkPortForwardRule& forward : network.portForwards) {
        const auto address = parseIPv4(forward.internalAddress);
        if (!address)
            throw VMError::invalidConfig(prefix + "port forward has invalid internal address '" +
                                         forward.internalAddress + "'.");
        const bool udp = forward.proto == NetworkPortForwardRule::Proto::udp;
        vmnet::PortForwardingRule rule;
        // IP protocol numbers, 17 for UDP and 6 for TCP; a rule that isn't UDP goes in as TCP.
        rule.protocol = udp ? 17 : 6;
        rule.addressFamily = AF_INET;
        rule.internalPort = forward.internalPort;
        rule.externalPort = forward.externalPort;
        rule.internalAddress = *address;
        status = config.addPortForwardingRule(rule);
        if (status != vmnet::kSuccess)
            throw VMError::invalidConfig(prefix + "port forward " + (udp ? "UDP " : "TCP ") +
                                         std::to_string(forward.externalPort) + " \u2192 " +
                                         forward.internalAddress + ":" +
                                         std::to_string(forward.internalPort) + " rejected (status " +
                                         std::to_string(status) + ").");
    }

    // As with the forwards, one bad entry refuses the network. A bad MAC and a bad address share
    // one message, which shows both texts.
    for (const DHCPReservation& reservation : network.dhcpReservations) {
        const auto mac = parseReservationMAC(reservation.macAddress);
        const auto address = parseIPv4(reservation.ipAddress);
        const std::string pair = reservation.macAddress + " \u2192 " + reservation.ipAddress;
        if (!mac || !address)
            throw VMError::invalidConfig(prefix + "invalid DHCP reservation " + pair + ".");
        status = config.addDHCPReservation({*mac, *address});
        if (status != vmnet::kSuccess)
            throw VMError::invalidConfig(prefix + "DHCP reservation " + pair + " rejected (status " +
                                         std::to_string(status) + ").");
    }

    // One delay for each pause between five tries, doubling from 0.2 s to 3.0 s in total.
    static constexpr double kRetryDelays[] = {0.2, 0.4, 0.8, 1.6};
    // Has no end condition of its own: success returns, and a lasting failure or the fifth try
    // breaks out to the throw.
    for (int attempt = 0;; ++attempt) {
        auto created = vmnet::networkCreate(config, &status);
        if (created && status == vmnet::kSuccess) return created;
        // General failure, lack of memory, incomplete setup and a busy service may pass with time.
        // Others, such as 1003 or 1005, would give the same answer again.
        const bool retryable = status == 1001 || status == 1002 || status == 1004 || status == 1009;
        // The check for the fifth try must stay ahead of the lookup below, as kRetryDelays has no
        // entry 4.
        if (!retryable || attempt == 4) break;
        const double delay = kRetryDelays[attempt];
        runtimeLog(LogLevel::warn, kCategory,
                   "Custom network '" + network.name + "' reservation attempt " +
                       std::to_string(attempt + 1) + " failed with " + vmnetStatusDescription(status) +
                       "; retrying in " + delayText(delay) + "s.");
        sleepOnDispatchClock(delay);
    }
    // For status 1001 the message speaks of several retries, which holds because that status gets
    // here only after all five tries.
    throw VMError::invalidConfig(reservationFailureMessage(network, status));
}

}  // namespace corvane::runtime
