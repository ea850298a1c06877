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

DecodedRequest decodeRequest(std::string_view bytes) {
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
        const auto clientNumber = clientBuild ? parseBuildNumber(*clientBuild) : std::nullopt;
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
