// Calls the privileged helper through the application's helper client and
// prints what came back, one line: the helper's tests place this program in
// a copy of the installed tree as the application's own program, since the
// helper serves only the product's programs.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/foundation/admin_helper_client.h"
#include "platform/dispatch/task.h"

int main(int argc, char** argv)
{
    using namespace corvane;
    using namespace std::chrono_literals;
    const std::string operation = argc > 1 ? argv[1] : "";
    try {
        std::string line;
        if (operation == "helperVersion") {
            line = dispatch::runUntilReady(
                dispatch::spawn(dispatch::Queue::main(), app::AdminHelperClient::helperVersion(20)), 30s);
        } else if (operation == "installCLISymlink") {
            const bool done = dispatch::runUntilReady(
                dispatch::spawn(dispatch::Queue::main(), app::AdminHelperClient::installCLISymlink(20)), 30s);
            line = done ? "true" : "false";
        } else if (operation == "allowBridgedInterfaces") {
            // "asked" when the helper was asked, "allowed already" when it wasn't.
            std::vector<std::string> names(argv + 2, argv + argc);
            const bool asked = dispatch::runUntilReady(
                dispatch::spawn(dispatch::Queue::main(),
                                app::AdminHelperClient::allowBridgedInterfaces(std::move(names), 20)),
                30s);
            line = asked ? "asked" : "allowed already";
        } else {
            std::fprintf(stderr, "Name an operation: helperVersion, installCLISymlink or allowBridgedInterfaces.\n");
            return 2;
        }
        std::printf("%s\n", line.c_str());
        return 0;
    } catch (const std::exception& error) {
        std::printf("error: %s\n", error.what());
        return 1;
    }
}
