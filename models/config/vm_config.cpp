#include "models/config/vm_config.h"

#include <cmath>
#include <stdexcept>
#include <tuple>
#include <type_traits>

#include "base/field_table.h"
#include "platform/foundation/unicode.h"

namespace corvane {

namespace {

// Beyond this many seconds from the reference date no number is a real
// creation time, and converting it to milliseconds would overflow.
constexpr double kMaxCreationSeconds = 1e13;

// A creation time whose text would not read back would be lost on the next
// read of the rewritten file, so it counts as no value.
std::optional<Date> writable(Date date) {
    const std::int64_t ms = date.millisecondsSince1970();
    if (ms < kEarliestWritableMilliseconds || ms > kLatestWritableMilliseconds)
        return std::nullopt;
    return date;
}

std::optional<Date> dateFromSeconds(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxCreationSeconds) return std::nullopt;
    return writable(Date::fromSecondsSinceReferenceDate(seconds));
}

// The creation time never fails a read: a value that reads neither as a date
// nor as a number of seconds since the reference date gives the time of
// reading instead.
Date readCreationTime(const ObjectReader& object, std::string_view key) {
    const Json* value = object.find(key);
    if (value != nullptr && !value->is_null()) {
        const CodingPath path = object.path().key(key);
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

// The primary interface's mode is read leniently, as an adapter's mode is.
NICConfig::Mode readPrimaryNetworkMode(const ObjectReader& object, std::string_view key) {
    const auto text = object.optional<std::string>(key);
    return text ? NICConfig::lenientMode(*text) : NICConfig::Mode::nat;
}

// The output flag has an earlier name, read also when the current key holds
// null. Defined below the table, which gives it that name.
bool readAudioOutput(const ObjectReader& object, std::string_view key);

std::string readNotes(const ObjectReader& object, std::string_view key) {
    std::string notes = object.value<std::string>(key, "");
    // Every character takes at least one byte, so short notes need no cut
    // (and skip the cost of a text segmentation on every library scan).
    if (notes.size() > VMConfig::kMaxNotesCharacters)
        notes = platform::prefixGraphemes(notes, VMConfig::kMaxNotesCharacters);
    return notes;
}

}  // namespace

// Fields are read in this order, so the first offending key is the first one
// here. A few are only read here and settled in fromJSON: the graphics flag
// and the bridge flag are derived, the network mode of an older file follows
// its bridge flag, and a false independent-audio flag marks a file written
// when one switch served both audio directions.
CORVANE_FIELDS(VMConfig,
    field("id", &VMConfig::id),
    field("name", &VMConfig::name),
    field("os", &VMConfig::os),
    field("cpuCount", &VMConfig::cpuCount),
    field("memoryMB", &VMConfig::memoryMB),
    field("diskSizeGB", &VMConfig::diskSizeGB),
    field("macAddress", &VMConfig::macAddress),
    field("installerPath", &VMConfig::installerPath),
    field("additionalDisks", &VMConfig::additionalDisks).orDefault({}),
    field("storageImages", &VMConfig::storageImages).orDefault({}),
    field("additionalNICs", &VMConfig::additionalNICs).orDefault({}),
    field("nestedVirtualization", &VMConfig::nestedVirtualization).orDefault(false),
    field("secureBoot", &VMConfig::secureBoot).orDefault(false),
    field("bootDiskBus", &VMConfig::bootDiskBus).orDefault("virtio"),
    field("diskFormat", &VMConfig::diskFormat).orDefault(DiskFormat::raw),
    field("bootDiskLayers", &VMConfig::bootDiskLayers),
    field("bootDiskCachingPolicy", &VMConfig::bootDiskCachingPolicy)
        .orDefault(DiskCachingPolicy::automatic),
    field("bootDiskSynchronizationPolicy", &VMConfig::bootDiskSynchronizationPolicy)
        .orDefault(DiskSynchronizationPolicy::full),
    field("displayWidth", &VMConfig::displayWidth).orDefault(1920),
    field("displayHeight", &VMConfig::displayHeight).orDefault(1200),
    field("displayPPI", &VMConfig::displayPPI).orDefault(80),
    field("gpuAcceleration", &VMConfig::gpuAcceleration).orDefault(false),
    field("bridgedNetworking", &VMConfig::bridgedNetworking).orDefault(false),
    field("primaryNetworkMode", &VMConfig::primaryNetworkMode).readWith(readPrimaryNetworkMode),
    field("bridgedInterface", &VMConfig::bridgedInterface),
    field("primaryNetworkID", &VMConfig::primaryNetworkID),
    field("memoryBallooning", &VMConfig::memoryBallooning).orDefault(false),
    field("entropyDevice", &VMConfig::entropyDevice).orDefault(true),
    field("audioOutputDevice", &VMConfig::audioOutputDevice)
        .alsoReadAs("audioDevice")
        .readWith(readAudioOutput),
    field("audioInputDevice", &VMConfig::audioInputDevice).orDefault(true),
    field("independentAudioDevices", &VMConfig::independentAudioDevices).orDefault(false),
    field("trackpadDevice", &VMConfig::trackpadDevice).orDefault(false),
    field("macKeyboard", &VMConfig::macKeyboard).orDefault(false),
    field("macProvisioning", &VMConfig::macProvisioning),
    field("cloudInit", &VMConfig::cloudInit),
    field("cloudImage", &VMConfig::cloudImage),
    field("sharedFolders", &VMConfig::sharedFolders).orDefault({}),
    field("rosettaShare", &VMConfig::rosettaShare).orDefault(false),
    field("serialConsole", &VMConfig::serialConsole).orDefault(false),
    field("virtioSocket", &VMConfig::virtioSocket).orDefault(true),
    field("dynamicResolution", &VMConfig::dynamicResolution).orDefault(false),
    field("additionalDisplays", &VMConfig::additionalDisplays).orDefault({}),
    field("headlessMode", &VMConfig::headlessMode).orDefault(false),
    field("usbPassthroughDevices", &VMConfig::usbPassthroughDevices).orDefault({}),
    field("guestTools", &VMConfig::guestTools).orDefault({}),
    field("trustPolicy", &VMConfig::trustPolicy).orDefault({}),
    field("windowPolicy", &VMConfig::windowPolicy).orDefault({}),
    field("remoteAccess", &VMConfig::remoteAccess).orDefault({}),
    field("portForwards", &VMConfig::portForwards).orDefault({}),
    field("autoForwardPorts", &VMConfig::autoForwardPorts).orDefault(false),
    field("isTemplate", &VMConfig::isTemplate).orDefault(false),
    field("autoStart", &VMConfig::autoStart).orDefault(false),
    field("iconName", &VMConfig::iconName),
    field("notes", &VMConfig::notes).readWith(readNotes),
    field("createdAt", &VMConfig::createdAt).readWith(readCreationTime),
    field("hasBootedOnce", &VMConfig::hasBootedOnce).orDefault(true))

CORVANE_DERIVE_COMPARISON(VMConfig)

namespace {

// The table's entry for `member`: the migrations reach their keys through
// it, so that every key is spelled once, in the table.
template <class Member>
const fields::Field<VMConfig, Member>& fieldOf(Member VMConfig::*member) {
    using Entry = fields::Field<VMConfig, Member>;
    const Entry* found = nullptr;
    std::apply(
        [&](const auto&... entries) {
            const auto visit = [&](const auto& entry) {
                if constexpr (std::is_same_v<std::decay_t<decltype(entry)>, Entry>)
                    if (entry.member == member) found = &entry;
            };
            (visit(entries), ...);
        },
        fieldsOf(std::type_identity<VMConfig>{}));
    if (found == nullptr)
        throw std::logic_error("A field of the configuration is missing from its table; add it.");
    return *found;
}

bool readAudioOutput(const ObjectReader& object, std::string_view key) {
    if (auto output = object.optional<bool>(key)) return *output;
    return object.value(fieldOf(&VMConfig::audioOutputDevice).legacyKey, false);
}

}  // namespace

Json VMConfig::toJSON() const {
    return fields::encode(fieldsOf(std::type_identity<VMConfig>{}), *this);
}

VMConfig VMConfig::fromJSON(const Json& json, const CodingPath& path) {
    const ObjectReader in(json, path);
    VMConfig c;
    fields::decodeInto(fieldsOf(std::type_identity<VMConfig>{}), in, c);

    // Older files carry only the bridge flag, which then gives the mode;
    // otherwise the mode gives the flag.
    if (!in.has(fieldOf(&VMConfig::primaryNetworkMode).key))
        c.primaryNetworkMode =
            c.bridgedNetworking ? NICConfig::Mode::bridged : NICConfig::Mode::nat;
    c.bridgedNetworking = c.primaryNetworkMode == NICConfig::Mode::bridged;

    // A file written before input and output were chosen separately had one
    // switch for both: input then follows output.
    if (!c.independentAudioDevices) c.audioInputDevice = c.audioInputDevice && c.audioOutputDevice;
    c.independentAudioDevices = true;

    c.gpuAcceleration = c.os == OSKind::macOS && !c.headlessMode;
    return c;
}

std::string writeVMConfigJSON(const VMConfig& config) {
    return writeJSON(config.toJSON(), JSONStyle::pretty);
}

VMConfig readVMConfigJSON(std::string_view bytes) {
    return VMConfig::fromJSON(parseJSON(bytes), CodingPath{});
}

}  // namespace corvane
