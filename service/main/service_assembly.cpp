#include "service/main/service_assembly.h"

#include <filesystem>
#include <iostream>
#include <memory>

#include "base/date.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/service_command.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/nvram_op.h"
#include "service/dispatch/snapshot_calls.h"
#include "service/dispatch/vm_start.h"
#include "service/images/image_service.h"
#include "service/library/bundle_mover.h"
#include "service/library/clones.h"
#include "service/library/cloud_image_pull.h"
#include "service/library/dispatch_install.h"
#include "service/library/library_context.h"
#include "service/library/self_checks.h"
#include "service/library/startup_housekeeping.h"
#include "service/networking/control/nvram_requests.h"
#include "service/networking/control/service_dns.h"
#include "service/networking/control/service_networking.h"
#include "service/snapshots/requests/layer_gc.h"
#include "service/snapshots/requests/snapshot_request_install.h"
#include "service/snapshots/snapshot_revert.h"
#include "service/snapshots/snapshot_store.h"

namespace corvane::service {

namespace fs = std::filesystem;

namespace {

// When this process began: work folders older than that are an earlier run's.
const Date& processStart() {
    static const Date started = Date::now();
    return started;
}

}  // namespace

ControlServerSeams assembleServiceSeams() {
    // What the core provides itself.
    const ControlServerSeams core = ControlServerSeams::standard();

    // The one dispatch table: the dispatch library's handlers (library
    // replies, VM control, installs, runner events), then the library's
    // (creation, configuration, disks, port forwards, the small
    // configuration requests). The firewall refresh after a start or a vmnet
    // attachment is the service networking's (below).
    auto table = std::make_shared<DispatchTable>();
    installDispatchHandlers(*table);

    // The add-cloud-image step of the library hands its work to the images
    // library: the pull, the import of a local file and the placing of a
    // template in another location, which copies it with the clone request's
    // own operation (a template stays a template), its record going to the
    // serving server's task history.
    DispatchTable* const dispatch = table.get();
    const auto copierFor = [](ControlServer& server) -> TemplateCopier {
        return [&server](const std::string& sourceID, const std::string& newName, const std::string& locationID) {
            const LibraryContext context = LibraryContext::standard(&server.operationStore());
            return handleCloneVM(context, sourceID, newName, locationID, false, std::nullopt);
        };
    };
    CloudImageSeams cloudImages;
    cloudImages.runCloudImagePull = [dispatch, copierFor](ControlServer& server, const platform::URL& url,
                                                          const std::optional<CloudImageCatalogEntry>& entry, bool,
                                                          const fs::path& folder) {
        return runCloudImagePullFor(*dispatch, server, copierFor(server), url, entry, folder);
    };
    cloudImages.templateFromImageFile = [copierFor](ControlServer& server, const fs::path& file,
                                                    const fs::path& folder, const ImageProgressStep& progress) {
        return templateFromImageFileFor(copierFor(server), file, folder, progress);
    };
    cloudImages.templateInLocation = [copierFor](ControlServer& server, const VMItem& item, const fs::path& folder) {
        return templateInLocation(item, folder, copierFor(server));
    };
    const CloudImageReferenceStep addCloudImage = [dispatch, cloudImages](ControlServer& server,
                                                                        const std::string& source,
                                                                        const fs::path& folder) {
        return addCloudImageFor(*dispatch, server, cloudImages, source, folder, false);
    };

    // A trashed VM's parents get back the layers it was the last to read.
    installLibraryHandlers(
        *table, nullptr,
        [](ControlServer& server, const std::string& vmID) { collectUnusedLayers(server, vmID); }, cloudImages);

    // The snapshot requests (take, revert, delete, export), with the collection of
    // layers a deleted snapshot was the last to read; the snapshot calls of
    // every server's handler state (the service's own capture and the wait
    // after a live snapshot, the restart's among them) reach the store.
    // The installer requests (fetch, import, delete) of the images library.
    // The cloud-image listing and pull too.
    installImageHandlers(*table, addCloudImage);
    // NVRAM of a stopped macOS VM, through the service's own NVRAM mode.
    installNVRAMHandlers(*table);

    installSnapshotRequestHandlers(*table, [](ControlServer& server, const std::string& vmID) {
        collectUnusedLayers(server, vmID);
    });
    table->controlStates()->useSnapshotStore(snapshotStoreCallsFor(*table));
    // migrateVM's bundle mover: its warm moves start the VM again through
    // the table's own start request.
    table->controlStates()->useBundleMover(bundleMoverFor(*table));
    // Every library scan finishes or undoes a revert a stop cut short.
    installInterruptedRevertRecovery();

    // The service's networking: the network host's supervisor, which the
    // library's new VMs reach too, and the firewall.
    const auto networking = ServiceNetworking::standard();
    LibraryContext::useNetworkHost([host = networking->networkHost()](const fs::path& folder) {
        host->ensureRunning(folder);
    });
    const LibraryContext library = LibraryContext::standard();

    // The start-up steps: the library's own, and for each step whose
    // subsystem isn't in this build, its line in the log saying so.
    StartupStepSeams steps;
    fillLibraryStartupSteps(steps);
    // Start-up step 0, off the main thread: the work folders, moves, forks
    // and flattens an earlier run didn't finish, in the locations that answer.
    steps.removeStaleWorkFolders = [](ControlServer&, const fs::path&) {
        removeStaleWorkFoldersAtStartup(processStart());
    };
    // Start-up step 10: the disk layers nothing reads any more.
    installLayerCollectionStartupStep(steps);
    // The installer cache's relocation, the sweep of superseded installers
    // and runtime archives, and the stale downloads.
    installImageStartupSteps(steps, table);
    // The last step: DNS for the VMs' names on 127.0.0.1:5380.
    ServiceDNS::standard(core.scanLibrary)->install(steps);

    ControlServerSeams seams;
    seams.scanLibrary = core.scanLibrary;
    seams.countLibrary = core.countLibrary;
    seams.pendingStorageRoots = core.pendingStorageRoots;
    seams.queryRunnerState = core.queryRunnerState;
    seams.startupSequence = nullptr;  // the server's own runStartupSequence
    seams.exitProcess = core.exitProcess;
    seams.dieOfSIGTERM = core.dieOfSIGTERM;
    seams.installInProgress = [table](ControlServer& server, const std::string& vmID) {
        return installInProgressOn(*table, server, vmID);
    };
    seams.ensureNetworkHost = library.ensureNetworkHost;
    seams.startVM = [table](ControlServer& server, const std::string& vmID) {
        startVMAtLogin(*table, server, vmID);
    };
    seams.customNetworkIDs = preflightSeamsOf(core.scanLibrary).customNetworkIDs;
    seams.scheduleSSHConfigRefresh = core.scheduleSSHConfigRefresh;
    seams.startupSteps = std::move(steps);
    seams.recoverDurableOperations = core.recoverDurableOperations;
    seams.recoveryFollowUps = recoveryFollowUpsOf(table);
    // A revert the restart cut short is settled by what its leftovers say.
    seams.recoveryFollowUps.interruptedRevertOutcome = [](const std::filesystem::path& bundle) {
        return ServiceSnapshotStore::interruptedRevertOutcome(bundle);
    };
    // An interrupted download starts again as a new operation.
    installImageRecovery(seams.recoveryFollowUps, table, addCloudImage);
    // The network host seam, its health timer, the firewall's start-up steps
    // and the network requests.
    networking->install(*table, seams);
    seams.dispatchCase = [table](ControlServer& server, CorvaneRequest request) {
        return table->dispatch(server, std::move(request));
    };
    return seams;
}

int runCorvaneService(const std::vector<std::string>& arguments) {
    const ServiceCommand command = parseServiceCommand(arguments);
    // The NVRAM child prints exactly one JSON object and nothing else, so it
    // bypasses the common entry with its error line.
    if (command.mode == ServiceMode::nvramOp) return runNVRAMOpCommand(command.rest);
    if (command.mode == ServiceMode::selfTest) {
        const auto result = runSelfTest();
        for (const auto& line : result.lines) std::cout << line << "\n";
        return result.passed ? 0 : 1;
    }
    // What an earlier run left unfinished is tidied by the serve mode's
    // first start-up step; anything this run begins comes after this moment.
    (void)processStart();
    // The build this process reports is the one its bundle named when it
    // started: read now, so that an update replacing the bundle before the
    // first request still leaves it reporting its own (older) build, which
    // the application restarts.
    (void)CorvaneProtocolCoder::currentBuild();
    configureAllocatorForLargeMessages();
    return serviceMain(arguments, assembleServiceSeams);
}

}  // namespace corvane::service
