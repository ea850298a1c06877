// What the library model needs of the world below it: the hooks that the
// program's assembly fills (tests give their own). Only the code that makes
// a library includes this; its users read it through vm_library.h.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/foundation/service_client.h"
#include "app/library/host_network_snapshot.h"
#include "app/library/menu_bar.h"
#include "app/library/vm_library.h"
#include "base/date.h"
#include "base/uuid.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location.h"
#include "platform/ui/models/alert.h"
#include "protocol/payloads/snapshot_payloads.h"
#include "protocol/records/durable_operation.h"
#include "runner/runtime/snapshot.h"

namespace corvane::app {

struct VMLibrary::Environment {
    platform::UserDefaults* defaults = nullptr;  // the standard domain when none
    // Whether the agreement gate has to be shown.
    std::function<bool()> needsEULAAcceptance;
    // The registered storage locations.
    std::function<StorageLocationRegistry()> loadStorageRegistry;
    // Asks the application to terminate; ends the process with `status`.
    std::function<void()> terminate;
    std::function<void(int status)> exitProcess;
    // Runs `work` on the main queue after `seconds`.
    std::function<void(double seconds, std::function<void()> work)> after;
    // Refreshes the host network inventory (a task of its own).
    std::function<void()> refreshNetworkSnapshot;
    // Whether the application is the active one.
    std::function<bool()> isApplicationActive;
    // Opens System Settings at Login Items.
    std::function<void()> openLoginItems;
    // One line of the control-plane log.
    std::function<void(std::string_view)> log;
    // The control-plane bootstrap, started once; it calls `done` when it
    // has ended (the service answered and the library loaded, or not).
    std::function<void(std::function<void()> done)> bootstrap;
    // What applying the service's events starts (each on a task of its
    // own; the library does not wait for them).
    std::function<void()> refreshVMStates;
    std::function<void(bool includeSnapshots)> reloadLibrary;
    // The control plane's status refresh with that time-out and its
    // creation of the storage locations' folders; a detached control
    // plane ends the refresh as a cancellation.
    std::function<asio::awaitable<void>(double timeout)> refreshServiceStatus;
    std::function<void()> ensureStorageLocationFolders;
    // Imports the bundle at that path into the default storage location,
    // copied, with its own progress and messages.
    std::function<void(const std::filesystem::path& bundle)> importVM;
    std::function<void(const UUID& vmID)> refreshSnapshots;
    std::function<void(const UUID& vmID)> checkStart;
    std::function<void(const UUID& vmID)> markBootedOnce;
    // networks.json changed; the network's id when the event named one.
    std::function<void(std::optional<UUID> networkID)> networksChanged;
    std::function<void()> refreshFirewallStatuses;
    // A durable operation changed (the task-end notification decides).
    std::function<void(const DurableOperationRecord&)> notifyTaskFinished;
    std::function<Date()> now;
    // The service's client for the library loads (none: the default one).
    std::optional<CorvaneServiceClient> client;
    // Run after every applied load: the bundle icons and the cloud-image
    // template check.
    std::function<void()> decorateBundleIcons;
    std::function<void()> reconcileCloudImageTemplates;
    // The status before the service has answered.
    std::function<CorvaneServiceStatus(std::optional<std::string> lastError)> localServiceStatus;

    // ---- Lifecycle, configuration, disks and devices ----
    // Hands the application's activation to the application of that
    // bundle identifier, so that its window may come to the front.
    std::function<void(std::string_view bundleIdentifier)> yieldActivation;
    // Shows an alert as a sheet on the key window, else on the main
    // window, else (the application brought to the front) application-
    // modal; `answer` gets the chosen button's response once.
    std::function<void(const ui::Alert& alert, std::function<void(ui::ModalResponse)> answer)> presentAlert;

    // ---- Templates, copies, moves, the Trash, transfers and guest tools ----
    // Saves an edited configuration as the configuration-update action
    // does (its messages, its reload); the guest tools' next-boot switch.
    std::function<asio::awaitable<void>(VMConfig edited)> saveConfig;
    // Selects the item in the file viewer.
    std::function<void(const std::filesystem::path&)> revealInFileViewer;
    // The address the host network inventory holds for a normalised MAC
    // (none: the library's own network snapshot).
    std::function<std::optional<std::string>(const std::string& mac)> hostAddressForMAC;

    // ---- Storage locations and storage scanning ----
    // Records a failed library load for the library's retry (the
    // control plane's bookkeeping).
    std::function<void(const std::string& description)> noteLibraryLoadFailure;

    // ---- Networks and the firewall ----
    // The host network inventory, run on the pool (none: the tools'
    // own capture).
    std::function<HostNetworkSnapshot()> captureNetworkSnapshot;
    // A cheap reading of what that inventory is built from: equal
    // readings mean an equal inventory (none, or a reading of none: the
    // periodic refresh can't tell, and captures at every pass).
    std::function<std::optional<std::string>()> networkChangeStamp;
    // Asks one live VM's guest information and stores its network entry
    // (none: the library's own `guestInfo`).
    std::function<asio::awaitable<void>(UUID vmID)> refreshGuestInfo;
    // The firewall coordinator: the custom networks' last known subnets
    // written to the defaults, and the statuses asked of the service
    // (applied by the service first with `enforce`).
    std::function<void()> rememberFirewallSubnets;
    std::function<asio::awaitable<void>(bool enforce)> refreshFirewallStatus;
    // Asks the network host to reconcile its networks with networks.json;
    // blocks, so it runs on the pool; its failure is dropped.
    std::function<void()> reconcileNetworkHost;
    // Forgets this process's cached live network of that id (none: the
    // runtime's joined network).
    std::function<void(const UUID& networkID)> forgetCachedNetwork;

    // ---- Cloud images, installers and guest icons ----
    // The cloud-image list asked afresh, on a main-queue task of its own
    // (a deferred list refresh once the service answers, a changed set of
    // cloud-image templates after a load).
    std::function<void()> refreshCloudImages;
    // The menu-bar item's VM commands: the library's lifecycle operations
    // (start with recovery off, open the window, pause, suspend, shut
    // down, resume), each on a task of its own that reports its failure.
    std::function<void(MenuBarVMAction action, const UUID& vmID)> menuBarVMAction;
};

}  // namespace corvane::app
