// Stand-in for the system's disk utility. It offers the commands Corvane
// runs: `diskutil image create from --format ASIF <source> <destination>`,
// which writes our disk image holding the source's contents;
// `diskutil image attach --plist --noMount --nobrowse [--readOnly] <image>
// [--shadow <path>]...`, which attaches an image as a whole disk and prints
// its property list; and `diskutil eject [force] <name>`. Exit status 0 on
// success; otherwise 1 with the reason on standard error.
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/raw_device.h"

namespace {

constexpr std::string_view kUsage =
    "Usage:  diskutil image create from --format ASIF <source image> <destination image>\n"
    "        diskutil image attach --plist --noMount --nobrowse [--readOnly] <image> [--shadow <path>]...\n"
    "        diskutil eject [force] <disk>\n";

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

int attach(const std::vector<std::string>& arguments) {
    bool readOnly = false;
    std::vector<std::string> images;
    std::vector<std::filesystem::path> shadows;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--plist" || argument == "--noMount" || argument == "--nobrowse") continue;
        if (argument == "--readOnly") {
            readOnly = true;
        } else if (argument == "--shadow") {
            if (i + 1 >= arguments.size()) return usage();
            shadows.emplace_back(arguments[++i]);
        } else if (argument.starts_with("-")) {
            std::fprintf(stderr, "Unknown option: %s\n", argument.c_str());
            return usage();
        } else {
            images.push_back(argument);
        }
    }
    if (images.size() != 1) return usage();
    std::string name;
    try {
        name = corvane::platform::attachDiskImage(images[0], shadows, readOnly);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n\t<key>system-entities</key>\n\t<array>\n\t\t<dict>\n"
        "\t\t\t<key>content-hint</key>\n\t\t\t<string>GUID_partition_scheme</string>\n"
        "\t\t\t<key>dev-entry</key>\n\t\t\t<string>/dev/%s</string>\n"
        "\t\t</dict>\n\t</array>\n</dict>\n</plist>\n",
        name.c_str());
    return 0;
}

int eject(const std::vector<std::string>& arguments) {
    bool force = false;
    std::size_t i = 0;
    if (i < arguments.size() && arguments[i] == "force") {
        force = true;
        ++i;
    }
    if (arguments.size() != i + 1) return usage();
    try {
        corvane::platform::ejectDisk(arguments[i], force);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("Disk %s ejected\n", arguments[i].c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() >= 3 && arguments[0] == "image" && arguments[1] == "create" && arguments[2] == "from")
        return createFrom({arguments.begin() + 3, arguments.end()});
    if (arguments.size() >= 2 && arguments[0] == "image" && arguments[1] == "attach")
        return attach({arguments.begin() + 2, arguments.end()});
    if (!arguments.empty() && arguments[0] == "eject") return eject({arguments.begin() + 1, arguments.end()});
    return usage();
}
