#include "models/config/vm_config.h"

#include <cmath>

#include "models/config/vm_config_fields.h"
#include "platform/foundation/unicode.h"

namespace corvane {

namespace vm_config_fields {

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

}  // namespace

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

std::string readNotes(const ObjectReader& object, std::string_view key) {
    std::string notes = object.value<std::string>(key, "");
    // Every character takes at least one byte, so short notes need no cut
    // (and skip the cost of a text segmentation on every library scan).
    if (notes.size() > VMConfig::kMaxNotesCharacters)
        notes = platform::prefixGraphemes(notes, VMConfig::kMaxNotesCharacters);
    return notes;
}

bool readAudioOutput(const ObjectReader& object, std::string_view key) {
    if (auto output = object.optional<bool>(key)) return *output;
    return object.value(fieldOf(&VMConfig::audioOutputDevice).legacyKey, false);
}

}  // namespace vm_config_fields

using vm_config_fields::fieldOf;
using vm_config_fields::fieldsOf;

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

VMConfig readVMConfigJSON(std::string_view bytes) {
    return VMConfig::fromJSON(parseJSON(bytes), CodingPath{});
}

}  // namespace corvane
