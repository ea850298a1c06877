// The push-line splitter and decoder over arbitrary bytes, fed in two
// pieces: lines decode or are skipped, the sequence filter only passes 0 or
// rising numbers, and the pending buffer stays under its cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runner/agentclient/push_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    corvane::agent::PushLineSplitter splitter;
    std::int64_t last = 0;
    auto deliver = [&](corvane::agent::AgentPushEnvelope envelope) {
        if (envelope.sequence != 0) {
            if (envelope.sequence <= last) std::abort();
            last = envelope.sequence;
        }
    };
    splitter.feed(bytes.substr(0, size / 2), deliver);
    splitter.feed(bytes.substr(size / 2), deliver);
    if (splitter.pendingBytes() > corvane::agent::kMaxPendingPushBytes) std::abort();
    return 0;
}
