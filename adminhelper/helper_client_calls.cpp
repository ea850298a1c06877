/*
 * Maps a command line to the selector and JSON arguments of a helper call, and the helper's answer
 * to a fixed result and error pair. readHelperClientArguments matches the operation's name and,
 * setBridgedInterfaces aside, its exact argument count; a miss on either ends in nullopt. The
 * Reply it stores in the call tells helperClientAnswer which places of the answer to read. Neither
 * function opens a file: the call only carries its path.
 */
#include "adminhelper/helper_client_calls.h"

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace corvane::adminhelper {

using nlohmann::json;

std::optional<HelperClientCall> readHelperClientArguments(const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    // The names a call sends are JSON texts: bytes that aren't UTF-8 can't be
    // sent, and are refused here rather than failing the call's encoding.
    const bool names = args[0] == "createVLAN" || args[0] == "deleteVLAN" || args[0] == "setBridgedInterfaces";
    // repairedUTF8 serves as the validity test: a text that repair would change wasn't UTF-8.
    if (names && std::any_of(args.begin() + 1, args.end(), [](const std::string& a) { return repairedUTF8(a) != a; }))
        return std::nullopt;
    const std::string& operation = args[0];
    // Can't wrap below zero, since an empty list has already returned.
    const std::size_t extra = args.size() - 1;
    using R = HelperClientCall::Reply;
    using F = HelperClientCall::File;
    HelperClientCall call;
    // Fills in the shared call and returns a copy, so a file and fileUse set beforehand are
    // carried along.
    const auto make = [&call](std::string selector, json arguments, R reply) {
        call.selector = std::move(selector);
        call.arguments = std::move(arguments);
        call.reply = reply;
        return call;
    };
    if (operation == "helperVersion" && extra == 0) return make("helperVersionWithReply:", json::array(), R::version);
    if (operation == "applyFirewall" && extra == 1) {
        call.fileUse = F::policyData;
        call.file = args[1];
        return make("applyFirewallWithPolicyData:withReply:", json::array(), R::resultAndError);
    }
    if (operation == "removeFirewall" && extra == 0) return make("removeFirewallWithReply:", json::array(), R::error);
    if (operation == "firewallReport" && extra == 0)
        return make("firewallReportWithReply:", json::array(), R::resultAndError);
    if (operation == "createVLAN" && extra == 3) {
        long long tag = 0;
        // from_chars stops at the first character that doesn't fit without reporting an error:
        // "4x" gives 4 with end at the x. Hence the check that the whole text was used. An empty
        // or overflowing tag sets the error.
        const auto [end, error] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), tag);
        if (error != std::errc() || end != args[2].data() + args[2].size()) return std::nullopt;
        return make("createVLANWithName:tag:parentBSD:withReply:", json::array({args[1], tag, args[3]}),
                    R::resultAndError);
    }
    if (operation == "deleteVLAN" && extra == 1)
        return make("deleteVLANWithBsdName:withReply:", json::array({args[1]}), R::error);
    // Any number of names is accepted, and they travel as one array argument: eth1 and lab0 give
    // [["eth1","lab0"]], no names give [[]].
    if (operation == "setBridgedInterfaces")
        return make("setBridgedInterfacesWithNames:withReply:",
                    json::array({json(std::vector<std::string>(args.begin() + 1, args.end()))}), R::error);
    if (operation == "installCLISymlink" && extra == 0) return make("installCLISymlinkWithReply:", json::array(), R::error);
    if (operation == "removeCLISymlink" && extra == 0) return make("removeCLISymlinkWithReply:", json::array(), R::error);
    // Other spellings are a usage error rather than being taken as false.
    if (operation == "setCorvaneResolver" && extra == 1 && (args[1] == "true" || args[1] == "false"))
        return make("setCorvaneResolverWithEnabled:withReply:", json::array({args[1] == "true"}), R::error);
    if (operation == "shutdownForUpgrade" && extra == 0) return make("shutdownForUpgradeWithReply:", json::array(), R::none);
    // The selector is passed on as typed, and the answer is read as an error alone whatever the
    // selector names.
    if (operation == "raw" && extra == 2) {
        call.fileUse = F::rawArguments;
        call.file = args[2];
        return make(args[1], json::array(), R::error);
    }
    return std::nullopt;
}

std::optional<json> helperClientAnswer(HelperClientCall::Reply reply, std::string_view bytes) {
    // The last argument turns exceptions off: bad JSON gives a discarded value, which isn't an
    // array and so returns none.
    const json answer = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!answer.is_array()) return std::nullopt;
    json printed = {{"result", nullptr}, {"error", nullptr}};
    using R = HelperClientCall::Reply;
    switch (reply) {
    case R::version:
        if (!answer.empty()) printed["result"] = answer[0];
        break;
    case R::resultAndError:
        // Exactly two values are needed here, while the version and error shapes take the first
        // and ignore any others.
        if (answer.size() == 2) {
            printed["result"] = answer[0];
            printed["error"] = answer[1];
        }
        break;
    case R::error:
        if (!answer.empty()) printed["error"] = answer[0];
        break;
    case R::none: break;
    }
    return printed;
}

}  // namespace corvane::adminhelper
