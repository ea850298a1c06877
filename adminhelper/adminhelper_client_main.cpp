// adminhelper-client <operation> [arguments]: calls one method of the
// helper and prints its answer as {"result": ..., "error": ...}. A test
// driver, kept out of the bundles: tests copy it into a tree as the program
// whose identity the helper should see.
//
//   helperVersion | applyFirewall <file> | removeFirewall | firewallReport |
//   createVLAN <name> <tag> <parent> | deleteVLAN <bsd> | installCLISymlink |
//   removeCLISymlink | setCorvaneResolver true|false | shutdownForUpgrade |
//   raw <selector> <file>
//
// raw sends the file's bytes as the arguments of the selector unchecked, as
// a damaged or hostile caller would, and prints the answer's first value as
// the error.
//
// Exits 0 with an answer, 1 when the helper refused the connection or could
// not be reached, 2 on a usage error.
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adminhelper/helper_listener.h"
#include "base/bytes.h"
#include "platform/foundation/files.h"
#include "platform/xpc/xpc.h"

using nlohmann::json;

namespace {

int usage() {
    std::cerr << "usage: adminhelper-client helperVersion | applyFirewall <file> | removeFirewall | firewallReport |"
                 " createVLAN <name> <tag> <parent> | deleteVLAN <bsd> | installCLISymlink | removeCLISymlink |"
                 " setCorvaneResolver true|false | shutdownForUpgrade | raw <selector> <file>\n";
    return 2;
}

struct Call {
    std::string selector;
    json arguments = json::array();
    enum class Reply { version, resultAndError, error, none } reply = Reply::error;
    std::optional<std::string> rawArguments;  // sent as they are instead of `arguments`
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage();
    const std::string& operation = args[0];
    const std::size_t extra = args.size() - 1;
    Call call;
    using R = Call::Reply;
    if (operation == "helperVersion" && extra == 0) {
        call = {"helperVersionWithReply:", json::array(), R::version};
    } else if (operation == "applyFirewall" && extra == 1) {
        const auto data = corvane::platform::tryReadFile(args[1]);
        if (!data) {
            std::cerr << "adminhelper-client: can't read " << args[1] << "\n";
            return 2;
        }
        call = {"applyFirewallWithPolicyData:withReply:", json::array({corvane::base64Encode(*data)}),
                R::resultAndError};
    } else if (operation == "removeFirewall" && extra == 0) {
        call = {"removeFirewallWithReply:", json::array(), R::error};
    } else if (operation == "firewallReport" && extra == 0) {
        call = {"firewallReportWithReply:", json::array(), R::resultAndError};
    } else if (operation == "createVLAN" && extra == 3) {
        long long tag = 0;
        const auto [end, error] = std::from_chars(args[2].data(), args[2].data() + args[2].size(), tag);
        if (error != std::errc() || end != args[2].data() + args[2].size()) return usage();
        call = {"createVLANWithName:tag:parentBSD:withReply:", json::array({args[1], tag, args[3]}),
                R::resultAndError};
    } else if (operation == "deleteVLAN" && extra == 1) {
        call = {"deleteVLANWithBsdName:withReply:", json::array({args[1]}), R::error};
    } else if (operation == "installCLISymlink" && extra == 0) {
        call = {"installCLISymlinkWithReply:", json::array(), R::error};
    } else if (operation == "removeCLISymlink" && extra == 0) {
        call = {"removeCLISymlinkWithReply:", json::array(), R::error};
    } else if (operation == "setCorvaneResolver" && extra == 1 && (args[1] == "true" || args[1] == "false")) {
        call = {"setCorvaneResolverWithEnabled:withReply:", json::array({args[1] == "true"}), R::error};
    } else if (operation == "shutdownForUpgrade" && extra == 0) {
        call = {"shutdownForUpgradeWithReply:", json::array(), R::none};
    } else if (operation == "raw" && extra == 2) {
        auto bytes = corvane::platform::tryReadFile(args[2]);
        if (!bytes) {
            std::cerr << "adminhelper-client: can't read " << args[2] << "\n";
            return 2;
        }
        call = {args[1], json::array(), R::error, std::move(bytes)};
    } else {
        return usage();
    }

    auto connection = corvane::xpc::Connection::toService(std::string(corvane::adminhelper::kHelperMachService),
                                                          corvane::xpc::ServiceScope::privileged);
    const std::string argument = call.rawArguments ? *call.rawArguments : call.arguments.dump();
    std::optional<corvane::xpc::Data> reply;
    try {
        reply = connection->callSynchronously(call.selector, corvane::xpc::Data(argument.begin(), argument.end()),
                                              std::chrono::seconds(60));
    } catch (const corvane::platform::Error& error) {
        std::cerr << "adminhelper-client: " << error.localizedDescription() << " "
                  << error.failureReason().value_or("") << "\n";
        return 1;
    }
    if (!reply) {
        std::cerr << "adminhelper-client: the helper didn't answer within 60 seconds.\n";
        return 1;
    }
    const json answer = json::parse(reply->begin(), reply->end(), nullptr, false);
    if (!answer.is_array()) {
        std::cerr << "adminhelper-client: the helper's answer isn't a JSON array.\n";
        return 1;
    }
    json printed = {{"result", nullptr}, {"error", nullptr}};
    switch (call.reply) {
    case R::version:
        if (!answer.empty()) printed["result"] = answer[0];
        break;
    case R::resultAndError:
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
    std::cout << printed.dump() << "\n";
    return 0;
}
