#include "platform/security/code_hash.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/security/digests.h"

namespace corvane::security {

namespace {

// Feeds the whole file at `path` to `digest` a chunk at a time, so hashing a
// large executable at every launch costs one chunk of memory, not the file.
bool digestFile(Digest& digest, const std::filesystem::path& path)
{
    const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return false;
    std::vector<char> chunk(kCodeHashChunkBytes);
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace

std::optional<std::string> uniqueCodeHash(const std::filesystem::path& executable)
{
    const auto bundle = platform::Bundle::forExecutable(executable);
    auto plist = bundle.location() / "Contents" / "Info.plist";
    if (!platform::itemExists(plist)) plist = bundle.location() / "Info.plist";
    const auto info = platform::readInfoPropertyList(plist);
    if (!info || !platform::infoText(*info, "CorvaneTeamIdentifier")) return std::nullopt;
    // The hash is taken on whichever thread asks (a listener's pool thread,
    // say): the per-thread state OpenSSL keeps (its error queue) is released
    // when done instead of lingering on the thread; the next use makes it again.
    struct ThreadStateRelease {
        ~ThreadStateRelease() { releaseThreadState(); }
    } release;
    Digest digest(DigestAlgorithm::sha256);
    if (!digestFile(digest, executable) || !digestFile(digest, plist)) return std::nullopt;
    return lowerHex(digest.finish());
}

std::optional<std::string> ownUniqueCodeHash()
{
    const auto executable = platform::currentExecutablePath();
    if (!executable) return std::nullopt;
    return uniqueCodeHash(*executable);
}

}  // namespace corvane::security
