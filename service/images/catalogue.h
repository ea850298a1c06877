// The signed image catalogue shipped inside the application bundle:
// SharedSupport/CloudImageCatalog/catalog.json with its detached Ed25519
// signature catalog.json.sig. A catalogue that is missing, unreadable,
// unsigned or altered counts as none. Every user reads and verifies both
// files afresh; nothing here keeps state, so any thread may call it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/payloads/cloud_image_payloads.h"

namespace corvane::service {

inline constexpr std::string_view kCatalogFileName = "catalog.json";
inline constexpr std::string_view kCatalogSignatureFileName = "catalog.json.sig";

// SharedSupport/CloudImageCatalog inside the parent of the service
// executable's folder (the bundle's Contents folder).
std::filesystem::path catalogDirectory();

// The decoded catalogue when `signatureText` (Base64 of 64 bytes, white space
// allowed only around it) verifies over `catalogueBytes` exactly as stored;
// none otherwise. Never throws, never logs.
std::optional<CloudImageCatalog> verifiedCatalog(std::string_view catalogueBytes, std::string_view signatureText);

// Reads both files from catalogDirectory() and verifies them; none when
// either can't be read or the check fails.
std::optional<CloudImageCatalog> loadCatalog();

// What users take when loadCatalog gives none: version 1, the distant-past
// date, no images.
CloudImageCatalog emptyCatalog();

// The first entry whose id, else the first whose alias, equals the
// lower-cased query, among the macOS entries (os exactly "macos") when
// `wantMacOS`, else among the others. Names are never compared.
std::optional<CloudImageCatalogEntry> findCatalogEntry(std::string_view query, const CloudImageCatalog& catalogue,
                                                       bool wantMacOS);

// The entry that stands in for an https URL of a restore image (.ipsw),
// or none.
std::optional<CloudImageCatalogEntry> installerEntryForURL(std::string_view text);

// The version numbers of a restore image's file name
// (UniversalMac_15.1_24B83_Restore.ipsw: 15, 1), or none.
std::optional<std::vector<std::int64_t>> installerVersion(std::string_view fileName);

namespace catalogue_testing {
// Verify against this Base64 public key instead of the built-in one (empty: the built-in one).
void setPublicKeyOverride(std::string base64Key);
// Look for the files here instead (empty: the bundle's folder).
void setCatalogDirectoryOverride(std::filesystem::path folder);
}  // namespace catalogue_testing

}  // namespace corvane::service
