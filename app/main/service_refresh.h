// The periodic service refresh the bootstrap starts once the service has been
// asked for: every 5 s the run states, the service's status and its repairs,
// and the library reload when the service came back.
#pragma once

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

namespace corvane::app {

class ControlPlane;
class VMLibrary;

// The library model the loop acts on while it exists (cleared when it goes).
struct LibraryCell {
    VMLibrary* library = nullptr;
};

struct ServiceRefreshHooks {
    // Each optional: the host network inventory and its stale check, the
    // durable operations seeded from the service, the reachability of the
    // storage locations, and the admin helper's integrations with the pass
    // number.
    std::function<asio::awaitable<void>()> refreshNetworkSnapshot;
    std::function<asio::awaitable<void>()> refreshNetworkSnapshotIfStale;
    std::function<asio::awaitable<void>()> seedActiveOperations;
    std::function<void()> refreshStorageReachability;
    std::function<asio::awaitable<void>(int tick)> repairHelperIntegrations;
};

// Runs until its task is cancelled or the library model is gone.
asio::awaitable<void> refreshAfterConnect(std::weak_ptr<ControlPlane> plane, std::shared_ptr<LibraryCell> cell,
                                          ServiceRefreshHooks hooks);

}  // namespace corvane::app
