// A connection's incoming bytes as its reader takes them apart: length
// prefixes checked before anything is sized, each whole message decoded as
// a frame, a failure's code read from its data, a shared-memory reply's
// length from its data. Nothing may crash or read outside the input; a
// prefix never admits a message larger than the cap, nor a shared-memory
// reply a length above it, and a decoded frame encodes back to the very
// bytes it came from.
//
// Input: the stream of messages as a peer sends them.
//
// `xpc_frame_fuzz -write_seeds=<folder>` writes the seed corpus (messages
// made by the connection's own encoder) into the folder and exits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fuzzsupport/fuzz_support.h"
#include "platform/xpc/xpc_frame.h"

namespace {

using namespace corvane::xpc;
namespace fs = std::filesystem;

using corvane::fuzzing::fail;

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t start = 0;
    while (size - start >= 4) {
        const std::uint8_t* at = data + start;
        const auto length = messageLength(at);
        if (!length) return 0;  // the connection is invalidated
        if (*length < kFrameHeaderBytes || *length > kMaxMessageBytes) fail("A prefix admitted a message of a length no message may have.");
        if (size - start - 4 < *length) return 0;  // waits for the rest
        const auto frame = decodeFrame(at + 4, *length);
        start += 4 + *length;
        if (!frame) continue;
        if (frame->method.size() + frame->data.size() + kFrameHeaderBytes != *length)
            fail("A decoded frame holds another number of bytes than its message.");
        std::vector<std::uint8_t> again = encodeHead(frame->kind, frame->id, frame->method, frame->data.size());
        again.insert(again.end(), frame->data.begin(), frame->data.end());
        if (again.size() != 4 + *length || !std::equal(again.begin(), again.end(), at))
            fail("A decoded frame encodes to other bytes than it came from.");
        if (frame->kind == FrameKind::failure) {
            const auto code = failureCode(frame->data);
            if (code && frame->data.size() != 4) fail("A failure's code was read from data that isn't four bytes.");
        }
        if (isWellFormedRefusal(*frame) && *length != kFrameHeaderBytes)
            fail("A refusal was read from a message that holds more than its header.");
        if (frame->kind == FrameKind::replyInSharedMemory) {
            if (const auto declared = sharedMemorySize(frame->data)) {
                if (frame->data.size() != 8 || *declared > kMaxMessageBytes)
                    fail("A shared-memory reply's length was read from data that isn't one, or above the cap.");
                if (encodeSharedMemorySize(*declared) != frame->data)
                    fail("A shared-memory reply's length encodes to other bytes than it came from.");
            }
        }
    }
    return 0;
}

// ----- Seed corpus -------------------------------------------------------------

void append(std::vector<std::uint8_t>& out, FrameKind kind, std::uint64_t id, std::string_view method,
            std::string_view argument) {
    const auto head = encodeHead(kind, id, method, argument.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), argument.begin(), argument.end());
}

void failure(std::vector<std::uint8_t>& out, std::uint64_t id, XPCErrorCode code) {
    const auto value = static_cast<std::uint32_t>(code);
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    append(out, FrameKind::failure, id, {}, std::string_view(bytes, 4));
}

void writeSeed(const fs::path& folder, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    corvane::fuzzing::writeFile(folder / name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void writeSeeds(const fs::path& folder) {
    const std::string request = R"({"kind":"ping","arguments":{}})";
    const std::string reply = R"({"ok":true,"resultData":"eyJzdGF0ZSI6InJ1bm5pbmcifQ=="})";
    std::vector<std::uint8_t> seed;
    append(seed, FrameKind::call, 1, "handleRequest", request);
    writeSeed(folder, "call", seed);
    seed.clear();
    append(seed, FrameKind::reply, 1, {}, reply);
    writeSeed(folder, "reply", seed);
    seed.clear();
    append(seed, FrameKind::oneWay, 0, "runnerEvent", R"({"event":"stateChanged","state":"running"})");
    writeSeed(folder, "one-way", seed);
    seed.clear();
    failure(seed, 7, XPCErrorCode::codeSigningRequirementFailure);
    writeSeed(folder, "failure", seed);
    seed.clear();
    // A large shared reply as the memory passed with it declares it.
    const Data declared = encodeSharedMemorySize(24u << 20);
    append(seed, FrameKind::replyInSharedMemory, 9, {},
           std::string_view(reinterpret_cast<const char*>(declared.data()), declared.size()));
    writeSeed(folder, "shared-memory-reply", seed);
    seed.clear();
    // Several in one read, answers out of order, a failure among them.
    append(seed, FrameKind::call, 2, "handleRequest", request);
    append(seed, FrameKind::reply, 3, {}, reply);
    failure(seed, 2, XPCErrorCode::replyInvalid);
    append(seed, FrameKind::reply, 4, {}, {});
    failure(seed, 5, XPCErrorCode::connectionInterrupted);
    writeSeed(folder, "stream", seed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    return corvane::fuzzing::writeSeedsIfAsked(argc, argv, writeSeeds);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
