// The service's networking as one owner: the network-host supervisor, the
// service firewall and the network-host health timer, and how they are
// wired into the control server's seams, start-up steps and request table.
// The program's assembly makes one per server.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/dispatch/clock.h"
#include "service/networking/control/network_host_supervisor.h"
#include "service/networking/control/network_requests.h"
#include "service/networking/control/service_firewall.h"

namespace corvane::service {

class ControlServer;
class DispatchTable;
struct ControlServerSeams;

class ServiceNetworking : public std::enable_shared_from_this<ServiceNetworking> {
public:
    ServiceNetworking(std::shared_ptr<NetworkHostSupervisor> networkHost, std::shared_ptr<ServiceFirewall> firewall);
    ~ServiceNetworking();
    // The real supervisor and firewall.
    static std::shared_ptr<ServiceNetworking> standard();

    const std::shared_ptr<NetworkHostSupervisor>& networkHost() const { return networkHost_; }
    const std::shared_ptr<ServiceFirewall>& firewall() const { return firewall_; }

    // The health check: first 5 s from now, then every 5 s, while this exists.
    void startNetworkHostHealthTimer(const std::filesystem::path& folder);
    // The firewall's changes as "firewallChanged" events of the server.
    void connectFirewallEvents(ControlServer& server);
    // What the network requests reach.
    NetworkRequestContext requestContext(ControlServer& server) const;

    // Fills the network host seam, the start-up steps and the handlers of
    // updateNetwork, deleteNetwork and firewallStatus, and the table's
    // firewall refresh.
    void install(DispatchTable& table, ControlServerSeams& seams);

private:
    void scheduleHealthCheck(const std::filesystem::path& folder, dispatch::Duration delay);

    std::shared_ptr<NetworkHostSupervisor> networkHost_;
    std::shared_ptr<ServiceFirewall> firewall_;
    std::mutex timerLock_;
    dispatch::ScheduledWork healthTimer_;
};

}  // namespace corvane::service
