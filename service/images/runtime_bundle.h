// The container runtime's archive (nerdctl full, 2.4.0, Linux arm64), kept
// as one verified copy in "Corvane/RuntimeCache" under the user's
// Application Support folder so that every new development VM installs it
// from the Mac. The copy is trusted only when its SHA-256 is the one built
// into the service.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/url.h"

namespace corvane::service {

inline constexpr std::string_view kRuntimeVersion = "2.4.0";
inline constexpr std::string_view kRuntimeArchiveName = "nerdctl-full-2.4.0-linux-arm64.tar.gz";

// "https://github.com/containerd/nerdctl/releases/download/v2.4.0/<archive>".
platform::URL runtimeBundleURL();

// The archive's pinned SHA-256 (64 lower-case hex digits; empty when this
// build was made without one).
std::string runtimeBundleDigest();

// "<Application Support>/Corvane/RuntimeCache".
std::filesystem::path runtimeCacheDirectory();

// The verified cached archive: the cached copy when its digest is the pin,
// else a fresh download into a hidden temporary file, checked and moved in.
// Progress: "Downloading nerdctl 2.4.0 — <progress line>" and the fraction
// of the announced size (0 without one). Throws ImageImportError
// (insecureRedirect, outOfSpace, downloadFailed, cancelled, checksumMismatch)
// and file errors; leaves no temporary file behind.
std::filesystem::path fetchRuntimeBundle(const std::function<void(const std::string&, double)>& progress);

// Removes every visible item of the cache folder but the current archive,
// one log line each. Hidden leftovers of fetches older than a day go too.
// Never fails.
void pruneRuntimeCache();

// Removes a file or folder; every failure is ignored.
void removeItemQuietly(const std::filesystem::path& item);

namespace runtime_bundle_testing {
// Fetch from `url` and check against `sha256` instead of the built-in ones
// (none: the built-in ones).
void setSourceOverride(std::optional<std::pair<std::string, std::string>> urlAndDigest);
}  // namespace runtime_bundle_testing

}  // namespace corvane::service
