// The container runtime's archive kept in the runtime cache folder for VMs
// that run containerd, and the SSH host key pair every VM made from a cloud
// image gets inside its bundle before its first boot.
//
// At most one fetch of the archive runs at a time, in the background, as
// the durable operation "Get nerdctl 2.4.0"; its failure is only logged and
// never fails the VM creation that started it. Nothing remembers a finished
// fetch: the next containerd VM starts a new one, which finds the archive
// in the cache when it is already there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvane {
struct CloudInitConfig;
}

namespace corvane::service {

class OperationUpdates;

// "corvane-host-key@<host name>".
std::string hostKeyComment(const CloudInitConfig& cloudInit);

// Keeps a valid pair in the folder, else makes one with that comment.
// Throws the key generator's error ("ssh-keygen exited <status>").
void ensureSSHHostKey(const std::filesystem::path& bundle, const CloudInitConfig& cloudInit);

class ContainerRuntimeCaching : public std::enable_shared_from_this<ContainerRuntimeCaching> {
public:
    // Fetches the archive into the cache, reporting progress; throws the
    // fetch's errors (ImageImportError cancelled among them).
    using Fetch =
        std::function<std::filesystem::path(const std::function<void(const std::string&, double)>& progress)>;

    // `fetch` none: the pinned download of the images library. `updates`
    // none: no record.
    ContainerRuntimeCaching(std::shared_ptr<OperationUpdates> updates, std::function<void(std::string_view)> log,
                            Fetch fetch = {});

    // Starts the background fetch unless one is under way; returns at once.
    void start();
    // The fetch itself, on the calling thread (the background job).
    void cacheContainerRuntime();
    // Whether a fetch has been started and hasn't finished.
    bool isCaching() const;

private:
    std::shared_ptr<OperationUpdates> updates_;
    std::function<void(std::string_view)> log_;
    Fetch fetch_;
    mutable std::mutex nerdctlCacheLock_;
    bool nerdctlCaching_ = false;
};

}  // namespace corvane::service
