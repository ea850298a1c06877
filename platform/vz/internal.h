// Private to platform/vz: the profile, fault and latency hooks as the layer
// reads them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/coding_fwd.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/vz/profiles.h"

namespace corvane::vz::detail {

// The profiles tests set in-process (vz_testing.h), if any: for the host, and
// for `vmID` (else for every VM).
std::optional<HostProfile> hookedHostProfile();
std::optional<GuestProfile> hookedGuestProfile(const std::string& vmID);

// The injected failure of the next call of `operation` (in-process hooks),
// else the guest profile's fault for it, else none.
std::optional<platform::Error> takeFault(const std::string& operation, const GuestProfile* guest = nullptr);

// The extra time `operation` takes: in-process hooks plus the guest profile's.
dispatch::Duration latency(const std::string& operation, const GuestProfile* guest = nullptr);

// The Mac auxiliary storage file, which the identity (its creation) and the
// NVRAM variables both use: the magic, then one JSON object.
inline constexpr std::string_view kAuxiliaryMagic = "CVZAUX01";

// The file's object; a missing magic or a non-object throws the "is damaged"
// error, a file that can't be read the file system's error.
Json readAuxiliaryStorage(const std::filesystem::path& path);

// Replaces the file atomically (mode 0644).
void writeAuxiliaryStorage(const std::filesystem::path& path, const Json& document);

}  // namespace corvane::vz::detail
