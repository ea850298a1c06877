#include "agents/common/sha256.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "agents/common/sha256_test_vectors.h"

namespace corvane::agent {
namespace {

std::string digestOf(SHA256 hash, const std::string& message, std::size_t piece) {
    for (std::size_t at = 0; at < message.size(); at += piece) hash.update(message.substr(at, piece));
    return SHA256::hex(hash.finish());
}

TEST(SHA256Test, KnownDigestsWholeAndInPieces) {
    for (const auto& vector : testing::kSHA256Vectors) {
        SCOPED_TRACE("a message of " + std::to_string(vector.message.size()) + " bytes");
        EXPECT_EQ(SHA256::hex(SHA256::of(vector.message)), vector.digest);
        for (std::size_t piece : {1, 3, 63, 64, 65, 1000, 1 << 20}) {
            if (piece == 1 && vector.message.size() > 5000) continue;
            EXPECT_EQ(digestOf(SHA256(SHA256::portableBlocks()), vector.message, piece), vector.digest) << piece;
            EXPECT_EQ(digestOf(SHA256(), vector.message, piece), vector.digest) << piece;
        }
    }
}

// Where the processor has the instructions, they agree with the portable
// code on messages of any length fed in any pieces.
TEST(SHA256Test, TheProcessorsInstructionsAgreeWithThePortableCode) {
    if (!SHA256::hardwareBlocks()) GTEST_SKIP() << "this processor has no SHA-256 instructions";
    std::mt19937 random(51);
    for (int round = 0; round < 200; ++round) {
        std::string message(random() % 5000, '\0');
        for (char& c : message) c = static_cast<char>(random());
        const std::size_t piece = 1 + random() % 300;
        EXPECT_EQ(digestOf(SHA256(SHA256::hardwareBlocks()), message, piece),
                  digestOf(SHA256(SHA256::portableBlocks()), message, message.size() + 1))
            << message.size() << " bytes in pieces of " << piece;
    }
}

// Two buffers used in turn, each refilled while the digest takes the other,
// as the upload's copy loop does.
TEST(SHA256Test, APipelineFedFromTwoBuffersInTurnGivesTheSameDigest) {
    std::mt19937 random(7);
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{64}, std::size_t{100000}, std::size_t{3 << 20}}) {
        std::string message(size, '\0');
        for (char& c : message) c = static_cast<char>(random());
        std::vector<char> buffers[2] = {std::vector<char>(65536), std::vector<char>(65536)};
        SHA256Pipeline hash;
        int turn = 0;
        for (std::size_t at = 0; at < size; turn ^= 1) {
            const std::size_t n = std::min<std::size_t>(size - at, 1 + random() % buffers[turn].size());
            std::copy_n(message.data() + at, n, buffers[turn].data());
            hash.update(buffers[turn].data(), n);
            at += n;
        }
        EXPECT_EQ(SHA256::hex(hash.finish()), SHA256::hex(SHA256::of(message))) << size;
    }
}

TEST(SHA256Test, APipelineLeftWithoutFinishingEndsCleanly) {
    const std::string message(1 << 20, 'x');
    SHA256Pipeline hash;
    hash.update(message.data(), message.size());
}

}  // namespace
}  // namespace corvane::agent
