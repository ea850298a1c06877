// adminhelper-client <operation> [arguments]: calls one method of the
// helper and prints its answer as {"result": ..., "error": ...}. A test
// driver, kept out of the bundles: tests copy it into a tree as the program
// whose identity the helper should see.
//
//   helperVersion | applyFirewall <file> | removeFirewall | firewallReport |
//   createVLAN <name> <tag> <parent> | deleteVLAN <bsd> | setBridgedInterfaces [<name>...] | installCLISymlink |
//   removeCLISymlink | setCorvaneResolver true|false | shutdownForUpgrade |
//   raw <selector> <file>
//
// raw sends the file's bytes as the arguments of the selector unchecked, as
// a damaged or hostile caller would, and prints the answer's first value as
// the error.
//
// Exits 0 with an answer, 1 when the helper refused the connection or could
// not be reached, 2 on a usage error.
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adminhelper/helper_client_calls.h"
#include "adminhelper/helper_listener.h"
#include "base/bytes.h"
#include "platform/foundation/files.h"
#include "platform/xpc/xpc.h"

using nlohmann::json;

namespace {

int usage() {
    std::cerr << "usage: adminhelper-client helperVersion | applyFirewall <file> | removeFirewall | firewallReport |"
                 " createVLAN <name> <tag> <parent> | deleteVLAN <bsd> | setBridgedInterfaces [<name>...] | installCLISymlink | removeCLISymlink |"
                 " setCorvaneResolver true|false | shutdownForUpgrade | raw <selector> <file>\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using corvane::adminhelper::HelperClientCall;
    auto call = corvane::adminhelper::readHelperClientArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!call) return usage();
    std::optional<std::string> rawArguments;  // sent as they are instead of the call's arguments
    if (call->fileUse != HelperClientCall::File::none) {
        const auto bytes = corvane::platform::tryReadFile(call->file);
        if (!bytes) {
            std::cerr << "adminhelper-client: can't read " << call->file << "\n";
            return 2;
        }
        if (call->fileUse == HelperClientCall::File::policyData)
            call->arguments = json::array({corvane::base64Encode(*bytes)});
        else
            rawArguments = *bytes;
    }

    auto connection = corvane::xpc::Connection::toService(std::string(corvane::adminhelper::kHelperMachService),
                                                          corvane::xpc::ServiceScope::privileged);
    const std::string argument = rawArguments ? *rawArguments : call->arguments.dump();
    std::optional<corvane::xpc::Data> reply;
    try {
        reply = connection->callSynchronously(call->selector, corvane::xpc::Data(argument.begin(), argument.end()),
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
    const auto printed = corvane::adminhelper::helperClientAnswer(
        call->reply, std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
    if (!printed) {
        std::cerr << "adminhelper-client: the helper's answer isn't a JSON array.\n";
        return 1;
    }
    std::cout << printed->dump() << "\n";
    return 0;
}
