/*
 * Turns catalogue bytes and signature text into a catalogue only when the two fit, looks entries
 * up in it, and builds an entry for a restore image that is named by URL instead. loadCatalog
 * finds the folder, reads both files and hands them to verifiedCatalog, which checks the raw bytes
 * before decoding them; a failed read, check or decode comes back as none, without a reason. The
 * only shared state is the pair of testing overrides, which one mutex guards and which count as
 * unset while empty.
 */
#include "service/images/catalogue.h"

#include <charconv>
#include <mutex>

#include "base/bytes.h"
#include "base/json_coding.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unicode.h"
#include "platform/http/url.h"
#include "platform/security/digests.h"
#include "service/images/text_pieces.h"

#ifndef CORVANE_CATALOG_PUBLIC_KEY
#error "CORVANE_CATALOG_PUBLIC_KEY must name the catalogue's public key (the build sets it)"
#endif

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

std::mutex gTestingLock;
std::string gPublicKeyOverride;
fs::path gDirectoryOverride;

std::string publicKeyText() {
    std::lock_guard guard(gTestingLock);
    return gPublicKeyOverride.empty() ? std::string(CORVANE_CATALOG_PUBLIC_KEY) : gPublicKeyOverride;
}

constexpr std::string_view kWhiteSpace = " \t\n\r\v\f";

std::string_view trimWhiteSpace(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhiteSpace);
    return text.substr(first, last - first + 1);
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

fs::path catalogDirectory() {
    {
        std::lock_guard guard(gTestingLock);
        if (!gDirectoryOverride.empty()) return gDirectoryOverride;
    }
    // For an executable at Contents/MacOS/tool the folder is Contents/MacOS and its parent
    // Contents. Without an executable path the working directory takes the folder's place, so the
    // search still starts one level above it.
    const auto executable = platform::currentExecutablePath();
    const fs::path folder = executable ? executable->parent_path() : fs::current_path();
    return folder.parent_path() / "SharedSupport" / "CloudImageCatalog";
}

std::optional<CloudImageCatalog> verifiedCatalog(std::string_view catalogueBytes, std::string_view signatureText) {
    try {
        const auto key = base64Decode(publicKeyText());
        if (!key || key->size() != 32) return std::nullopt;
        // Trimming touches only the ends; a line break within the Base64 stays, and the text is
        // refused.
        const auto signature = base64Decode(trimWhiteSpace(signatureText));
        if (!signature) return std::nullopt;
        // Checked before the JSON is read: a stale signature never reaches the parser.
        if (!security::verifyEd25519(*key, catalogueBytes, *signature)) return std::nullopt;
        return decodeJSON<CloudImageCatalog>(catalogueBytes);
    } catch (...) {
        // Anything thrown above, a decoding failure included, becomes none here; this keeps the
        // header's promise never to throw.
        return std::nullopt;
    }
}

std::optional<CloudImageCatalog> loadCatalog() {
    const fs::path folder = catalogDirectory();
    const auto bytes = platform::tryReadFile(folder / std::string(kCatalogFileName));
    if (!bytes) return std::nullopt;
    const auto signature = platform::tryReadFile(folder / std::string(kCatalogSignatureFileName));
    if (!signature) return std::nullopt;
    return verifiedCatalog(*bytes, *signature);
}

CloudImageCatalog emptyCatalog() {
    CloudImageCatalog catalogue;
    catalogue.version = 1;
    catalogue.generatedAt = kNoCatalogDate;
    return catalogue;
}

std::optional<CloudImageCatalogEntry> findCatalogEntry(std::string_view query, const CloudImageCatalog& catalogue,
                                                       bool wantMacOS) {
    // Only the query is lower-cased, not the stored names, so an id or alias with a capital letter
    // matches nothing.
    const std::string wanted = platform::lowercased(query);
    const auto isCandidate = [&](const CloudImageCatalogEntry& entry) {
        const bool macOS = entry.os && *entry.os == "macos";
        return macOS == wantMacOS;
    };
    // All ids are tried before any alias, so an alias can't hide an entry further down that has
    // that id. Among equals, the first in catalogue order wins.
    for (const auto& entry : catalogue.images)
        if (isCandidate(entry) && entry.id == wanted) return entry;
    for (const auto& entry : catalogue.images) {
        if (!isCandidate(entry) || !entry.aliases) continue;
        for (const auto& alias : *entry.aliases)
            if (alias == wanted) return entry;
    }
    return std::nullopt;
}

std::optional<std::vector<std::int64_t>> installerVersion(std::string_view fileName) {
    const auto pieces = nonEmptyPieces(fileName, '_');
    if (pieces.size() < 3) return std::nullopt;
    if (!endsWith(platform::lowercased(fileName), ".ipsw")) return std::nullopt;
    std::vector<std::int64_t> numbers;
    for (std::string_view piece : nonEmptyPieces(pieces[1], '.')) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // A piece counts only when it is a number from end to end and fits 64 bits; others are
        // skipped without refusing the name, so 15.x.2 gives 15, 2.
        if (error == std::errc() && end == piece.data() + piece.size() && value >= 0) numbers.push_back(value);
    }
    // An empty list is never returned, so callers may read the first number unchecked.
    if (numbers.empty()) return std::nullopt;
    return numbers;
}

std::optional<CloudImageCatalogEntry> installerEntryForURL(std::string_view text) {
    const auto url = platform::URL::parse(text);
    if (!url) return std::nullopt;
    if (platform::lowercased(url->scheme()) != "https") return std::nullopt;
    if (platform::lowercased(url->pathExtension()) != "ipsw") return std::nullopt;
    const std::string fileName = url->lastPathComponent();
    // The check above makes the extension four letters long, so five characters go with the dot:
    // Custom.IPSW has 11 and leaves the 6 of Custom.
    const std::string stem = fileName.substr(0, fileName.size() - url->pathExtension().size() - 1);

    CloudImageCatalogEntry entry;
    if (const auto numbers = installerVersion(fileName)) {
        const std::int64_t major = (*numbers)[0];
        // A missing minor number reads as 0 and a patch of 0 is left out: 15 becomes 15.0, while
        // 15.1 and 15.1.0 both become 15.1 and share one id.
        const std::int64_t minor = numbers->size() > 1 ? (*numbers)[1] : 0;
        const std::int64_t patch = numbers->size() > 2 ? (*numbers)[2] : 0;
        std::string version = std::to_string(major) + "." + std::to_string(minor);
        if (patch >= 1) version += "." + std::to_string(patch);
        const auto pieces = nonEmptyPieces(fileName, '_');
        const std::string build = pieces.size() >= 3 ? " (" + std::string(pieces[2]) + ")" : std::string();
        entry.id = "macos-" + version;
        entry.name = "macOS " + version + build;
        entry.version = version;
    } else {
        entry.id = "macos-" + platform::lowercased(stem);
        entry.name = stem;
        entry.version = "";
    }
    entry.family = "macos";
    entry.arch = "arm64";
    entry.url = std::string(text);
    entry.os = "macos";
    return entry;
}

namespace catalogue_testing {
void setPublicKeyOverride(std::string base64Key) {
    std::lock_guard guard(gTestingLock);
    gPublicKeyOverride = std::move(base64Key);
}
void setCatalogDirectoryOverride(fs::path folder) {
    std::lock_guard guard(gTestingLock);
    gDirectoryOverride = std::move(folder);
}
}  // namespace catalogue_testing

}  // namespace corvane::service
