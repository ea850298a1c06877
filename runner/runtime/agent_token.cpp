#include "runner/runtime/agent_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"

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

namespace {

constexpr std::uint64_t kTokenFileLimit = 4096;

platform::FileError notOwnFile(const fs::path& path) {
    return platform::FileError(platform::FileError::Kind::other, ELOOP, path,
                               "The guest agent's token \"" + path.string() +
                                   "\" wasn't read because it is a link or not a plain file of this user's own.",
                               "Remove it and start the VM again, which writes a new token there.");
}

// The token file opened without following a link at any step below the
// bundle: the secrets folder is handed to the guest, and a link planted
// there would have the host read the file it names (any of this user's)
// and send it to the guest as the token. None when there is no file.
std::optional<platform::UniqueFd> openTokenFile(const fs::path& bundle) {
    const fs::path folderPath = bundle / ".secrets";
    const fs::path filePath = folderPath / "token.txt";
    const platform::UniqueFd folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP || errno == ENOTDIR) throw notOwnFile(folderPath);
        throw platform::FileError::fromErrno(errno, folderPath, "open the folder");
    }
    // Not blocking: a FIFO left there must not hold up the start.
    platform::UniqueFd file(::openat(folder.get(), "token.txt", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw notOwnFile(filePath);
        throw platform::FileError::fromErrno(errno, filePath, "read");
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) throw platform::FileError::fromErrno(errno, filePath, "read");
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) throw notOwnFile(filePath);
    return file;
}

// The token file's bytes and mode; none when there is none, or it can't be
// read or is larger than a token file ever is.
struct TokenFile {
    std::string bytes;
    mode_t mode = 0;
};

std::optional<TokenFile> readTokenFile(const fs::path& bundle) {
    const auto file = openTokenFile(bundle);
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file->get(), &info) != 0) return std::nullopt;
    TokenFile token{{}, info.st_mode & 07777};
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return token;
        token.bytes.append(buffer, static_cast<std::size_t>(n));
        if (token.bytes.size() > kTokenFileLimit) return std::nullopt;
    }
}

// Whether the file is already what writing the token makes of it: our own
// plain file, readable by us only, holding exactly the token. Every start
// hands the kept token to the builder; making the file anew each time only
// made the start wait for the disk.
bool holdsToken(const fs::path& bundle, const std::string& token) {
    try {
        const auto file = readTokenFile(bundle);
        return file && file->mode == 0600 && file->bytes == token;
    } catch (const platform::FileError&) {
        return false;
    }
}

}  // namespace

std::optional<std::string> readAgentToken(const fs::path& bundle) {
    // Unreadable counts as none: a fresh token is written over it.
    const auto file = readTokenFile(bundle);
    if (!file) return std::nullopt;
    const std::string& bytes = file->bytes;
    const auto first = bytes.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = bytes.find_last_not_of(" \t\r\n");
    return bytes.substr(first, last - first + 1);
}

namespace {

void writeToken(const fs::path& bundle, const std::string& token) {
    const fs::path folder = bundle / ".secrets";
    const fs::path file = folder / "token.txt";
    std::error_code ignored;
    fs::create_directories(bundle, ignored);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw platform::FileError::fromErrno(errno, folder, "create the folder");
    if (holdsToken(bundle, token)) return;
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
