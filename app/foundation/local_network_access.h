// The application's side of the Local Network permission: its own multicast
// probe, the runner's probe mode it starts, and the result file the runner
// writes ("Corvane/local-network-runner.json" in Application Support).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "runner/provisioning/localnetwork/local_network_access.h"

namespace corvane::app::LocalNetworkAccess {

using State = provisioning::local_network_access::State;
using RunnerResult = provisioning::local_network_access::RunnerResult;

// "allowed", "denied", "unknown".
std::string_view stateName(State state);

// One one-byte datagram to 224.0.0.251:5353 with a multicast TTL of 1.
// Blocks; run it off the main queue.
State probeMulticast();

// The runner's last result; none when the file is missing or doesn't decode.
std::optional<RunnerResult> readRunnerResult();

// Starts the runner of this bundle ("Contents/Helpers/CorvaneVMRunner.app")
// in its "local-network-probe" mode, detached and not activated, unless the
// one started before still runs. Returns at once; failures are ignored.
void launchRunnerProbe();

// The pid of the probe started last, while it runs (tests).
std::optional<pid_t> runningRunnerProbe();

}  // namespace corvane::app::LocalNetworkAccess
