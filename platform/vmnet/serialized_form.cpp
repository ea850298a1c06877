#include "platform/vmnet/serialized_form.h"

#include "base/utf8.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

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

}  // namespace

XPCObject decodeNetworkSerialization(std::string_view bytes)
{
    if (looksBinary(bytes) && bytes.size() <= std::numeric_limits<std::uint32_t>::max()) {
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
