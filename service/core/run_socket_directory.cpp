/*
 * Picks the folder for runner sockets: one under the home folder, or a short per-user one when a
 * socket path there could exceed the Unix socket path limit.
 */
#include "service/core/run_socket_directory.h"

#include <unistd.h>

#include <string>

#include "platform/foundation/folders.h"

namespace corvane::service {

std::filesystem::path runSocketDirectoryFor(const std::filesystem::path& home) {
    auto folder = home / ".corvane" / "run";
    if (folder.string().size() + kLongestSocketNameBytes > platform::kMaxUnixSocketPathBytes)
        return platform::systemPath("/private/tmp/corvane-" + std::to_string(::getuid()));
    return folder;
}

std::filesystem::path runSocketDirectory() {
    return runSocketDirectoryFor(platform::homeDirectory());
}

}  // namespace corvane::service
