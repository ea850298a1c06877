/*
 * Wraps the function table of the loaded libcrypto in digests, a keyed hash and a signature check.
 * A Digest owns one OpenSSL context that is started by its constructor, fed by update and closed
 * by finish; files and whole strings go through the same path. The keyed hash and the signature
 * check make contexts of their own and free them before returning.
 */
#include "platform/security/digests.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "platform/foundation/files.h"
#include "platform/foundation/unique_fd.h"
#include "platform/security/crypto_library.h"

namespace corvane::security {

using detail::CryptoLibrary;
using detail::cryptoLibrary;

struct Digest::Impl {
    const CryptoLibrary& crypto;
    EVP_MD_CTX* context = nullptr;
    ~Impl() { crypto.freeContext(context); }
};

// When the body throws, impl_ is already constructed and its destructor frees the context; a null
// context is fine there, since EVP_MD_CTX_free ignores it.
Digest::Digest(DigestAlgorithm algorithm) : impl_(new Impl{cryptoLibrary()}) {
    const CryptoLibrary& crypto = impl_->crypto;
    impl_->context = crypto.newContext();
    const EVP_MD* md = algorithm == DigestAlgorithm::sha256 ? crypto.sha256() : crypto.sha512();
    // Only allocation can make these fail; a digest that can't start is a broken process.
    if (!impl_->context || crypto.digestInit(impl_->context, md, nullptr) != 1)
        throw std::bad_alloc();
}

// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Digest has
// no Impl and may only be assigned to or destroyed.
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::update(std::string_view bytes) {
    if (!bytes.empty()) impl_->crypto.digestUpdate(impl_->context, bytes.data(), bytes.size());
}

std::string Digest::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    impl_->crypto.digestFinal(impl_->context, out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
}

// When a read fails midway, the digest has already taken the earlier chunks, so the caller must
// drop it rather than go on.
void updateWithFile(Digest& digest, const std::filesystem::path& path) {
    const platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw platform::FileError::fromErrno(errno, path, "read");
    std::vector<char> chunk(kFileDigestChunkBytes);
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk.data(), chunk.size());
        if (n < 0) {
            // A signal interrupted the read before it gave any bytes; trying again loses nothing.
            if (errno == EINTR) continue;
            throw platform::FileError::fromErrno(errno, path, "read");
        }
        if (n == 0) return;
        // A read may return less than a chunk, so only the n bytes just read are passed on; the
        // rest of the buffer may hold older data.
        digest.update(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    }
}

std::string digestBytes(DigestAlgorithm algorithm, std::string_view bytes) {
    Digest digest(algorithm);
    digest.update(bytes);
    return digest.finish();
}

std::string hmacSHA1(std::string_view key, std::string_view message) {
    const CryptoLibrary& crypto = cryptoLibrary();
    // Hashes two pieces one after the other, which saves joining the padded key and the message in
    // a new string.
    const auto sha1 = [&crypto](std::string_view first, std::string_view second) {
        EVP_MD_CTX* context = crypto.newContext();
        if (!context || crypto.digestInit(context, crypto.sha1(), nullptr) != 1) {
            crypto.freeContext(context);
            throw std::bad_alloc();
        }
        crypto.digestUpdate(context, first.data(), first.size());
        crypto.digestUpdate(context, second.data(), second.size());
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        crypto.digestFinal(context, out, &length);
        crypto.freeContext(context);
        return std::string(reinterpret_cast<const char*>(out), length);
    };
    // RFC 2104 over SHA-1's 64-byte block: a longer key is hashed first.
    constexpr std::size_t kBlock = 64;
    // An 80-byte key becomes its 20-byte hash and is then padded with 44 zero bytes; a key of
    // exactly 64 bytes is used as it is.
    std::string block = key.size() > kBlock ? sha1(key, {}) : std::string(key);
    block.resize(kBlock, '\0');
    std::string inner = block, outer = block;
    for (char& c : inner) c = static_cast<char>(c ^ 0x36);
    for (char& c : outer) c = static_cast<char>(c ^ 0x5c);
    return sha1(outer, sha1(inner, message));
}

std::string lowerHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // The bytes are taken as unsigned so that the shift gives an index from 0 to 15: 0xf0 becomes
    // "f0".
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
    // Checked before the library is needed, so a wrong length is answered without loading it.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    const CryptoLibrary& crypto = cryptoLibrary();
    EVP_PKEY* key = crypto.newRawPublicKey(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(publicKey.data()),
                                                publicKey.size());
    if (!key) return false;
    EVP_MD_CTX* context = crypto.newContext();
    bool verified = false;
    // No digest is named because Ed25519 does its own hashing; OpenSSL requires null here and
    // takes the message in a single call.
    if (context && crypto.verifyInit(context, nullptr, nullptr, nullptr, key) == 1) {
        // Only 1 means a match; a mismatch gives 0 and other errors may be negative, so testing
        // for non-zero would accept them.
        verified = crypto.verify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                                    signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size()) == 1;
    }
    crypto.freeContext(context);
    crypto.freeKey(key);
    return verified;
}

void releaseThreadState() {
    // Asks for the table only if it is already loaded; cryptoLibrary() would load the library just
    // to release nothing.
    if (const CryptoLibrary* crypto = detail::loadedCryptoLibrary()) crypto->threadStop();
}

}  // namespace corvane::security
