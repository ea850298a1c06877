// The cache of macOS restore images (.ipsw files): the "Installers" folder
// inside the "Templates" folder of every storage location, searched default
// location first. One download serves every macOS VM made later. A file name
// found in two folders is one installer, the copy in the earlier folder.
// Every operation reads the folders afresh and blocks its caller.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/macos_payloads.h"
#include "service/images/image_fetch.h"

namespace corvane::service {

// Set on an installer that pruning keeps, whatever its value.
inline constexpr std::string_view kInstallerPinAttribute = "com.halvorn.corvane.installer-pinned";

// <default location>/Templates/Installers, as the registry names the
// default location (not standardized): where downloads and imports land.
std::filesystem::path defaultInstallerDirectory();

// The default location's installer folder, then every location's in the
// registry's order; standardized, each folder once.
std::vector<std::filesystem::path> installerDirectories();

// The cached file of a bare .ipsw name (any letter case of the extension),
// from the first folder that has it; none for an empty name, one beginning
// with "." or holding "/".
std::optional<std::filesystem::path> cachedInstallerURL(std::string_view fileName);

// Where the entry's installer is: its cached copy, else where a download
// would put it; none when its url doesn't parse.
std::optional<std::filesystem::path> installerLocation(const CloudImageCatalogEntry& entry);

// The entry's installer file, from the cache or fetched into the default
// installer folder (digest-checked against the entry's). Fetches of one
// file name wait for each other, and every fetch waits for a relocation of
// the legacy folder that is still under way. Throws the fetch's errors,
// ImageImportError downloadFailed "bad URL <url>", and file errors.
std::filesystem::path fetchInstaller(const CloudImageCatalogEntry& entry, const FetchProgress& progress);

// One record per visible cached .ipsw file, named after the macOS entry of
// the same file name when there is one; newest creation date first, files
// without one last.
std::vector<MacOSInstallerFilePayload> cachedInstallers(const std::vector<CloudImageCatalogEntry>& catalogue);

// Moves to the Trash every installer that a newer build of the same macOS
// version supersedes, unless it is pinned or its path is in `inUse`; answers
// the names moved, in order, with one log line per name. Never fails.
std::vector<std::string> pruneInstallerCache(const std::set<std::string>& inUse);

// Writes the pin (one byte, 0x01) through the path; the system call's
// result, 0 on success and -1 on failure.
int setInstallerPinned(const std::filesystem::path& file);
bool isInstallerPinned(const std::filesystem::path& file);

// The relocation gate: held while the legacy installer folder's items move
// into the default installer folder; fetches wait until it is open. Open
// when no relocation ever ran.
class InstallerRelocationGate {
public:
    void enter();
    void leave();
    // Returns once every enter has been matched by a leave.
    void wait();

private:
    std::mutex lock_;
    std::condition_variable opened_;
    int holders_ = 0;
};
InstallerRelocationGate& installerRelocationGate();

}  // namespace corvane::service
