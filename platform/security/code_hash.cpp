#include "platform/security/code_hash.h"

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/security/digests.h"

namespace corvane::security {

namespace {

// A file that can't be read leaves the program without a hash.
bool digestFile(Digest& digest, const std::filesystem::path& path)
{
    try {
        updateWithFile(digest, path);
        return true;
    } catch (const platform::FileError&) {
        return false;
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
