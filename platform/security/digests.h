// SHA-2 digests, streaming, and Ed25519 signature checks with a raw public
// key, on OpenSSL's EVP interface. libcrypto is loaded at the first digest
// or check (crypto_library.h); each of these throws a platform Error when it
// can't be.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::security {

enum class DigestAlgorithm { sha256, sha512 };

class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    ~Digest();

    void update(std::string_view bytes);
    // The raw digest bytes (32 or 64); the digest can't be updated after it.
    std::string finish();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Feeds the whole file at `path` to `digest`, kFileDigestChunkBytes at a
// time through one buffer (so a large file costs a chunk of memory, not its
// size). Throws the platform FileError of an open or read that fails.
inline constexpr std::size_t kFileDigestChunkBytes = 1 << 20;
void updateWithFile(Digest& digest, const std::filesystem::path& path);

// The digest of bytes in one go, raw.
std::string digestBytes(DigestAlgorithm algorithm, std::string_view bytes);
// HMAC-SHA1 of `message` under `key`, raw (20 bytes): only to match names
// that a format of someone else's hashes with it (OpenSSH's hashed
// known-hosts names), never to vouch for anything of ours.
std::string hmacSHA1(std::string_view key, std::string_view message);

// Lower-case hex, two digits per byte.
std::string lowerHex(std::string_view bytes);

// Whether `signature` (64 bytes) is the Ed25519 signature of `message` by the
// raw 32-byte `publicKey`. Any other length fails.
bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

// Releases the per-thread state OpenSSL keeps for the calling thread (its
// error queue), for a pool thread that made a digest and lives on; the next
// use makes it again. Nothing when no digest was ever made.
void releaseThreadState();

}  // namespace corvane::security
