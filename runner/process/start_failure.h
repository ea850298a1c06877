// How a failed start is told: the whole chain of errors for the log, and one
// sentence for the start-error record, which names a missing disk or a full
// volume plainly instead of passing on the framework's text.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace corvane::runner {

// One error of a chain in its bridged form.
struct ChainedError {
    std::string domain;
    long code = 0;
    std::string description;
    bool operator==(const ChainedError&) const = default;
};

inline constexpr std::size_t kErrorChainLimit = 8;

// The error and its causes, outermost first, breadth first, at most eight.
// The runtime's wrappers (underlying, restore failed) are replaced by the
// error they carry; an error that isn't a platform error is listed alone.
std::vector<ChainedError> errorChain(const std::exception& error);

// "<domain> <code>: <description>" of each, joined by " <- ".
std::string errorChainText(const std::exception& error);

enum class StorageFailure { none, diskUnavailable, outOfSpace };

// The first error of the chain that names a storage failure decides: POSIX
// EIO, ENXIO or ENODEV is a disk that went away; POSIX ENOSPC, the Cocoa
// "volume full" error or the hypervisor's out-of-space error a full volume.
StorageFailure classifyStorageFailure(const std::exception& error);

// The start-error record's message for a failed start.
std::string startFailureMessage(const std::exception& error);

// The reason reported with a VM that stopped with an error.
std::string stopFailureMessage(const std::exception& error);

}  // namespace corvane::runner
