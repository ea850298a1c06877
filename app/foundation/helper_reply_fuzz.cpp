// The admin helper's replies as the application's calls read them: a reply
// is the JSON array the helper answers or the connection failure "unexpected
// proxy type"; a call's result and failure are the texts at their places;
// a failure text becomes the error the user sees (a refusal of the user
// asks for an administrator, anything else is the helper's own text). First
// byte 0 mod 4: the reply's bytes as they come; otherwise an array drawn
// from them (no run pays for text that doesn't parse).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/foundation/admin_helper_client.h"
#include "base/json_coding.h"
#include "platform/fuzzsupport/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    using namespace corvane::app::AdminHelperClient;
    using corvane::fuzzing::fail;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const std::vector<std::string> texts = {
        "7", "vlan0", "Only an administrator of this Mac can make this change through Corvane's helper.",
        "Corvane's helper only removes VLANs it created."};
    const std::string drawn = data[0] % 4 == 0 ? std::string() : corvane::fuzzing::jsonDocumentFrom(rest, {}, texts, '[');
    const std::string_view bytes = data[0] % 4 == 0 ? rest : std::string_view(drawn);
    Json reply;
    try {
        reply = readHelperReply(bytes);
    } catch (const HelperError& error) {
        if (error.kind() != HelperError::Kind::connectionFailed ||
            std::string(error.what()) != "Could not reach Corvane's network helper: unexpected proxy type")
            fail("A reply that isn't an array failed otherwise than as an unexpected proxy.");
        return 0;
    }
    if (!reply.is_array()) fail("A reply read that isn't an array.");
    // helperVersion, the calls that answer only an error, and createVLAN's result and error.
    for (std::size_t index = 0; index < 3; ++index) {
        const auto text = replyText(reply, index);
        if (text.has_value() != (index < reply.size() && reply[index].is_string())) fail("A reply's text misread.");
        if (!text) continue;
        const HelperError error = classifiedFailure(*text);
        if (error.kind() != HelperError::Kind::needsAuthorization && error.kind() != HelperError::Kind::remote)
            fail("A failure text classified as a transport failure.");
        if (error.what() != *text) fail("A failure that doesn't say the helper's text.");
    }
    return 0;
}
