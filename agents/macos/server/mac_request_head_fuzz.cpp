// libFuzzer target: the request-head parser on arbitrary bytes. It must
// answer a head or a codec error, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents/macos/server/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const auto head = corvane::macagent::HTTPRequestHead::parse(bytes);
        (void)corvane::macagent::contentLength(head.headers);
    } catch (const corvane::macagent::HTTPCodecError&) {
    }
    return 0;
}
