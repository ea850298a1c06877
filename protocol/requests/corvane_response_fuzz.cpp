// The service's replies as the runner, the agents and the application read
// them, and the events the service pushes, from arbitrary bytes. A reply
// either decodes or fails with a DecodingError; the in-place reader of the
// usual reply gives exactly what reading it as any document gives; a
// decoded reply or event survives a round trip unchanged; reading its
// payload gives the payload, a CorvaneResponseError or a DecodingError.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_coding.h"
#include "protocol/records/service_event.h"
#include "protocol/requests/corvane_response.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane;

using corvane::fuzzing::fail;

void reply(std::string_view bytes) {
    std::optional<CorvaneResponse> fast;
    try {
        fast = decodeResponse(bytes);
    } catch (const DecodingError&) {
    }
    std::optional<CorvaneResponse> generic;
    try {
        generic = decodeJSON<CorvaneResponse>(bytes);
    } catch (const DecodingError&) {
    }
    if (fast.has_value() != generic.has_value() || (fast && !(*fast == *generic)))
        fail("The usual reply's reader and the document reader disagree.");
    if (!fast) return;
    const std::string wire = encodeResponse(*fast);
    if (!(decodeResponse(wire) == *fast)) fail("A reply changed in a round trip.");
    try {
        const AckPayload ack = fast->decodeResult<AckPayload>();
        if (!fast->ok) fail("A failed reply gave a payload.");
        (void)encodeJSON(ack);
    } catch (const CorvaneResponseError& error) {
        if (fast->ok == (error.kind() == CorvaneResponseError::Kind::serviceError))
            fail("A reply's payload failed for the other reason.");
    } catch (const DecodingError&) {
        if (!fast->ok) fail("A failed reply's payload was decoded.");
    }
}

void event(std::string_view bytes) {
    try {
        const ServiceEvent decoded = decodeJSON<ServiceEvent>(bytes);
        const std::string once = encodeJSON(decoded);
        if (!(decodeJSON<ServiceEvent>(once) == decoded) || encodeJSON(decodeJSON<ServiceEvent>(once)) != once)
            fail("An event changed in a round trip.");
    } catch (const DecodingError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    reply(bytes);
    event(bytes);
    return 0;
}
