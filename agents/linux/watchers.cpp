/*
 * Turns the kernel's socket tables and cloud-init's reports into records, and pushes a message
 * when one of them changes. For ports, scan() parses four tables and merges them into one sorted
 * list, and check() compares that with the stored list and looks up process names only after a
 * difference. For provisioning, run() repeats readProvisioning() until the state is something
 * other than "running". Each watcher keeps its last record under its own mutex. Both announce()
 * methods take that mutex through current(), so they must be called with it released.
 */
#include "agents/linux/watchers.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agents/linux/guest_ops.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "base/json_coding.h"

namespace corvane::agent {

namespace {
// Consulted by the UDP parser alone; a TCP listener on one of these numbers is still reported.
const std::set<int>& ignoredUDPPorts() {
    static const std::set<int> ports{67, 68, 123, 323, 546, 547, 5353, 5355};
    return ports;
}

// Four hex digits at most keep the result within 0 to 65535. Empty, longer or non-hex text gives
// none; zero is returned as a value, and the parsers reject it themselves.
std::optional<int> hexPort(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    int value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        // For "1F90" the value goes 1, 31, 505, 8080.
        value = value * 16 + digit;
    }
    return value;
}

struct LocalAddress {
    std::string address;
    std::string port;
};

// Cuts at the first colon, which is enough for IPv6 too, because these tables write addresses as
// bare hex digits: "0100007F:1F90" gives "0100007F" and "1F90". Neither half is checked here;
// hexPort() and classifyAddress() do that.
std::optional<LocalAddress> splitAddress(const std::string& field) {
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return LocalAddress{field.substr(0, colon), field.substr(colon + 1)};
}

// Expects the readable form that classifyAddress() returns, not the table's hex.
bool isWildcard(const std::string& address) { return address == "0.0.0.0" || address == "::"; }
}  // namespace

std::optional<std::string> classifyAddress(std::string_view hex, bool ipv6) {
    // Upper-cased so that either case of hex digit matches. The cast to unsigned char matters
    // because toupper is undefined for negative values.
    const std::string upper = [&] {
        std::string u(hex);
        for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    if (!ipv6) {
        if (upper == "00000000") return "0.0.0.0";
        if (upper == "0100007F") return "127.0.0.1";
        return std::nullopt;
    }
    if (upper == std::string(32, '0')) return "::";
    // Three zero words make 24 digits; the last word's bytes 00 00 00 01 read as 01000000.
    if (upper == std::string(24, '0') + "01000000") return "::1";
    if (upper == std::string(16, '0') + "FFFF0000" + "0100007F") return "127.0.0.1";
    return std::nullopt;
}

std::vector<ListeningPort> parseProcNetTCP(std::string_view table, bool ipv6) {
    std::vector<ListeningPort> ports;
    const auto lines = split(table, '\n');
    // Starts at 1 because the first line holds the column headings.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto parts = fields(lines[i]);
        // State 0A is a listening socket. The size test has to come first: it covers the reads of
        // fields 1 and 3 here and of the inode in field 9 below.
        if (parts.size() <= 9 || parts[3] != "0A") continue;
        const auto local = splitAddress(parts[1]);
        if (!local) continue;
        const auto port = hexPort(local->port);
        if (!port || *port == 0) continue;
        const auto address = classifyAddress(local->address, ipv6);
        if (!address) continue;
        // Transport stays unset for TCP, which mergePorts() and portKey() treat as an empty
        // string. The process name is filled in later by check().
        ports.push_back({{*port, *address, std::nullopt, std::nullopt}, parts[9]});
    }
    return ports;
}

std::vector<ListeningPort> parseProcNetUDP(std::string_view table, bool ipv6) {
    std::vector<ListeningPort> ports;
    const auto lines = split(table, '\n');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto parts = fields(lines[i]);
        // UDP has no listening state; 07 is what an unconnected socket shows.
        if (parts.size() <= 9 || parts[3] != "07") continue;
        const auto remote = splitAddress(parts[2]);
        // A remote port other than zero means the socket is tied to one peer, so it isn't waiting
        // for arbitrary senders.
        if (!remote || remote->port != "0000") continue;
        const auto local = splitAddress(parts[1]);
        if (!local) continue;
        const auto port = hexPort(local->port);
        // What passes is 1 to 32767, less the ignored set. The TCP parser has no such upper bound.
        if (!port || *port == 0 || *port >= 32768 || ignoredUDPPorts().count(*port)) continue;
        const auto address = classifyAddress(local->address, ipv6);
        if (!address) continue;
        ports.push_back({{*port, *address, std::nullopt, std::string("udp")}, parts[9]});
    }
    return ports;
}

std::vector<ListeningPort> mergePorts(const std::vector<std::vector<ListeningPort>>& lists) {
    std::vector<ListeningPort> merged;
    // Holds positions in merged rather than pointers, since push_back may move the elements.
    std::map<std::pair<std::int64_t, std::string>, std::size_t> held;
    for (const auto& list : lists) {
        for (const auto& entry : list) {
            const auto key = std::make_pair(entry.port, entry.transport.value_or(""));
            const auto it = held.find(key);
            if (it == held.end()) {
                held[key] = merged.size();
                merged.push_back(entry);
            } else if (!isWildcard(merged[it->second].address) && isWildcard(entry.address)) {
                // The whole entry is replaced, so the inode changes along with the address and the
                // name found later belongs to the wildcard socket.
                merged[it->second] = entry;
            }
        }
    }
    // A fixed order is what lets check() compare lists as text: the same sockets listed
    // differently by the kernel still give the same key.
    std::stable_sort(merged.begin(), merged.end(), [](const ListeningPort& a, const ListeningPort& b) {
        if (a.port != b.port) return a.port < b.port;
        return a.transport.value_or("") < b.transport.value_or("");
    });
    return merged;
}

std::string portKey(const std::vector<ListeningPort>& ports) {
    std::string key;
    for (const auto& p : ports)
        key += std::to_string(p.port) + "/" + p.transport.value_or("") + "/" + p.address + ",";
    return key;
}

// Finds owners by reading every process's descriptor links, which look like "socket:[12345]". An
// inode whose owner can't be found is simply missing from the result.
std::map<std::string, std::string> processNames(const std::set<std::string>& inodes) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> names;
    if (inodes.empty()) return names;
    std::error_code ec;
    std::vector<std::string> pids;
    for (const auto& entry : fs::directory_iterator(guestSystem().hostPath("/proc"), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            pids.push_back(name);
    }
    // Sorted as text, so "10" comes before "9". The order makes the choice repeatable when several
    // processes share a socket.
    std::sort(pids.begin(), pids.end());
    for (const auto& pid : pids) {
        std::optional<std::string> comm;
        std::error_code listError;
        // With the error code, a process that has already ended or whose folder can't be opened
        // gives an empty listing instead of an exception.
        for (const auto& fd : fs::directory_iterator(guestSystem().hostPath("/proc/" + pid + "/fd"), listError)) {
            std::error_code linkError;
            const std::string target = fs::read_symlink(fd.path(), linkError).string();
            if (linkError || !startsWith(target, "socket:[") || !endsWith(target, "]")) continue;
            // Skips the 8 characters of "socket:[" and drops the "]": "socket:[12345]" is 14 long,
            // so 5 characters remain.
            const std::string inode = target.substr(8, target.size() - 9);
            if (!inodes.count(inode) || names.count(inode)) continue;
            // Read at most once per process, and only after it turns out to hold a wanted socket.
            // If the read fails the process is abandoned, and a later one sharing the inode can
            // still supply the name.
            if (!comm) {
                const auto text = readGuestFile("/proc/" + pid + "/comm");
                if (!text) break;
                comm = std::string(trimSpace(*text));
            }
            names[inode] = *comm;
        }
    }
    return names;
}

// A table that can't be read counts as empty, so a guest without IPv6 still reports its IPv4
// ports. Neither the mutex nor the stored list is touched.
std::vector<ListeningPort> PortWatcher::scan() const {
    auto read = [](const char* path) { return readGuestFile(path).value_or(""); };
    return mergePorts({parseProcNetTCP(read("/proc/net/tcp"), false), parseProcNetTCP(read("/proc/net/tcp6"), true),
                       parseProcNetUDP(read("/proc/net/udp"), false), parseProcNetUDP(read("/proc/net/udp6"), true)});
}

bool PortWatcher::check() {
    auto ports = scan();
    {
        // Held only for the comparison and again for the store, so current() doesn't wait while
        // /proc is being walked.
        std::lock_guard lock(mu_);
        if (portKey(ports) == portKey(current_)) return false;
    }
    std::set<std::string> inodes;
    for (const auto& p : ports) inodes.insert(p.inode);
    const auto names = processNames(inodes);
    for (auto& p : ports) {
        const auto it = names.find(p.inode);
        p.process = it != names.end() && !it->second.empty() ? std::optional(it->second) : std::nullopt;
    }
    {
        std::lock_guard lock(mu_);
        // Must come before announce(), which sends whatever is stored.
        current_ = std::move(ports);
    }
    announce();
    return true;
}

void PortWatcher::run(std::chrono::steady_clock::duration interval, const StopSignal& stop) {
    every(interval, stop, [this] { check(); });
}

std::vector<ListeningPort> PortWatcher::current() {
    std::lock_guard lock(mu_);
    return current_;
}

void PortWatcher::announce() {
    push_.push({{"type", "portsListening"}, {"ports", nlohmann::json(toJSON(current()))}});
}

// None means "not usable", which sends readProvisioning() on to the plain-text form.
std::optional<AgentProvisioningStatus> parseCloudInitJSON(std::string_view output) {
    try {
        const auto json = parseJSON(output);
        if (!json.is_object()) return std::nullopt;
        // A status that isn't a string makes value() throw, which the catch below turns into none.
        const std::string status = json.value("status", std::string());
        if (status.empty()) return std::nullopt;
        AgentProvisioningStatus result;
        std::vector<std::string> errors;
        if (json.contains("errors") && json["errors"].is_array())
            for (const auto& e : json["errors"])
                if (e.is_string()) errors.push_back(e.get<std::string>());
        // "done" with errors listed becomes "error". A status not named here, such as "not
        // started", counts as "running", so the watcher keeps looking.
        if (status == "done") result.state = errors.empty() ? "done" : "error";
        else if (status == "error" || status == "disabled") result.state = status;
        else result.state = "running";
        const std::string detail = json.contains("detail") && json["detail"].is_string() ? json["detail"].get<std::string>() : "";
        if (!detail.empty()) result.detail = detail;
        if (!errors.empty()) result.errors = errors;
        return result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<AgentProvisioningStatus> parseCloudInitResult(std::string_view document) {
    try {
        const auto json = parseJSON(document);
        if (!json.is_object() || !json.contains("v1") || !json["v1"].is_object()) return std::nullopt;
        const auto& v1 = json["v1"];
        // The errors array is required: an empty one means success, while a missing one means this
        // isn't a result. There is no "running" here, since the file is written at the end.
        if (!v1.contains("errors") || !v1["errors"].is_array()) return std::nullopt;
        AgentProvisioningStatus result;
        std::vector<std::string> errors;
        for (const auto& e : v1["errors"])
            if (e.is_string()) errors.push_back(e.get<std::string>());
        result.state = errors.empty() ? "done" : "error";
        if (v1.contains("datasource") && v1["datasource"].is_string() && !v1["datasource"].get<std::string>().empty())
            result.detail = v1["datasource"].get<std::string>();
        if (!errors.empty()) result.errors = errors;
        return result;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Always gives an answer, which makes it the last resort. Without a status line the answer is
// "running".
AgentProvisioningStatus parseCloudInitText(std::string_view output) {
    for (const auto& line : split(output, '\n')) {
        const std::string_view trimmed = trimSpace(line);
        const std::size_t colon = trimmed.find(':');
        // The whole key must match, so a line starting "extended_status:" is passed over.
        if (colon == std::string_view::npos || trimSpace(trimmed.substr(0, colon)) != "status") continue;
        const std::string value(trimSpace(trimmed.substr(colon + 1)));
        if (value == "done" || value == "error" || value == "disabled") return {value, {}, {}, {}};
        return {"running", {}, {}, {}};
    }
    return {"running", {}, {}, {}};
}

std::string tailFile(std::string_view guestPath, std::size_t count) {
    auto text = readGuestFile(guestPath);
    if (!text) return {};
    while (!text->empty() && text->back() == '\n') text->pop_back();
    auto lines = split(*text, '\n');
    // With 100 lines and a count of 40, the first 60 go. The size test keeps the iterator inside
    // the vector.
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<long>(count));
    return join(lines, "\n");
}

std::vector<std::string> droppedUserDataLines(std::string_view log) {
    // Searching from the end finds the latest boot; without the marker the whole log is examined.
    const std::size_t boot = log.rfind("running 'init-local'");
    if (boot != std::string_view::npos) {
        const std::size_t lineStart = log.rfind('\n', boot);
        log.remove_prefix(lineStart == std::string_view::npos ? 0 : lineStart + 1);
    }
    std::vector<std::string> found;
    for (const auto& line : split(log, '\n')) {
        if (line.find("Failed loading yaml blob") == std::string::npos &&
            line.find("Failed at merging in cloud config part") == std::string::npos)
            continue;
        found.push_back(std::string(trimSpace(line)).substr(0, 300));
        if (found.size() == 5) break;
    }
    return found;
}

// "absent" is a final state too, so a guest without cloud-init ends the watcher after one reading.
AgentProvisioningStatus readProvisioning() {
    if (!guestSystem().findProgram("cloud-init")) return {"absent", {}, {}, {}};
    // The result says all the status would, at once: the status command is
    // a Python program, seconds of an emulated guest's CPU, and the report
    // would follow the result by that much.
    std::optional<AgentProvisioningStatus> result;
    if (const auto document = readGuestFile("/run/cloud-init/result.json")) result = parseCloudInitResult(*document);
    const CommandOptions options{std::chrono::seconds(20)};
    if (!result) result = parseCloudInitJSON(runCommand("cloud-init", {"status", "--format", "json"}, options).output);
    // This parser can't fail, so result holds a value from here on.
    if (!result) result = parseCloudInitText(runCommand("cloud-init", {"status", "--long"}, options).output);
    // User data cloud-init couldn't read was left out of the provisioning:
    // not "done", whatever its status says.
    if (result->state == "done") {
        const auto dropped = droppedUserDataLines(readGuestFile("/var/log/cloud-init.log").value_or(""));
        if (!dropped.empty()) {
            result->state = "error";
            auto errors = result->errors.value_or(std::vector<std::string>{});
            errors.insert(errors.end(), dropped.begin(), dropped.end());
            result->errors = errors;
        }
    }
    // Comes after the check for dropped user data, so that a "done" just turned into "error" gets
    // its log tail as well.
    if (result->state == "error") {
        const std::string tail = tailFile("/var/log/cloud-init-output.log", 40);
        if (!tail.empty()) result->logTail = tail;
    }
    return *result;
}

AgentProvisioningStatus ProvisioningWatcher::current() {
    std::lock_guard lock(mu_);
    return current_;
}

void ProvisioningWatcher::announce() {
    push_.push({{"type", "provisioningStatus"}, {"provisioning", toJSON(current())}});
}

namespace {

// cloud-init writes its result (result.json, put in place by a rename) once
// its last stage ends; until then its status can only say it runs. A watch
// of its run folder, or -1 where there is none.
int watchCloudInitResult() {
    // Non-blocking, because run() reads until nothing is left and would otherwise hang there.
    const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return -1;
    // The move event is the one a rename into the folder raises. The call fails while the folder
    // doesn't exist, and run() tries again on its next round.
    if (::inotify_add_watch(fd, guestSystem().hostPath("/run/cloud-init").c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

void ProvisioningWatcher::run(const StopSignal& stop, std::chrono::steady_clock::duration interval) {
    // `cloud-init status` is a Python program: under emulation each run
    // costs seconds of the guest's CPU, which an agent started early in the
    // boot would take from the boot itself every few seconds. So it is run
    // when cloud-init's result appears (and at least every ten intervals,
    // should the watch miss it); between, the watcher only wakes to see
    // whether it was stopped.
    int watch = -1;
    for (;;) {
        // Set before the status is read, so a result written during the reading leaves an event
        // behind.
        if (watch < 0) watch = watchCloudInitResult();
        const AgentProvisioningStatus next = readProvisioning();
        bool changed = false;
        {
            std::lock_guard lock(mu_);
            // Errors are compared by count, not by text. The stored state starts as "running", so
            // a first reading of "running" without errors announces nothing.
            changed = next.state != current_.state ||
                      next.errors.value_or(std::vector<std::string>{}).size() !=
                          current_.errors.value_or(std::vector<std::string>{}).size();
            current_ = next;
        }
        if (changed) announce();
        if (next.state != "running") break;
        // Without a watch the loop falls back to a full reading after each interval.
        if (watch < 0) {
            if (stop.waitFor(interval)) break;
            continue;
        }
        const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
        // readProvisioning() may have taken seconds, and the result may have arrived meanwhile;
        // then the wait is skipped.
        bool finished = guestPathExists("/run/cloud-init/result.json");
        // With the default 3 s interval, ten turns make 30 s at most. Any event in the folder ends
        // a turn early, and the 1 ms minimum keeps a tiny interval from becoming a busy loop.
        for (int turn = 0; turn < 10 && !finished; ++turn) {
            pollfd ready{watch, POLLIN, 0};
            ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(slice.count(), 1)));
            if (stop.fired()) break;
            alignas(inotify_event) char events[4096];
            // Queued events are emptied, or the next poll would return at once. Their content is
            // ignored: the file's existence decides.
            while (::read(watch, events, sizeof events) > 0) {
            }
            finished = guestPathExists("/run/cloud-init/result.json");
        }
        if (stop.fired()) break;
    }
    // Every way out of the loop is a break, so the descriptor is closed here in each case.
    if (watch >= 0) ::close(watch);
}

}  // namespace corvane::agent
