#include "models/config/vm_config.h"

#include <cmath>

#include "base/record_hash.h"
#include "platform/foundation/unicode.h"

namespace corvane {

namespace {

// Beyond this many seconds from the reference date no number is a real
// creation time, and converting it to milliseconds would overflow.
constexpr double kMaxCreationSeconds = 1e13;

// The instants whose text form has a four-digit year, 0000-01-01T00:00:00Z
// up to (not including) 10000-01-01T00:00:00Z: only those read back from the
// text that writing gives. A creation time outside it would be lost on the
// next read of the rewritten file, so it counts as no value.
constexpr std::int64_t kEarliestWritableMilliseconds = -62167219200000;
constexpr std::int64_t kEndOfWritableMilliseconds = 253402300800000;

std::optional<Date> writable(Date date) {
    const std::int64_t ms = date.millisecondsSince1970();
    if (ms < kEarliestWritableMilliseconds || ms >= kEndOfWritableMilliseconds) return std::nullopt;
    return date;
}

std::optional<Date> dateFromSeconds(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxCreationSeconds) return std::nullopt;
    return writable(Date::fromSecondsSinceReferenceDate(seconds));
}

// The creation time never fails a read: a value that reads neither as a date
// nor as a number of seconds since the reference date gives the time of
// reading instead.
Date readCreationTime(const ObjectReader& in) {
    const Json* value = in.find("createdAt");
    if (value != nullptr && !value->is_null()) {
        const CodingPath path = in.path().key("createdAt");
        try {
            if (auto date = writable(JSONCoding<Date>::decode(*value, path))) return *date;
        } catch (const DecodingError&) {
        }
        try {
            if (auto date = dateFromSeconds(JSONCoding<double>::decode(*value, path))) return *date;
        } catch (const DecodingError&) {
        }
        try {
            const auto seconds = JSONCoding<std::int64_t>::decode(*value, path);
            if (auto date = dateFromSeconds(static_cast<double>(seconds))) return *date;
        } catch (const DecodingError&) {
        }
    }
    return Date::now();
}

// parseJSON turns malformed text into a DecodingError, but a number too large
// for a double still escapes as the JSON library's own exception; a reader of
// outside bytes must only ever see DecodingError.
Json parseDocument(std::string_view bytes) {
    try {
        return parseJSON(bytes);
    } catch (const DecodingError&) {
        throw;
    } catch (const Json::exception& error) {
        std::string detail = error.what();
        if (auto pos = detail.find("] "); pos != std::string::npos) detail = detail.substr(pos + 2);
        throw DecodingError::dataCorrupted(
            {}, "The data couldn't be read because it isn't in the correct format (" + detail + ").");
    }
}

}  // namespace

VMConfig VMConfig::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader in(json, path);
    VMConfig c;
    c.id = in.required<UUID>("id");
    c.name = in.required<std::string>("name");
    c.os = in.required<OSKind>("os");
    c.cpuCount = in.required<std::int64_t>("cpuCount");
    c.memoryMB = in.required<std::uint64_t>("memoryMB");
    c.diskSizeGB = in.required<std::uint64_t>("diskSizeGB");
    c.macAddress = in.required<std::string>("macAddress");
    c.installerPath = in.optional<std::string>("installerPath");
    c.additionalDisks = in.value<std::vector<DiskAttachment>>("additionalDisks", {});
    c.storageImages = in.value<std::vector<StorageImageAttachment>>("storageImages", {});
    c.additionalNICs = in.value<std::vector<NICConfig>>("additionalNICs", {});
    c.nestedVirtualization = in.value("nestedVirtualization", false);
    c.secureBoot = in.value("secureBoot", false);
    c.bootDiskBus = in.value<std::string>("bootDiskBus", "virtio");
    c.diskFormat = in.value("diskFormat", DiskFormat::raw);
    c.bootDiskLayers = in.optional<DiskLayerStack>("bootDiskLayers");
    c.bootDiskCachingPolicy = in.value("bootDiskCachingPolicy", DiskCachingPolicy::automatic);
    c.bootDiskSynchronizationPolicy =
        in.value("bootDiskSynchronizationPolicy", DiskSynchronizationPolicy::full);
    c.displayWidth = in.value<std::int64_t>("displayWidth", 1920);
    c.displayHeight = in.value<std::int64_t>("displayHeight", 1200);
    c.displayPPI = in.value<std::int64_t>("displayPPI", 80);
    // Stored but recomputed below; a value of the wrong kind still fails.
    (void)in.optional<bool>("gpuAcceleration");

    // The primary interface's mode is read leniently, as an adapter's mode
    // is; older files carry only the flag "bridgedNetworking".
    const bool storedBridged = in.value("bridgedNetworking", false);
    if (auto mode = in.optional<std::string>("primaryNetworkMode")) {
        c.primaryNetworkMode = NICConfig::lenientMode(*mode);
        c.bridgedNetworking = c.primaryNetworkMode == NICConfig::Mode::bridged;
    } else {
        c.primaryNetworkMode = storedBridged ? NICConfig::Mode::bridged : NICConfig::Mode::nat;
        c.bridgedNetworking = storedBridged;
    }
    c.bridgedInterface = in.optional<std::string>("bridgedInterface");
    c.primaryNetworkID = in.optional<UUID>("primaryNetworkID");
    c.memoryBallooning = in.value("memoryBallooning", false);
    c.entropyDevice = in.value("entropyDevice", true);

    // "audioDevice" is the earlier name of the output flag.
    if (auto output = in.optional<bool>("audioOutputDevice")) {
        c.audioOutputDevice = *output;
    } else {
        c.audioOutputDevice = in.value("audioDevice", false);
    }
    // A file written before input and output were chosen separately had one
    // switch for both: input then follows output.
    c.audioInputDevice = in.value("audioInputDevice", true);
    if (!in.value("independentAudioDevices", false)) {
        c.audioInputDevice = c.audioInputDevice && c.audioOutputDevice;
    }
    c.independentAudioDevices = true;

    c.trackpadDevice = in.value("trackpadDevice", false);
    c.macKeyboard = in.value("macKeyboard", false);
    c.macProvisioning = in.optional<MacProvisioningConfig>("macProvisioning");
    c.cloudInit = in.optional<CloudInitConfig>("cloudInit");
    c.cloudImage = in.optional<CloudImageSource>("cloudImage");
    c.sharedFolders = in.value<std::vector<SharedFolder>>("sharedFolders", {});
    c.rosettaShare = in.value("rosettaShare", false);
    c.serialConsole = in.value("serialConsole", false);
    c.virtioSocket = in.value("virtioSocket", true);
    c.dynamicResolution = in.value("dynamicResolution", false);
    c.additionalDisplays = in.value<std::vector<DisplayConfig>>("additionalDisplays", {});
    c.headlessMode = in.value("headlessMode", false);
    c.usbPassthroughDevices = in.value<std::vector<USBDeviceConfig>>("usbPassthroughDevices", {});
    c.guestTools = in.value("guestTools", GuestToolsConfig{});
    c.trustPolicy = in.value("trustPolicy", VMTrustPolicy{});
    c.windowPolicy = in.value("windowPolicy", VMWindowPolicy{});
    c.remoteAccess = in.value("remoteAccess", RemoteAccessConfig{});
    c.portForwards = in.value<std::vector<PortForwardConfig>>("portForwards", {});
    c.autoForwardPorts = in.value("autoForwardPorts", false);
    c.isTemplate = in.value("isTemplate", false);
    c.autoStart = in.value("autoStart", false);
    c.iconName = in.optional<std::string>("iconName");
    c.notes = in.value<std::string>("notes", "");
    // Every character takes at least one byte, so short notes need no cut
    // (and skip the cost of a text segmentation on every library scan).
    if (c.notes.size() > kMaxNotesCharacters)
        c.notes = platform::prefixGraphemes(c.notes, kMaxNotesCharacters);
    c.createdAt = readCreationTime(in);
    c.hasBootedOnce = in.value("hasBootedOnce", true);

    c.gpuAcceleration = c.os == OSKind::macOS && !c.headlessMode;
    return c;
}

Json VMConfig::toJSON() const {
    return ObjectWriter()
        .set("id", id)
        .set("name", name)
        .set("os", os)
        .set("cpuCount", cpuCount)
        .set("memoryMB", memoryMB)
        .set("diskSizeGB", diskSizeGB)
        .set("macAddress", macAddress)
        .set("installerPath", installerPath)
        .set("additionalDisks", additionalDisks)
        .set("storageImages", storageImages)
        .set("additionalNICs", additionalNICs)
        .set("nestedVirtualization", nestedVirtualization)
        .set("secureBoot", secureBoot)
        .set("bootDiskBus", bootDiskBus)
        .set("diskFormat", diskFormat)
        .set("bootDiskLayers", bootDiskLayers)
        .set("bootDiskCachingPolicy", bootDiskCachingPolicy)
        .set("bootDiskSynchronizationPolicy", bootDiskSynchronizationPolicy)
        .set("displayWidth", displayWidth)
        .set("displayHeight", displayHeight)
        .set("displayPPI", displayPPI)
        .set("gpuAcceleration", gpuAcceleration)
        .set("primaryNetworkMode", primaryNetworkMode)
        .set("bridgedNetworking", bridgedNetworking)
        .set("bridgedInterface", bridgedInterface)
        .set("primaryNetworkID", primaryNetworkID)
        .set("memoryBallooning", memoryBallooning)
        .set("entropyDevice", entropyDevice)
        .set("audioOutputDevice", audioOutputDevice)
        .set("audioInputDevice", audioInputDevice)
        .set("independentAudioDevices", independentAudioDevices)
        .set("trackpadDevice", trackpadDevice)
        .set("macKeyboard", macKeyboard)
        .set("macProvisioning", macProvisioning)
        .set("cloudInit", cloudInit)
        .set("cloudImage", cloudImage)
        .set("sharedFolders", sharedFolders)
        .set("rosettaShare", rosettaShare)
        .set("serialConsole", serialConsole)
        .set("virtioSocket", virtioSocket)
        .set("dynamicResolution", dynamicResolution)
        .set("additionalDisplays", additionalDisplays)
        .set("headlessMode", headlessMode)
        .set("usbPassthroughDevices", usbPassthroughDevices)
        .set("guestTools", guestTools)
        .set("trustPolicy", trustPolicy)
        .set("windowPolicy", windowPolicy)
        .set("remoteAccess", remoteAccess)
        .set("portForwards", portForwards)
        .set("autoForwardPorts", autoForwardPorts)
        .set("isTemplate", isTemplate)
        .set("autoStart", autoStart)
        .set("iconName", iconName)
        .set("notes", notes)
        .set("createdAt", createdAt)
        .set("hasBootedOnce", hasBootedOnce)
        .take();
}

std::string writeVMConfigJSON(const VMConfig& config) {
    return writeJSON(config.toJSON(), JSONStyle::pretty);
}

VMConfig readVMConfigJSON(std::string_view bytes) {
    return VMConfig::fromJSON(parseDocument(bytes), CodingPath{});
}

}  // namespace corvane

std::size_t std::hash<corvane::VMConfig>::operator()(const corvane::VMConfig& c) const noexcept {
    using corvane::hashFields;
    // Split in groups to keep the fold expressions short; every field counts,
    // in declaration order.
    std::size_t seed = hashFields(c.id, c.name, c.os, c.cpuCount, c.memoryMB, c.diskSizeGB,
                                  c.macAddress, c.installerPath, c.additionalDisks,
                                  c.storageImages, c.additionalNICs, c.nestedVirtualization,
                                  c.secureBoot, c.bootDiskBus, c.diskFormat, c.bootDiskLayers,
                                  c.bootDiskCachingPolicy, c.bootDiskSynchronizationPolicy);
    corvane::hashCombine(seed, hashFields(c.displayWidth, c.displayHeight, c.displayPPI,
                                          c.gpuAcceleration, c.primaryNetworkMode,
                                          c.bridgedNetworking, c.bridgedInterface,
                                          c.primaryNetworkID, c.memoryBallooning, c.entropyDevice,
                                          c.audioOutputDevice, c.audioInputDevice,
                                          c.independentAudioDevices, c.trackpadDevice,
                                          c.macKeyboard, c.macProvisioning, c.cloudInit,
                                          c.cloudImage));
    corvane::hashCombine(seed, hashFields(c.sharedFolders, c.rosettaShare, c.serialConsole,
                                          c.virtioSocket, c.dynamicResolution,
                                          c.additionalDisplays, c.headlessMode,
                                          c.usbPassthroughDevices, c.guestTools, c.trustPolicy,
                                          c.windowPolicy, c.remoteAccess, c.portForwards,
                                          c.autoForwardPorts, c.isTemplate, c.autoStart,
                                          c.iconName, c.notes,
                                          c.createdAt.millisecondsSince1970(), c.hasBootedOnce));
    return seed;
}
