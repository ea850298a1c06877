// The requests that manage macOS installers in the cache: fetching one of
// the catalogue (a durable operation "Get <name>" that a second request for
// the same file joins), importing a restore image the user already has
// ("Add <name>", checked, copied and pinned), and moving a cached one to the
// Trash unless an installation reads it. Also the sweep of superseded
// installers that follows each of them and runs at start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "protocol/payloads/cloud_image_payloads.h"
#include "protocol/payloads/macos_payloads.h"
#include "protocol/requests/corvane_response.h"
#include "service/core/installer_catalogue.h"

namespace corvane::service {

class OperationUpdates;

// What the installer requests reach of the serving control server.
struct InstallerRequestContext {
    // The server's one OperationUpdates, held weakly by progress reports.
    std::shared_ptr<OperationUpdates> updates;
    // The verified catalogue, or the empty one.
    CatalogueLoader catalogue;
    // The platform's newest supported restore image.
    LatestRestoreImageQuery latestRestoreImage;
    // The paths of the installers that running installs read.
    std::function<std::set<std::string>()> installersInUse;
    // Whether an installation's worker now runs with this file among its
    // arguments.
    std::function<bool(const std::filesystem::path&)> isInstallerInUse;
};

// fetchMacOSInstaller: the word resolved to a macOS entry ("latest" and
// "macos-latest" in any letter case name the newest supported image), then
// runInstallerDownload. The reply names the resolved entry's id.
MacOSInstallerPayload handleFetchMacOSInstaller(const InstallerRequestContext& context, const std::string& catalogID);

// The entry's installer in the cache, pinned: joins a running download of
// the same address (no record), else runs one as the operation "Get
// <name>" that ends completed, cancelled or failed.
MacOSInstallerPayload runInstallerDownload(const InstallerRequestContext& context, const CloudImageCatalogEntry& entry);

// importMacOSInstaller: checks the file (a restore image for virtual Macs,
// the catalogue's SHA-256 when the catalogue names the file), copies it into
// the default installer folder and pins it, as the operation "Add <name>".
MacOSInstallerPayload handleImportMacOSInstaller(const InstallerRequestContext& context, const std::string& path);

// deleteMacOSInstaller: the cached file to the Trash; refused while an
// installation reads it.
AckPayload handleDeleteMacOSInstaller(const InstallerRequestContext& context, const std::string& fileName);

// Prunes the cache keeping the installers in use and `keep`, records each
// move as an activity, then prunes the runtime cache. Never fails.
void trashSupersededInstallers(const InstallerRequestContext& context,
                               const std::optional<std::filesystem::path>& keep);

// Whether an unfinished image download has this subject.
bool hasActiveOperation(OperationUpdates& updates, const std::string& subject);

}  // namespace corvane::service
