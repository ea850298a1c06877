// Runs one of the library's cloud-image actions against the running service
// and prints what the library holds afterwards, one fact a line. Tests place
// it as the application's program in a copy of the installed tree, since the
// service serves only the product's programs. Not part of any bundle.
//     cloud-image-driver list | add <path> | delete <file> | trim <id> | flatten <id> | pull <source>
#include <cstdio>
#include <string>

#include "app/library/cloud_image_actions.h"
#include "app/library/vm_library_environment.h"
#include "platform/dispatch/task.h"

namespace {

using namespace corvane;
using namespace corvane::app;

void print(const std::string& line) { std::printf("%s\n", line.c_str()); }

void printState(const VMLibrary& library)
{
    if (library.currentError()) print("error: " + *library.currentError());
    for (const auto& pending : library.pendingErrors()) print("error: " + pending);
    if (const auto& list = library.cloudImages()) {
        print("catalog: " + list->catalogSource);
        print("entries: " + std::to_string(list->catalog.size()));
        print("templates: " + std::to_string(list->templates.size()));
        print("installers: " + std::to_string(list->installers ? list->installers->size() : 0));
    }
    print("pulling: " + std::to_string(library.pullingCloudImages().size()));
}

asio::awaitable<void> runAction(VMLibrary& library, std::string action, std::string argument)
{
    if (action == "list") co_await refreshCloudImages(library);
    else if (action == "add") co_await addMacOSInstaller(library, argument);
    else if (action == "delete") co_await deleteMacOSInstaller(library, argument);
    else if (action == "pull") co_await pullCloudImage(library, argument, std::nullopt);
    else if (action == "flatten" || action == "trim") {
        const auto id = UUID::parse(argument);
        if (!id) {
            print("error: not a VM id");
            co_return;
        }
        if (action == "flatten") {
            co_await flattenDisk(library, *id);
        } else {
            const auto bytes = co_await trimDisk(library, *id);
            print("trimmed: " + (bytes ? std::to_string(*bytes) : std::string("none")));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: cloud-image-driver list|add|delete|trim|flatten|pull [argument]\n");
        return 2;
    }
    VMLibrary library(VMLibrary::Environment{});
    const std::string argument = argc > 2 ? argv[2] : "";
    dispatch::runUntilReady(runAction(library, argv[1], argument), std::chrono::minutes(5));
    printState(library);
    return 0;
}
