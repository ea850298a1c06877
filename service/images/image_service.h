// The images library in the service: the installer requests in the
// dispatch table, its start-up steps (the legacy installer folder moved,
// superseded installers and runtime archives swept, stale downloads
// removed) and the restart of downloads a stop of the service cut short.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/records/durable_operation.h"
#include "service/core/operation_recovery.h"
#include "service/core/library_scan.h"
#include "service/images/cloud_image_pulls.h"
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

// The library's add-cloud-image step: the template a pull request's source
// names in a storage folder (a template, a local file, a catalogue image or
// an https address), handing catalogue images and addresses to the pull.
using CloudImageReferenceStep =
    std::function<VMItem(ControlServer& server, const std::string& source, const std::filesystem::path& folder)>;

// The pull request: the step in the location `locationID` names (the
// default one for none, no UUID or no such location), answered with the
// template's summary. Without a step it refuses as this build can't pull.
CloudImageTemplatePayload handlePullCloudImage(const CloudImageReferenceStep& addCloudImage, ControlServer& server,
                                               const std::string& source,
                                               const std::optional<std::string>& locationID);

// What the pull and the template workshop reach of `server` among the
// handlers of `table`.
CloudImagePullContext cloudImagePullContextOf(DispatchTable& table, ControlServer& server, TemplateCopier copy);

// The images library's answers to the add-cloud-image step's seams, for
// `server` among the handlers of `table`.
VMItem runCloudImagePullFor(DispatchTable& table, ControlServer& server, const TemplateCopier& copy,
                            const platform::URL& url, const std::optional<CloudImageCatalogEntry>& entry,
                            const std::filesystem::path& folder);
VMItem templateFromImageFileFor(const TemplateCopier& copy, const std::filesystem::path& file,
                                const std::filesystem::path& folder, const TemplateProgress& progress);

// fetchMacOSInstaller, importMacOSInstaller, deleteMacOSInstaller, cloudImages
// and pullCloudImage (through `addCloudImage`).
void installImageHandlers(DispatchTable& table, CloudImageReferenceStep addCloudImage = {});

// The steps relocateInstallerCache, trashSupersededInstallers and
// removeStaleDownloads.
void installImageStartupSteps(StartupStepSeams& steps, std::shared_ptr<DispatchTable> table);

// What the recovery asks of interrupted downloads, answered here; cloud
// images are pulled again through `addCloudImage`.
void installImageRecovery(RecoveryFollowUps& followUps, std::shared_ptr<DispatchTable> table,
                          CloudImageReferenceStep addCloudImage = {});

// Removes stale leftovers in every location's Templates folder and in every
// installer folder that exists. Never fails.
void removeStaleImageDownloads();

// What an interrupted download record was fetching: an installer of the
// catalogue by id, an installer by its https address, or a cloud image by
// catalogue id or address (with the location holding its partial file).
// None without an http(s) subject. Reads files only; never fails.
std::optional<InterruptedDownload> imagePullResumePlan(const DurableOperationRecord& record);

// A pull request of a cloud image with its location, as the recovery makes it.
using CloudImagePullRequest =
    std::function<void(const std::string& source, const std::optional<std::string>& locationID)>;

// Starts the download again as a new operation: an installer through the
// installer download, a cloud image through `pull` (without one, the pull
// request's refusal). A failure is logged "Resuming \"<title>\" failed: <error>".
void resumeImagePull(const InstallerRequestContext& context, const InterruptedDownload& download,
                     const DurableOperationRecord& interrupted, const CloudImagePullRequest& pull = {});

}  // namespace corvane::service
