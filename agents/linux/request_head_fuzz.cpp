// The agent's request-head parser over arbitrary bytes: it must only ever
// succeed or throw, and a parsed head keeps the limits it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/linux/http_server.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    try {
        const auto request = corvane::agent::parseRequestHead(head);
        if (request.path.find('?') != std::string::npos) std::abort();
        for (const auto& [name, value] : request.headers)
            for (char c : name)
                if (c >= 'A' && c <= 'Z') std::abort();
        (void)request.contentLength();
    } catch (const std::exception&) {
    }
    return 0;
}
