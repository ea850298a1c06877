#include "agents/common/sha256.h"

#include <cstring>
#include <system_error>

#include "agents/common/sha256_rounds.h"
#include "agents/common/text_util.h"

namespace corvane::agent {

const std::uint32_t detail::kSHA256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {
using detail::kSHA256Rounds;

std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void portable(std::uint32_t* state, const std::uint8_t* chunk, std::size_t count) {
    for (; count > 0; --count, chunk += 64) {
        std::uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = (std::uint32_t(chunk[4 * i]) << 24) | (std::uint32_t(chunk[4 * i + 1]) << 16) |
                   (std::uint32_t(chunk[4 * i + 2]) << 8) | std::uint32_t(chunk[4 * i + 3]);
        for (int i = 16; i < 64; ++i) {
            const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5],
                      g = state[6], h = state[7];
        for (int i = 0; i < 64; ++i) {
            const std::uint32_t s1 = rotate(e, 6) ^ rotate(e, 11) ^ rotate(e, 25);
            const std::uint32_t choice = (e & f) ^ (~e & g);
            const std::uint32_t t1 = h + s1 + choice + kSHA256Rounds[i] + w[i];
            const std::uint32_t s0 = rotate(a, 2) ^ rotate(a, 13) ^ rotate(a, 22);
            const std::uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
            const std::uint32_t t2 = s0 + majority;
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

SHA256::Blocks fastest() {
    static const SHA256::Blocks chosen = SHA256::hardwareBlocks() ? SHA256::hardwareBlocks() : &portable;
    return chosen;
}
}  // namespace

SHA256::Blocks SHA256::portableBlocks() { return &portable; }

SHA256::SHA256() : SHA256(fastest()) {}

SHA256::SHA256(Blocks blocks)
    : blocks_(blocks),
      state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void SHA256::update(const void* data, std::size_t size) {
    if (size == 0) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    length_ += size;
    if (buffered_ > 0) {
        const std::size_t take = std::min(size, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, bytes, take);
        buffered_ += take;
        bytes += take;
        size -= take;
        if (buffered_ < buffer_.size()) return;
        blocks_(state_.data(), buffer_.data(), 1);
        buffered_ = 0;
    }
    // Whole blocks straight from the caller's bytes; the rest waits.
    const std::size_t whole = size / buffer_.size();
    if (whole > 0) blocks_(state_.data(), bytes, whole);
    bytes += whole * buffer_.size();
    size -= whole * buffer_.size();
    std::memcpy(buffer_.data(), bytes, size);
    buffered_ = size;
}

SHA256::Digest SHA256::finish() {
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t pad = 0x80;
    update(&pad, 1);
    const std::uint8_t zero = 0;
    while (buffered_ != 56) update(&zero, 1);
    std::uint8_t tail[8];
    for (int i = 0; i < 8; ++i) tail[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    update(tail, 8);
    Digest digest{};
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k)
            digest[4 * i + k] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * k));
    return digest;
}

SHA256::Digest SHA256::of(std::string_view data) {
    SHA256 hash;
    hash.update(data);
    return hash.finish();
}

std::string SHA256::hex(const Digest& digest) { return hexString(digest.data(), digest.size()); }

SHA256Pipeline::~SHA256Pipeline() {
    {
        std::unique_lock lock(mutex_);
        wait(lock);
        ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SHA256Pipeline::wait(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [&] { return data_ == nullptr; });
}

void SHA256Pipeline::update(const void* data, std::size_t size) {
    if (size == 0) return;
    if (!thread_.joinable()) {
        try {
            thread_ = std::thread([this] {
                std::unique_lock lock(mutex_);
                for (;;) {
                    changed_.wait(lock, [&] { return data_ != nullptr || ending_; });
                    if (data_ == nullptr) return;
                    lock.unlock();
                    hash_.update(data_, size_);
                    lock.lock();
                    data_ = nullptr;
                    changed_.notify_all();
                }
            });
        } catch (const std::system_error&) {
            hash_.update(data, size);
            return;
        }
    }
    {
        std::unique_lock lock(mutex_);
        wait(lock);
        data_ = data;
        size_ = size;
    }
    changed_.notify_all();
}

SHA256::Digest SHA256Pipeline::finish() {
    std::unique_lock lock(mutex_);
    wait(lock);
    return hash_.finish();
}

}  // namespace corvane::agent
