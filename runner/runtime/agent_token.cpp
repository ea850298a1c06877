#include "runner/runtime/agent_token.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::optional<std::string> readAgentToken(const fs::path& bundle) {
    auto bytes = platform::tryReadFile(bundle / ".secrets" / "token.txt", 4096);
    if (!bytes) return std::nullopt;
    const auto first = bytes->find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = bytes->find_last_not_of(" \t\r\n");
    return bytes->substr(first, last - first + 1);
}

namespace {

// Whether the file is already what writing the token makes of it: our own
// plain file, readable by us only, holding exactly the token. Every start
// hands the kept token to the builder; making the file anew each time only
// made the start wait for the disk.
bool holdsToken(const fs::path& file, const std::string& token) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) != 0600 ||
        info.st_uid != ::geteuid())
        return false;
    const auto bytes = platform::tryReadFile(file, 4096);
    return bytes && *bytes == token;
}

void writeToken(const fs::path& bundle, const std::string& token) {
    const fs::path folder = bundle / ".secrets";
    const fs::path file = folder / "token.txt";
    std::error_code ignored;
    fs::create_directories(bundle, ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw platform::FileError::fromErrno(errno, folder, "create the folder");
    if (holdsToken(file, token)) return;
    // Any other file left behind may have any mode, which a replacement
    // would keep: it is made anew.
    fs::remove(file, ignored);
    platform::writeFileAtomically(file, token, 0600);
}

}  // namespace

bool writeAgentToken(const fs::path& bundle, const std::string& token) {
    try {
        writeToken(bundle, token);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string loadOrCreateAgentToken(const fs::path& bundle) {
    if (auto token = readAgentToken(bundle)) return *token;
    std::string token = makeAgentToken();
    writeToken(bundle, token);
    return token;
}

}  // namespace corvane::runtime
