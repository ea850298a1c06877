/*
 * Runs the fetch of the container runtime's archive as a background job with a durable record, and
 * makes the SSH host key of a bundle. start() claims the flag and posts the job;
 * cacheContainerRuntime() stores a running record, calls the fetch and finishes the record as
 * completed, cancelled or failed. The lock guards the flag alone and is not held during the fetch,
 * so isCaching() answers while a download runs.
 */
#include "service/library/runtime_caching.h"

#include <exception>
#include <optional>
#include <utility>

#include "models/config/cloud_init_config.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/error.h"
#include "runner/provisioning/cloudinit/ssh_host_key.h"
#include "service/core/cancelled_operations.h"
#include "service/dispatch/operation_updates.h"
#include "service/images/image_import_error.h"
#include "service/images/image_operation_records.h"
#include "service/images/runtime_bundle.h"

namespace corvane::service {

namespace fs = std::filesystem;

std::string hostKeyComment(const CloudInitConfig& cloudInit) { return "corvane-host-key@" + cloudInit.hostname; }

void ensureSSHHostKey(const fs::path& bundle, const CloudInitConfig& cloudInit) {
    (void)provisioning::ssh_host_key::generate(bundle, hostKeyComment(cloudInit));
}

ContainerRuntimeCaching::ContainerRuntimeCaching(std::shared_ptr<OperationUpdates> updates,
                                                 std::function<void(std::string_view)> log, Fetch fetch)
    : updates_(std::move(updates)), log_(std::move(log)), fetch_(std::move(fetch)) {
    if (!fetch_) fetch_ = [](const auto& progress) { return fetchRuntimeBundle(progress); };
}

bool ContainerRuntimeCaching::isCaching() const {
    std::lock_guard held(nerdctlCacheLock_);
    return nerdctlCaching_;
}

// Needs an object owned by a shared_ptr, because shared_from_this() throws for one that isn't.
void ContainerRuntimeCaching::start() {
    {
        // Test and set share one hold of the lock, so of two callers at the same moment only one
        // posts a job.
        std::lock_guard held(nerdctlCacheLock_);
        if (nerdctlCaching_) return;
        nerdctlCaching_ = true;
    }
    // The job keeps this object alive until it has finished.
    dispatch::Queue::global().post([self = shared_from_this()] { self->cacheContainerRuntime(); });
}

void ContainerRuntimeCaching::cacheContainerRuntime() {
    // Declared before the other locals and so destroyed after them, on every way out. A caller
    // that sees isCaching() turn false therefore finds the final record and the log line already
    // dealt with.
    struct ClearFlag {
        ContainerRuntimeCaching& owner;
        ~ClearFlag() {
            std::lock_guard held(owner.nerdctlCacheLock_);
            owner.nerdctlCaching_ = false;
        }
    } clear{*this};

    const std::string address = runtimeBundleURL().displayString();
    const DurableOperationRecord record =
        runningImageRecord("Get nerdctl " + std::string(kRuntimeVersion), address, std::nullopt);
    if (updates_) storeIgnoringFailure(*updates_, record);
    // Held in an optional so that the scope can end before the record is finished, on success and
    // in the handler alike.
    std::optional<OperationScope> scope(std::in_place, record.id);
    const auto progress = updates_ ? reportOperationProgress(updates_, record.id)
                                   : std::function<void(const std::string&, double)>([](const std::string&, double) {});
    try {
        (void)fetch_(progress);
        scope.reset();
        if (updates_) finishImageRecord(*updates_, record.id, DurableOperationState::completed, address);
    } catch (const std::exception& failure) {
        scope.reset();
        // A cancellation ends here without a log line; only real failures reach the one below.
        if (isImageImportCancellation(failure)) {
            if (updates_) finishImageRecord(*updates_, record.id, DurableOperationState::cancelled, address);
            return;
        }
        const std::string description = platform::describeError(failure);
        if (updates_) finishImageRecord(*updates_, record.id, DurableOperationState::failed, address, description);
        if (log_) log_("Couldn't cache nerdctl (" + description + "); VMs download it on first boot.");
    }
}

}  // namespace corvane::service
