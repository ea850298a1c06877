// What the runner tells the service besides its run state, and the per-VM
// resources that come with a started machine: the tunnel sockets, USB
// passthrough, the guest's provisioning and automatic-forward reports, the
// activity notices (a port forward that can't listen, a tunnel socket that
// can't open, files the guest wants to send, an agent update) and the USB
// devices kept for the next start.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/coding_fwd.h"
#include "models/config/usb_device_config.h"
#include "protocol/records/service_event.h"
#include "runner/process/agent_setup.h"
#include "runner/process/guest_file_requests.h"

namespace corvane {
struct VMConfig;
struct PortForwardConfig;
struct AgentProvisioningStatus;
struct AutoPortForward;
namespace requests {
struct RecordActivity;
}
}  // namespace corvane

namespace corvane::agent {
class RunnerTunnelSocket;
struct CorvaneTunnelTarget;
}  // namespace corvane::agent

namespace corvane::vz {
class USBController;
}

namespace corvane::runtime {
class USBPassthroughController;
}

namespace corvane::runner {

// The guest path the container socket forwards to: Docker's socket, or
// Podman's of the configured account; none for other runtimes, Podman
// without an account, or no cloud-init settings.
std::optional<std::string> containerSocketGuestPath(const VMConfig& config);

// "<socket folder>/<vm-id in lower case><suffix>".
std::string runnerSocketPath(const UUID& vmID, const std::string& suffix);

// The activity records the runner sends.
requests::RecordActivity portForwardFailureActivity(const VMConfig& config, const PortForwardConfig& forward,
                                                    const std::string& message);
requests::RecordActivity tunnelSocketFailureActivity(const VMConfig& config, const std::string& error,
                                                     const std::string& what, const std::string& hint);
requests::RecordActivity waitingGuestFilesActivity(const VMConfig& config, std::size_t waiting);
// A stop the guest hasn't finished 30 s after it was asked, told to a caller
// without the VM's window (where the window's alert would ask): the stop's
// task, "Shut down "<name>"", ends with the alert's sentence and how to force
// the guest off.
requests::RecordActivity stillShuttingDownActivity(const VMConfig& config);
// An adapter (index from 0) that lost its custom network for good.
requests::RecordActivity networkLossActivity(const VMConfig& config, int adapterIndex, const std::string& network,
                                             const std::string& failure);
// `failure` is the error's description after a failed update.
requests::RecordActivity agentUpdateActivity(const VMConfig& config, const std::string& oldBuild,
                                             const std::optional<std::string>& failure);

// The agent's build when it reads "<digits and dots>-<number>", else
// "an earlier build".
std::string previousAgentBuildText(const std::optional<std::string>& build);

// The attached devices as a JSON array with sorted keys; throws when they
// can't be encoded.
std::string usbPassthroughDevicesJSON(const std::vector<USBDeviceConfig>& devices);

// The runner events of the guest's provisioning status and automatic
// forwards; the detail is empty when the record can't be encoded.
ServiceEvent provisioningChangedEvent(const UUID& vmID, const AgentProvisioningStatus& status);
ServiceEvent autoForwardsChangedEvent(const UUID& vmID, const std::vector<AutoPortForward>& forwards);

// The controller's state for these duties.
struct RunnerReports {
    RunnerReports();
    ~RunnerReports();
    RunnerReports(const RunnerReports&) = delete;
    RunnerReports& operator=(const RunnerReports&) = delete;

    std::shared_ptr<agent::RunnerTunnelSocket> tunnelSocket;
    std::shared_ptr<agent::RunnerTunnelSocket> dockerSocket;
    std::shared_ptr<runtime::USBPassthroughController> usbPassthrough;
    // The machine's USB controller the passthrough was made for.
    std::weak_ptr<vz::USBController> usbPassthroughTarget;

    std::shared_ptr<AgentSetupProgress> agentSetupProgress = std::make_shared<AgentSetupProgress>();
    bool macAgentUpdateTried = false;
    // The set-up steps over SSH and the guest address lookup.
    MacAgentSetupSteps setupSteps = macAgentSetupSteps();
    // Set when the controller goes: the set-up threads stop asking it.
    std::shared_ptr<AgentSetupThreadState> threadState = std::make_shared<AgentSetupThreadState>();
    std::vector<std::thread> threads;
    bool passwordRetirementScheduled = false;

    std::shared_ptr<GuestFileRequests> guestFiles;
};

}  // namespace corvane::runner
