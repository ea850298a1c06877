// The reply-head parser over arbitrary bytes: it either parses or refuses
// with the codec's error, and never reads outside its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/agentwire/http_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        auto head = corvane::agent::parseResponseHead(bytes);
        (void)head.contentLength();
    } catch (const corvane::agent::HTTPCodecError&) {
    }
    return 0;
}
