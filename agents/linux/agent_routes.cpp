#include "agents/linux/agent_routes.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <map>
#include <net/if.h>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/linux/guest_ops.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "base/json_coding.h"

namespace corvane::agent {

namespace {
std::atomic<long long> gStartSeconds{0};

const std::set<std::string>& trimmableTypes() {
    static const std::set<std::string> types{"ext4", "ext3", "xfs", "btrfs", "f2fs", "vfat"};
    return types;
}

int prefixLength(const sockaddr* mask) {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    } else {
        return 0;
    }
    int ones = 0;
    bool ended = false;
    for (std::size_t i = 0; i < size; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool set = (bytes[i] >> bit) & 1;
            if (set && ended) return 0;  // not contiguous
            if (set) ++ones; else ended = true;
        }
    }
    return ones;
}
}  // namespace

void markAgentStart() {
    gStartSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now().time_since_epoch()).count();
}

AgentVersionPayload versionPayload() {
    return {std::string(kAgentName), std::string(kProtocolVersion), std::string(kAgentVersion),
            {"files-v1", "push-v1", "clipboard-v1", "tunnel-v1", "fs-flush-v1", "environment-v1",
             "clock-v1", "ports-v1", "trim-v1", "provisioning-v1", "tunnel-unix-v1"}};
}

AgentEnvironmentPayload environmentPayload() {
    const auto& system = guestSystem();
    AgentEnvironmentPayload payload;
    const std::string kernel = system.kernelRelease();
    payload.osName = "Linux";
    payload.osVersion = kernel;
    if (const auto text = readGuestFile("/etc/os-release")) {
        std::map<std::string, std::string> values;
        for (const auto& raw : split(*text, '\n')) {
            const std::string_view line = trimSpace(raw);
            const std::size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string_view value = line.substr(eq + 1);
            while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
            values[std::string(line.substr(0, eq))] = std::string(value);
        }
        auto first = [&](const char* a, const char* b, const std::string& fallback) {
            if (!values[a].empty()) return values[a];
            if (!values[b].empty()) return values[b];
            return fallback;
        };
        payload.osName = first("PRETTY_NAME", "NAME", "Linux");
        payload.osVersion = first("VERSION_ID", "VERSION", kernel);
    }
    payload.kernelVersion = kernel;
    payload.hostname = system.hostname();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        std::vector<std::string> order;
        std::map<std::string, AgentNICPayload> nics;
        std::set<std::string> loopback;
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            const std::string name = a->ifa_name;
            if (a->ifa_flags & IFF_LOOPBACK) {
                loopback.insert(name);
                continue;
            }
            if (!nics.count(name)) {
                order.push_back(name);
                nics[name].name = name;
            }
            AgentNICPayload& nic = nics[name];
            nic.isUp = (a->ifa_flags & IFF_UP) != 0;
            if (a->ifa_addr == nullptr) continue;
            const int family = a->ifa_addr->sa_family;
            if (family == AF_PACKET) {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
                if (link->sll_halen > 0) {
                    std::vector<std::string> bytes;
                    for (int i = 0; i < link->sll_halen; ++i)
                        bytes.push_back(hexString(&link->sll_addr[i], 1));
                    nic.macAddress = join(bytes, ":");
                }
                continue;
            }
            if ((family != AF_INET && family != AF_INET6) || a->ifa_netmask == nullptr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            const int prefix = prefixLength(a->ifa_netmask);
            if (family == AF_INET) {
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
                nic.ipv4.push_back({text, prefix});
            } else {
                const auto& address = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
                if (IN6_IS_ADDR_V4MAPPED(&address)) {
                    ::inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof text);
                    nic.ipv4.push_back({text, prefix > 96 ? prefix - 96 : prefix});
                } else {
                    ::inet_ntop(AF_INET6, &address, text, sizeof text);
                    nic.ipv6.push_back({text, prefix});
                }
            }
        }
        ::freeifaddrs(list);
        for (const auto& name : order)
            if (!loopback.count(name)) payload.nics.push_back(nics[name]);
    }
    return payload;
}

std::optional<std::vector<AgentTrimFilesystem>> trimAll(Logger& log) {
    const auto table = readGuestFile("/proc/self/mounts");
    if (!table) return std::nullopt;
    std::vector<AgentTrimFilesystem> results;
    std::set<std::string> handled;
    for (const auto& line : split(*table, '\n')) {
        const auto parts = fields(line);
        if (parts.size() < 4 || !trimmableTypes().count(parts[2])) continue;
        if (!startsWith(parts[0], "/dev/")) continue;
        if (contains("," + parts[3] + ",", ",ro,")) continue;
        if (handled.count(parts[0])) continue;
        handled.insert(parts[0]);
        AgentTrimFilesystem result;
        result.mount = unescapeMountField(parts[1]);
        try {
            result.trimmedBytes = guestSystem().trim(result.mount);
        } catch (const std::exception& e) {
            result.error = e.what();
            log.debug("[Trim] {}: {}", result.mount, e.what());
        }
        results.push_back(std::move(result));
    }
    if (results.empty()) return std::nullopt;
    return results;
}

Response clockResponse(std::string_view body) {
    std::optional<double> hostTime;
    try {
        hostTime = decodeJSON<AgentClockRequestPayload>(body).unixTime;
    } catch (const std::exception&) {
    }
    if (!hostTime) return textResponse(400, "Expected {\"unixTime\": seconds}");
    const double skew = guestSystem().now() - *hostTime;
    AgentClockResponsePayload reply{skew, false, std::nullopt};
    if (std::fabs(skew) < 1.0) {
        reply.reason = "in sync";
        return jsonResponse(200, toJSON(reply));
    }
    try {
        guestSystem().setClock(*hostTime);
    } catch (const std::exception& e) {
        reply.reason = e.what();
        return jsonResponse(200, toJSON(reply));
    }
    runCommand("hwclock", {"--systohc"}, {std::chrono::seconds(5)});
    reply.adjusted = true;
    return jsonResponse(200, toJSON(reply));
}

void registerAgentRoutes(HTTPServer& server, Logger& log) {
    server.handle("GET", "/api/v1/version", [](const Request& request, HTTPConn& conn) -> std::optional<Response> {
        conn.drain(request.contentLength());
        return jsonResponse(200, toJSON(versionPayload()));
    });
    server.handle("GET", "/api/v1/health", [](const Request& request, HTTPConn& conn) -> std::optional<Response> {
        conn.drain(request.contentLength());
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::steady_clock::now().time_since_epoch()).count();
        return jsonResponse(200, nlohmann::json{{"ok", true}, {"uptime", now - gStartSeconds.load()}});
    });
    server.handle("GET", "/api/v1/environment", [](const Request& request, HTTPConn& conn) -> std::optional<Response> {
        conn.drain(request.contentLength());
        return jsonResponse(200, toJSON(environmentPayload()));
    });
    server.handle("POST", "/api/v1/fs/flush", [](const Request& request, HTTPConn& conn) -> std::optional<Response> {
        conn.drain(request.contentLength());
        guestSystem().syncAll();
        return jsonResponse(200, nlohmann::json{{"ok", true}});
    });
    server.handle("POST", "/api/v1/fs/trim", [&log](const Request& request, HTTPConn& conn) -> std::optional<Response> {
        conn.drain(request.contentLength());
        const auto results = trimAll(log);
        return jsonResponse(200, nlohmann::json{{"ok", true},
                                                {"filesystems", results ? toJSON(*results) : nlohmann::json(nullptr)}});
    });
    server.handle("POST", "/api/v1/clock", [](const Request& request, HTTPConn& conn) -> std::optional<Response> {
        std::string body;
        LimitedReader limited(conn.body, 4096);
        char buffer[4096];
        try {
            for (std::size_t n; (n = limited.read(buffer, sizeof buffer)) > 0;) body.append(buffer, n);
        } catch (const std::exception&) {
            return textResponse(400, "Expected {\"unixTime\": seconds}");
        }
        (void)request;
        return clockResponse(body);
    });
}

}  // namespace corvane::agent
