/*
 * Answers the host's questions about the guest and carries out its requests to flush volumes,
 * correct the clock and shut down. registerSystemRoutes ties each path to a handler, which gets
 * the request head and the socket descriptor, deals with the body first and then returns a reply
 * for the server to write. The clock and power handlers share readPayload, which yields either the
 * decoded payload or a ready refusal; the others drop the body and report. Hostname, kernel
 * release, clock and sync go through agent::guestSystem(), so tests can put a simulated guest in
 * its place. Nothing is cached between requests.
 */
#include "agents/macos/routes/system_routes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "agents/common/guest_ops.h"
#include "agents/common/system.h"
#include "agents/common/text_util.h"
#include "agents/macos/server/json_reply.h"
#include "base/json_coding.h"
#include "base/utf8.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/mounted_volumes.h"
#include "platform/foundation/process_info.h"

namespace corvane::macagent {

namespace {

// Seconds of skew below which the clock is left alone. The bound is exclusive: 0.99 s counts as in
// sync, 1.0 s has the clock set.
constexpr double kClockThreshold = 1.0;
// Clock and power bodies are a few bytes; a larger one is refused unread.
constexpr std::int64_t kMaxSmallBody = 64 * 1024;

const std::vector<std::string> kCapabilities = {"files-v1", "push-v1", "clipboard-v1", "tunnel-v1",
                                                "fs-flush-v1", "environment-v1", "clock-v1", "power-v1"};

// Routes that take no body still consume one, ignoring a failure.
void discardBody(const HTTPRequestHead& head, int fd)
{
    // The body is read in pieces of at most 1 MiB because readExactly allocates as much as it is
    // asked for. A length of 2.5 MiB is taken as 1, 1 and 0.5 MiB, so memory doesn't grow with the
    // declared length.
    const auto length = contentLength(head.headers);
    if (length < 1) return;
    try {
        std::string chunk;
        auto left = length;
        while (left > 0) {
            const auto piece = std::min<std::int64_t>(left, 1 << 20);
            chunk = readExactly(fd, static_cast<std::size_t>(piece));
            left -= piece;
        }
    } catch (const std::exception&) {
    }
}

// The body of a route that reads one; a failed read fails the handler (500).
std::optional<std::string> readBody(const HTTPRequestHead& head, int fd)
{
    // The cap comes before the read, so an oversized length is never allocated. The two empty
    // results differ: nullopt means too large and becomes a 413, while an empty string means no
    // body and is left for the decoder to judge.
    const auto length = contentLength(head.headers);
    if (length > kMaxSmallBody) return std::nullopt;
    if (length < 1) return std::string();
    return readExactly(fd, static_cast<std::size_t>(length));
}

// Turns a socket address into its numeric text without a name lookup. Callers pass only AF_INET or
// AF_INET6 addresses, since any other family would be given the IPv6 length.
std::optional<std::string> numericHostAddress(const sockaddr* address)
{
    char buffer[1025] = {};
    // The sizes of sockaddr_in and sockaddr_in6; getnameinfo needs the one that matches the
    // family.
    const socklen_t length = address->sa_family == AF_INET ? 16 : 28;
    if (::getnameinfo(address, length, buffer, 1025, nullptr, 0, NI_NUMERICHOST) != 0) return std::nullopt;
    std::string text(buffer);
    // A link-local IPv6 address comes with its zone, as in "fe80::1%en0". The first non-empty
    // piece, "fe80::1", is the address alone.
    for (const auto& piece : agent::split(text, '%'))
        if (!piece.empty()) return piece;
    return std::nullopt;
}

// The name goes into a JSON reply, which has to be UTF-8, so stray bytes are repaired. An empty
// name becomes "localhost", so the field is never blank.
std::string currentHostName()
{
    const auto name = agent::guestSystem().hostname();
    return name.empty() ? std::string("localhost") : repairedUTF8(name);
}

// fmt prints the fewest digits that read back as the same double: 0.1 gives "0.1", not "0.100000".
std::string shortest(double value) { return fmt::format("{}", value); }

// Runs on a dispatch queue after the power reply was built, so the outcome can no longer reach the
// host and goes to the log instead. The command's error text tells an exit status, a signal and a
// failed start apart.
void requestSystemShutdown()
{
    const auto result = agent::runCommand("/usr/bin/osascript", {"-e", "tell application \"System Events\" to shut down"});
    if (result.ok()) {
        agentLog("[CorvaneAgent] System Events shut down returned 0.");
        return;
    }
    const auto& error = *result.error;
    // The prefix is 12 characters long, so substr(12) leaves the number: "exit status 1" is logged
    // as "returned 1."
    if (error.starts_with("exit status ")) {
        agentLog(fmt::format("[CorvaneAgent] System Events shut down returned {}.", error.substr(12)));
    } else if (error.starts_with("signal")) {
        agentLog(fmt::format("[CorvaneAgent] System Events shut down returned {}.", error));
    } else {
        agentLog("[CorvaneAgent] Couldn't run osascript for the shutdown: " + error);
    }
}

// The request's JSON body read as the payload, or the reply refusing it: a
// body over the cap, or one that isn't the payload (`expected` says what is).
template <class Payload>
std::variant<Payload, AgentHTTPResponse> readPayload(const HTTPRequestHead& head, int fd, const std::string& expected)
{
    // Read outside the try on purpose of the 500 rule above: a broken read leaves as an exception
    // for the server, and only a decoding failure becomes a 400.
    const auto body = readBody(head, fd);
    if (!body) return AgentHTTPResponse::payloadTooLarge("Request body too large");
    try {
        return decodeJSON<Payload>(*body);
    } catch (const std::exception&) {
        return AgentHTTPResponse::badRequest(expected);
    }
}

}  // namespace

AgentHTTPResponse clockRoute(const HTTPRequestHead& head, int fd)
{
    static const std::string kExpected = "Expected {\"unixTime\": seconds}";
    auto read = readPayload<AgentClockRequestPayload>(head, fd, kExpected);
    if (auto* refusal = std::get_if<AgentHTTPResponse>(&read)) return std::move(*refusal);
    const auto& request = std::get<AgentClockRequestPayload>(read);
    // A time whose seconds don't fit a count of seconds can't be set.
    if (!std::isfinite(request.unixTime) || std::fabs(request.unixTime) >= 9.2e18)
        return AgentHTTPResponse::badRequest(kExpected);
    const auto& system = agent::guestSystem();
    // Positive when the guest is ahead of the host. A guest at 1005 asked to match 1000 has a skew
    // of 5 and needs a correction of -5, hence the flipped sign in the log of a successful change.
    const double skew = system.now() - request.unixTime;
    AgentClockResponsePayload reply;
    reply.skewSeconds = skew;
    if (std::fabs(skew) < kClockThreshold) {
        reply.adjusted = false;
        reply.reason = "in sync";
        return jsonReply(200, reply);
    }
    try {
        system.setClock(request.unixTime);
        agentLog(fmt::format("[CorvaneAgent] Clock corrected by {} s from host time.", shortest(-skew)));
        reply.adjusted = true;
    } catch (const agent::SystemError& error) {
        // A refused change is still a 200: the host learns the skew, that nothing was adjusted,
        // and the system's reason, such as "Operation not permitted". Other exception types pass
        // on to the server.
        const auto reason = agent::errnoText(error.code());
        agentLog(fmt::format("[CorvaneAgent] Clock skew {} s reported; could not set clock ({}).", shortest(skew), reason));
        reply.adjusted = false;
        reply.reason = reason;
    }
    return jsonReply(200, reply);
}

// Accepts the shutdown and answers before it is attempted, so a 200 says only that the request was
// taken, not that System Events agreed.
AgentHTTPResponse powerRoute(const HTTPRequestHead& head, int fd)
{
    static const std::string kExpected = "Expected {\"action\": \"shutdown\"}";
    auto read = readPayload<AgentPowerRequestPayload>(head, fd, kExpected);
    if (auto* refusal = std::get_if<AgentHTTPResponse>(&read)) return std::move(*refusal);
    const auto& request = std::get<AgentPowerRequestPayload>(read);
    // The match is exact, including case: "Shutdown" is refused with the same text as a body that
    // doesn't decode.
    if (request.action != "shutdown") return AgentHTTPResponse::badRequest(kExpected);
    agentLog("[CorvaneAgent] Host asked for a shutdown; asking System Events.");
    // The half second lets the server write the reply first. Asking right here would hold the
    // reply back until osascript ended, and the guest might be going down by then.
    dispatch::asyncAfter(dispatch::Queue::global(), std::chrono::milliseconds(500), [] { requestSystemShutdown(); });
    return jsonReply(200, AgentHealthPayload{true});
}

// Both keys are needed, so that a half-filled "1.2-" never appears; with either missing, the
// version reply has no build field.
std::optional<std::string> agentBuildString()
{
    const auto& info = platform::Bundle::main().infoDictionary();
    if (!info) return std::nullopt;
    const auto shortVersion = platform::infoText(*info, "CFBundleShortVersionString");
    const auto version = platform::infoText(*info, "CFBundleVersion");
    if (!shortVersion || !version) return std::nullopt;
    return *shortVersion + "-" + *version;
}

AgentVersionPayload versionPayload()
{
    AgentVersionPayload payload;
    payload.agent = "CorvaneAgent";
    payload.protocolVersion = "1.0";
    payload.build = agentBuildString();
    payload.capabilities = kCapabilities;
    return payload;
}

std::optional<std::string> etherAddressInOutput(const std::string& output)
{
    for (const auto& rawLine : agent::split(output, '\n')) {
        const auto line = agent::trimSpace(rawLine);
        // The space after "ether" belongs to the match, and substr(6) drops exactly those six
        // characters. The first such line settles the answer: if no word follows, the result is
        // none and later lines aren't searched.
        if (!line.starts_with("ether ")) continue;
        // Linux's ifconfig follows the address with more words; the address is the first.
        const auto words = agent::fields(line.substr(6));
        if (words.empty()) return std::nullopt;
        return agent::toLower(words.front());
    }
    return std::nullopt;
}

std::optional<std::string> interfaceMACAddress(const std::string& name)
{
    const auto result = agent::runCommand("/sbin/ifconfig", {name});
    // An ifconfig that ran but exited non-zero may still have printed the line, so its output is
    // parsed. Any other failure, such as a signal, gives no address.
    if (!result.ok() && !result.error->starts_with("exit status")) return std::nullopt;
    return etherAddressInOutput(repairedUTF8(result.output));
}

// Walks both names together, comparing runs of digits as numbers and other characters without
// regard to case. It has to stay a strict ordering, as std::sort and std::stable_sort rely on it.
bool naturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])), db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // The runs are compared as text, so no length can overflow an integer. Without leading
            // zeros the longer run is the larger number: "2" against "10" is decided by 1 < 2
            // digits. At equal length, text order is numeric order. One zero is kept, so "00"
            // still counts as "0".
            auto na = std::string_view(a).substr(i, ei - i), nb = std::string_view(b).substr(j, ej - j);
            while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
            while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            // Equal values may have different widths, as "01" and "1" do, so each index jumps to
            // the end of its own run.
            i = ei;
            j = ej;
            continue;
        }
        const auto ca = std::tolower(static_cast<unsigned char>(a[i])), cb = std::tolower(static_cast<unsigned char>(b[j]));
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    // At least one name is used up here, so the one with nothing left sorts first: "en" before
    // "en0".
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    // Reached when names differ only in case or leading zeros. Plain text order breaks the tie, so
    // "en01" comes before "en1" and only identical names are equivalent.
    return a < b;
}

// The property list is looked up through hostPath, which lets a simulated guest supply its own.
// Both keys must be there; otherwise the system's own text is used whole, not a half-filled
// version.
std::string operatingSystemVersionString()
{
    const auto file = agent::guestSystem().hostPath("/System/Library/CoreServices/SystemVersion.plist");
    if (const auto info = platform::readInfoPropertyList(file)) {
        const auto version = platform::infoText(*info, "ProductVersion");
        const auto build = platform::infoText(*info, "ProductBuildVersion");
        if (version && build) return fmt::format("Version {} (Build {})", *version, *build);
    }
    return platform::operatingSystemVersionText();
}

// Tries the guest's user table, then the system's, and at last the bare number, so the result is
// never empty for want of an entry: an unknown user 501 is "501".
std::string currentUserName()
{
    const auto uid = ::getuid();
    if (const auto user = agent::lookupGuestUserByUID(static_cast<int>(uid))) return user->name;
    // In a simulated guest the real machine's user would be a wrong answer, so its table isn't
    // consulted.
    if (!agent::guestSystem().simulated()) {
        if (const passwd* entry = ::getpwuid(uid)) return entry->pw_name;
    }
    return std::to_string(uid);
}

AgentEnvironmentPayload collectEnvironment()
{
    // getifaddrs lists one entry per address, so an interface turns up several times; the map
    // gathers them by name. If the call fails, the list stays empty and the other facts are still
    // reported.
    std::map<std::string, AgentNICPayload> interfaces;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            // An interface without an address has a null ifa_addr, which must be ruled out before
            // the family is read.
            if (entry->ifa_addr == nullptr) continue;
            const int family = entry->ifa_addr->sa_family;
            if (family != AF_INET && family != AF_INET6) continue;
            const auto text = numericHostAddress(entry->ifa_addr);
            if (!text) continue;
            const std::string name = entry->ifa_name;
            auto it = interfaces.find(name);
            // Built on the first usable address only, so ifconfig runs once per interface and not
            // once per address. The up flag comes from that same entry.
            if (it == interfaces.end()) {
                AgentNICPayload nic;
                nic.name = name;
                nic.macAddress = interfaceMACAddress(name);
                nic.isUp = (entry->ifa_flags & IFF_UP) != 0;
                it = interfaces.emplace(name, std::move(nic)).first;
            }
            auto& addresses = family == AF_INET ? it->second.ipv4 : it->second.ipv6;
            // With their zones cut off, two entries can end up with the same text; it is listed
            // once.
            const bool known = std::any_of(addresses.begin(), addresses.end(),
                                           [&](const AgentIPAddressPayload& a) { return a.address == *text; });
            if (!known) addresses.push_back(AgentIPAddressPayload{*text, std::nullopt});
        }
        ::freeifaddrs(list);
    }
    AgentEnvironmentPayload environment;
    environment.osName = "macOS";
    environment.osVersion = operatingSystemVersionString();
    const auto release = agent::guestSystem().kernelRelease();
    if (!release.empty()) environment.kernelVersion = release;
    environment.hostname = currentHostName();
    for (auto& [name, nic] : interfaces) environment.nics.push_back(std::move(nic));
    // The map yields plain text order, with "en10" before "en2"; this puts the names in the order
    // of their numbers.
    std::stable_sort(environment.nics.begin(), environment.nics.end(),
                     [](const AgentNICPayload& a, const AgentNICPayload& b) { return naturalLess(a.name, b.name); });
    environment.userName = currentUserName();
    return environment;
}

// A general sync comes first, then each local writable volume is synced by itself to get a result
// that can be reported. An empty list means success.
std::vector<std::string> flushFileSystems()
{
    agent::guestSystem().syncAll();
    const auto table = platform::mountedVolumes();
    // No volumes at all means the table couldn't be read, so it is reported as a failure, not as a
    // flush with nothing to do. EIO stands in when no error was recorded.
    if (table.volumes.empty()) return {"getmntinfo: " + agent::errnoText(table.error != 0 ? table.error : EIO)};
    std::vector<std::string> failures;
    for (const auto& volume : table.volumes) {
        if (!volume.local || volume.readOnly) continue;
        if (volume.type == "devfs" || volume.type == "virtiofs") continue;
        const int result = platform::syncVolume(volume);
        // A volume the agent isn't permitted to sync doesn't fail the flush. Any other error is
        // noted and the loop goes on, so one bad volume doesn't keep the rest from being synced.
        if (result == 0 || result == EPERM || result == EACCES) continue;
        failures.push_back(volume.mountPoint + ": " + agent::errnoText(result));
    }
    return failures;
}

// The handlers capture nothing, so the server can keep them for as long as it likes. Those that
// need no payload consume the body before doing their work.
void registerSystemRoutes(AgentHTTPServer& server)
{
    server.addRoute(HTTPMethod::get, "/api/v1/version", [](const HTTPRequestHead& head, int fd) {
        discardBody(head, fd);
        return jsonReply(200, versionPayload());
    });
    server.addRoute(HTTPMethod::get, "/api/v1/health", [](const HTTPRequestHead& head, int fd) {
        discardBody(head, fd);
        return jsonReply(200, AgentHealthPayload{true});
    });
    server.addRoute(HTTPMethod::get, "/api/v1/environment", [](const HTTPRequestHead& head, int fd) {
        discardBody(head, fd);
        return jsonReply(200, collectEnvironment());
    });
    server.addRoute(HTTPMethod::post, "/api/v1/fs/flush", [](const HTTPRequestHead& head, int fd) {
        discardBody(head, fd);
        const auto failures = flushFileSystems();
        if (failures.empty()) return jsonReply(200, AgentHealthPayload{true});
        // The volumes and their errors go to the log only; the host gets the plain "Flush failed".
        agentLog("[CorvaneAgent] Filesystem flush failed: " + agent::join(failures, ", "));
        return AgentHTTPResponse::internalServerError("Flush failed");
    });
    server.addRoute(HTTPMethod::post, "/api/v1/clock", clockRoute);
    server.addRoute(HTTPMethod::post, "/api/v1/power", powerRoute);
}

}  // namespace corvane::macagent
