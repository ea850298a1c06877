// The admin helper's reply to the service's firewall call, as the service
// reads it: exactly one of a report and a failure; a refusal carries the
// helper's own text, anything that isn't a JSON array is the helper being
// unavailable. First byte 0 mod 4: the reply's bytes as they come; otherwise
// an array drawn from them (no run pays for text that doesn't parse).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_coding.h"
#include "platform/fuzzsupport/fuzz_support.h"
#include "service/networking/control/service_firewall.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::service;
    using corvane::fuzzing::fail;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    static const std::vector<std::string> texts = {"Anchor com.halvorn.corvane/501: 3 rules for 1 network.",
                                                   "The firewall rules couldn't be loaded."};
    const std::string drawn = data[0] % 4 == 0 ? std::string() : corvane::fuzzing::jsonDocumentFrom(rest, {}, texts, '[');
    const std::string_view bytes = data[0] % 4 == 0 ? rest : std::string_view(drawn);
    const HelperResult result = ServiceFirewall::readHelperReply(bytes);
    if (result.report.has_value() == result.failure.has_value()) fail("A reply read as both or neither.");
    corvane::Json answer;
    try {
        answer = corvane::parseJSON(bytes);
    } catch (const std::exception&) {
    }
    if (!answer.is_array()) {
        if (!result.failure || result.failure->kind != HelperFailure::Kind::unavailable)
            fail("Bytes that aren't an array read as an answer.");
        return 0;
    }
    if (result.failure) {
        if (result.failure->kind != HelperFailure::Kind::refused || answer.size() < 2 || !answer[1].is_string() ||
            result.failure->description() != answer[1].get<std::string>())
            fail("A refusal that doesn't carry the helper's text.");
        return 0;
    }
    if (answer.size() > 1 && answer[1].is_string()) fail("A refusal read as a report.");
    if (!answer.empty() && answer[0].is_string() ? *result.report != answer[0].get<std::string>() : !result.report->empty())
        fail("A report that isn't the helper's.");
    return 0;
}
