// The read-only requests that look at a running VM: its current screen
// picture (captureFrame) and what is known about its guest's system and
// interfaces (guestInfo). Guest information joins what the guest agent
// reports through the runner with what the Mac sees itself (its ARP table,
// its DHCP lease file and the reservations of custom networks), so that
// addresses show also when the guest has no agent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/coding_fwd.h"
#include "models/networks/custom_network_config.h"
#include "protocol/payloads/guest_payloads.h"
#include "protocol/payloads/install_payloads.h"
#include "service/core/library_item.h"
#include "service/core/runner_registry.h"

namespace corvane::service {

// "VM is not running under CorvaneService."
inline constexpr std::string_view kVMNotRunningText = "VM is not running under CorvaneService.";

// Six colon-separated hexadecimal bytes as "02:00:0a:0b:0c:0d"; anything
// that doesn't give exactly six bytes is returned lower-cased.
std::string canonicalMACAddress(std::string_view mac);

// The address a custom network reserves for the VM's NIC at `index` (its
// network among `nicNetworkIDs`, the first reservation of that MAC), or none.
std::optional<std::string> reservedAddressOfNIC(std::size_t index, std::string_view canonicalMAC,
                                                const std::vector<std::optional<UUID>>& nicNetworkIDs,
                                                const std::vector<CustomNetworkConfig>& networks);

// The registry record as replies carry it.
RunnerRecordPayload runnerRecordPayload(const RunnerRecord& record);

// What the runner's answer to guestInfo contributed; all absent when it
// didn't answer with ok true and an object result.
struct GuestRunnerReport {
    std::optional<bool> toolsConnected;
    std::optional<std::string> agentBuild;
    std::optional<bool> agentOutdated;
    std::optional<GuestEnvironmentPayload> environment;
};
GuestRunnerReport guestRunnerReport(const Json& reply);

// Everything guestInfo answers for one VM, given what was asked of its
// runner: `state` as found, the report, the runner record found now (for the
// lease time limit) and the custom networks (read only while running).
// Runs the ARP tool and reads the lease file; never fails.
VMGuestNetworkPayload assembleGuestNetworkPayload(const VMConfig& config, const std::string& state,
                                                  const GuestRunnerReport& report,
                                                  const std::optional<RunnerRecord>& runnerNow,
                                                  const std::vector<CustomNetworkConfig>& networks);

// captureFrame for the VM the selector names. Throws the scan's or
// selector's error, ServiceError notFound kVMNotRunningText without a
// runner, ServiceError socket for the runner's failures.
asio::awaitable<CaptureFramePayload> handleCaptureFrame(std::string selector, LibraryScan scan,
                                                        RunnerRegistry registry);

// guestInfo for the VM the selector names. Throws only the scan's or
// selector's error; every runner, file or lookup failure leaves its part out.
asio::awaitable<VMGuestNetworkPayload> handleGuestInfo(std::string selector, LibraryScan scan,
                                                       RunnerRegistry registry);

// The VM the selector names in a fresh scan (shared by the handlers of
// this folder). Throws the selector's error, or ServiceError usage when the
// library can't be scanned.
LibraryItem resolveScannedVM(const std::string& selector, const LibraryScan& scan);

}  // namespace corvane::service
