// session.json comes from the host side of the secrets share; whatever it
// holds, parsing either throws or yields only mount points that are safe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agents/linux/session.h"
#include "agents/common/text_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::agent;
    try {
        const auto config = parseSessionConfig(std::string_view(reinterpret_cast<const char*>(data), size));
        for (const auto& mount : config.mounts) {
            if (mount.tag.empty() || mount.path.empty() || mount.path.front() != '/') std::abort();
            if (mount.path == "/" || mount.path == "/home" || cleanPath(mount.path) != mount.path) std::abort();
            for (const char* folder : {"/etc", "/usr", "/proc", "/run", "/var", "/dev", "/sys", "/bin", "/sbin", "/boot", "/lib", "/lib64"})
                if (mount.path == folder || startsWith(mount.path, std::string(folder) + "/")) std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
