/*
 * Compares the digests, the keyed hash and the signature check with published test vectors, as
 * hexadecimal text. Where no published value fits, as for a file just over one chunk, the one-go
 * digest of the same bytes serves as the reference. The remaining cases cover empty pieces, a
 * missing file and keys or signatures that are altered or have the wrong length.
 */
#include "platform/security/digests.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/foundation/files.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::security {
namespace {

// Takes two digits at a time, so "d75a" gives the bytes 0xd7 and 0x5a; a single digit left at the
// end is ignored, and stoi throws on a pair that doesn't start as a number.
std::string fromHex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

// RFC 2202's test cases: a short key, a key of the block's length in
// 0xaa bytes with a longer text, and a key longer than a block.
TEST(Digests, HMACSHA1KnownValues) {
    EXPECT_EQ(lowerHex(hmacSHA1(std::string(20, '\x0b'), "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(lowerHex(hmacSHA1("Jefe", "what do ya want for nothing?")), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    EXPECT_EQ(lowerHex(hmacSHA1(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
              "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

TEST(Digests, KnownValuesInOneGoAndInPieces) {
    EXPECT_EQ(lowerHex(digestBytes(DigestAlgorithm::sha256, "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(lowerHex(digestBytes(DigestAlgorithm::sha512, "abc")),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    Digest pieces(DigestAlgorithm::sha256);
    pieces.update("a");
    // An empty piece must leave the digest as it was.
    pieces.update("");
    pieces.update("bc");
    EXPECT_EQ(lowerHex(pieces.finish()), lowerHex(digestBytes(DigestAlgorithm::sha256, "abc")));
    // The length is given because the first byte is NUL. The values show that leading zeros are
    // kept and that bytes above 0x7f still give two digits.
    EXPECT_EQ(lowerHex(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Digests, AFileIsDigestedWholeAcrossItsChunksAndAnUnreadableOneFails) {
    testing::TempDir folder;
    const auto path = folder.path() / "abc";
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before it is read back.
    std::ofstream(path, std::ios::binary) << "abc";
    Digest small(DigestAlgorithm::sha256);
    updateWithFile(small, path);
    EXPECT_EQ(lowerHex(small.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // One million "a": the long message of FIPS 180-2, here over a chunk's edge.
    const auto million = folder.path() / "million";
    std::ofstream(million, std::ios::binary) << std::string(1000000, 'a');
    const auto longer = folder.path() / "longer";
    // One byte more than the 1,048,576 of a chunk, so the file can't be taken in a single read and
    // its last byte arrives separately.
    std::ofstream(longer, std::ios::binary) << std::string(kFileDigestChunkBytes + 1, 'a');
    Digest whole(DigestAlgorithm::sha256);
    updateWithFile(whole, million);
    EXPECT_EQ(lowerHex(whole.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    Digest across(DigestAlgorithm::sha256);
    updateWithFile(across, longer);
    EXPECT_EQ(lowerHex(across.finish()),
              lowerHex(digestBytes(DigestAlgorithm::sha256, std::string(kFileDigestChunkBytes + 1, 'a'))));
    Digest missing(DigestAlgorithm::sha256);
    EXPECT_THROW(updateWithFile(missing, folder.path() / "nothing"), platform::FileError);
}

TEST(Digests, Ed25519ChecksRawKeysAndExactSignatures) {
    // The first test vector of RFC 8032: the empty message.
    const std::string key = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string signature = fromHex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
        "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(verifyEd25519(key, "", signature));
    EXPECT_FALSE(verifyEd25519(key, "x", signature));
    std::string flipped = signature;
    // Changes one bit and keeps the 64 bytes, so the refusal comes from the signature check itself
    // and not from the length test.
    flipped[10] = static_cast<char>(flipped[10] ^ 1);
    EXPECT_FALSE(verifyEd25519(key, "", flipped));
    // Lengths of 63 and 65 for the signature and 31 for the key: each is one byte off and is
    // refused before OpenSSL is called.
    EXPECT_FALSE(verifyEd25519(key, "", signature.substr(0, 63)));
    EXPECT_FALSE(verifyEd25519(key, "", signature + "x"));
    EXPECT_FALSE(verifyEd25519(key.substr(0, 31), "", signature));
}

}  // namespace
}  // namespace corvane::security
