/*
 * Ties a network-host supervisor and a firewall to a control server. install() only stores
 * closures: the health timer, the event connection and the firewall start wait until the start-up
 * steps are called. Those closures and the request handlers hold this object by shared pointer and
 * so keep it alive, while the pending health check holds it weakly and doesn't. Each handler
 * builds a new context with requestContext(), bound to the server it was called with. timerLock_
 * guards the timer handle, which is replaced on every re-arm.
 */
#include "service/networking/control/service_networking.h"

#include <chrono>

#include "platform/dispatch/queue.h"
#include "platform/vmnet/vmnet.h"
#include "protocol/records/service_event.h"
#include "service/core/control_server.h"
#include "service/core/operation_store.h"
#include "service/core/runner_registry.h"
#include "service/dispatch/dispatch_table.h"
#include "service/networking/network_host_client.h"

namespace corvane::service {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kHealthInterval = 5s;

}  // namespace

ServiceNetworking::ServiceNetworking(std::shared_ptr<NetworkHostSupervisor> networkHost,
                                     std::shared_ptr<ServiceFirewall> firewall)
    : networkHost_(std::move(networkHost)), firewall_(std::move(firewall)) {}

// A running check holds a strong reference, so destruction can't begin in the middle of one; a
// check that fires later fails to lock its weak pointer and returns. The firewall is shared and
// may outlive this object, hence the callback is taken off it.
ServiceNetworking::~ServiceNetworking() {
    {
        std::lock_guard guard(timerLock_);
        healthTimer_.cancel();
    }
    // The server that the events went to is going too.
    if (firewall_) firewall_->setOnChange({});
}

std::shared_ptr<ServiceNetworking> ServiceNetworking::standard() {
    return std::make_shared<ServiceNetworking>(std::make_shared<NetworkHostSupervisor>(),
                                               std::make_shared<ServiceFirewall>());
}

void ServiceNetworking::startNetworkHostHealthTimer(const fs::path& folder) {
    scheduleHealthCheck(folder, kHealthInterval);
}

void ServiceNetworking::scheduleHealthCheck(const fs::path& folder, dispatch::Duration delay) {
    // Empty unless a shared_ptr owns this object, and then the check would return without doing
    // anything.
    std::weak_ptr<ServiceNetworking> weak = weak_from_this();
    std::lock_guard guard(timerLock_);
    healthTimer_ = dispatch::asyncAfter(dispatch::Queue::global(), delay, [weak, folder] {
        auto self = weak.lock();
        if (!self) return;
        self->networkHost_->checkHealth(folder);
        // Re-arms only after checkHealth has returned, so the checks of one chain don't overlap
        // and the gap is counted from the end of a check: one that takes 2 s puts the next start 7
        // s after its own.
        self->scheduleHealthCheck(folder, kHealthInterval);
    });
}

void ServiceNetworking::connectFirewallEvents(ControlServer& server) {
    firewall_->setOnChange([&server] {
        ServiceEvent event;
        event.kind = "firewallChanged";
        server.publish(std::move(event));
    });
}

NetworkRequestContext ServiceNetworking::requestContext(ControlServer& server) const {
    NetworkRequestContext context;
    context.firewall = firewall_;
    context.reconcile = [] { networking::NetworkHostSession::request("reconcile", {}, 20.0); };
    // Holds the server by reference, so the context must not be used after the server is gone. A
    // std::exception from the store stops here and doesn't reach the request being handled.
    context.record = [&server](DurableOperationRecord record) {
        try {
            server.operationStore().update(std::move(record));
        } catch (const std::exception&) {
        }
    };
    context.vms = NetworkRequestContext::libraryVMs();
    // A VM counts as running when the registry has a record under its ID, looked up anew on each
    // call.
    context.vmRunning = [](const UUID& vmID) { return RunnerRegistry().record(vmID.string()).has_value(); };
    context.natOnDefaultNetwork = [] { return vmnet::fabricAvailable(); };
    return context;
}

void ServiceNetworking::install(DispatchTable& table, ControlServerSeams& seams) {
    using K = RequestKind;
    // The seam needs the supervisor alone, so it shares that and not this whole object.
    const auto host = networkHost_;
    seams.ensureNetworkHost = [host](const fs::path& folder) { host->ensureRunning(folder); };

    auto& steps = seams.startupSteps;
    // Throws std::bad_weak_ptr unless a shared_ptr already owns this object, so install() can't be
    // called from the constructor.
    const auto self = shared_from_this();
    steps.startNetworkHostHealthTimer = [self](ControlServer&, const fs::path& folder) {
        self->startNetworkHostHealthTimer(folder);
    };
    steps.connectFirewallEvents = [self](ControlServer& server, const fs::path&) {
        self->connectFirewallEvents(server);
    };
    steps.startFirewall = [self](ControlServer&, const fs::path&) { self->firewall_->start(); };

    // Changes one seam in a local copy and hands the whole set back, so that the table's other
    // seams stay as they were.
    DispatchSeams dispatchSeams = table.seams();
    const std::weak_ptr<ServiceFirewall> firewall = firewall_;
    dispatchSeams.scheduleFirewallRefresh = [firewall](const std::vector<std::string>& networkIDs) {
        auto live = firewall.lock();
        if (!live) return;
        // Texts that are no UUID are skipped: one valid ID and "abc" refresh one network.
        std::vector<UUID> ids;
        for (const auto& text : networkIDs)
            if (auto id = UUID::parse(text)) ids.push_back(*id);
        live->scheduleRefresh(ids);
    };
    table.setSeams(std::move(dispatchSeams));

    table.install(K::updateNetwork, [self](ControlServer& server, const CorvaneRequest& request) {
        const auto& arguments = request.as<K::updateNetwork>();
        return encodeSuccessResponse(
            handleUpdateNetwork(self->requestContext(server), arguments.id, arguments.patchJSON));
    });
    table.install(K::deleteNetwork, [self](ControlServer& server, const CorvaneRequest& request) {
        const auto& arguments = request.as<K::deleteNetwork>();
        return encodeSuccessResponse(handleDeleteNetwork(self->requestContext(server), arguments.id));
    });
    table.install(K::firewallStatus, [self](ControlServer& server, const CorvaneRequest& request) {
        FirewallStatusPayload payload;
        payload.networks = handleFirewallStatus(self->requestContext(server), request.as<K::firewallStatus>().enforce);
        return encodeSuccessResponse(payload);
    });
}

}  // namespace corvane::service
