// The arm64 build's SHA-256 checked where it runs (under qemu-aarch64 with a
// processor that has the SHA-256 instructions): both compressions against
// the known digests, the instructions against the portable code on random
// lengths and pieces, and the upload's pipeline. Prints one line per
// failure and exits 1 on any.
#include <cstdio>
#include <random>
#include <string>

#include "agents/common/sha256.h"
#include "agents/common/sha256_test_vectors.h"

using corvane::agent::SHA256;
using corvane::agent::SHA256Pipeline;

namespace {

int failures = 0;

// Records a failure and carries on, so the checks after it still run.
void expect(bool ok, const std::string& what) {
    if (ok) return;
    ++failures;
    std::printf("FAILED: %s\n", what.c_str());
}

// Feeds the message in consecutive pieces, the last one possibly shorter: 130 bytes in pieces of
// 64 become updates of 64, 64 and 2. The piece must not be zero, or the loop would not advance. An
// empty message reaches finish() without any update.
std::string digestOf(SHA256::Blocks blocks, const std::string& message, std::size_t piece) {
    SHA256 hash(blocks);
    for (std::size_t at = 0; at < message.size(); at += piece) hash.update(message.substr(at, piece));
    return SHA256::hex(hash.finish());
}

}  // namespace

int main() {
    const SHA256::Blocks hardware = SHA256::hardwareBlocks();
    expect(hardware != nullptr, "the processor reports SHA-256 instructions (HWCAP_SHA2)");
    // digestOf needs this pointer for the comparisons below, so the run ends here without it.
    if (!hardware) return 1;
    for (const auto& vector : corvane::agent::testing::kSHA256Vectors) {
        // SHA-256 works on 64-byte blocks, so 63, 64 and 65 leave a piece just short of, level
        // with and just past a block.
        for (std::size_t piece : {1, 63, 64, 65, 1 << 20}) {
            if (piece == 1 && vector.message.size() > 5000) continue;
            const std::string name = std::to_string(vector.message.size()) + " bytes in pieces of " + std::to_string(piece);
            expect(digestOf(hardware, vector.message, piece) == vector.digest, "instructions, " + name);
            expect(digestOf(SHA256::portableBlocks(), vector.message, piece) == vector.digest, "portable, " + name);
        }
        expect(SHA256::hex(SHA256::of(vector.message)) == vector.digest, "the default compression");
    }
    // The fixed seed gives the same messages on each run, so a failure can be repeated.
    std::mt19937 random(51);
    for (int round = 0; round < 300; ++round) {
        std::string message(random() % 9000, '\0');
        for (char& c : message) c = static_cast<char>(random());
        const std::size_t piece = 1 + random() % 700;
        // The reference side gets the message in a single update, because its piece is longer than
        // the message.
        expect(digestOf(hardware, message, piece) == digestOf(SHA256::portableBlocks(), message, message.size() + 1),
               "instructions and portable code agree on " + std::to_string(message.size()) + " random bytes");
    }
    {
        std::string message(3 << 20, '\0');
        for (char& c : message) c = static_cast<char>(random());
        std::string buffers[2] = {std::string(1 << 20, '\0'), std::string(1 << 20, '\0')};
        SHA256Pipeline hash;
        int turn = 0;
        // The 3 MiB message takes buffers 0, 1 and 0 in turn, so the third round overwrites the
        // bytes of the first update before finish() is called.
        for (std::size_t at = 0; at < message.size(); at += buffers[0].size(), turn ^= 1) {
            buffers[turn].assign(message, at, buffers[turn].size());
            hash.update(buffers[turn].data(), buffers[turn].size());
        }
        expect(SHA256::hex(hash.finish()) == SHA256::hex(SHA256::of(message)), "the pipeline");
    }
    std::printf("%s\n", failures == 0 ? "all SHA-256 checks passed" : "some SHA-256 checks failed");
    // The count itself would not do as an exit status, which keeps only eight bits: 256 failures
    // would read as 0.
    return failures == 0 ? 0 : 1;
}
