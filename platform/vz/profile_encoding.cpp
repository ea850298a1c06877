// The profiles written as JSON (the form profiles.cpp reads).
#include <nlohmann/json.hpp>

#include "platform/vz/profiles.h"

namespace corvane::vz {
using nlohmann::json;

namespace {

// Writes the optional parts only when they are set, so errorFromJSON finds no key and leaves them
// unset again. Underlying errors are written by the same function, each with its own causes nested
// inside it.
json errorToJSON(const platform::Error& error)
{
    json value = {{"domain", error.domain()}, {"code", error.code()}, {"description", error.localizedDescription()}};
    if (error.failureReason()) value["failureReason"] = *error.failureReason();
    if (error.recoverySuggestion()) value["recoverySuggestion"] = *error.recoverySuggestion();
    if (!error.underlyingErrors().empty()) {
        value["underlying"] = json::array();
        for (const auto& cause : error.underlyingErrors()) value["underlying"].push_back(errorToJSON(cause));
    }
    return value;
}

}  // namespace

// Durations go out as their count() under keys that end in Seconds, which seconds() in
// profiles.cpp reads back. A key added here needs its counterpart in guestFromJSON, which passes
// over keys it doesn't know.
std::string encodeGuestProfile(const GuestProfile& profile)
{
    json document = {
        {"bootSeconds", profile.bootTime.count()},
        {"obeysPowerButton", profile.obeysPowerButton},
        {"powerButtonSeconds", profile.powerButtonDelay.count()},
        {"flapAfterRestore", profile.flapAfterRestore},
        {"flapSeconds", profile.flapInterval.count()},
        {"banner", profile.banner},
        {"echo", profile.echo},
        {"agentCommand", profile.agentCommand},
    };
    if (profile.qemu) {
        // guestFromJSON reads the keys of this block only when "engine" is "qemu"; without this
        // line they would be ignored and the decoded profile would have no qemu part.
        document["engine"] = "qemu";
        document["kernel"] = profile.qemu->kernel;
        document["initramfs"] = profile.qemu->initramfs;
        // Left out when unset, so that an unset command line and an empty one stay different after
        // decoding.
        if (profile.qemu->commandLine) document["commandLine"] = *profile.qemu->commandLine;
        document["cpuModel"] = profile.qemu->cpuModel;
        document["readyLine"] = profile.qemu->readyLine;
        document["bootDeadlineSeconds"] = profile.qemu->bootDeadline.count();
        document["qemu"] = profile.qemu->program;
        document["firmware"] = profile.qemu->firmware;
        document["firmwareVariables"] = profile.qemu->firmwareVariables;
        document["firmwareSecureBootVariables"] = profile.qemu->firmwareSecureBootVariables;
    }
    if (profile.shutdownAfter) document["shutdownAfterSeconds"] = profile.shutdownAfter->count();
    if (profile.crashAfter) document["crashAfterSeconds"] = profile.crashAfter->count();
    if (profile.crashError) document["crashError"] = errorToJSON(*profile.crashError);
    if (profile.stopWithErrorAfterRestore) document["stopWithErrorAfterRestore"] = errorToJSON(*profile.stopWithErrorAfterRestore);
    // Built as an object from the start, so a profile without faults writes {} and not null. The
    // latencies below follow the same rule.
    json faults = json::object();
    for (const auto& [name, error] : profile.faults) faults[name] = errorToJSON(error);
    document["faults"] = faults;
    json latency = json::object();
    for (const auto& [name, value] : profile.latency) latency[name] = value.count();
    document["latencySeconds"] = latency;
    return document.dump(2);
}

// Compact text on one line, unlike the indented guest profile. decodeProfileError reads it back.
std::string encodeProfileError(const platform::Error& error) { return errorToJSON(error).dump(); }

}  // namespace corvane::vz
