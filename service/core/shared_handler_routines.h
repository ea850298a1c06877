// Small routines several request handlers share: the marker that turns
// NVRAM editing off on a system version whose NVRAM access crashed the
// NVRAM child, the files of a VM's boot disk, the port-forward text handed
// to a running VM's runner, the progress adapters of multi-phase image
// downloads, and the time-out action of the NVRAM child.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/core/library_item.h"

namespace corvane::service {

// "<support>/.nvram-unsupported".
std::filesystem::path nvramMarkerPath();

// Whether the marker holds exactly the version text the system reports now.
// Never fails: an unreadable marker counts as absent.
bool nvramUnsupported();

// Writes the current version text as the marker, atomically; failures are ignored.
void markNVRAMUnsupported();

// The boot disk's files: the flat disk, or every base (bottom first) and
// then the overlay. `ownerBundle` gives the bundle of another VM that owns
// a base, throwing when that VM no longer exists; its error ends the call.
std::vector<std::filesystem::path> bootDiskURL(const LibraryItem& vm,
                                               const std::function<std::filesystem::path(const UUID&)>& ownerBundle);

// The forwards as compact JSON with sorted keys; "[]" should encoding fail.
std::string portForwardsJSON(const std::vector<PortForwardConfig>& forwards);

// What an image handler reports: a status text, the fraction of the whole
// and the phase value; the answer says whether to go on.
using ImageProgress = std::function<bool(const std::string& status, double fraction, double phase)>;
// The callback one phase reports to, with its own fraction f.
using PhaseProgress = std::function<bool(const std::string& status, double f)>;

PhaseProgress progressAdapterFrom30(ImageProgress whole);  // 0.3 + 0.7 f, phase 0.3
PhaseProgress progressAdapterTo60(ImageProgress whole);    // 0.6 f, phase 0.6
PhaseProgress progressAdapterFrom60(ImageProgress whole);  // 0.6 + 0.4 f, phase 0.6

// SIGKILL to the NVRAM child that outlasted its time limit.
void killNVRAMChild(pid_t pid);

}  // namespace corvane::service
