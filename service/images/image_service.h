// The images library in the service: the installer requests in the
// dispatch table, its start-up steps (the legacy installer folder moved,
// superseded installers and runtime archives swept, stale downloads
// removed) and the restart of downloads a stop of the service cut short.
#pragma once

#include <memory>
#include <optional>

#include "protocol/records/durable_operation.h"
#include "service/core/operation_recovery.h"
#include "service/images/installer_requests.h"

namespace corvane::service {

class ControlServer;
class DispatchTable;
struct RecoveryFollowUps;
struct StartupStepSeams;

// The installer requests' view of `server` among the handlers of `table`:
// its operation updates, the signed catalogue, the host's newest restore
// image and the installs its installer follows.
InstallerRequestContext installerContextOf(DispatchTable& table, ControlServer& server);

// fetchMacOSInstaller, importMacOSInstaller and deleteMacOSInstaller.
void installImageHandlers(DispatchTable& table);

// The steps relocateInstallerCache, trashSupersededInstallers and
// removeStaleDownloads.
void installImageStartupSteps(StartupStepSeams& steps, std::shared_ptr<DispatchTable> table);

// What the recovery asks of interrupted downloads, answered here.
void installImageRecovery(RecoveryFollowUps& followUps, std::shared_ptr<DispatchTable> table);

// Removes stale leftovers in every location's Templates folder and in every
// installer folder that exists. Never fails.
void removeStaleImageDownloads();

// What an interrupted download record was fetching: an installer of the
// catalogue by id, an installer by its https address, or a cloud image by
// catalogue id or address (with the location holding its partial file).
// None without an http(s) subject. Reads files only; never fails.
std::optional<InterruptedDownload> imagePullResumePlan(const DurableOperationRecord& record);

// Starts the download again as a new operation through the installer
// download; a cloud image waits for the pull of a later build. A failure is
// logged "Resuming \"<title>\" failed: <error>".
void resumeImagePull(const InstallerRequestContext& context, const InterruptedDownload& download,
                     const DurableOperationRecord& interrupted);

}  // namespace corvane::service
