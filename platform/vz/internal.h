// Private to platform/vz: the profile, fault and latency hooks as the layer
// reads them, the auxiliary storage file and the saved state's header.
#pragma once

#include <cstdint>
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

// A saved state's header, which both engines write first and check before a
// restore: "CVZSAVE1\n", then one line of JSON with the configuration's
// fingerprint, its vmID and label; a real guest's migration stream follows.
inline constexpr std::string_view kSavedStateMagic = "CVZSAVE1\n";
std::string savedStateHeader(const std::string& fingerprint, const std::string& vmID, const std::string& label);

// The header at the start of a file's first bytes, checked against the
// configuration's fingerprint: where the stream after it starts, or why the
// state can't be restored (a damaged header, another configuration's).
struct SavedStateHeaderCheck {
    enum class Verdict { fits, damaged, otherConfiguration };
    Verdict verdict = Verdict::damaged;
    std::uint64_t end = 0;  // just past the header's line, when it fits
};
SavedStateHeaderCheck checkSavedStateHeader(std::string_view prefix, const std::string& fingerprint);

}  // namespace corvane::vz::detail
