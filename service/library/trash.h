// moveToTrash: a VM or template leaves the library for the user's Trash,
// where it can still be recovered; nothing is deleted outright. A VM whose
// disk other VMs read is refused, a running one is powered off first, its
// unfinished tasks end cancelled, and the VMs it was forked from get their
// layers back that it was the last to read.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "protocol/payloads/vm_payloads.h"
#include "service/library/library_context.h"

namespace corvane::service {

class KeyedAsyncLock;

struct TrashContext {
    // The scans, the live runner, the task history.
    LibraryContext library;
    // Powers the VM (by id text) off the way the powerOff request does; what
    // it answers or throws doesn't matter here.
    std::function<asio::awaitable<void>(const std::string& vmID)> powerOff;
    // Whether the process ended within the time; empty: waitForProcessExit.
    std::function<asio::awaitable<bool>(pid_t pid, double seconds)> waitForExit;
    // Moves the bundle to the Trash, throwing the platform's refusal;
    // empty: platform::trashItem.
    std::function<void(const std::filesystem::path& bundle)> trash;
    // The per-VM locks the parents' collections are taken under (by id
    // text); none: the collections run without them.
    KeyedAsyncLock* locks = nullptr;
    // Collects one VM's unused layers (by id text), synchronously, never
    // throwing; empty: nothing is collected.
    std::function<void(const std::string& vmID)> collectLayers;
};

// How long a powered-off runner is given to exit before the request gives up.
inline constexpr double kTrashRunnerExitSeconds = 10;

// The request, run under the VM's own lock. Answers state "trashed" with the
// VM's id; throws the resolver's, the storage check's and the Trash's
// errors, and ServiceError usage for readers of the disk and for a runner
// that outlives its power-off.
asio::awaitable<VMMutationPayload> handleMoveToTrash(TrashContext context, std::string selector);

// The ids of the VMs whose layers the VM's boot disk reads, in stack order
// without repeats, the VM's own id left out: its own layers go with it, and
// its lock is the one the request already holds.
std::vector<std::string> parentVMIDs(const VMConfig& config);

}  // namespace corvane::service
