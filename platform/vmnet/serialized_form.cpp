#include "platform/vmnet/serialized_form.h"

#include "base/utf8.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>

namespace corvane::vmnet {
namespace {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistDeleter>;

// Only a binary property list counts: that is the form the system writes,
// and libplist's XML and JSON readers would take text that merely looks like
// one.
bool looksBinary(std::string_view bytes)
{
    return bytes.size() >= 8 && bytes.substr(0, 6) == "bplist";
}

// A big-endian unsigned integer of `width` bytes at `at`, or nothing when it
// doesn't fit in the input.
std::optional<std::uint64_t> readBigEndian(std::string_view bytes, std::uint64_t at, std::uint64_t width)
{
    if (width == 0 || width > 8 || at > bytes.size() || width > bytes.size() - at) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// libplist aborts the whole process on a string that holds a NUL character,
// so every string of the object table is looked at before libplist is
// given the bytes. False also for a table that doesn't fit in the input.
bool stringsAreSafeForLibplist(std::string_view bytes)
{
    constexpr std::uint64_t kTrailer = 32;
    if (bytes.size() < 8 + kTrailer) return false;
    const std::uint64_t trailer = bytes.size() - kTrailer;
    const auto offsetWidth = readBigEndian(bytes, trailer + 6, 1);
    const auto count = readBigEndian(bytes, trailer + 8, 8);
    const auto tableAt = readBigEndian(bytes, trailer + 24, 8);
    if (!offsetWidth || !count || !tableAt || *offsetWidth == 0 || *offsetWidth > 8) return false;
    if (*count > bytes.size()) return false;
    for (std::uint64_t n = 0; n < *count; ++n) {
        const auto at = readBigEndian(bytes, *tableAt + n * *offsetWidth, *offsetWidth);
        if (!at || *at >= trailer) return false;
        const unsigned char marker = static_cast<unsigned char>(bytes[*at]);
        const unsigned kind = marker >> 4;
        if (kind != 0x5 && kind != 0x6) continue;  // ASCII and UTF-16 strings
        std::uint64_t length = marker & 0x0F;
        std::uint64_t start = *at + 1;
        if (length == 0x0F) {
            const auto sizeMarker = readBigEndian(bytes, start, 1);
            if (!sizeMarker || (*sizeMarker >> 4) != 0x1) return false;
            const std::uint64_t width = std::uint64_t{1} << (*sizeMarker & 0x0F);
            const auto stored = readBigEndian(bytes, start + 1, width);
            if (!stored) return false;
            length = *stored;
            start += 1 + width;
        }
        const std::uint64_t unit = kind == 0x6 ? 2 : 1;
        if (length > bytes.size() || start > trailer || length * unit > trailer - start) return false;
        for (std::uint64_t i = 0; i < length; ++i) {
            bool zero = true;
            for (std::uint64_t b = 0; b < unit; ++b) zero = zero && bytes[start + i * unit + b] == '\0';
            if (zero) return false;
        }
    }
    return true;
}

}  // namespace

XPCObject decodeNetworkSerialization(std::string_view bytes)
{
    if (looksBinary(bytes) && bytes.size() <= std::numeric_limits<std::uint32_t>::max() &&
        stringsAreSafeForLibplist(bytes)) {
        plist_t root = nullptr;
        plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
        PlistPtr owned(root);
        if (root && plist_get_node_type(root) == PLIST_DICT && plist_dict_get_size(root) > 0) {
            XPCObject dictionary = XPCObject::dictionary();
            bool allData = true;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(root, &iter);
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(root, iter, &key, &value);
                if (!key) break;
                std::string name(key);
                std::free(key);
                // A key that isn't UTF-8 can't be written back as the same
                // key, so such a dictionary is kept whole, as plain data.
                if (!value || plist_get_node_type(value) != PLIST_DATA || !isValidUTF8(name)) {
                    allData = false;
                    break;
                }
                char* data = nullptr;
                std::uint64_t length = 0;
                plist_get_data_val(value, &data, &length);
                std::string content(data ? data : "", data ? length : 0);
                std::free(data);
                dictionary.setData(name, std::move(content));
            }
            std::free(iter);
            if (allData) return dictionary;
        }
    }
    return XPCObject::data(std::string(bytes));
}

EncodedSerialization encodeNetworkSerialization(const XPCObject& serialization)
{
    EncodedSerialization result;
    switch (serialization.type()) {
    case XPCObject::Type::data:
        if (serialization.length() == 0) return result;
        result.outcome = EncodedSerialization::Outcome::encoded;
        result.bytes = serialization.bytes();
        return result;
    case XPCObject::Type::other:
        result.outcome = EncodedSerialization::Outcome::unexpectedType;
        return result;
    case XPCObject::Type::dictionary:
        break;
    }
    PlistPtr dict(plist_new_dict());
    bool unsupported = false;
    std::size_t collected = 0;
    // Every entry is visited, so one bad value doesn't hide the others.
    serialization.apply([&](const std::string& key, const XPCObject& value) {
        if (value.type() == XPCObject::Type::data && value.length() > 0) {
            plist_dict_set_item(dict.get(), key.c_str(), plist_new_data(value.bytes().data(), value.length()));
            ++collected;
        } else {
            unsupported = true;
        }
        return true;
    });
    if (unsupported || collected == 0) {
        // An empty dictionary shares nothing either: the same refusal.
        result.outcome = EncodedSerialization::Outcome::unsupportedValues;
        return result;
    }
    char* out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(dict.get(), &out, &length);
    if (!out || length == 0) {
        std::free(out);
        result.outcome = EncodedSerialization::Outcome::encodingFailed;
        return result;
    }
    result.outcome = EncodedSerialization::Outcome::encoded;
    result.bytes.assign(out, length);
    std::free(out);
    return result;
}

}  // namespace corvane::vmnet
