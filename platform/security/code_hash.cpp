#include "platform/security/code_hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"

namespace corvane::security {

std::optional<std::string> uniqueCodeHash(const std::filesystem::path& executable)
{
    const auto bundle = platform::Bundle::forExecutable(executable);
    auto plist = bundle.location() / "Contents" / "Info.plist";
    if (!platform::itemExists(plist)) plist = bundle.location() / "Info.plist";
    const auto info = platform::readInfoPropertyList(plist);
    if (!info || !platform::infoText(*info, "CorvaneTeamIdentifier")) return std::nullopt;
    const auto program = platform::tryReadFile(executable, 1ull << 32);
    const auto listBytes = platform::tryReadFile(plist);
    if (!program || !listBytes) return std::nullopt;
    // The hash is taken on whichever thread asks (a listener's pool thread,
    // say): the per-thread state OpenSSL keeps (its error queue) is released
    // when done instead of lingering on the thread; the next use makes it again.
    struct ThreadStateRelease {
        ~ThreadStateRelease() { OPENSSL_thread_stop(); }
    } release;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), program->data(), program->size()) != 1 ||
        EVP_DigestUpdate(context.get(), listBytes->data(), listBytes->size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0xF]);
    }
    return text;
}

std::optional<std::string> ownUniqueCodeHash()
{
    const auto executable = platform::currentExecutablePath();
    if (!executable) return std::nullopt;
    return uniqueCodeHash(*executable);
}

}  // namespace corvane::security
