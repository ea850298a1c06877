// The `/usr/bin/curl` stand-in: runs Debian's /usr/bin/curl with the caller's
// arguments unchanged, adding --noproxy '*' (no proxy is ever used, whatever
// the environment says) and, when <system root>/etc/corvane/ca-certificates.pem
// exists, --cacert with it, the same trust the HTTP layer uses. Its exit
// status and standard error are curl's own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/folders.h"
#include "platform/tools/arguments/tool_arguments.h"

int main(int argc, char** argv) {
    const std::filesystem::path trust = corvane::platform::systemPath("/etc/corvane/ca-certificates.pem");
    std::error_code ignored;
    std::optional<std::filesystem::path> trustFile;
    if (std::filesystem::exists(trust, ignored)) trustFile = trust;
    std::vector<std::string> arguments =
        corvane::tools::curlArguments(std::vector<std::string>(argv + 1, argv + argc), trustFile);
    std::vector<char*> argv2;
    for (auto& argument : arguments) argv2.push_back(argument.data());
    argv2.push_back(nullptr);
    ::execv("/usr/bin/curl", argv2.data());
    std::fprintf(stderr, "curl: couldn't run /usr/bin/curl: %s\n", std::strerror(errno));
    return 2;
}
