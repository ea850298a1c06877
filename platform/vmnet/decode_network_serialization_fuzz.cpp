// Any bytes a lease or networks.json hands the runner become an XPC object
// without a crash, and what encodes comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/vmnet/serialized_form.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto object = corvane::vmnet::decodeNetworkSerialization(bytes);
    auto encoded = corvane::vmnet::encodeNetworkSerialization(object);
    if (encoded.outcome == corvane::vmnet::EncodedSerialization::Outcome::encoded) {
        auto again = corvane::vmnet::decodeNetworkSerialization(encoded.bytes);
        if (!(again == object)) __builtin_trap();
    }
    return 0;
}
