// What a VM's runner is and what it reports: its registry record as replies
// show it, its reply to one command, the reply of the lifecycle requests, the
// guest's provisioning state and the automatic port forwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/coding_fwd.h"
#include "protocol/agentwire/guest_records.h"
#include "protocol/records/json_value.h"

namespace corvane {

// A running runner's registry record as replies carry it.
struct RunnerRecordPayload {
    std::string vmID;
    std::int64_t pid = 0;
    std::string socketPath;
    // Written by the service's date formatter, but carried as plain text.
    std::optional<std::string> startedAt;
    std::optional<std::string> version;
    // The runner's note on the VM's network (its record's), when it has one.
    std::optional<std::string> networkNote;
    // Why the guest didn't boot (its record's), while the machine runs on.
    std::optional<std::string> bootNote;
    // The firmware hasn't yet started the guest's boot loader nor refused
    // it (its record's): a caller that wants to know whether the guest
    // boots waits for the next state event of the VM.
    std::optional<bool> bootPending;

    CORVANE_RECORD(RunnerRecordPayload)
};

// A runner's reply to one command on its control socket.
struct RunnerEnvelope {
    bool ok = false;
    // Any JSON value. A null read from a reply leaves it empty: an optional
    // field that is null counts as absent. A present JSONValue of the null
    // case is still written as JSON null.
    std::optional<JSONValue> result;
    std::optional<std::string> error;

    // The text member "state" of an object result; none for any other shape.
    std::optional<std::string> reportedState() const;

    CORVANE_RECORD(RunnerEnvelope)
};

// Reply of the requests that change a VM's run state and of the other
// requests the service passes to the VM's runner as one command.
struct LifecyclePayload {
    std::string state;
    std::optional<RunnerRecordPayload> runner;
    std::optional<RunnerEnvelope> runnerResponse;

    // The state the runner's result names when it names one, else the state
    // the request leads to.
    static LifecyclePayload make(std::string_view stateWithoutReport,
                                 std::optional<RunnerRecordPayload> runner,
                                 std::optional<RunnerEnvelope> runnerResponse);

    CORVANE_RECORD(LifecyclePayload)
};

// One automatic forward from the host's loopback address to a port that
// listens in the guest.
struct AutoPortForward {
    std::uint16_t guestPort = 0;
    std::uint16_t hostPort = 0;
    std::optional<std::string> process;
    bool active = false;
    std::optional<std::string> error;
    std::optional<std::string> transport;  // as the guest reports it, e.g. "udp"

    CORVANE_RECORD(AutoPortForward)
};

}  // namespace corvane
