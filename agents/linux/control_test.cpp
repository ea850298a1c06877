/*
 * Exercises the control socket end to end on a simulated guest. The fixture runs a push server and
 * serveControl on their own threads, with a host socket listening for pushes. Tests then either
 * write raw lines to the socket or run the send tool, and compare the reply, the queue, the push
 * and the log. The last test leaves the fixture out to see the tool without an agent.
 */
#include "agents/linux/control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/linux/simulated_guest.h"
#include "base/json_coding.h"

namespace corvane::agent {
namespace {

using testing::HostSocket;
using testing::SimulatedGuest;

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(guest_.root().c_str(), 0755);
        guest_.write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/nonexistent:/bin/sh\n");
        guest_.write("/srv/a.txt", "a", 0644);
        guest_.write("/srv/b.txt", "b", 0644);
        // Mode 0600 sets this file apart: root may queue it, uid 65534 may not.
        guest_.write("/srv/secret.txt", "s", 0600);
        ::chmod(guest_.host("/srv").c_str(), 0755);
        push_ = std::make_shared<PushServer>(listenVsock(1102), log_);
        pushThread_ = std::thread([p = push_] { p->serve(); });
        host_ = std::make_unique<HostSocket>(guest_.host("/dev/vsock/1102"));
        host_->sendSentinel();
        // Reading the hello here leaves filesQueued as the next line a test reads.
        EXPECT_EQ(parseJSON(host_->readLine())["type"], "hello");
        control_ = std::thread([this] { serveControl(std::string(kControlSocket), files_, *push_, log_, stop_); });
        // serveControl logs this after listening and setting the socket's mode, so waiting for it
        // keeps the checks below from running too early.
        ASSERT_TRUE(lines_.waitFor("INFO [Control] corvane-send socket at /run/corvane/agent.sock"));
        struct stat st{};
        ::stat(guest_.host(kControlSocket).c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0666u);
    }
    void TearDown() override {
        // Each thread's loop has to be ended before its join, or the join would block.
        stop_.fire();
        control_.join();
        push_->close();
        pushThread_.join();
    }
    std::string ask(const std::string& lines) {
        HostSocket socket(guest_.host(kControlSocket));
        socket.send(lines);
        // Reads until the agent closes the connection, which it does after its reply.
        return socket.readAll();
    }

    SimulatedGuest guest_;
    Logger log_;
    testing::LogLines lines_{log_};
    FilesService files_{[] { return std::optional<GuestUser>(); }};
    std::shared_ptr<PushServer> push_;
    std::thread pushThread_, control_;
    std::unique_ptr<HostSocket> host_;
    StopSignal stop_;
};

// Five lines are read and two count: the first is relative, /srv/missing does not exist, and
// /srv/sub/../a.txt becomes /srv/a.txt before the file is looked up, so the absent sub does not
// matter. /srv/secret.txt comes after the empty line and is not read.
TEST_F(ControlTest, RootQueuesCleanedAbsolutePathsUpToTheFirstEmptyLine) {
    EXPECT_EQ(ask("srv/a.txt\n  /srv//./b.txt  \n/srv/missing\n/srv/sub/../a.txt\n\n/srv/secret.txt\n"), "OK 2\n");
    EXPECT_EQ(files_.queuedPaths(), (std::vector<std::string>{"/srv/b.txt", "/srv/a.txt"}));
    EXPECT_EQ(host_->readLine(), "{\"paths\":[\"\\/srv\\/b.txt\",\"\\/srv\\/a.txt\"],\"sequence\":2,\"type\":\"filesQueued\"}\n");
    EXPECT_TRUE(lines_.has("INFO [Control] queued 2 file(s) for the host"));
    EXPECT_EQ(ask("relative\n\n"), "OK 0\n");
}

// Uid 65534 reaches /srv/a.txt through the bits for others (0644, in a 0755 folder), while 0600
// gives it nothing. One accepted file is enough for exit code 0.
TEST_F(ControlTest, OtherUsersQueueOnlyWhatTheyMayRead) {
    const auto outcome = testing::runProgram({"send", "/srv/a.txt", "/srv/secret.txt"}, 65534);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "Queued 1 item(s) for the host.\n");
    EXPECT_EQ(outcome.err, "corvane-send: 1 of 2 item(s) refused (not readable by you, or not a regular file).\n");
    EXPECT_TRUE(lines_.has("WARN [Control] refusing to queue /srv/secret.txt: not readable by uid 65534"));
    EXPECT_EQ(files_.queuedPaths(), (std::vector<std::string>{"/srv/a.txt"}));
}

// Root skips the readability check, so the folder is refused by FilesService::queue as not being a
// regular file.
TEST_F(ControlTest, TheSendToolReportsWhatTheAgentRefused) {
    const auto folder = testing::runProgram({"send", "/srv"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.out, "Queued 0 item(s) for the host.\n");
    EXPECT_EQ(folder.err, "corvane-send: 1 of 1 item(s) refused (not readable by you, or not a regular file).\n");
    const auto secret = testing::runProgram({"send", "/srv/secret.txt"});
    EXPECT_EQ(secret.status, 0);  // root reads anything
    EXPECT_EQ(secret.out, "Queued 1 item(s) for the host.\n");
}

TEST(SendTool, WithoutAnAgentItSaysSoAndExitsOne) {
    SimulatedGuest guest;
    // The file has to exist, or the tool would exit with 2 before trying to connect.
    guest.write("/srv/a.txt", "a");
    const auto outcome = testing::runProgram({"send", "/srv/a.txt"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(startsWith(outcome.err, "corvane-send: can't reach the Corvane agent (")) << outcome.err;
    EXPECT_TRUE(endsWith(outcome.err, "). Is it running? systemctl status corvane-agent\n")) << outcome.err;
}

}  // namespace
}  // namespace corvane::agent
