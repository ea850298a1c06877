/*
 * Connects image requests, startup steps and the recovery of interrupted downloads to the
 * functions that do the work. The three install functions fill the dispatch table, the startup
 * seams and the recovery hooks with callbacks, and those dealing with installers build a new
 * InstallerRequestContext on every call. Recovery has two stages: imagePullResumePlan turns a
 * stored record into a kind and a name, and resumeImagePull carries that plan out. Resumed cloud
 * images pass through handlePullCloudImage just as new requests do, so a change there affects
 * both.
 */
#include "service/images/image_service.h"

#include <stdexcept>
#include <system_error>

#include "models/storage/storage_location_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/http/url.h"
#include "platform/vz/restore_image.h"
#include "service/core/control_server.h"
#include "service/core/rotating_file_log.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/macos_install.h"
#include "service/core/installer_catalogue.h"
#include "service/core/placement.h"
#include "service/core/service_error.h"
#include "service/images/catalogue.h"
#include "service/images/cloud_images_listing.h"
#include "service/images/image_file_templates.h"
#include "service/images/image_fetch.h"
#include "service/images/installer_cache.h"
#include "service/images/image_import_error.h"
#include "service/images/installer_relocation.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

using K = RequestKind;
using DownloadKind = InterruptedDownload::Kind;

// Without a usable catalogue, lookups find no entry instead of failing. For a resumed download
// this means its URL is used in place of a catalogue id.
CloudImageCatalog verifiedOrEmptyCatalog() { return loadCatalog().value_or(emptyCatalog()); }

// The framework's answer about the newest supported restore image, in the
// form the installer resolution reads.
void queryLatestRestoreImage(std::function<void(std::variant<LatestRestoreImage, platform::Error>)> done) {
    vz::MacOSRestoreImage::fetchLatestSupported(
        [done = std::move(done)](std::optional<vz::LatestSupportedRestoreImage> image,
                                 std::optional<platform::Error> error) {
            if (error) return done(*error);
            if (!image) return;
            done(LatestRestoreImage{image->url, static_cast<int>(image->majorVersion),
                                    static_cast<int>(image->minorVersion), static_cast<int>(image->patchVersion),
                                    image->buildVersion});
        });
}

CloudImageCatalogEntry resolveInstaller(const InstallerRequestContext& context, const std::string& word) {
    return resolveCatalogInstaller(word, context.catalogue, context.latestRestoreImage,
                                   [](std::string_view query, const CloudImageCatalog& catalogue) {
                                       return findCatalogEntry(query, catalogue, true);
                                   });
}

}  // namespace

InstallerRequestContext installerContextOf(DispatchTable& table, ControlServer& server) {
    InstallerRequestContext context;
    context.updates = operationUpdatesOf(table, server);
    // This and the next field hold functions, not results, so the catalogue is loaded and the
    // restore image queried only when a handler asks for them.
    context.catalogue = verifiedOrEmptyCatalog;
    context.latestRestoreImage = queryLatestRestoreImage;
    // The pointer is copied into both lambdas below, which keeps the installer alive for as long
    // as the context. A context built before there is an installer goes on reporting nothing in
    // use, so build one per request instead of keeping it.
    const std::shared_ptr<MacOSInstaller> installer = table.controlStates()->stateOf(server).installer;
    context.installersInUse = [installer] {
        return installer ? installer->installersInUse() : std::set<std::string>{};
    };
    context.isInstallerInUse = [installer](const fs::path& file) { return installer && installer->workerReads(file); };
    return context;
}

CloudImageTemplatePayload handlePullCloudImage(const CloudImageReferenceStep& addCloudImage, ControlServer& server,
                                               const std::string& source,
                                               const std::optional<std::string>& locationID) {
    // Checked before the location is resolved, so a service without this step refuses the request
    // without having touched anything.
    if (!addCloudImage) throw ServiceError::usage(notAvailableYetMessage("pullCloudImage"));
    const fs::path folder = resolveStorageLocation(locationID);
    const VMItem made = addCloudImage(server, source, folder);
    std::vector<LibraryItem> library;
    // The scan comes after the template is made, so that the library used for the payload reflects
    // the state with the new template in place.
    for (const VMItem& item : scanAllLocations()) library.push_back(item.libraryItem());
    return cloudImageTemplatePayload(made.libraryItem(), library);
}

CloudImagePullContext cloudImagePullContextOf(DispatchTable& table, ControlServer& server, TemplateCopier copy) {
    return CloudImagePullContext{operationUpdatesOf(table, server), std::move(copy)};
}

VMItem runCloudImagePullFor(DispatchTable& table, ControlServer& server, const TemplateCopier& copy,
                            const platform::URL& url, const std::optional<CloudImageCatalogEntry>& entry,
                            const fs::path& folder) {
    return runCloudImagePull(cloudImagePullContextOf(table, server, copy), url, entry, folder);
}

VMItem templateFromImageFileFor(const TemplateCopier& copy, const fs::path& file, const fs::path& folder,
                                const TemplateProgress& progress) {
    // The template's fallback name is derived from the file's own name. imageBaseName takes a URL,
    // hence the detour through a file URL.
    return templateFromImageFile(progress, file, folder, imageBaseName(platform::URL::fileURL(file.string())), copy);
}

void installImageHandlers(DispatchTable& table, CloudImageReferenceStep addCloudImage) {
    // The installer handlers hold the table by reference, although they are stored in it. The
    // table must therefore stay at its address for as long as requests are served; moving or
    // copying it would leave them with a reference to the old one.
    table.install(K::fetchMacOSInstaller, [&table](ControlServer& server, const CorvaneRequest& request) {
        return encodeSuccessResponse(handleFetchMacOSInstaller(installerContextOf(table, server),
                                                               request.as<K::fetchMacOSInstaller>().catalogID));
    });
    table.install(K::importMacOSInstaller, [&table](ControlServer& server, const CorvaneRequest& request) {
        return encodeSuccessResponse(handleImportMacOSInstaller(installerContextOf(table, server),
                                                                request.as<K::importMacOSInstaller>().path));
    });
    table.install(K::deleteMacOSInstaller, [&table](ControlServer& server, const CorvaneRequest& request) {
        return encodeSuccessResponse(handleDeleteMacOSInstaller(installerContextOf(table, server),
                                                                request.as<K::deleteMacOSInstaller>().fileName));
    });
    table.install(K::cloudImages, [](ControlServer&, const CorvaneRequest&) {
        return encodeSuccessResponse(handleCloudImages());
    });
    // Installed even when addCloudImage is empty. The request then gets the usage error from
    // handlePullCloudImage.
    table.install(K::pullCloudImage, [addCloudImage](ControlServer& server, const CorvaneRequest& request) {
        const auto& pull = request.as<K::pullCloudImage>();
        return encodeSuccessResponse(handlePullCloudImage(addCloudImage, server, pull.source, pull.locationID));
    });
}

void installImageStartupSteps(StartupStepSeams& steps, std::shared_ptr<DispatchTable> table) {
    installStandardStartupStep(steps, &StartupStepSeams::relocateInstallerCache, relocateInstallerCache);
    // Here the lambda shares ownership of the table, so the table still exists whenever the step
    // runs. The folder passed in is ignored; the context supplies what the work needs.
    steps.trashSupersededInstallers = [table](ControlServer& server, const fs::path&) {
        trashSupersededInstallers(installerContextOf(*table, server), std::nullopt);
    };
    installStandardStartupStep(steps, &StartupStepSeams::removeStaleDownloads, removeStaleImageDownloads);
}

void installImageRecovery(RecoveryFollowUps& followUps, std::shared_ptr<DispatchTable> table,
                          CloudImageReferenceStep addCloudImage) {
    followUps.interruptedDownload = imagePullResumePlan;
    followUps.resumeImagePull = [table, addCloudImage](ControlServer& server, const InterruptedDownload& download,
                                                       const DurableOperationRecord& interrupted) {
        // Capturing by reference is fine because resumeImagePull calls this before it returns and
        // doesn't keep it. As this function is never empty, a missing addCloudImage shows up as an
        // exception from handlePullCloudImage, which resumeImagePull logs.
        const CloudImagePullRequest pull = [&](const std::string& source, const std::optional<std::string>& id) {
            handlePullCloudImage(addCloudImage, server, source, id);
        };
        resumeImagePull(installerContextOf(*table, server), download, interrupted, pull);
    };
}

void removeStaleImageDownloads() {
    for (const StorageLocation& location : StorageLocationStore::loadRegistry().locations)
        removeStaleDownloads(location.url / "Templates");
    for (const fs::path& folder : installerDirectories()) {
        // The error_code overload keeps is_directory from throwing; a folder that is missing or
        // can't be examined is skipped.
        std::error_code error;
        if (fs::is_directory(folder, error)) removeStaleDownloads(folder);
    }
}

std::optional<InterruptedDownload> imagePullResumePlan(const DurableOperationRecord& record) {
    if (!record.subject) return std::nullopt;
    const std::string& subject = *record.subject;
    // rfind with position 0 can match only at the very start, so this is a prefix test. A subject
    // that isn't a web address can't be fetched again and gets no plan.
    if (subject.rfind("https://", 0) != 0 && subject.rfind("http://", 0) != 0) return std::nullopt;
    const CloudImageCatalog catalogue = verifiedOrEmptyCatalog();
    const auto url = platform::URL::parse(subject);
    // A URL that can't be parsed gives an empty name. That skips the search for a partial file,
    // but the download can still get a plan.
    const std::string fileName = url ? url->lastPathComponent() : std::string();

    std::optional<std::string> locationID;
    if (!fileName.empty()) {
        for (const StorageLocation& location : StorageLocationStore::loadRegistry().locations) {
            if (platform::itemExists(location.url / "Templates" / kDownloadsFolderName / (fileName + ".partial"))) {
                locationID = location.id.string();
                break;
            }
        }
    }
    // The catalogue is asked first, so a URL it lists is resumed by the entry's id: the address of
    // an entry debian-12 gives a cloud image named "debian-12", not the bare URL. Installer plans
    // carry no location, as the search above covers only template folders.
    for (const CloudImageCatalogEntry& entry : catalogue.images) {
        if (entry.url != subject) continue;
        if (entry.isMacOSInstaller()) return InterruptedDownload{DownloadKind::installerFromCatalogue, entry.id, {}};
        return InterruptedDownload{DownloadKind::cloudImage, entry.id, locationID};
    }
    // Reached only by URLs the catalogue doesn't list. Those recognised as installers go to the
    // installer path, and the remaining ones are treated as cloud images and pulled by URL.
    if (installerEntryForURL(subject)) return InterruptedDownload{DownloadKind::installerReference, subject, {}};
    return InterruptedDownload{DownloadKind::cloudImage, subject, locationID};
}

void resumeImagePull(const InstallerRequestContext& context, const InterruptedDownload& download,
                     const DurableOperationRecord& interrupted, const CloudImagePullRequest& pull) {
    // Failures end in the log under the interrupted record's title and don't reach the caller, so
    // one download that can't be resumed doesn't throw into the recovery around it.
    try {
        switch (download.kind) {
            case DownloadKind::installerFromCatalogue:
                // The plan holds just the id, so the entry is looked up again in the catalogue as
                // it is now.
                runInstallerDownload(context, resolveInstaller(context, download.name));
                break;
            case DownloadKind::installerReference: {
                const auto entry = installerEntryForURL(download.name);
                // The entry is worked out from the URL a second time, because the plan carries
                // only the URL. No entry at this point is an error like the others and is logged
                // below.
                if (!entry)
                    throw ImageImportError::unknownImage(download.name);
                runInstallerDownload(context, *entry);
                break;
            }
            case DownloadKind::cloudImage:
                if (!pull) throw std::runtime_error(notAvailableYetMessage("pullCloudImage"));
                pull(download.name, download.locationID);
                break;
        }
    } catch (const std::exception& failure) {
        logService("Resuming \"" + interrupted.title + "\" failed: " + platform::describeError(failure));
    }
}

}  // namespace corvane::service
