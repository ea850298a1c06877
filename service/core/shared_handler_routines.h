// Small routines several request handlers share: the marker that turns
// NVRAM editing off on a system version whose NVRAM access crashed the
// NVRAM child, the files of a VM's boot disk, the port-forward text handed
// to a running VM's runner, the progress adapters of multi-phase image
// downloads, and the time-out action of the NVRAM child.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/coding_fwd.h"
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
// A layer or overlay name that isn't one plain file name fails as
// layerFileURL does: a configuration never reaches outside the bundles.
std::vector<std::filesystem::path> bootDiskURL(const LibraryItem& vm,
                                               const std::function<std::filesystem::path(const UUID&)>& ownerBundle);
// The same, with every base found by layerFileURL in the VMs of `scan`.
std::vector<std::filesystem::path> bootDiskLayerURLs(const LibraryItem& vm, const LibraryScan& scan);

// The file of one base layer of `vm`'s boot disk: in its own bundle when the
// layer names no owner or `vm` itself (no scan then), else in the bundle of
// the owner found among the VMs of `scan`. ServiceError notFound when the
// owner is missing ("\"<name>\" reads a disk layer from VM <8 hex>, which
// is missing.") or the name isn't one plain file name ("\"<name>\" names a
// disk layer outside its bundle.").
std::filesystem::path layerFileURL(const DiskLayerRef& layer, const LibraryItem& vm, const LibraryScan& scan);

// The configuration document of a VM whose layered boot disk became one
// ASIF file of `sizeBytes`: no `bootDiskLayers`, `diskFormat` "asif",
// `diskSizeGB` the whole GiB of the size. Other keys stay.
void markBootDiskFlattened(Json& document, std::uint64_t sizeBytes);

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
