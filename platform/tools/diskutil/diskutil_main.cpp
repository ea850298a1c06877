// Stand-in for the system's disk utility. It offers the one command Corvane
// runs: `diskutil image create from --format ASIF <source> <destination>`,
// which writes our disk image holding the source's contents. Exit status 0 on
// success; otherwise 1 with the reason on standard error.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diskimages/disk_image.h"

namespace {

constexpr std::string_view kUsage =
    "Usage:  diskutil image create from --format ASIF <source image> <destination image>\n";

int usage() {
    std::fputs(kUsage.data(), stderr);
    return 1;
}

int createFrom(const std::vector<std::string>& arguments) {
    std::string format;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--format" || argument == "-format") {
            if (i + 1 >= arguments.size()) return usage();
            format = arguments[++i];
        } else if (argument.size() > 1 && argument[0] == '-' && paths.empty()) {
            std::fprintf(stderr, "Unknown option: %s\n", argument.c_str());
            return usage();
        } else {
            paths.push_back(argument);
        }
    }
    if (paths.size() != 2) return usage();
    if (format.empty()) {
        std::fputs("Missing --format: only ASIF images can be created.\n", stderr);
        return 1;
    }
    if (format != "ASIF") {
        std::fprintf(stderr, "The image format %s isn't supported; use ASIF.\n", format.c_str());
        return 1;
    }
    try {
        corvane::platform::convertImageToASIF(paths[0], paths[1]);
    } catch (const corvane::platform::DiskImageKitError& error) {
        std::fprintf(stderr, "%s (%s error %ld)\n", error.what(), error.domain().c_str(), error.code());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("Created %s\n", paths[1].c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() >= 3 && arguments[0] == "image" && arguments[1] == "create" && arguments[2] == "from")
        return createFrom({arguments.begin() + 3, arguments.end()});
    return usage();
}
