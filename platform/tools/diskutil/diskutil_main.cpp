// Stand-in for the system's disk utility. It offers the commands Corvane
// runs: `diskutil image create from --format ASIF <source> <destination>`,
// which writes our disk image holding the source's contents;
// `diskutil image attach --plist --noMount --nobrowse [--readOnly] <image>
// [--shadow <path>]...`, which attaches an image as a whole disk and prints
// its property list; and `diskutil eject [force] <name>`. Exit status 0 on
// success; otherwise 1 with the reason on standard error.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "platform/diskimages/disk_image.h"
#include "platform/diskimages/raw_device.h"
#include "platform/tools/arguments/tool_arguments.h"

namespace {

using corvane::tools::DiskutilCommand;

int createFrom(const DiskutilCommand& command) {
    try {
        corvane::platform::convertImageToASIF(command.source, command.destination);
    } catch (const corvane::platform::DiskImageKitError& error) {
        std::fprintf(stderr, "%s (%s error %ld)\n", error.what(), error.domain().c_str(), error.code());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("Created %s\n", command.destination.c_str());
    return 0;
}

int attach(const DiskutilCommand& command) {
    const std::vector<std::filesystem::path> shadows(command.shadows.begin(), command.shadows.end());
    std::string name;
    try {
        name = corvane::platform::attachDiskImage(command.image, shadows, command.readOnly);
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

int eject(const DiskutilCommand& command) {
    try {
        corvane::platform::ejectDisk(command.disk, command.force);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    std::printf("Disk %s ejected\n", command.disk.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = corvane::tools::parseDiskutilArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* failure = std::get_if<corvane::tools::UsageFailure>(&parsed)) {
        std::fputs(failure->message.c_str(), stderr);
        return failure->status;
    }
    const auto& command = std::get<DiskutilCommand>(parsed);
    switch (command.kind) {
    case DiskutilCommand::Kind::createFrom: return createFrom(command);
    case DiskutilCommand::Kind::attach: return attach(command);
    case DiskutilCommand::Kind::eject: return eject(command);
    }
    return 1;
}
