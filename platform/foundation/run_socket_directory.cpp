/*
 * Builds the socket folder under the given home, and moves to a short path made from the user id
 * when the folder and the longest socket name together exceed the address limit.
 */
#include "platform/foundation/run_socket_directory.h"

#include <unistd.h>

#include <string>

#include "platform/foundation/folders.h"

namespace corvane::platform {

std::filesystem::path runSocketDirectoryFor(const std::filesystem::path& home) {
    auto folder = home / ".corvane" / "run";
    // A total equal to the limit still fits, so only a larger one moves the folder.
    if (folder.string().size() + kLongestSocketNameBytes > kMaxUnixSocketPathBytes)
        return systemPath("/private/tmp/corvane-" + std::to_string(::getuid()));
    return folder;
}

std::filesystem::path runSocketDirectory() { return runSocketDirectoryFor(homeDirectory()); }

}  // namespace corvane::platform
