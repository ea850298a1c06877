/*
 * Turns request and reply lines into checked values and back, and decides whether this process may
 * change kernel networking. Incoming text passes a size limit, then JSON parsing, then the field
 * table; readRequest alone goes on to check the values each kind of request needs. Its refusals
 * travel as a sentence in the result, while decodeReply gives just none. No state is kept between
 * calls.
 */
#include "platform/vmnet/fabric_protocol.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <fstream>

#include "base/field_table.h"
#include "base/json_coding.h"
#include "base/uuid.h"
#include "platform/foundation/folders.h"

namespace corvane::vmnet::fabric {

CORVANE_DEFINE_RECORD(Request,
    field("request", &Request::request),
    field("network", &Request::network),
    field("generation", &Request::generation),
    field("mac", &Request::mac),
    field("tap", &Request::tap),
    field("interface", &Request::interface))

CORVANE_DEFINE_RECORD(NetworkState,
    field("network", &NetworkState::network),
    field("bridge", &NetworkState::bridge),
    field("taps", &NetworkState::taps))

CORVANE_DEFINE_RECORD(Reply,
    field("ok", &Reply::ok),
    field("error", &Reply::error),
    field("bridge", &Reply::bridge),
    field("tap", &Reply::tap),
    field("networks", &Reply::networks))

namespace fs = std::filesystem;

std::optional<std::string> normalizedMAC(std::string_view text)
{
    std::string result;
    std::size_t start = 0;
    int parts = 0;
    // The bound is inclusive so that a trailing colon still yields a last, empty part: for "5e:"
    // the second pass starts at 3, equal to the size, and is refused. Empty text fails the same
    // way on the first pass.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(':', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part.size() > 2 || ++parts > 6) return std::nullopt;
        for (char c : part)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        if (!result.empty()) result += ':';
        // A lone digit gets its leading zero, "7" becoming "07", so that two spellings of one
        // address compare equal as strings.
        if (part.size() == 1) result += '0';
        for (char c : part) result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        start = end + 1;
    }
    if (parts != 6) return std::nullopt;
    return result;
}

bool plausibleInterfaceName(std::string_view name)
{
    // Linux interface names hold at most 15 characters plus a terminating NUL. A leading dash
    // would look like an option to a command given the name.
    if (name.empty() || name.size() >= 16 || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

RequestReading readRequest(std::string_view line)
{
    if (line.size() > kMaxRequestBytes) return {std::nullopt, "The request is too long."};
    Json tree;
    if (readJSON(line, tree) != JSONReading::read || !tree.is_object())
        return {std::nullopt, "The request isn't a JSON object."};
    Request request;
    // A missing kind or a mistyped field surfaces as an exception, caught here so that bad input
    // becomes a refusal instead of unwinding into the caller.
    try {
        request = fromJSON<Request>(tree);
    } catch (const std::exception&) {
        return {std::nullopt, "The request lacks its kind or has a field of the wrong type."};
    }
    ParsedRequest parsed;
    // Status concerns no single network, so it returns before the identifier checks, and
    // well-typed fields sent along with it are ignored.
    if (request.request == "status") {
        parsed.kind = ParsedRequest::Kind::status;
        return {parsed, {}};
    }
    if (request.request == "network") parsed.kind = ParsedRequest::Kind::network;
    else if (request.request == "port") parsed.kind = ParsedRequest::Kind::port;
    else if (request.request == "adopt") parsed.kind = ParsedRequest::Kind::adopt;
    else if (request.request == "bridged") parsed.kind = ParsedRequest::Kind::bridged;
    else return {std::nullopt, "The request's kind isn't one the fabric knows."};
    if (parsed.kind == ParsedRequest::Kind::bridged) {
        auto mac = request.mac ? normalizedMAC(*request.mac) : std::nullopt;
        if (!mac) return {std::nullopt, "The port request doesn't give a MAC address."};
        if (!request.interface || !plausibleInterfaceName(*request.interface))
            return {std::nullopt, "The bridged port request doesn't name a host interface."};
        parsed.mac = *mac;
        parsed.interface = *request.interface;
        return {parsed, {}};
    }
    // Naming by interface applies just when network and generation are both absent. With either
    // present, the adopt falls to the check below, which wants both as UUIDs, and an interface
    // sent along is dropped.
    if (parsed.kind == ParsedRequest::Kind::adopt && !request.network && !request.generation && request.interface) {
        // A bridged port's tap, held again: named by its interface.
        if (!plausibleInterfaceName(*request.interface))
            return {std::nullopt, "The adopt request doesn't name a host interface."};
        parsed.interface = *request.interface;
    } else if (!request.network || !UUID::parse(*request.network) || !request.generation || !UUID::parse(*request.generation))
        return {std::nullopt, "The request doesn't name a network by its id and generation."};
    parsed.network = request.network.value_or("");
    parsed.generation = request.generation.value_or("");
    if (parsed.kind == ParsedRequest::Kind::port) {
        auto mac = request.mac ? normalizedMAC(*request.mac) : std::nullopt;
        if (!mac) return {std::nullopt, "The port request doesn't give a MAC address."};
        parsed.mac = *mac;
    }
    if (parsed.kind == ParsedRequest::Kind::adopt) {
        const std::string tap = request.tap.value_or("");
        // The bare prefix is refused: "vmtap" has 5 characters and needs at least one more, while
        // "vmtap100p0" with 10 passes. Admitting just letters and digits keeps out slashes, dots
        // and dashes.
        const bool plausible = tap.size() > 5 && tap.size() < 16 && tap.rfind("vmtap", 0) == 0 &&
                               std::all_of(tap.begin(), tap.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
        if (!plausible) return {std::nullopt, "The adopt request doesn't name one of the fabric's taps."};
        parsed.tap = tap;
    }
    return {parsed, {}};
}

std::string encodeRequest(const Request& request) { return encodeJSON(request) + "\n"; }
std::string encodeReply(const Reply& reply) { return encodeJSON(reply) + "\n"; }

std::optional<Reply> decodeReply(std::string_view line)
{
    if (line.size() > kMaxReplyBytes) return std::nullopt;
    Json tree;
    if (readJSON(line, tree) != JSONReading::read || !tree.is_object()) return std::nullopt;
    try {
        return fromJSON<Reply>(tree);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path daemonFolder() { return platform::systemPath("/var/run/corvane-vmnetd"); }
fs::path socketPath() { return daemonFolder() / "vmnetd.sock"; }

std::optional<std::string> kernelNetworkingRefusal()
{
    std::error_code error;
    // With an error_code argument a failed comparison gives false instead of throwing, so a root
    // that can't be examined goes on to the namespace checks and isn't taken for the real one.
    if (fs::equivalent(platform::systemRoot(), "/", error)) return std::nullopt;
    struct stat own{};
    if (::stat("/proc/self/ns/net", &own) != 0)
        return "This process's network namespace can't be read, so networks carry no packets.";
    // The machine's namespace is init's; where init's can't be read (a
    // confined machine), the one named by whoever made ours, which a
    // process still in it can't tell apart from its own.
    std::optional<ino_t> machine;
    struct stat init{};
    // The environment is consulted only when this stat fails, so the variable can't override a
    // namespace that can be read.
    if (::stat("/proc/1/ns/net", &init) == 0) {
        machine = init.st_ino;
    } else if (const char* named = std::getenv(kMachineNamespaceVariable.data())) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(named, &end, 10);
        // The whole text must be a nonzero decimal number: "123x" stops at the x and leaves
        // machine unset, which ends in the refusal below.
        if (end && *end == '\0' && value != 0) machine = static_cast<ino_t>(value);
    }
    if (!machine)
        return "The machine's own network namespace can't be told from this one, so networks are records only and carry no packets.";
    if (own.st_ino != *machine) return std::nullopt;
    return "The system root isn't \"/\" and this is the machine's own network namespace, so networks are records "
           "only and carry no packets.";
}

}  // namespace corvane::vmnet::fabric
