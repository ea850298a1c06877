// adminhelper-client's two readers, chosen by the first byte: even, its
// command line (a call names one of the helper's selectors with its
// arguments, a VLAN's tag a whole number, a file kept for the two calls that
// send one); odd, the helper's answer for the reply shape the second byte
// picks (printed as {"result", "error"}, each null unless the answer has a
// value in its place; none unless the answer is an array; a third byte
// 0 mod 4 takes the answer's bytes as they come, anything else an array
// drawn from them).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adminhelper/helper_client_calls.h"
#include "platform/fuzzsupport/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::adminhelper;
    using corvane::fuzzing::fail;
    using nlohmann::json;
    if (size < 2) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    if (data[0] % 2 == 0) {
        const auto arguments = corvane::fuzzing::argumentsFrom(bytes, 8);
        const auto call = readHelperClientArguments(arguments);
        if (!call) return 0;
        if (call->selector.empty() && arguments[0] != "raw") fail("A call without its selector.");
        if (!call->arguments.is_array()) fail("A call's arguments that aren't an array.");
        if ((call->fileUse == HelperClientCall::File::none) == (arguments[0] == "applyFirewall" || arguments[0] == "raw"))
            fail("A file kept for the wrong call.");
        if (arguments[0] == "createVLAN" && !call->arguments[1].is_number_integer()) fail("A VLAN tag that isn't a number.");
        (void)call->arguments.dump();
        return 0;
    }
    const auto shape = static_cast<HelperClientCall::Reply>(data[1] % 4);
    if (bytes.empty()) return 0;
    static const std::vector<std::string> texts = {"7", "vlan0", "refused"};
    const std::string drawn = bytes[0] % 4 == 0 ? std::string(bytes.substr(1))
                                                : corvane::fuzzing::jsonDocumentFrom(bytes.substr(1), {}, texts, '[');
    const auto printed = helperClientAnswer(shape, drawn);
    const auto answer = json::parse(drawn.begin(), drawn.end(), nullptr, false);
    if (printed.has_value() != answer.is_array()) fail("An answer printed that isn't an array, or one not printed.");
    if (!printed) return 0;
    if (printed->size() != 2 || !printed->contains("result") || !printed->contains("error"))
        fail("A printed answer without its two keys.");
    const json& result = (*printed)["result"];
    const json& error = (*printed)["error"];
    switch (shape) {
    case HelperClientCall::Reply::version:
        if (!error.is_null() || (!answer.empty() && result != answer[0])) fail("A version misplaced.");
        break;
    case HelperClientCall::Reply::resultAndError:
        if (answer.size() == 2 ? (result != answer[0] || error != answer[1]) : !(result.is_null() && error.is_null()))
            fail("A result and error misplaced.");
        break;
    case HelperClientCall::Reply::error:
        if (!result.is_null() || (!answer.empty() && error != answer[0])) fail("An error misplaced.");
        break;
    case HelperClientCall::Reply::none:
        if (!result.is_null() || !error.is_null()) fail("An answer printed for a call without one.");
        break;
    }
    (void)printed->dump(-1, ' ', false, json::error_handler_t::replace);
    return 0;
}
