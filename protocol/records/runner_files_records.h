// What a runner leaves on disk for the service to read: its registry record
// ("runners/<VM ID>.json" in the support folder) and the record of its last
// failed start ("logs/<VM ID>-start-error.json"). The runner writes both and
// the service reads them, so the two sides share one declaration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/coding_fwd.h"
#include "base/date.h"

namespace corvane {

// Which process serves which VM and where its control socket is.
struct RunnerRecord {
    std::string vmID;  // upper-case UUID text
    std::int32_t pid = 0;
    std::string socketPath;
    Date startedAt;
    std::optional<std::string> version;
    // Why the VM's adapters have only user networking, where networks carry
    // no packets ("This VM has no network beyond Corvane's tunnels: ...").
    std::optional<std::string> networkNote;
    // Why the guest didn't boot while the machine runs on (the firmware
    // refused its boot loader), with what to do; gone once the guest boots.
    std::optional<std::string> bootNote;
    // True from a fresh start of a machine whose firmware enforces Secure
    // Boot until the firmware started the guest's boot loader or refused it
    // (then bootNote says why); absent otherwise.
    std::optional<bool> bootPending;

    CORVANE_RECORD(RunnerRecord)
};

// Why the last start of a VM failed, worded for the user.
struct RunnerStartFailure {
    Date at;
    std::string message;

    CORVANE_RECORD(RunnerStartFailure)
};

}  // namespace corvane
