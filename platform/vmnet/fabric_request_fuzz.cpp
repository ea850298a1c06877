// Any bytes a local user sends the fabric's daemon as a request line are
// either one checked request or a refusal with its reason, never a crash;
// a request that reads encodes and reads back as the same request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/vmnet/fabric_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace fabric = corvane::vmnet::fabric;
    std::string_view line(reinterpret_cast<const char*>(data), size);
    auto reading = fabric::readRequest(line);
    if (!reading.request) {
        if (reading.error.empty()) __builtin_trap();
        return 0;
    }
    const auto& request = *reading.request;
    const char* kinds[] = {"network", "port", "adopt", "status", "bridged"};
    fabric::Request again{kinds[static_cast<int>(request.kind)], std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    // A bridged port (and the adopt of one) is named by its interface.
    const bool byInterface = request.kind == fabric::ParsedRequest::Kind::bridged || !request.interface.empty();
    if (request.kind != fabric::ParsedRequest::Kind::status && !byInterface) {
        again.network = request.network;
        again.generation = request.generation;
    }
    if (byInterface) again.interface = request.interface;
    if (request.kind == fabric::ParsedRequest::Kind::port || request.kind == fabric::ParsedRequest::Kind::bridged)
        again.mac = request.mac;
    if (request.kind == fabric::ParsedRequest::Kind::adopt) again.tap = request.tap;
    std::string encoded = fabric::encodeRequest(again);
    encoded.pop_back();  // the line's end
    auto reread = fabric::readRequest(encoded);
    if (!reread.request || reread.request->kind != request.kind || reread.request->network != request.network ||
        reread.request->generation != request.generation || reread.request->mac != request.mac ||
        reread.request->tap != request.tap || reread.request->interface != request.interface)
        __builtin_trap();
    return 0;
}
