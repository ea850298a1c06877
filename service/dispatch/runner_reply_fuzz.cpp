// A runner's answers on its control socket as the service reads them: the
// fuzzer plays the runner on a socket of its own and answers every command
// with the input. Reading either gives a JSON object or fails with the
// JSON reader's or the service's error; the envelope, the state a runner
// reports and the guest report read from any object never crash, and a
// state is only ever taken from a text.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/json_coding.h"
#include "service/core/runner_client.h"
#include "service/dispatch/guest_info.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane;
using namespace corvane::service;

using corvane::fuzzing::fail;

// The runner: reads a command until the service closes its writing side,
// then answers with the current input and closes.
class FakeRunner {
public:
    FakeRunner() {
        // The scratch folder goes when the fuzzer ends, its socket with it.
        path_ = (corvane::fuzzing::scratchFolder("runner-reply-fuzz") / "runner.sock").string();
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            fail("The fake runner can't listen.");
        std::thread([this] { serve(); }).detach();
    }
    const std::string& path() const { return path_; }
    void setReply(std::string reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            char buffer[4096];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                reply = reply_;
            }
            std::size_t done = 0;
            while (done < reply.size()) {
                const ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    }

    std::string path_;
    int listener_ = -1;
    std::mutex mutex_;
    std::string reply_;
};

FakeRunner& runner() {
    static FakeRunner* instance = new FakeRunner();
    return *instance;
}

int fuzzOneInput(const std::uint8_t* data, std::size_t size) {
    FakeRunner& fake = runner();
    const std::string input(reinterpret_cast<const char*>(data), size);
    fake.setReply(input);
    Json reply;
    try {
        reply = RunnerClient(fake.path()).send("guestInfo", {"--operation-id", "O-1"}, 10);
    } catch (const std::exception&) {
        return 0;
    }
    if (!reply.is_object()) fail("A runner's reply that isn't an object was taken.");
    const RunnerEnvelope envelope = decodeRunnerReply(reply);
    const auto state = envelope.reportedState();
    if (state != runnerReplyState(envelope.result)) fail("The state of a reply and of its result differ.");
    if (state) {
        const auto result = reply.find("result");
        if (result == reply.end() || !result->is_object() || !(*result)["state"].is_string())
            fail("A state was taken from something that isn't a text member of an object result.");
    }
    // The envelope as replies carry it on.
    const std::string once = encodeJSON(envelope);
    (void)decodeJSON<RunnerEnvelope>(once);
    const GuestRunnerReport report = guestRunnerReport(reply);
    if (report.environment) (void)encodeJSON(*report.environment);

    RunnerRecord record;
    record.vmID = "7C1F0F9E-3B2A-4D5C-9E8F-0123456789AB";
    record.pid = 1;
    record.socketPath = fake.path();
    const auto reported = runnerReportedState(record, 10);
    if (reported && !state) {
        const auto result = reply.find("result");
        if (result == reply.end() || !result->is_object()) fail("A reported state came from no object result.");
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return fuzzOneInput(data, size); }
