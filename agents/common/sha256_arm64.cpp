// SHA-256 through the Armv8 SHA-256 instructions. The file is compiled with
// them enabled (see the CMake files that build the agent for arm64), but its
// code runs only where the kernel reports them.
#include "agents/common/sha256.h"

#if defined(__aarch64__) && defined(__ARM_FEATURE_SHA2)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>

#include "agents/common/sha256_rounds.h"
#endif

namespace corvane::agent {

#if defined(__aarch64__) && defined(__ARM_FEATURE_SHA2)
namespace {

// Four rounds with the message words in `w`, the next four words of the
// schedule computed into `w` meanwhile when `schedule` is set.
inline void quadRound(uint32x4_t& abcd, uint32x4_t& efgh, uint32x4_t& w, uint32x4_t w1, uint32x4_t w2,
                      uint32x4_t w3, const std::uint32_t* k, bool schedule) {
    const uint32x4_t wk = vaddq_u32(w, vld1q_u32(k));
    if (schedule) w = vsha256su1q_u32(vsha256su0q_u32(w, w1), w2, w3);
    const uint32x4_t before = abcd;
    abcd = vsha256hq_u32(abcd, efgh, wk);
    efgh = vsha256h2q_u32(efgh, before, wk);
}

void instructions(std::uint32_t* state, const std::uint8_t* data, std::size_t count) {
    uint32x4_t abcd = vld1q_u32(state);
    uint32x4_t efgh = vld1q_u32(state + 4);
    for (; count > 0; --count, data += 64) {
        // The message is big-endian words.
        uint32x4_t w0 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data)));
        uint32x4_t w1 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 16)));
        uint32x4_t w2 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 32)));
        uint32x4_t w3 = vreinterpretq_u32_u8(vrev32q_u8(vld1q_u8(data + 48)));
        const uint32x4_t abcd0 = abcd, efgh0 = efgh;
        for (int round = 0; round < 64; round += 16) {
            const bool schedule = round < 48;
            const std::uint32_t* k = detail::kSHA256Rounds + round;
            quadRound(abcd, efgh, w0, w1, w2, w3, k, schedule);
            quadRound(abcd, efgh, w1, w2, w3, w0, k + 4, schedule);
            quadRound(abcd, efgh, w2, w3, w0, w1, k + 8, schedule);
            quadRound(abcd, efgh, w3, w0, w1, w2, k + 12, schedule);
        }
        abcd = vaddq_u32(abcd, abcd0);
        efgh = vaddq_u32(efgh, efgh0);
    }
    vst1q_u32(state, abcd);
    vst1q_u32(state + 4, efgh);
}

}  // namespace

SHA256::Blocks SHA256::hardwareBlocks() {
    static const bool present = (::getauxval(AT_HWCAP) & HWCAP_SHA2) != 0;
    return present ? &instructions : nullptr;
}
#else
SHA256::Blocks SHA256::hardwareBlocks() { return nullptr; }
#endif

}  // namespace corvane::agent
