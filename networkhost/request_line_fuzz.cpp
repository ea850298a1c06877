// Request lines as a connection reads and answers them, against a lender
// that never touches vmnet: every line gets one reply object, "ok" and
// either a result object or an error text, and nothing crashes.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_coding.h"
#include "networkhost/host_errors.h"
#include "networkhost/network_host_log.h"
#include "networkhost/network_host_lifecycle.h"
#include "networkhost/network_host_server.h"
#include "networkhost/network_manager.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/fuzzsupport/fuzz_support.h"

namespace {

using namespace corvane;
using namespace corvane::networkhost;

class FakeLender final : public NetworkLender {
public:
    asio::awaitable<NetworkLease> acquire(UUID networkID, bool countPeer) override {
        // Every other network exists.
        if (networkID.bytes()[15] % 2 == 0) throw HostNetworkError("Custom network " + networkID.string() + " no longer exists.");
        if (countPeer) ++peers_[networkID];
        co_return NetworkLease{std::string("\0\1serialized", 12), networkID};
    }
    std::optional<std::int64_t> releasePeer(const UUID& networkID) override {
        auto it = peers_.find(networkID);
        if (it == peers_.end()) return std::nullopt;
        it->second = std::max<std::int64_t>(it->second - 1, 0);
        return it->second;
    }
    void releaseDeletedNetworks() override {}
    std::map<std::string, std::string> subnets() const override {
        std::map<std::string, std::string> result;
        for (const auto& [id, count] : peers_) result[id.string()] = "192.168.64.0/24";
        return result;
    }
    std::size_t networkCount() const override { return peers_.size(); }

private:
    std::map<UUID, std::int64_t> peers_;
};

// The host logs peers and retirement: into memory, each line checked to be
// one line, so that no input costs a file write. Whatever else looks for
// files finds a folder of the fuzzer's own, never the user's.
void setUp() {
    static const bool done = [] {
        corvane::fuzzing::useOwnHome("request-line-fuzz");
        network_host_log_testing::setLineSink([](std::string_view line) {
            if (line.empty() || line.find('\n') != line.size() - 1) corvane::fuzzing::fail("a log line that isn't one line");
        });
        return true;
    }();
    (void)done;
}

// A named coroutine, not a lambda: GCC 12 emits a coroutine lambda's parts
// twice under one name.
asio::awaitable<void> releaseAcquired(NetworkHostConnection& connection) {
    connection.releaseAcquired();
    co_return;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    auto lender = std::make_shared<FakeLender>();
    auto lifecycle = NetworkHostLifecycle::create([] {});
    NetworkHostConnection connection(-1, lender, lifecycle);
    std::string buffer(reinterpret_cast<const char*>(data), size);
    int lines = 0;
    while (auto line = NetworkHostConnection::takeLine(buffer)) {
        if (++lines > 64) break;
        if (line->empty()) continue;
        const Json reply = dispatch::runUntilReady(connection.handleRequest(*line));
        if (!reply.is_object() || !reply.contains("ok") || !reply["ok"].is_boolean()) std::abort();
        if (reply["ok"].get<bool>() ? !reply["result"].is_object() || !reply["result"].contains("pid")
                                    : !reply["error"].is_string())
            std::abort();
        (void)writeJSON(reply);
    }
    dispatch::runUntilReady(releaseAcquired(connection));
    // What the tasks left to the main queue (their frames' release) runs now,
    // inside the input that caused it.
    while (dispatch::pollMainLoop() > 0) {
    }
    return 0;
}
