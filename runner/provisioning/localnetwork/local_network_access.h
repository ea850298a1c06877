// The runner's local-network permission probe: one datagram to the
// multicast DNS group tells whether the runner may reach the local network;
// the outcome is kept in "local-network-runner.json" for the application.
//
// The system that asks the user for that permission has no counterpart
// here, so the datagram goes through a sender that never sends: it reports
// success unless a test chose an error for it. No probe ever sends multicast.
#pragma once

#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "base/coding_fwd.h"
#include "base/date.h"

namespace corvane::provisioning {

namespace local_network_access {

enum class State { allowed, denied, unknown };

}  // namespace local_network_access
}  // namespace corvane::provisioning

template <>
struct corvane::EnumTraits<corvane::provisioning::local_network_access::State> {
    using State = corvane::provisioning::local_network_access::State;
    static constexpr std::array<std::pair<State, std::string_view>, 3> names{{
        {State::allowed, "allowed"},
        {State::denied, "denied"},
        {State::unknown, "unknown"},
    }};
};

namespace corvane::provisioning {
namespace local_network_access {

struct RunnerResult {
    State state = State::unknown;
    Date checkedAt;  // written as seconds since the reference date
    CORVANE_RECORD(RunnerResult)
};

// Opens an IPv4 datagram socket, sets the multicast time-to-live to 1 and
// hands one zero byte for 224.0.0.251:5353 to the sender. Sent: allowed;
// EPERM, EACCES or EHOSTUNREACH: denied; no socket or another error: unknown.
State sendProbePacket();

// Writes the result with the current time to "local-network-runner.json" in
// the Corvane support folder (created when missing); failures are ignored.
void writeRunnerResult(State state);

// The runner's "local-network-probe" mode: probe and write; while not
// allowed, probe again every 1.5 s for up to 120 s after the first write,
// writing only when the state changes. Returns the exit status, always 0.
int runProbeMode();

}  // namespace local_network_access

namespace local_network_testing {

// What the sender reports for each send: 0 sent, else an errno value. An
// empty function restores the default (always sent).
void setSender(std::function<int()> sender);
// The errno of the socket call for the next probes (0: the socket opens).
void setSocketFailure(int errnoValue);
// The clock (seconds, only differences count) and the pause between probes.
void setClock(std::function<double()> now, std::function<void(double seconds)> sleep);
void reset();

}  // namespace local_network_testing

}  // namespace corvane::provisioning
