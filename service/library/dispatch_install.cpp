/*
 * Connects library requests to the functions that carry them out, and tidies up after an
 * interrupted run at start-up. A dispatched request reaches the lambda installed under its kind,
 * which builds a fresh LibraryContext from the serving server, passes it with the unpacked
 * arguments to the handler and encodes the result as a success response. These lambdas catch
 * nothing, so a handler's exception leaves through them to the table. They share the table by
 * reference, the optional runner push, and one runtime-caching object guarded by a mutex. The
 * start-up function uses no table or server and works from a standard context of its own.
 */
#include "service/library/dispatch_install.h"

#include <mutex>

#include "base/date.h"
#include "base/json_coding.h"
#include "service/core/cleared_roots.h"
#include "service/core/control_server.h"
#include "service/core/rotating_file_log.h"
#include "service/core/small_config_requests.h"
#include "service/core/vm_resolution.h"
#include "service/dispatch/control_handlers.h"
#include "service/dispatch/dispatch_table.h"
#include "service/dispatch/settings_push.h"
#include "service/library/bundle_mover.h"
#include "service/library/clones.h"
#include "service/library/configuration_requests.h"
#include "service/library/creation.h"
#include "service/library/disks.h"
#include "service/library/export_import.h"
#include "service/library/image_vms.h"
#include "service/library/runtime_caching.h"
#include "service/dispatch/macos_install.h"
#include "service/images/image_service.h"
#include "platform/vz/configuration.h"
#include "service/library/library_context.h"
#include "service/library/port_forwards.h"
#include "service/library/snapshot_clone.h"
#include "service/library/startup_housekeeping.h"
#include "service/library/templates.h"
#include "service/library/trash.h"

namespace corvane::service {

namespace {

using K = RequestKind;

// The library's pushes through the serving server's per-VM serial queues,
// the same ones every other handler of the table pushes through.
class SerialRunnerPush final : public RunnerPush {
public:
    explicit SerialRunnerPush(std::shared_ptr<RunnerSettingsPush> push) : push_(std::move(push)) {}
    void pushPortForwards(const std::string& vmID, const std::string& forwardsJSON) override {
        // The payload goes first and the VM id second, the reverse of this method's own
        // parameters. Both are strings, so swapping them would still compile.
        push_->notifyRunnerAsync(forwardsJSON, vmID);
    }
    void pushTrustPolicy(const std::string& vmID, const VMTrustPolicy& policy) override {
        push_->pushRunnerSettings(policy, vmID);
    }

private:
    // Shared ownership keeps the push object alive for as long as a context holds this adapter.
    std::shared_ptr<RunnerSettingsPush> push_;
};

// The context of one request: the serving server's store, install check
// and runner pushes (the given ones, else the server's own queues).
LibraryContext contextOf(DispatchTable& table, ControlServer& server, const std::shared_ptr<RunnerPush>& runnerPush) {
    // The context gets the address of the server's store and, below, a lambda that refers to the
    // server, so it must not outlive the server.
    LibraryContext context = LibraryContext::standard(&server.operationStore());
    // The check is copied out of the seams and bound to this server, which lets library code ask
    // with a VM id alone. With an empty seam the context keeps whatever LibraryContext::standard
    // set.
    if (auto installing = server.seams().installInProgress)
        context.installInProgress = [&server, installing](const std::string& vmID) {
            return installing(server, vmID);
        };
    // A null push is resolved here for each request, because the server whose queues are needed is
    // known only now. The adapter is new each time but holds nothing except the pointer to the
    // server's push object, so making many of them doesn't split the queues.
    context.runnerPush = runnerPush ? runnerPush
                                    : std::make_shared<SerialRunnerPush>(runnerSettingsPushOf(table, server));
    return context;
}

// The small configuration requests over the library's own resolution.
SmallConfigRequests smallRequestsOf(const LibraryContext& context) {
    // The lambda refers to the caller's context, so the returned object must be used while that
    // context lives. The handlers below use it as a temporary within a single return statement.
    return SmallConfigRequests([&context](const std::string& vm) { return context.resolve(vm).libraryItem(); });
}

// Installs a handler that needs only the context and the request's arguments. The kind is spelled
// out by the caller and also selects the argument type: installLibrary<K::addDisk> unpacks the
// request with as<K::addDisk>() and passes the result to a lambda taking requests::AddDisk. Handle
// is deduced from that lambda.
template <K kind, class Handle>
void installLibrary(DispatchTable& table, const std::shared_ptr<RunnerPush>& runnerPush, Handle handle) {
    // The table stores a lambda that refers back to the table itself, so the table must stay at
    // the same address once handlers are installed. The push and the handle are copied in and need
    // no owner outside.
    table.install(kind, [&table, runnerPush, handle](ControlServer& server, const CorvaneRequest& request) {
        // The context lives for this one call; a handle must not keep a reference to it after
        // returning.
        const LibraryContext context = contextOf(table, server, runnerPush);
        return encodeSuccessResponse(handle(context, request.as<kind>()));
    });
}

// The power off of the powerOff request; the Trash only waits for the
// runner's end afterwards, so what it answers or throws doesn't matter.
asio::awaitable<void> powerOffForTrash(DispatchTable* table, ControlServer* server, std::string vmID) {
    // The id was taken by value and so lives in the coroutine's frame, where it survives
    // suspension even if the caller's string is gone. Only exceptions derived from std::exception
    // are swallowed; anything else still reaches the code that awaits this.
    try {
        (void)co_await powerOffVMThrough(*table, *server, std::move(vmID));
    } catch (const std::exception&) {
    }
}

// Both parameters are taken by value because the coroutine goes on after the lambda that called it
// has returned, when that lambda's local context and request no longer exist.
asio::awaitable<CorvaneResponse> moveToTrash(TrashContext context, std::string selector) {
    co_return encodeSuccessResponse(co_await handleMoveToTrash(std::move(context), std::move(selector)));
}

}  // namespace

// Handlers that need just a context and arguments go through installLibrary. Those that also need
// the server, for progress updates, image seams, VM locks or a power off, are installed directly
// and build their context themselves.
void installLibraryHandlers(DispatchTable& table, std::shared_ptr<RunnerPush> runnerPush,
                            ParentLayerCollection collectLayers, CloudImageSeams cloudImages) {
    // One runtime fetch at a time for the servers of this table; made with
    // the first server that asks for one.
    auto caching = std::make_shared<std::pair<std::mutex, std::shared_ptr<ContainerRuntimeCaching>>>();
    // Builds the larger context that both image creations use. Each of the two handlers holds its
    // own copy of this lambda, but the copies share the caching holder through its shared_ptr, so
    // a cloud-image creation and a macOS creation meet at the same object.
    const auto imageContext = [&table, runnerPush, cloudImages, caching](ControlServer& server,
                                                                          const LibraryContext& library) {
        ImageVMContext context{library};
        context.updates = operationUpdatesOf(table, server);
        context.cloudImages = BoundCloudImageSeams::bind(cloudImages, server);
        {
            // The test for an empty holder and the making happen under one lock. Otherwise two
            // simultaneous requests could both find it empty and each make a caching object, and
            // two fetches could run at once. Later requests take the object already there, and
            // their own updates aren't passed to it.
            std::lock_guard held(caching->first);
            if (!caching->second)
                caching->second = std::make_shared<ContainerRuntimeCaching>(
                    context.updates, [](std::string_view line) { logService(line); });
            context.runtimeCaching = caching->second;
        }
        // Stored as a function, so the host is asked when the creation needs the answer and not
        // for every context built.
        context.nestedVirtualizationSupported = [] { return vz::GenericPlatformConfiguration::isNestedVirtualizationSupported(); };
        context.installers = installerContextOf(table, server);
        // Without an installer in this server's state, installMacOS stays as ImageVMContext leaves
        // it. Otherwise the lambda holds its own copy of the installer handle and doesn't depend
        // on the state lookup again.
        if (auto installer = table.controlStates()->stateOf(server).installer)
            context.installMacOS = [installer](const std::string& vmID, const std::filesystem::path& image) {
                return installer->handleInstallMacOS(vmID, image.string());
            };
        return context;
    };
    table.install(K::createVMFromCloudImage, [&table, runnerPush, imageContext](ControlServer& server,
                                                                                const CorvaneRequest& request) {
        // A named local keeps the library context alive until the handler has returned and its
        // result is encoded.
        const LibraryContext library = contextOf(table, server, runnerPush);
        return encodeSuccessResponse(handleCreateVMFromCloudImage(imageContext(server, library),
                                                                  request.as<K::createVMFromCloudImage>().request));
    });
    table.install(K::createMacOSVM, [&table, runnerPush, imageContext](ControlServer& server,
                                                                       const CorvaneRequest& request) {
        const LibraryContext library = contextOf(table, server, runnerPush);
        return encodeSuccessResponse(
            handleCreateMacOSVM(imageContext(server, library), request.as<K::createMacOSVM>().request));
    });
    // Installed as an awaited handler because moving to the Trash may have to wait for a power
    // off. The lambda is no coroutine itself: it prepares the context and returns the awaitable of
    // moveToTrash, so whatever the work needs later must be copied, moved or pointed to.
    table.installAwaited(K::moveToTrash, [&table, runnerPush, collectLayers](ControlServer& server,
                                                                            CorvaneRequest request) {
        TrashContext context;
        context.library = contextOf(table, server, runnerPush);
        // The captures are pointers to the table and the server themselves, not references to this
        // lambda's parameters. Both objects must therefore live until the move has finished.
        context.powerOff = [table = &table, server = &server](const std::string& vmID) {
            return powerOffForTrash(table, server, vmID);
        };
        context.locks = &server.vmLocks();
        // An empty collector is left out instead of being wrapped, since a wrapper would look
        // callable and then throw std::bad_function_call when used.
        if (collectLayers)
            context.collectLayers = [collectLayers, server = &server](const std::string& vmID) {
                collectLayers(*server, vmID);
            };
        return moveToTrash(std::move(context), request.as<K::moveToTrash>().vmID);
    });
    installLibrary<K::exportVM>(table, runnerPush, [](const LibraryContext& context, const requests::ExportVM& a) {
        return handleExportVM(context, a.vmID, a.destinationFolder);
    });
    installLibrary<K::importVM>(table, runnerPush, [](const LibraryContext& context, const requests::ImportVM& a) {
        return handleImportVM(context, a.sourcePath, a.locationID, a.move);
    });
    installLibrary<K::createVM>(table, runnerPush, [](const LibraryContext& context, const requests::CreateVM& a) {
        return handleCreateVM(context, a.configData, a.locationID);
    });
    installLibrary<K::updateConfig>(table, runnerPush,
                                    [](const LibraryContext& context, const requests::UpdateConfig& a) {
                                        return handleUpdateConfig(context, a.vmID, a.configData);
                                    });
    // Takes two documents, the configuration the client started from and the one it wants, where
    // updateConfig takes only the replacement. If the two differ only in cpuCount, now 4, the
    // stored file ends up with cpuCount 4.
    installLibrary<K::updateConfigMerge>(
        table, runnerPush, [](const LibraryContext& context, const requests::UpdateConfigMerge& a) {
            return handleUpdateConfigMerge(context, a.vmID, a.baseConfigData, a.newConfigData);
        });
    installLibrary<K::setUSBPassthroughDevices>(
        table, runnerPush, [](const LibraryContext& context, const requests::SetUSBPassthroughDevices& a) {
            return smallRequestsOf(context).setUSBPassthroughDevices(a.vmID, a.devicesJSON);
        });
    installLibrary<K::attachISO>(table, runnerPush, [](const LibraryContext& context, const requests::AttachISO& a) {
        return smallRequestsOf(context).attachISO(a.vmID, a.path);
    });
    installLibrary<K::detachISO>(table, runnerPush, [](const LibraryContext& context, const requests::VMIDArguments& a) {
        return smallRequestsOf(context).detachISO(a.vmID);
    });
    installLibrary<K::setAutoStart>(table, runnerPush,
                                    [](const LibraryContext& context, const requests::VMFlagArguments& a) {
                                        return smallRequestsOf(context).setAutoStart(a.vmID, a.value);
                                    });
    installLibrary<K::addNIC>(table, runnerPush, [](const LibraryContext& context, const requests::VMIDArguments& a) {
        return smallRequestsOf(context).addNIC(a.vmID);
    });
    installLibrary<K::removeNIC>(table, runnerPush, [](const LibraryContext& context, const requests::RemoveNIC& a) {
        return smallRequestsOf(context).removeNIC(a.vmID, a.nicID);
    });
    installLibrary<K::discardSavedState>(table, runnerPush,
                                         [](const LibraryContext& context, const requests::VMIDArguments& a) {
                                             return smallRequestsOf(context).discardSavedState(a.vmID);
                                         });
    installLibrary<K::markBootedOnce>(table, runnerPush,
                                      [](const LibraryContext& context, const requests::VMIDArguments& a) {
                                          return handleMarkBootedOnce(context, a.vmID);
                                      });
    installLibrary<K::setIsTemplate>(table, runnerPush,
                                     [](const LibraryContext& context, const requests::VMFlagArguments& a) {
                                         return handleSetIsTemplate(context, a.vmID, a.value);
                                     });
    installLibrary<K::cloneFromSnapshot>(
        table, runnerPush, [](const LibraryContext& context, const requests::CloneFromSnapshot& a) {
            // The VM and the snapshot may be given by name despite the field names: the test sends
            // "dev" and "clean".
            return handleCloneFromSnapshot(context, a.vmID, a.snapshotID, a.newName, a.locationID);
        });
    installLibrary<K::cloneVM>(table, runnerPush, [](const LibraryContext& context, const requests::CloneVM& a) {
        // An absent asVM reaches the handler as false, so the handler sees a plain bool.
        return handleCloneVM(context, a.sourceID, a.newName, a.locationID, a.asVM.value_or(false), a.iconName);
    });
    installLibrary<K::linkedCloneVM>(table, runnerPush,
                                     [](const LibraryContext& context, const requests::LinkedCloneVM& a) {
                                         return handleLinkedCloneVM(context, a.sourceID, a.newName, a.locationID);
                                     });
    // Installed directly because flattening reports progress, and operationUpdatesOf needs the
    // server, which installLibrary doesn't pass to its handles.
    table.install(K::flattenDisk, [&table, runnerPush](ControlServer& server, const CorvaneRequest& request) {
        const LibraryContext context = contextOf(table, server, runnerPush);
        return encodeSuccessResponse(
            handleFlattenDisk(context, request.as<K::flattenDisk>().vmID, operationUpdatesOf(table, server)));
    });
    installLibrary<K::addDisk>(table, runnerPush, [](const LibraryContext& context, const requests::AddDisk& a) {
        return handleAddDisk(context, a.vmID, a.sizeGB, a.format);
    });
    installLibrary<K::removeDisk>(table, runnerPush, [](const LibraryContext& context, const requests::RemoveDisk& a) {
        // Removal finds a disk by its id, whereas expanding and converting below go by the file
        // name.
        return handleRemoveDisk(context, a.vmID, a.diskID);
    });
    installLibrary<K::expandDisk>(table, runnerPush, [](const LibraryContext& context, const requests::ExpandDisk& a) {
        return handleExpandDisk(context, a.vmID, a.fileName, a.newSizeGB);
    });
    installLibrary<K::convertDiskToASIF>(
        table, runnerPush, [](const LibraryContext& context, const requests::ConvertDiskToASIF& a) {
            return handleConvertDiskToASIF(context, a.vmID, a.fileName);
        });
    installLibrary<K::addPortForward>(table, runnerPush,
                                      [](const LibraryContext& context, const requests::AddPortForward& a) {
                                          return handleAddPortForward(context, a.selector, a.forwardJSON);
                                      });
    installLibrary<K::removePortForward>(
        table, runnerPush, [](const LibraryContext& context, const requests::RemovePortForward& a) {
            return handleRemovePortForward(context, a.selector, a.forwardSelector);
        });
}

// The order matters: the roots are narrowed first, then work folders are removed, then disk work,
// imports and moves are settled. While another service process runs, only the work folders are
// handled, because the early return skips all three later steps and not just the moves.
void removeStaleWorkFoldersAtStartup(Date startedAt) {
    // Folders changed before `startedAt` belong to creations of an earlier
    // run. Only the locations that answer are read: one on a hung mount
    // holds up nothing but its own tidying.
    LibraryContext context = LibraryContext::standard();
    // A context without a roots function counts as having no storage locations, so the steps that
    // follow get an empty list.
    const std::vector<std::filesystem::path> roots = clearedStorageRoots(
        context.roots ? context.roots() : std::vector<std::filesystem::path>{},
        [&context](const std::string& line) { context.writeLog(line); });
    // Fixes the cleared list in the context, so each later step that asks for roots gets the same
    // answer and can't reach a location that was left out above. The lambda owns a copy of the
    // list.
    context.roots = [roots] { return roots; };
    removeStaleWorkFolders(context, startedAt);
    // Moves an earlier run didn't finish: the old bundle of a move whose new
    // bundle is in place goes to the Trash. Another serving service could be
    // in the middle of one, so its marks are left alone.
    if (anotherServiceProcessRuns()) return;
    // Forks and flattens an earlier run didn't finish: their stray disk
    // files, and a disk set aside by a flatten that never reached config.json.
    repairInterruptedDiskWork(context, startedAt);
    // Imports in move mode an earlier run cut short: the user's only copy
    // of the VM waits beside the library for its last steps.
    (void)finishInterruptedImports(context, context.roots ? context.roots() : std::vector<std::filesystem::path>{},
                                   startedAt);
    // Returns how many old bundles went to the Trash. A count of zero writes no log line, so an
    // ordinary start adds nothing to the log.
    const int trashed = settleInterruptedMoves(context.roots ? context.roots() : std::vector<std::filesystem::path>{});
    if (trashed > 0)
        context.writeLog("Moved " + std::to_string(trashed) +
                         " VM bundle(s) that an interrupted move left behind to the Trash.");
}

}  // namespace corvane::service
