/*
 * Turns JSON into host profiles, guest profiles and errors, and chooses the profile that applies.
 * The decode functions take text and throw a platform::Error when it isn't JSON or has the wrong
 * shape. hostProfile and guestProfile look first at the in-process hooks, then at files under the
 * profile folder, and end with a built-in profile; a file they can't use counts as absent. Both
 * routes share hostFromJSON and guestFromJSON, which start from a default profile and overwrite
 * only what the document names. Nothing is cached, so a changed file counts from the next call.
 */
#include "platform/vz/profiles.h"

#include <nlohmann/json.hpp>

#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/vz/errors.h"
#include "platform/vz/internal.h"

namespace corvane::vz {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

platform::Error errorFromJSON(const json& value, int depth = 0)
{
    // Thrown as one of the JSON library's own exceptions, so the handlers for json::exception
    // further down treat it like any other field of the wrong type.
    if (!value.is_object()) throw json::type_error::create(302, "an error is an object", &value);
    platform::Error::Details details;
    if (value.contains("failureReason")) details.failureReason = value["failureReason"].get<std::string>();
    if (value.contains("recoverySuggestion")) details.recoverySuggestion = value["recoverySuggestion"].get<std::string>();
    // Chains in the profiles are short; a deeper one is refused instead of
    // recursing without end on a hostile file.
    if (value.contains("underlying") && depth < 16) {
        // The outermost error has depth 0 and passes 1 to its causes, so causes are read down to
        // depth 16. An error at that depth is kept, but its own "underlying" is passed over
        // without an exception.
        for (const auto& cause : value["underlying"]) details.underlyingErrors.push_back(errorFromJSON(cause, depth + 1));
    }
    // The defaults stand in for absent keys only: {} gives code 1 in kVZErrorDomain with the
    // general description, while a "code" that holds text throws.
    return platform::Error(value.value("domain", std::string(kVZErrorDomain)), value.value("code", 1L),
                           value.value("description", std::string("The virtual machine failed.")), std::move(details));
}

// Takes whole and fractional numbers alike, such as 2 or 0.5; a value that isn't a number throws.
Seconds seconds(const json& value) { return Seconds(value.get<double>()); }

HostProfile hostFromJSON(const json& document)
{
    HostProfile profile;
    // Needed because contains answers false on anything but an object: without the check, an array
    // or a number would pass as a profile made of defaults.
    if (!document.is_object()) throw json::type_error::create(302, "a host profile is an object", &document);
    if (document.contains("minimumCPUCount")) profile.minimumCPUCount = document["minimumCPUCount"].get<long>();
    if (document.contains("maximumCPUCount")) profile.maximumCPUCount = document["maximumCPUCount"].get<long>();
    if (document.contains("minimumMemorySize")) profile.minimumMemorySize = document["minimumMemorySize"].get<std::uint64_t>();
    if (document.contains("maximumMemorySize")) profile.maximumMemorySize = document["maximumMemorySize"].get<std::uint64_t>();
    if (document.contains("nestedVirtualizationSupported"))
        profile.nestedVirtualizationSupported = document["nestedVirtualizationSupported"].get<bool>();
    if (document.contains("rosetta")) {
        auto text = document["rosetta"].get<std::string>();
        // Any text other than the two named here, a misspelt one included, means notSupported and
        // isn't an error.
        profile.rosetta = text == "installed"      ? RosettaAvailability::installed
                          : text == "notInstalled" ? RosettaAvailability::notInstalled
                                                   : RosettaAvailability::notSupported;
    }
    if (document.contains("saveRestoreSupported")) profile.saveRestoreSupported = document["saveRestoreSupported"].get<bool>();
    if (document.contains("saveRestoreUnsupportedReason"))
        profile.saveRestoreUnsupportedReason = document["saveRestoreUnsupportedReason"].get<std::string>();
    if (document.contains("bridgeableInterfaces")) {
        // Collected apart and assigned at the end, so a list in the document replaces the
        // profile's value as a whole, even when it is empty.
        std::vector<BridgedNetworkInterface> interfaces;
        for (const auto& entry : document["bridgeableInterfaces"]) {
            auto identifier = entry.at("identifier").get<std::string>();
            // The name falls back to the identifier: {"identifier": "en0"} gives an interface with
            // en0 as both. An entry without an identifier throws at the line above.
            interfaces.push_back({identifier, entry.value("name", identifier)});
        }
        profile.bridgeableInterfaces = std::move(interfaces);
    }
    if (document.contains("unsupportedHardwareModels"))
        profile.unsupportedHardwareModels = document["unsupportedHardwareModels"].get<std::vector<std::string>>();
    if (document.contains("latestRestoreImage")) {
        // All three members are required. at throws when one is missing, and that makes the whole
        // host profile unusable, not just the restore image.
        const auto& image = document["latestRestoreImage"];
        profile.latestRestoreImage = HostProfile::LatestRestoreImage{
            image.at("url").get<std::string>(), image.at("version").get<std::string>(),
            image.at("build").get<std::string>()};
    }
    if (document.contains("latestRestoreImageError"))
        profile.latestRestoreImageError = errorFromJSON(document["latestRestoreImageError"]);
    return profile;
}

// Reads what encodeGuestProfile writes, though every key may be absent here. One field of the
// wrong type throws and gives up the whole profile, so callers never see a half-filled one.
GuestProfile guestFromJSON(const json& document)
{
    if (!document.is_object()) throw json::type_error::create(302, "a guest profile is an object", &document);
    GuestProfile profile;
    // With another engine, or none, the qemu part is left as the default profile has it and the
    // keys in this block are ignored, whatever they hold.
    if (document.value("engine", std::string()) == "qemu") {
        QEMUGuest qemu;
        if (document.contains("kernel")) qemu.kernel = document["kernel"].get<std::string>();
        if (document.contains("initramfs")) qemu.initramfs = document["initramfs"].get<std::string>();
        if (document.contains("commandLine")) qemu.commandLine = document["commandLine"].get<std::string>();
        if (document.contains("cpuModel")) qemu.cpuModel = document["cpuModel"].get<std::string>();
        if (document.contains("readyLine")) qemu.readyLine = document["readyLine"].get<std::string>();
        if (document.contains("bootDeadlineSeconds")) qemu.bootDeadline = seconds(document["bootDeadlineSeconds"]);
        if (document.contains("qemu")) qemu.program = document["qemu"].get<std::string>();
        if (document.contains("firmware")) qemu.firmware = document["firmware"].get<std::string>();
        if (document.contains("firmwareVariables")) qemu.firmwareVariables = document["firmwareVariables"].get<std::string>();
        if (document.contains("firmwareSecureBootVariables"))
            qemu.firmwareSecureBootVariables = document["firmwareSecureBootVariables"].get<std::string>();
        // Set even if the document has no other qemu key; the fields it doesn't name keep the
        // defaults of QEMUGuest.
        profile.qemu = std::move(qemu);
    }
    if (document.contains("bootSeconds")) profile.bootTime = seconds(document["bootSeconds"]);
    if (document.contains("obeysPowerButton")) profile.obeysPowerButton = document["obeysPowerButton"].get<bool>();
    if (document.contains("powerButtonSeconds")) profile.powerButtonDelay = seconds(document["powerButtonSeconds"]);
    if (document.contains("shutdownAfterSeconds")) profile.shutdownAfter = seconds(document["shutdownAfterSeconds"]);
    if (document.contains("crashAfterSeconds")) profile.crashAfter = seconds(document["crashAfterSeconds"]);
    if (document.contains("crashError")) profile.crashError = errorFromJSON(document["crashError"]);
    if (document.contains("flapAfterRestore")) profile.flapAfterRestore = document["flapAfterRestore"].get<int>();
    if (document.contains("flapSeconds")) profile.flapInterval = seconds(document["flapSeconds"]);
    if (document.contains("stopWithErrorAfterRestore"))
        profile.stopWithErrorAfterRestore = errorFromJSON(document["stopWithErrorAfterRestore"]);
    if (document.contains("banner")) profile.banner = document["banner"].get<std::string>();
    if (document.contains("echo")) profile.echo = document["echo"].get<bool>();
    if (document.contains("agentCommand")) profile.agentCommand = document["agentCommand"].get<std::vector<std::string>>();
    // The names here, and those under "latencySeconds", are the operation names that takeFault and
    // latency look up in the guest profile.
    if (document.contains("faults")) {
        for (const auto& [name, error] : document["faults"].items()) profile.faults.emplace(name, errorFromJSON(error));
    }
    if (document.contains("latencySeconds")) {
        for (const auto& [name, value] : document["latencySeconds"].items()) profile.latency[name] = seconds(value);
    }
    return profile;
}

// Builds the error and leaves the throwing to the caller. `what` names the document in the
// message, as in "The guest profile couldn't be read: ...", followed by the JSON library's own
// text.
platform::Error decodingFailure(const std::string& what, const std::exception& error)
{
    return platform::Error(std::string(platform::kCodingErrorDomain), static_cast<long>(platform::CodingErrorCode::dataCorrupted),
                           "The " + what + " couldn't be read: " + error.what() + ".",
                           {.recoverySuggestion = "Fix or remove the file, then try again."});
}

// An empty result covers a file that can't be read and one that isn't JSON, which lets the callers
// move on to their next choice. Whether the document has the right shape is left to them.
std::optional<json> readJSONFile(const fs::path& path)
{
    auto text = platform::tryReadFile(path, 1 << 20);
    if (!text) return std::nullopt;
    // The last argument turns parse exceptions off; bad text then gives a discarded value, which
    // the next line tests for.
    json document = json::parse(*text, nullptr, false);
    if (document.is_discarded()) return std::nullopt;
    return document;
}

fs::path profileFolder() { return platform::systemPath("/var/db/corvane-vz"); }

}  // namespace

HostProfile decodeHostProfile(const std::string& text)
{
    // Bad syntax, a wrong type and a missing required member all arrive as json::exception, so a
    // single handler turns each into a platform::Error. The other two decoders work the same way.
    try {
        return hostFromJSON(json::parse(text));
    } catch (const json::exception& error) {
        throw decodingFailure("host profile", error);
    }
}

GuestProfile decodeGuestProfile(const std::string& text)
{
    try {
        return guestFromJSON(json::parse(text));
    } catch (const json::exception& error) {
        throw decodingFailure("guest profile", error);
    }
}

// Also decodes the fault switches of the NVRAM calls, which pass it one entry of the storage file
// as text.
platform::Error decodeProfileError(const std::string& text)
{
    try {
        return errorFromJSON(json::parse(text));
    } catch (const json::exception& error) {
        throw decodingFailure("error", error);
    }
}

HostProfile hostProfile()
{
    // A hooked profile is returned as it is, without looking at the file or merging with it.
    if (auto set = detail::hookedHostProfile()) return *set;
    if (auto document = readJSONFile(profileFolder() / "host.json")) {
        // A document of the wrong shape is dropped here and the default profile below is answered.
        // decodeHostProfile would throw for the same content.
        try {
            return hostFromJSON(*document);
        } catch (const json::exception&) {
        }
    }
    return HostProfile{};
}

GuestProfile guestProfile(const std::string& vmID)
{
    if (auto set = detail::hookedGuestProfile(vmID)) return *set;
    // An id that could climb out of the folder names no file.
    const bool usableID = !vmID.empty() && vmID.find('/') == std::string::npos && vmID != "." && vmID != "..";
    // The VM's own file is tried before the shared one: "vm1" looks for vm1.json, then
    // default.json, also when vm1.json exists but can't be decoded. An ID such as "a/b" becomes an
    // empty name, which is skipped, and leaves only default.json.
    for (const auto& name : {usableID ? vmID : std::string(), std::string("default")}) {
        if (name.empty()) continue;
        if (auto document = readJSONFile(profileFolder() / "guests" / (name + ".json"))) {
            try {
                return guestFromJSON(*document);
            } catch (const json::exception&) {
            }
        }
    }
    // No profile at all: the machine really runs.
    GuestProfile machine;
    // Sets the optional with the defaults of QEMUGuest, the same qemu part that a file holding
    // only {"engine": "qemu"} would give.
    machine.qemu = QEMUGuest{};
    return machine;
}

}  // namespace corvane::vz
