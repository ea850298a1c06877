// What a runner leaves on disk for the service: its registry record
// ("runners/<VMID>.json" in the support folder), the start-error record
// ("logs/<VMID>-start-error.json") and the bundle lock (".runner.lock" in the
// VM bundle, holding "<pid>\n").
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/foundation/lock_file.h"
#include "protocol/records/runner_files_records.h"

namespace corvane::runner {

using RunnerRecord = corvane::RunnerRecord;
using RunnerStartFailureRecord = corvane::RunnerStartFailure;

namespace RunnerRegistry {
// "<support>/runners".
std::filesystem::path runnersFolder();
// The control socket's path: "<socket folder>/<vmid>.ctl".
std::filesystem::path controlSocketPath(const std::string& vmID);
// Holds "<support>/runners.lock", the lock under which the service removes
// a dead runner's files: held from the removal of a stale control socket to
// the record's write, the socket bound in between can't be taken for the
// dead runner's. Throws what fails.
platform::LockFile lockRegistration();
// Writes the record (pretty, keys sorted) atomically; throws what fails.
void registerRunner(const std::string& vmID, std::int32_t pid, const std::string& socketPath);
// Writes this runner's record again with `note` on its network; nothing
// when the record names another process. Throws what fails.
void noteNetwork(const std::string& vmID, const std::string& note);
// Writes this runner's record again with `note` on why its guest didn't
// boot, or without one; nothing when the record names another process or
// already says so; true when it wrote. Throws what fails.
bool noteBoot(const std::string& vmID, const std::optional<std::string>& note);
// Writes this runner's record again saying whether the firmware has yet to
// start the guest's boot loader or refuse it (`bootPending`, written only
// while true); nothing when the record names another process or already
// says so; true when it wrote. Throws what fails.
bool noteBootPending(const std::string& vmID, bool pending);
// Under the registration lock, removes the record, the control socket and
// "runners/<VMID>.sock" unless the record names another process. Never
// throws.
void unregisterRunner(const std::string& vmID);
}  // namespace RunnerRegistry

// What a VM's running machine keeps in the run socket folder `folder` and
// its own end may not get to remove (a guest that stopped by itself leaves
// its machine in place until the process ends, a killed runner never ends
// it): "<vmid>.tty", the serial console's socket, and "vsock/<vmid>/", the
// guest ports' endpoints. Removed at the runner's end by the runner that
// holds the VM's bundle lock; at its start only the console's socket goes
// (the machine takes the endpoint folder over, binding afresh over whatever
// it holds, and the runner's end removes it). Never throws.
enum class RunSocketLeftovers { atStart, atEnd };
void removeRunSocketLeftovers(const std::string& vmID, const std::filesystem::path& folder, RunSocketLeftovers when);

// "<support>/logs".
std::filesystem::path startFailureFolder();
// Writes "<folder>/<VMID upper-cased>-start-error.json" atomically, compact.
// Never throws: the start failure is still reported on standard error.
void writeStartFailure(const std::string& message, const std::string& vmID, const std::filesystem::path& folder);

// Another process holds the bundle lock; `pid` is what its file names.
struct BundleLockHeld : std::runtime_error {
    explicit BundleLockHeld(std::optional<std::int32_t> pid);
    std::optional<std::int32_t> pid;
};

// The pid in a lock file's text: blanks and line ends trimmed, an optional
// sign, decimal digits that fit 32 bits; none otherwise.
std::optional<std::int32_t> parseLockHolder(const std::string& text);

// Takes the exclusive lock on "<bundle>/.runner.lock" (created 0600, closed
// on exec) and writes this pid and a line feed over its content. Returns the
// descriptor that holds it, or none when the file can't be opened or locked
// for a reason other than another holder; throws BundleLockHeld when another
// process holds it.
std::optional<int> acquireBundleLock(const std::filesystem::path& bundle);

}  // namespace corvane::runner
