// The host's peers and exit rules, and its delegate's answer to termination
// requests, in-process on a manual clock.
#include "networkhost/network_host_lifecycle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "networkhost/network_host_delegate.h"
#include "networkhost/test_support.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::networkhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::logContains;
using testing::logMessages;

// Runs a lifecycle on a manual clock that stays installed for the whole test, so the 2 s and 300
// ms delays pass only when advance moves the clock. The termination callback just counts, which
// tells a missing request from a repeated one. The clock is declared before the ScopedClock that
// installs it, because members are built in that order.
class Lifecycle : public ::testing::Test {
protected:
    // Runs `work` as main-queue work, then what it left ready.
    void onMain(std::function<void()> work) {
        // The lifecycle asserts that it is on the main queue, so work is posted there; the flag is
        // set behind it and ends the loop.
        bool done = false;
        dispatch::Queue::main().post([&] {
            work();
            done = true;
        });
        ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return done; }, 10s));
    }
    void advance(dispatch::Duration delta) {
        clock_->advance(delta);
        // The condition never holds, so the loop runs out its 20 ms and the timers that the
        // clock's step made due get their turn.
        dispatch::runMainLoopUntil([] { return false; }, 20ms);
    }

    ::corvane::testing::TempHome home_;
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock installed_{clock_};
    int terminationRequests_ = 0;
    std::shared_ptr<NetworkHostLifecycle> lifecycle_ =
        NetworkHostLifecycle::create([this] { ++terminationRequests_; });
};

TEST_F(Lifecycle, TheLastPeerAfterSIGTERMEndsItTwoSecondsLater) {
    onMain([&] {
        lifecycle_->peerAttached();
        lifecycle_->peerAttached();
        // The first detach brings the count from 2 to 1 and returns early; the second brings it to
        // 0 and starts the 2 s timer.
        lifecycle_->setExitWhenIdle();
        lifecycle_->peerDetached();
        lifecycle_->peerDetached();
    });
    // One millisecond short of the delay, so that the next one pins the exact moment.
    advance(1999ms);
    EXPECT_EQ(terminationRequests_, 0);
    advance(1ms);
    EXPECT_EQ(terminationRequests_, 1);
    EXPECT_TRUE(logContains("The last peer left after a SIGTERM; shutting down."));
    EXPECT_TRUE(logContains("Peer attached (attached peers 2)."));
    EXPECT_TRUE(logContains("Peer detached (attached peers 0)."));
}

TEST_F(Lifecycle, APeerWithinTheTwoSecondsForgetsTheSIGTERM) {
    onMain([&] {
        lifecycle_->peerAttached();
        lifecycle_->setExitWhenIdle();
        lifecycle_->peerDetached();
    });
    advance(1s);
    // Attaching at 1 s clears the flag, so the timer from the first detach finds it false at 2 s
    // and does nothing.
    onMain([&] { lifecycle_->peerAttached(); });
    EXPECT_FALSE(lifecycle_->exitWhenIdle());
    EXPECT_TRUE(logContains("A peer attached after the SIGTERM; staying up."));
    advance(5s);
    // The flag is still clear, so this detach to zero starts no timer at all.
    onMain([&] { lifecycle_->peerDetached(); });
    advance(5s);
    EXPECT_EQ(terminationRequests_, 0);
}

TEST_F(Lifecycle, RetiringExitsAThirdOfASecondAfterTheLastPeer) {
    onMain([&] { lifecycle_->peerAttached(); });
    onMain([&] { lifecycle_->retire(); });
    onMain([&] { lifecycle_->retire(); });
    // Each call of retire logs again while a peer is attached, and neither schedules an exit.
    std::size_t retiring = 0;
    for (const auto& line : logMessages())
        retiring += line == "Retiring once the last of 1 peer(s) leaves (a newer Corvane is installed).";
    EXPECT_EQ(retiring, 2u);
    advance(10s);
    EXPECT_EQ(terminationRequests_, 0);
    onMain([&] {
        // Both flags are now set when the last peer leaves, so peerDetached has to choose between
        // the two exits.
        lifecycle_->setExitWhenIdle();
        lifecycle_->peerDetached();
    });
    EXPECT_TRUE(logContains("Retired: a newer Corvane is installed; exiting so the service starts it."));
    advance(299ms);
    EXPECT_EQ(terminationRequests_, 0);
    advance(1ms);
    EXPECT_EQ(terminationRequests_, 1);
    // Retirement goes first: no second request after the SIGTERM's 2 s.
    advance(5s);
    EXPECT_EQ(terminationRequests_, 1);
}

TEST_F(Lifecycle, AReplacedExecutableRetiresUnlessItsIdentityIsUnknown) {
    const fs::path executable = home_.home() / "CorvaneNetworkHost";
    std::ofstream(executable) << "one";
    onMain([&] { lifecycle_->setExecutable(executable, LaunchIdentity::of(executable)); });
    ASSERT_NE(lifecycle_->launchIdentity().inode, 0u);
    EXPECT_GT(lifecycle_->launchIdentity().modified, 0.0);
    onMain([&] { lifecycle_->checkExecutableReplaced(); });
    EXPECT_FALSE(lifecycle_->retiring());
    const fs::path update = home_.home() / "update";
    std::ofstream(update) << "two";
    // The rename puts a file with another inode at the same path; writing into the first file
    // would have kept its inode.
    fs::rename(update, executable);
    onMain([&] { lifecycle_->checkExecutableReplaced(); });
    EXPECT_TRUE(lifecycle_->retiring());
    EXPECT_TRUE(logContains("This host's executable was replaced by an update; retiring."));

    auto unknown = NetworkHostLifecycle::create([] {});
    onMain([&] {
        // stat fails for this path both times. Inode 0 stops the check early; otherwise the second
        // failure would count as a replacement.
        unknown->setExecutable(home_.home() / "missing", LaunchIdentity::of(home_.home() / "missing"));
        unknown->checkExecutableReplaced();
    });
    EXPECT_EQ(unknown->launchIdentity().inode, 0u);
    EXPECT_FALSE(unknown->retiring());
}

TEST_F(Lifecycle, ATerminationRequestWithPeersIsCancelled) {
    NetworkHostApplicationDelegate delegate([] {});
    ui::TerminateReply reply = ui::TerminateReply::now;
    onMain([&] {
        // These peers belong to the delegate's lifecycle, not to the fixture's.
        delegate.lifecycle()->peerAttached();
        delegate.lifecycle()->peerAttached();
        reply = delegate.applicationShouldTerminate();
    });
    EXPECT_EQ(reply, ui::TerminateReply::cancel);
    EXPECT_TRUE(logContains("Cancelling termination — 2 peer(s) attached."));
    onMain([&] {
        delegate.lifecycle()->peerDetached();
        delegate.lifecycle()->peerDetached();
        reply = delegate.applicationShouldTerminate();
    });
    EXPECT_EQ(reply, ui::TerminateReply::now);
}

TEST_F(Lifecycle, APeerArrivingWhileRetiringPostponesTheExit) {
    std::vector<ui::TerminateReply> replies;
    // Declared before it is made, so that the callback can capture it by reference and ask it for
    // its answer later.
    std::shared_ptr<NetworkHostApplicationDelegate> delegate;
    delegate = std::make_shared<NetworkHostApplicationDelegate>([&] {
        replies.push_back(delegate->applicationShouldTerminate());
    });
    onMain([&] { delegate->lifecycle()->retire(); });
    onMain([&] { delegate->lifecycle()->peerAttached(); });
    // The exit that retire scheduled with no peers still fires; it is the delegate that refuses
    // it, for the peer that came since.
    advance(300ms);
    EXPECT_EQ(replies, std::vector<ui::TerminateReply>{ui::TerminateReply::cancel});
    EXPECT_TRUE(logContains("Cancelling termination — 1 peer(s) attached."));
    // The retiring flag outlives the refusal, so the last detach schedules the exit again.
    onMain([&] { delegate->lifecycle()->peerDetached(); });
    advance(300ms);
    EXPECT_EQ(replies, (std::vector<ui::TerminateReply>{ui::TerminateReply::cancel, ui::TerminateReply::now}));
}

}  // namespace
}  // namespace corvane::networkhost
