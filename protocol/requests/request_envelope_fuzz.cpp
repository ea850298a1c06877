// Feeds arbitrary bytes to the envelope reader the way the service's endpoint
// does. Any input must either decode, and then survive a second round trip
// unchanged, or fail with a DecodingError that the mismatch wording can
// explain. Any other exception, a crash or a changed round trip is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/requests/protocol_coder.h"

namespace coder = corvane::CorvaneProtocolCoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        const coder::DecodedRequest decoded = coder::decodeRequest(bytes);
        const std::string again = coder::encodeRequest(decoded.request, decoded.timeout);
        const coder::DecodedRequest back = coder::decodeRequest(again);
        if (!(back.request == decoded.request) || back.timeout != decoded.timeout) std::abort();
        if (coder::encodeRequest(back.request, back.timeout) != again) std::abort();
        // The stamp reader runs on readable envelopes too, as it may on any bytes.
        if (coder::describeUndecodableRequest(bytes, std::runtime_error("x"), "1.0 (5)").empty())
            std::abort();
    } catch (const corvane::DecodingError& error) {
        if (coder::describeUndecodableRequest(bytes, error).empty()) std::abort();
        if (coder::describeUndecodableRequest(bytes, error, "1.0 (5) abc").empty()) std::abort();
    }
    return 0;
}
