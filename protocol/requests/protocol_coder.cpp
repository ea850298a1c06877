#include "protocol/requests/protocol_coder.h"

#include <charconv>

namespace corvane::CorvaneProtocolCoder {

namespace {

// What a failed envelope still tells: the sender's version and build, read
// with the envelope's own keys and nothing else.
struct Stamp {
    std::optional<std::int64_t> protocolVersion;
    std::optional<std::string> build;
};

std::optional<Stamp> readStamp(std::string_view bytes) {
    try {
        const Json json = parseJSON(bytes);
        const ObjectReader reader(json, CodingPath{});
        return Stamp{reader.optional<std::int64_t>("protocolVersion"),
                     reader.optional<std::string>("build")};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string olderClientText(const std::optional<std::string>& clientBuild,
                            std::string_view serviceBuild) {
    std::string text = "This request comes from an older Corvane ";
    if (clientBuild) text += "(" + *clientBuild + ") ";
    text += "than CorvaneService (";
    text += serviceBuild;
    text += "). Quit and reopen Corvane, or use the corvane command from the updated app.";
    return text;
}

std::string newerClientText(const std::optional<std::string>& clientBuild,
                            std::string_view serviceBuild) {
    std::string text = "CorvaneService is still running Corvane ";
    text += serviceBuild;
    text += ", which doesn't understand this request from ";
    text += clientBuild ? *clientBuild : std::string("a newer build");
    text += ". Restart it to finish updating: run `corvane service restart` or open Corvane. "
            "Running VMs keep running.";
    return text;
}

std::string unreadableText(const std::exception& error, std::string_view serviceBuild) {
    std::string text = "CorvaneService (";
    text += serviceBuild;
    text += ") couldn't read the request: ";
    text += error.what();
    return text;
}

}  // namespace

std::string encodeRequest(const CorvaneRequest& request, std::optional<double> timeout) {
    Json envelope = ObjectWriter()
                        .set("request", request)
                        .set("protocolVersion", protocolVersion)
                        .set("build", currentBuild())
                        .set("timeout", timeout)
                        .take();
    return writeJSON(envelope, JSONStyle::compact);
}

namespace {

// The request's own text in an envelope exactly as encodeRequest writes it
// without a timeout, {"build":"<text>","protocolVersion":<n>,"request":<value>},
// whose build is plain printable ASCII and whose version a plain integer;
// none for anything else. Only short envelopes: nesting can't reach the
// depth limit in them, so the request alone reads as it would inside.
std::optional<std::string_view> plainEnvelopeRequest(std::string_view bytes) {
    constexpr std::string_view kBuild = "{\"build\":\"";
    constexpr std::string_view kVersion = "\",\"protocolVersion\":";
    constexpr std::string_view kRequest = ",\"request\":";
    constexpr std::size_t kShortEnvelopeBytes = 2 * kMaxJSONDepth;
    if (bytes.size() >= kShortEnvelopeBytes || !bytes.starts_with(kBuild) || !bytes.ends_with('}'))
        return std::nullopt;
    std::size_t at = kBuild.size();
    for (; at < bytes.size() && bytes[at] != '"'; ++at) {
        const auto c = static_cast<unsigned char>(bytes[at]);
        if (c < 0x20 || c > 0x7e || c == '\\') return std::nullopt;
    }
    if (!bytes.substr(at).starts_with(kVersion)) return std::nullopt;
    at += kVersion.size();
    const std::size_t digitsStart = at;
    while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9') ++at;
    const std::size_t digits = at - digitsStart;
    if (digits == 0 || digits > 18 || (digits > 1 && bytes[digitsStart] == '0')) return std::nullopt;
    if (!bytes.substr(at).starts_with(kRequest)) return std::nullopt;
    at += kRequest.size();
    if (at >= bytes.size()) return std::nullopt;
    return bytes.substr(at, bytes.size() - 1 - at);
}

}  // namespace

DecodedRequest decodeRequest(std::string_view bytes) {
    // The usual envelope: only its request is read into a tree, the rest
    // is checked where it lies. One that doesn't read that way is read whole
    // below, which also words every failure.
    if (const auto requestText = plainEnvelopeRequest(bytes)) {
        try {
            const Json request = parseJSON(*requestText);
            return DecodedRequest{CorvaneRequest::fromJSON(request, CodingPath{}.key("request")), std::nullopt};
        } catch (const std::exception&) {
        }
    }
    const Json json = parseJSON(bytes);
    const ObjectReader reader(json, CodingPath{});
    DecodedRequest decoded{reader.required<CorvaneRequest>("request"), std::nullopt};
    // Read like every other envelope field, so a stamp of the wrong type
    // makes the envelope undecodable too.
    (void)reader.optional<std::int64_t>("protocolVersion");
    (void)reader.optional<std::string>("build");
    decoded.timeout = reader.optional<double>("timeout");
    return decoded;
}

std::string describeUndecodableRequest(std::string_view bytes, const std::exception& error) {
    return describeUndecodableRequest(bytes, error, currentBuild());
}

std::string describeUndecodableRequest(std::string_view bytes, const std::exception& error,
                                       std::string_view serviceBuild) {
    const std::optional<Stamp> stamp = readStamp(bytes);
    if (!stamp || !stamp->protocolVersion) return olderClientText(stamp ? stamp->build : std::nullopt, serviceBuild);

    const std::int64_t version = *stamp->protocolVersion;
    const std::optional<std::string>& clientBuild = stamp->build;
    if (version == protocolVersion) {
        // A missing build is answered first, not as an empty number: GCC 12
        // took the number chosen by `?:` for one that may be unset.
        if (!clientBuild) return unreadableText(error, serviceBuild);
        const auto clientNumber = parseBuildNumber(*clientBuild);
        const auto serviceNumber = parseBuildNumber(serviceBuild);
        if (!clientNumber || !serviceNumber || *clientNumber == *serviceNumber)
            return unreadableText(error, serviceBuild);
        if (*serviceNumber > *clientNumber) return olderClientText(clientBuild, serviceBuild);
        return newerClientText(clientBuild, serviceBuild);
    }
    if (version < protocolVersion) return olderClientText(clientBuild, serviceBuild);
    return newerClientText(clientBuild, serviceBuild);
}

std::optional<std::int64_t> parseBuildNumber(std::string_view text) {
    const auto open = text.find('(');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find(')', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = text.substr(open + 1, close - open - 1);

    const bool negative = !inner.empty() && inner.front() == '-';
    const std::string_view digits =
        !inner.empty() && (inner.front() == '-' || inner.front() == '+') ? inner.substr(1) : inner;
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;

    // Parse with the sign attached so that the most negative number fits.
    const std::string_view number = negative ? inner : digits;
    std::int64_t value = 0;
    const auto [end, status] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (status != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::string buildString(const platform::BundleInfoDictionary& info) {
    const std::string shortVersion =
        platform::infoText(info, "CFBundleShortVersionString").value_or("?");
    const std::string number = platform::infoText(info, "CFBundleVersion").value_or("?");
    std::string text = shortVersion + " (" + number + ")";
    if (auto commit = platform::infoText(info, "GitCommit")) text += " " + *commit;
    return text;
}

std::string staleServiceMessage(const std::optional<std::string>& serviceBuild) {
    std::string text = "CorvaneService is still running ";
    text += serviceBuild ? "Corvane " + *serviceBuild : std::string("an older Corvane build");
    text += ", which doesn't understand this request from ";
    text += currentBuild();
    text += ". Restart it to finish updating: run `corvane service restart` or open Corvane. Running VMs keep running.";
    return text;
}

const std::string& currentBuild() {
    static const std::string build = [] {
        const auto info = platform::appBundleInfo();
        return info ? buildString(*info) : std::string("unknown");
    }();
    return build;
}

}  // namespace corvane::CorvaneProtocolCoder
