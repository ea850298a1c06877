#include "runner/runtime/agent_token.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"

namespace corvane::runtime {

namespace fs = std::filesystem;

std::string makeAgentToken() {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    while (token.size() < 32) {
        unsigned char bytes[32];
        const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw platform::Error::posix(errno, "Couldn't make a token for the guest agent.");
        }
        // 16 divides 256, so each nibble is uniform.
        for (ssize_t i = 0; i < got && token.size() < 32; ++i) token += kDigits[bytes[i] & 0x0f];
    }
    return token;
}

std::string loadOrCreateAgentToken(const fs::path& bundle) {
    const fs::path folder = bundle / ".secrets";
    const fs::path file = folder / "token.txt";
    if (auto bytes = platform::tryReadFile(file, 4096)) {
        const auto first = bytes->find_first_not_of(" \t\r\n");
        if (first != std::string::npos) {
            const auto last = bytes->find_last_not_of(" \t\r\n");
            return bytes->substr(first, last - first + 1);
        }
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw platform::FileError::fromErrno(errno, folder, "create the folder");
    std::string token = makeAgentToken();
    // An empty file left behind may have any mode, which a replacement would
    // keep; the token's file is always made anew.
    std::error_code ignored;
    fs::remove(file, ignored);
    platform::writeFileAtomically(file, token, 0600);
    return token;
}

}  // namespace corvane::runtime
