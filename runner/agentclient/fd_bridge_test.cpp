#include "runner/agentclient/tunnel.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "base/stream_socket_fixture.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;
using Kind = corvane::testing::StreamKind;
using Connected = corvane::testing::ConnectedStreams;
using corvane::testing::readToEnd;
using corvane::testing::sendAllOf;

std::string pattern(std::size_t size, unsigned seed) { return corvane::testing::streamPattern(size, seed); }

// Both directions at once through one bridge, each with its own stream: the
// two arrive whole, each end sees the other's end of stream, and the finish
// comes once, after both.
TEST(FDBridgeRelay, CarriesTwoStreamsAtOnceAndFinishesOnce)
{
    for (Kind kind : {Kind::unixStream, Kind::tcp}) {
        Connected client(kind), guest(Kind::unixStream);
        struct Finish {
            std::atomic<int> count{0};
            std::promise<void> done;
        };
        auto finish = std::make_shared<Finish>();
        auto finished = finish->done.get_future();
        FDBridge::start(client.fds[1], guest.fds[0], [finish] {
            if (++finish->count == 1) finish->done.set_value();
        });
        const std::string up = pattern(4 * 1024 * 1024 + 3, 21), down = pattern(3 * 1024 * 1024 + 9, 22);
        std::thread upWriter([&] {
            sendAllOf(client.fds[0], up);
            ::shutdown(client.fds[0], SHUT_WR);
        });
        std::thread downWriter([&] {
            sendAllOf(guest.fds[1], down);
            ::shutdown(guest.fds[1], SHUT_WR);
        });
        auto atGuest = std::async(std::launch::async, [&] { return readToEnd(guest.fds[1]); });
        const std::string atClient = readToEnd(client.fds[0]);
        upWriter.join();
        downWriter.join();
        EXPECT_TRUE(atGuest.get() == up);
        EXPECT_TRUE(atClient == down);
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(finish->count.load(), 1);
    }
}

}  // namespace
}  // namespace corvane::agent
