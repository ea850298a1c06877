/*
 * Counts attached peers and ends the host by calling requestTermination_ after a delay: 2 s after
 * the last peer leaves following a SIGTERM, 300 ms for a retirement. While peers are attached an
 * exit is only remembered in a flag, and peerDetached acts on it once the count is back at zero.
 * The count and the flags have no lock, so the delayed work is posted to the main queue as well.
 */
#include "networkhost/network_host_lifecycle.h"

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "networkhost/network_host_log.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace corvane::networkhost {
namespace {

using namespace std::chrono_literals;

std::string peersText(std::int64_t peers) { return std::to_string(peers); }

}  // namespace

// No path or a failed stat gives inode 0, which checkExecutableReplaced takes as unknown and never
// retires on.
LaunchIdentity LaunchIdentity::of(const std::optional<std::filesystem::path>& executable) {
    struct stat status {};
    if (!executable || ::stat(executable->c_str(), &status) != 0) return {};
    return {static_cast<std::uint64_t>(status.st_ino),
            static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9};
}

std::shared_ptr<NetworkHostLifecycle> NetworkHostLifecycle::create(std::function<void()> requestTermination) {
    return std::shared_ptr<NetworkHostLifecycle>(new NetworkHostLifecycle(std::move(requestTermination)));
}

void NetworkHostLifecycle::setExecutable(std::optional<std::filesystem::path> executable, LaunchIdentity identity) {
    executable_ = std::move(executable);
    identity_ = identity;
}

void NetworkHostLifecycle::peerAttached() {
    dispatch::assertMainQueue();
    ++attachedPeers_;
    networkHostLog("Peer attached (attached peers " + peersText(attachedPeers_) + ").");
    if (exitWhenIdle_) {
        exitWhenIdle_ = false;
        networkHostLog("A peer attached after the SIGTERM; staying up.");
    }
}

void NetworkHostLifecycle::peerDetached() {
    dispatch::assertMainQueue();
    // A detach without an attach leaves 0 rather than -1, and still reaches the exit checks below.
    attachedPeers_ = std::max<std::int64_t>(attachedPeers_ - 1, 0);
    networkHostLog("Peer detached (attached peers " + peersText(attachedPeers_) + ").");
    if (attachedPeers_ != 0) return;
    // With both flags set only the retirement exit is scheduled, not two exits.
    if (retiring_) {
        exitRetired();
    } else if (exitWhenIdle_) {
        // The waiting timer doesn't keep this object alive. Flag and count are read again because
        // a peer may have attached meanwhile.
        dispatch::asyncAfter(dispatch::Queue::main(), 2s, [weak = weak_from_this()] {
            const auto self = weak.lock();
            if (!self || !self->exitWhenIdle_ || self->attachedPeers_ != 0) return;
            networkHostLog("The last peer left after a SIGTERM; shutting down.");
            self->requestTermination_();
        });
    }
}

void NetworkHostLifecycle::retire() {
    dispatch::assertMainQueue();
    retiring_ = true;
    if (attachedPeers_ == 0) {
        exitRetired();
        return;
    }
    networkHostLog("Retiring once the last of " + peersText(attachedPeers_) +
                   " peer(s) leaves (a newer Corvane is installed).");
}

void NetworkHostLifecycle::exitRetired() {
    networkHostLog("Retired: a newer Corvane is installed; exiting so the service starts it.");
    // The callback is copied, so it runs even if this object is gone by then.
    dispatch::asyncAfter(dispatch::Queue::main(), 300ms, [request = requestTermination_] { request(); });
}

void NetworkHostLifecycle::checkExecutableReplaced() {
    dispatch::assertMainQueue();
    if (retiring_ || identity_.inode == 0 || !executable_) return;
    struct stat status {};
    // Only the inode is compared, and a failed stat counts as replaced, so a deleted executable
    // retires the host too.
    if (::stat(executable_->c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_ino) == identity_.inode)
        return;
    networkHostLog("This host's executable was replaced by an update; retiring.");
    retire();
}

}  // namespace corvane::networkhost
