// Test hooks of the simulated hypervisor: host and guest profiles, faults
// with full error chains, and latency per operation. Process-wide, guarded
// by a lock, callable from any thread. Tests call reset() when they end.
//
// Operation names: "start", "pause", "resume", "stop", "requestStop",
// "saveState", "restoreState", "validate", "provisioning", "usb.attach",
// "usb.detach", "usb.makePassthrough", "efi.create", "efi.readSecureBoot",
// "efi.enroll", "efi.enable", "efi.disable", "rosetta.share",
// "machine.make", "network.attach", "network.disconnect".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/vz/profiles.h"

namespace corvane::vz {
class VirtualMachine;
struct InputEvent;
}

namespace corvane::vz::testing {

void setHostProfile(std::optional<HostProfile> profile);
// For one VM id, or for every VM with an empty id.
void setGuestProfile(const std::string& vmID, std::optional<GuestProfile> profile);

// The next call of `operation`, after `skip` calls that succeed, fails with
// `error`.
void failNext(const std::string& operation, platform::Error error, unsigned skip = 0);
// Every later call of `operation` takes `latency` longer (dispatch clock).
void setLatency(const std::string& operation, dispatch::Duration latency);

// Clears every hook above.
void reset();

// The answer of the qemu monitor of a machine whose guest really runs to
// `command` (a query without arguments, such as "query-balloon"); none for a
// simulated machine, while no qemu runs, or when qemu refuses. Main queue.
std::optional<nlohmann::json> askMonitor(VirtualMachine& machine, const std::string& command);
// Whether the guest of a machine that really runs printed its ready line
// (the profile's "readyLine") within `limit`: its agent is about to answer.
// False for a simulated machine, or when qemu ends first. Main queue (it
// blocks it).
bool waitUntilGuestReady(VirtualMachine& machine, std::chrono::milliseconds limit);
// The processor time the qemu of a machine whose guest really runs has
// consumed so far (its threads' time on a processor), and the time its
// threads waited for one (ready to run, the processors busy with others),
// from /proc: how far an emulated guest got whatever else the machine is
// doing, and how much a busy machine held it up. None for a simulated
// machine, or while no qemu runs. Any thread.
struct QEMUProcessorTime {
    std::chrono::milliseconds running{0}, waiting{0};
};
std::optional<QEMUProcessorTime> qemuProcessorTime(VirtualMachine& machine);

// The input a simulated machine's keyboard and pointing device took since
// the last call (the last 1024 events), oldest first. Main queue.
std::vector<InputEvent> takeInput(VirtualMachine& machine);

}  // namespace corvane::vz::testing
