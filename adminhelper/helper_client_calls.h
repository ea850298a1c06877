// adminhelper-client's two readers, apart from its connection: its command
// line, read into the call it makes, and the helper's answer, read into what
// it prints. See adminhelper_client_main.cpp for the operations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::adminhelper {

struct HelperClientCall {
    // Where the answer's values are: the version first; the result, then the
    // error; the error alone; nothing.
    enum class Reply { version, resultAndError, error, none };
    // What a file named on the command line becomes: applyFirewall's policy
    // file is sent in base64 as the one argument, raw's file as the whole
    // arguments, unchecked.
    enum class File { none, policyData, rawArguments };

    std::string selector;
    nlohmann::json arguments = nlohmann::json::array();
    Reply reply = Reply::error;
    File fileUse = File::none;
    std::string file;
};

// The arguments without the program's name; none for a usage error, a VLAN
// name or parent that isn't UTF-8 text among them.
std::optional<HelperClientCall> readHelperClientArguments(const std::vector<std::string>& arguments);

// What the driver prints for the helper's answer: {"result": ..., "error": ...},
// each null unless the answer has it in its place; none when the answer
// isn't a JSON array.
std::optional<nlohmann::json> helperClientAnswer(HelperClientCall::Reply reply, std::string_view bytes);

}  // namespace corvane::adminhelper
