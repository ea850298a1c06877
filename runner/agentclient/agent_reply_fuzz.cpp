// A guest agent's one-shot replies as the runner's agent client reads them:
// the input is what the guest sends back on the connection, read by the
// client's own exchange (head, length check, body), then the body decoded
// as each reply the client asks for (environment, version, file queue,
// clock, trim, health, an upload's acknowledgement, listening ports).
// Anything may fail with the client's, the codec's or the decoder's error;
// nothing may crash, and a body is never longer than its head promised nor
// than the client takes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_coding.h"
#include "protocol/agentwire/agent_payloads.h"
#include "runner/agentclient/agent_client.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane;
using namespace corvane::agent;

using corvane::fuzzing::fail;

template <class T>
void decodeAs(const std::string& body) {
    try {
        const T value = decodeJSON<T>(body);
        (void)encodeJSON(value);
    } catch (const DecodingError&) {
    }
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fail("No socket pair.");
    const int bigBuffer = 1 << 20;
    ::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &bigBuffer, sizeof bigBuffer);
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &bigBuffer, sizeof bigBuffer);
    // The guest's answer is all there before the client asks; the client's
    // request stays unread in the buffer.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::send(ends[1], data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);
    const CorvaneAgentClient client(nullptr, 7, std::string("token"));
    constexpr std::int64_t kLimit = 4096;
    try {
        const AgentRawReply reply = client.exchange(ends[0], HTTPMethod::get, "/api/v1/environment",
                                                    {{"accept", "application/json"}}, std::nullopt, kLimit);
        if (static_cast<std::int64_t>(reply.body.size()) > kLimit) fail("A reply body past the limit was read.");
        if (reply.body.size() > size) fail("A reply body holds more than the guest sent.");
        decodeAs<GuestEnvironmentPayload>(reply.body);
        decodeAs<AgentVersionPayload>(reply.body);
        decodeAs<AgentFileQueuePayload>(reply.body);
        decodeAs<AgentClockResponsePayload>(reply.body);
        decodeAs<AgentTrimResponsePayload>(reply.body);
        decodeAs<AgentHealthPayload>(reply.body);
        decodeAs<AgentFileUploadAckPayload>(reply.body);
        decodeAs<std::vector<AgentListeningPort>>(reply.body);
    } catch (const std::exception&) {
    }
    ::close(ends[0]);
    ::close(ends[1]);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
