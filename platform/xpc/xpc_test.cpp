#include "platform/xpc/xpc.h"
#include "platform/xpc/xpc_frame.h"
#include "platform/xpc/xpc_memory.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/files.h"
#include "platform/foundation/folders.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/launchd.h"
#include "platform/security/security.h"
#include "platform/testsupport/temp_home.h"
#include "platform/testsupport/unix_socket.h"

namespace corvane::xpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Data bytes(std::string_view text) { return Data(text.begin(), text.end()); }
std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

// Whether a socket at `path` takes connections now (a connection made and
// closed at once).
bool acceptsConnections(const fs::path& path) {
    return platform::UniqueFd(testing::connectUnixSocket(path.string())).get() >= 0;
}

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    return dispatch::runMainLoopUntil(done, limit);
}

// The outcome of one call, filled on the connection's queue.
struct Outcome {
    int replies = 0;
    int errors = 0;
    Data reply;
    std::optional<platform::Error> error;
    bool done() const { return replies + errors > 0; }
};

void callInto(const std::shared_ptr<Connection>& connection, std::string method, Data argument,
              const std::shared_ptr<Outcome>& outcome) {
    connection->call(
        std::move(method), std::move(argument),
        [outcome](Data data) {
            ++outcome->replies;
            outcome->reply = std::move(data);
        },
        [outcome](const platform::Error& error) {
            ++outcome->errors;
            outcome->error = error;
        });
}

void expectConnectionError(const std::optional<platform::Error>& error, XPCErrorCode code, std::string_view reason) {
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->is(code)) << error->logDescription();
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->localizedDescription(), "Couldn't communicate with a helper application.");
    EXPECT_EQ(error->failureReason(), std::string(reason));
    EXPECT_EQ(error->recoverySuggestion(),
              "Try your operation again. If that fails, quit and relaunch the application and try again.");
}

// The test process, signed as the app: the peer both ends of a connection see.
void signThisProcessAsTheApp() {
    security::SigningInformation signedAsTheApp;
    signedAsTheApp.executable = "/Applications/Corvane.app/Contents/MacOS/Corvane";
    signedAsTheApp.installedTree = "/Applications/Corvane.app";
    signedAsTheApp.identifier = "com.halvorn.corvane";
    signedAsTheApp.teamIdentifier = std::string(security::kDefaultTeamIdentifier);
    security::security_testing::setSigningInformationOverride(::getpid(), signedAsTheApp);
}

// Its own HOME and system root, a fresh service name, and a listener on the
// main queue whose accepted connections the test can reach.
class XPCTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& connection : accepted_) connection->invalidate();
        if (listener_) listener_->invalidate();
        xpc_testing::setPeerUidOverride(std::nullopt);
        security::security_testing::clearOverrides();
        runUntil([] { return false; }, 20ms);  // let the invalidations run
    }

    // `queue` serves the listener and its connections: off the main queue
    // when the test's own thread blocks on a call.
    void listen(Interface interface, std::optional<dispatch::Queue> queue = std::nullopt) {
        listener_ = Listener::forService(name_);
        if (queue) listener_->setQueue(*queue);
        listener_->setDelegate([this, interface](const std::shared_ptr<Connection>& connection) {
            connection->setExportedInterface(interface);
            connection->setInvalidationHandler([counts = counts_] { ++counts->acceptedInvalidations; });
            std::lock_guard lock(acceptedMutex_);
            accepted_.push_back(connection);
            return true;
        });
        listener_->resume();
    }

    std::shared_ptr<Connection> client(Interface interface = {}) {
        auto connection = Connection::toService(name_);
        connection->setExportedInterface(std::move(interface));
        connection->setInvalidationHandler([counts = counts_] { ++counts->invalidations; });
        connection->setInterruptionHandler([counts = counts_] { ++counts->interruptions; });
        return connection;
    }

    static Interface echoInterface() {
        Interface interface;
        interface.addCall("echo", [](Data argument, Reply reply) {
            reply(argument);
            reply(bytes("twice"));  // a second send is ignored
            EXPECT_TRUE(reply.wasSent());
        });
        interface.addCall("never", [](Data, Reply) {});
        return interface;
    }

    testing::TempHome home_;
    static inline int counter_ = 0;
    std::string name_ = "com.halvorn.test." + std::to_string(::getpid()) + "." + std::to_string(++counter_);
    std::shared_ptr<Listener> listener_;
    std::mutex acceptedMutex_;
    std::vector<std::shared_ptr<Connection>> accepted_;
    // The handlers count into this, never into the test: a connection's
    // handler can run after its test has ended, however long the test waits.
    struct Counts {
        std::atomic<int> acceptedInvalidations{0};
        std::atomic<int> invalidations{0};
        std::atomic<int> interruptions{0};
    };
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
    std::atomic<int>& acceptedInvalidations_ = counts_->acceptedInvalidations;
    std::atomic<int>& invalidations_ = counts_->invalidations;
    std::atomic<int>& interruptions_ = counts_->interruptions;
};

TEST_F(XPCTest, ACallIsAnsweredExactlyOnce) {
    listen(echoInterface());
    auto connection = client();
    connection->resume();

    auto answered = std::make_shared<Outcome>();
    callInto(connection, "echo", bytes("hello"), answered);
    auto unknown = std::make_shared<Outcome>();
    callInto(connection, "noSuchMethod", {}, unknown);
    ASSERT_TRUE(runUntil([&] { return answered->done() && unknown->done(); }));
    runUntil([] { return false; }, 100ms);  // room for a second answer to show up

    EXPECT_EQ(answered->replies, 1);
    EXPECT_EQ(answered->errors, 0);
    EXPECT_EQ(text(answered->reply), "hello");
    EXPECT_EQ(unknown->replies, 0);
    EXPECT_EQ(unknown->errors, 1);
    expectConnectionError(unknown->error, XPCErrorCode::replyInvalid,
                          "The connection to service named " + name_ + " received a reply that was invalid.");
    EXPECT_EQ(invalidations_ + interruptions_, 0);
    connection->invalidate();
    ASSERT_TRUE(runUntil([&] { return invalidations_ == 1; }));
}

// Bytes of `size` that differ from message to message (`seed`), so that a
// piece of one message found in another shows.
Data patterned(std::size_t size, unsigned seed) {
    Data data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 7 + seed * 13) % 251);
    return data;
}

// Small and large messages after one another on one connection, each way:
// a large one after small ones, small ones after a large one, one larger than
// any before, one just past a socket read's size, and all of them sent at
// once (so that one read brings the end of one message and the start of
// the next). Every reply is its call's argument, byte for byte.
TEST_F(XPCTest, SmallAndLargeMessagesOnOneConnectionArriveWhole) {
    listen(echoInterface());
    auto connection = client();
    connection->resume();
    const std::vector<std::size_t> sizes{5,         2u << 20, 100,      64 * 1024 + 11, 5u << 20,
                                         0,         3u << 20, 16 * 1024, 64 * 1024 - 1,  1};
    // One after another, each call once the last is answered.
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        SCOPED_TRACE(sizes[index]);
        const Data sent = patterned(sizes[index], static_cast<unsigned>(index));
        auto outcome = std::make_shared<Outcome>();
        callInto(connection, "echo", sent, outcome);
        ASSERT_TRUE(runUntil([&] { return outcome->done(); }, 30s));
        ASSERT_EQ(outcome->replies, 1);
        EXPECT_TRUE(outcome->reply == sent) << outcome->reply.size() << " bytes";
    }
    // All at once.
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        outcomes.push_back(std::make_shared<Outcome>());
        callInto(connection, "echo", patterned(sizes[index], static_cast<unsigned>(index + 100)), outcomes.back());
    }
    const auto allDone = [&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& outcome) { return outcome->done(); });
    };
    ASSERT_TRUE(runUntil(allDone, 60s));
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        SCOPED_TRACE(sizes[index]);
        ASSERT_EQ(outcomes[index]->replies, 1);
        EXPECT_TRUE(outcomes[index]->reply == patterned(sizes[index], static_cast<unsigned>(index + 100)));
    }
    EXPECT_EQ(invalidations_ + interruptions_, 0);
    connection->invalidate();
    ASSERT_TRUE(runUntil([&] { return invalidations_ == 1; }));
}

TEST_F(XPCTest, AReplyNeverSentFailsWhenThePeerGoesAndTheNextCallConnectsAnew) {
    listen(echoInterface());
    auto connection = client();
    connection->resume();
    auto waiting = std::make_shared<Outcome>();
    callInto(connection, "never", {}, waiting);
    ASSERT_TRUE(runUntil([&] { return accepted_.size() == 1 && connection->peer().has_value(); }));
    runUntil([] { return false; }, 50ms);
    EXPECT_FALSE(waiting->done());

    // The service side ends the connection: the client is interrupted, not
    // invalidated, and its waiting call fails.
    accepted_.front()->invalidate();
    ASSERT_TRUE(runUntil([&] { return waiting->done() && interruptions_ == 1; }));
    EXPECT_EQ(waiting->replies, 0);
    expectConnectionError(waiting->error, XPCErrorCode::connectionInterrupted,
                          "The connection to service named " + name_ + " was interrupted.");
    EXPECT_EQ(invalidations_, 0);
    EXPECT_FALSE(connection->isInvalidated());
    EXPECT_EQ(acceptedInvalidations_, 1);

    auto again = std::make_shared<Outcome>();
    callInto(connection, "echo", bytes("again"), again);
    ASSERT_TRUE(runUntil([&] { return again->done(); }));
    EXPECT_EQ(text(again->reply), "again");
    EXPECT_EQ(accepted_.size(), 2u);

    // A client that goes: the service's accepted connection ends for good,
    // and its own call to the client fails as invalid.
    auto serverCall = std::make_shared<Outcome>();
    callInto(accepted_.back(), "nothingExported", {}, serverCall);
    ASSERT_TRUE(runUntil([&] { return serverCall->done(); }));  // answered as an invalid reply
    auto unanswered = std::make_shared<Outcome>();
    connection->invalidate();
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 2; }));
    EXPECT_TRUE(accepted_.back()->isInvalidated());
    callInto(accepted_.back(), "wait", {}, unanswered);
    ASSERT_TRUE(runUntil([&] { return unanswered->done(); }));
    expectConnectionError(unanswered->error, XPCErrorCode::connectionInvalid,
                          "The connection to service named " + name_ + " was invalidated.");
}

// A service process ended by its pid while a call waits for its reply.
TEST_F(XPCTest, AServiceProcessThatDiesInterruptsItsWaitingCalls) {
    pid_t pid = -1;
    std::string program = CORVANE_XPC_TEST_SERVICE;
    std::vector<char*> argv = {program.data(), name_.data(), nullptr};
    posix_spawnattr_t attributes;
    platform::initChildSpawnAttributes(&attributes);
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attributes);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid <= 0) return;  // never a group or every process
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaper{pid};
    // The name appears only once the service listens: a call made as soon as
    // it shows finds the service.
    ASSERT_TRUE(runUntil([&] { return fs::exists(serviceSocketPath(name_)); }));

    auto connection = client();
    connection->resume();
    auto served = std::make_shared<Outcome>();
    callInto(connection, "pid", {}, served);
    ASSERT_TRUE(runUntil([&] { return served->done(); }));
    EXPECT_EQ(text(served->reply), std::to_string(pid));
    ASSERT_TRUE(connection->peer().has_value());
    EXPECT_EQ(connection->peer()->pid, pid);

    auto waiting = std::make_shared<Outcome>();
    callInto(connection, "never", {}, waiting);
    runUntil([] { return false; }, 50ms);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(runUntil([&] { return waiting->done(); }));
    expectConnectionError(waiting->error, XPCErrorCode::connectionInterrupted,
                          "The connection to service named " + name_ + " was interrupted.");
    EXPECT_EQ(interruptions_, 1);
    ::waitpid(pid, nullptr, 0);
    reaper.pid = -1;

    // Gone for good and registered nowhere: the next call invalidates at once.
    auto afterwards = std::make_shared<Outcome>();
    callInto(connection, "echo", {}, afterwards);
    ASSERT_TRUE(runUntil([&] { return afterwards->done(); }));
    EXPECT_TRUE(afterwards->error && afterwards->error->is(XPCErrorCode::connectionInvalid));
    EXPECT_EQ(invalidations_, 1);
}

TEST_F(XPCTest, EventsAndCallsFlowTheOtherWayOnTheSameConnection) {
    Interface service;
    service.addCall("subscribe", [](Data argument, Reply reply) {
        auto connection = Connection::current();
        ASSERT_TRUE(connection);
        for (int i = 0; i < 3; ++i) connection->send("didReceiveEvent", bytes(text(argument) + std::to_string(i)));
        // A call into the client, answered there, before the subscriber's reply.
        connection->call(
            "confirm", bytes("?"), [reply](Data answer) { reply(answer); },
            [reply](const platform::Error&) { reply(bytes("failed")); });
    });
    // Events sent, then the reply at once: they still arrive before it.
    service.addCall("publish", [](Data argument, Reply reply) {
        auto connection = Connection::current();
        ASSERT_TRUE(connection);
        for (int i = 0; i < 2; ++i) connection->send("didReceiveEvent", bytes(text(argument) + std::to_string(i)));
        reply(bytes("published"));
    });
    listen(service);

    std::vector<std::string> events;
    Interface listener;
    listener.addOneWay("didReceiveEvent", [&](Data event) { events.push_back(text(event)); });
    listener.addCall("confirm", [&](Data argument, Reply reply) {
        EXPECT_TRUE(Connection::current());
        reply(bytes(text(argument) + "!" + std::to_string(events.size())));
    });
    auto connection = client(listener);
    connection->resume();
    EXPECT_FALSE(Connection::current());

    auto subscribed = std::make_shared<Outcome>();
    callInto(connection, "subscribe", bytes("vm"), subscribed);
    ASSERT_TRUE(runUntil([&] { return subscribed->done(); }));
    EXPECT_EQ(events, (std::vector<std::string>{"vm0", "vm1", "vm2"}));
    EXPECT_EQ(text(subscribed->reply), "?!3");

    std::vector<std::string> seenAtReply;
    auto published = std::make_shared<Outcome>();
    connection->call(
        "publish", bytes("state"),
        [&, published](Data reply) {
            seenAtReply = events;
            published->reply = std::move(reply);
            ++published->replies;
        },
        [published](const platform::Error& error) {
            published->error = error;
            ++published->errors;
        });
    ASSERT_TRUE(runUntil([&] { return published->done(); }));
    EXPECT_EQ(text(published->reply), "published");
    EXPECT_EQ(seenAtReply, (std::vector<std::string>{"vm0", "vm1", "vm2", "state0", "state1"}));
}

TEST_F(XPCTest, PeersAreTheKernelsCredentialsUnlessOverridden) {
    listen(echoInterface());
    auto connection = client();
    EXPECT_FALSE(connection->peer());
    connection->resume();
    ASSERT_TRUE(runUntil([&] { return connection->peer() && accepted_.size() == 1 && accepted_[0]->peer(); }));
    for (const auto& peer : {*connection->peer(), *accepted_[0]->peer()}) {
        EXPECT_EQ(peer.uid, ::geteuid());
        EXPECT_EQ(peer.gid, ::getegid());
        EXPECT_EQ(peer.pid, ::getpid());
    }

    xpc_testing::setPeerUidOverride(4242);
    auto other = client();
    other->resume();
    ASSERT_TRUE(runUntil([&] { return other->peer() && accepted_.size() == 2; }));
    EXPECT_EQ(other->peer()->uid, 4242u);
    EXPECT_EQ(accepted_[1]->peer()->uid, 4242u);
    EXPECT_EQ(accepted_[1]->peer()->pid, ::getpid());
    connection->invalidate();
    other->invalidate();
}

// The peer is this process; the signing hook changes what it is between
// two messages.
TEST_F(XPCTest, ThePinnedRequirementIsCheckedOnEveryMessage) {
    listen(echoInterface());
    signThisProcessAsTheApp();

    auto connection = client();
    EXPECT_THROW(connection->setCodeSigningRequirement("anchor apple generic and"), platform::Error);
    connection->setCodeSigningRequirement(R"(anchor apple generic and identifier "com.halvorn.corvane")");
    connection->resume();
    auto first = std::make_shared<Outcome>();
    callInto(connection, "echo", bytes("one"), first);
    ASSERT_TRUE(runUntil([&] { return first->done(); }));
    EXPECT_EQ(text(first->reply), "one");

    // The same peer, now something else: its next message is refused.
    security::security_testing::setSigningInformationOverride(::getpid(), std::nullopt);
    auto second = std::make_shared<Outcome>();
    callInto(connection, "echo", bytes("two"), second);
    ASSERT_TRUE(runUntil([&] { return second->done() && invalidations_ == 1; }));
    EXPECT_EQ(second->replies, 0);
    expectConnectionError(second->error, XPCErrorCode::codeSigningRequirementFailure,
                          "The peer of the connection to service named " + name_ +
                              " failed the code-signing requirement.");
    EXPECT_TRUE(connection->isInvalidated());
    EXPECT_EQ(interruptions_, 0);
    // The service side sees its peer close.
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 1; }));
}

TEST_F(XPCTest, SocketPathsFallBackWhenTheHomePathIsTooLong) {
    const auto uid = std::to_string(::getuid());
    const fs::path fallback = home_.systemRoot() / "tmp" / ("corvane-" + uid) / "xpc";
    const std::string name = "svc";
    const auto homeFor = [&](std::size_t socketPathBytes) {
        const std::size_t fixed = home_.home().native().size() + 2 + std::strlen(".corvane/xpc/") + name.size();
        return home_.home() / std::string(socketPathBytes - fixed, 'h');
    };
    struct Case {
        const char* what;
        std::size_t bytes;
        bool fallsBack;
    };
    const Case cases[] = {{"103 bytes", 103, false}, {"104 bytes", 104, true}, {"200 bytes", 200, true}};
    const char* savedHome = std::getenv("HOME");
    const std::string saved = savedHome ? savedHome : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path home = homeFor(c.bytes);
        ::setenv("HOME", home.c_str(), 1);
        const fs::path expected = c.fallsBack ? fallback / name : home / ".corvane/xpc" / name;
        EXPECT_EQ(serviceSocketPath(name), expected);
        EXPECT_FALSE(fs::exists(expected.parent_path()));  // creates nothing
    }
    EXPECT_EQ(serviceSocketPath(name, ServiceScope::privileged), home_.systemRoot() / "var/run/corvane/xpc" / name);

    // A listener and a client under a long home meet at the fallback.
    ::setenv("HOME", homeFor(150).c_str(), 1);
    listen(echoInterface());
    EXPECT_EQ(listener_->socketPath(), fallback / name_);
    struct stat info {};
    ASSERT_EQ(::stat(fallback.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(fallback.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto connection = client();
    connection->resume();
    auto answered = std::make_shared<Outcome>();
    callInto(connection, "echo", bytes("far"), answered);
    ASSERT_TRUE(runUntil([&] { return answered->done(); }));
    EXPECT_EQ(text(answered->reply), "far");
    connection->invalidate();
    listener_->invalidate();
    EXPECT_FALSE(fs::exists(fallback / name_));
    ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(XPCTest, AServiceNeitherListeningNorRegisteredInvalidatesAtOnce) {
    struct Case {
        const char* what;
        bool staleSocketFile;
    };
    for (const Case c : {Case{"no socket", false}, Case{"a socket nobody listens on", true}}) {
        SCOPED_TRACE(c.what);
        invalidations_ = 0;
        if (c.staleSocketFile) {
            listen(echoInterface());
            const fs::path path = listener_->socketPath();
            // Leave the file behind as a program that ended would.
            const fs::path kept = path.string() + ".kept";
            fs::rename(path, kept);
            listener_->invalidate();
            fs::rename(kept, path);
            ASSERT_TRUE(fs::exists(path));
        }
        const auto started = std::chrono::steady_clock::now();
        auto connection = client();
        connection->resume();
        EXPECT_TRUE(connection->isInvalidated());
        auto refused = std::make_shared<Outcome>();
        callInto(connection, "echo", {}, refused);
        ASSERT_TRUE(runUntil([&] { return refused->done() && invalidations_ == 1; }));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        expectConnectionError(refused->error, XPCErrorCode::connectionInvalid,
                              "The connection to service named " + name_ + " was invalidated.");
        EXPECT_EQ(interruptions_, 0);
        runUntil([] { return false; }, 20ms);
        EXPECT_EQ(invalidations_, 1);  // once
    }
}

TEST_F(XPCTest, ListenersRefuseANameServedElsewhereAndRemoveTheirSocket) {
    listen(echoInterface());
    auto second = Listener::forService(name_);
    try {
        second->resume();
        ADD_FAILURE() << "a second listener resumed";
    } catch (const platform::Error& error) {
        EXPECT_TRUE(error.is(std::errc::address_in_use)) << error.logDescription();
        EXPECT_EQ(error.localizedDescription(), "Another process already serves \"" + name_ + "\".");
    }
    EXPECT_TRUE(fs::exists(listener_->socketPath()));
    listener_->invalidate();
    EXPECT_FALSE(fs::exists(listener_->socketPath()));
}

// A listening socket made by another process (the init system's, passed to a
// daemon started by its socket) is served as the listener's own, and its file
// is left where it is when the listener stops.
TEST_F(XPCTest, AListenerServesASocketPassedToItAndLeavesItsFile) {
    listener_ = Listener::forService(name_);
    const fs::path path = listener_->socketPath();
    fs::create_directories(path.parent_path());
    platform::UniqueFd passed(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    ASSERT_EQ(::bind(passed.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(passed.get(), 8), 0);
    struct stat made {};
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    const Interface interface = echoInterface();
    listener_->setDelegate([this, interface](const std::shared_ptr<Connection>& connection) {
        connection->setExportedInterface(interface);
        std::lock_guard lock(acceptedMutex_);
        accepted_.push_back(connection);
        return true;
    });
    listener_->resume(std::move(passed));

    auto connection = client();
    connection->resume();
    auto answered = std::make_shared<Outcome>();
    callInto(connection, "echo", bytes("passed"), answered);
    ASSERT_TRUE(runUntil([&] { return answered->done(); }));
    EXPECT_EQ(text(answered->reply), "passed");
    connection->invalidate();

    listener_->invalidate();
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0) << "the passed socket's file was removed";
    EXPECT_EQ(after.st_ino, made.st_ino);
}

// A client that finds the service's socket can connect to it: the socket is
// made and listening under another name in its folder and then renamed, so
// the service's name never appears (as a made file) before it listens, and
// nothing else is left in the folder.
TEST_F(XPCTest, AServicesSocketTakesItsNameOnlyOnceItListens) {
    listen(echoInterface());  // makes the socket folder as listeners do
    const fs::path path = listener_->socketPath();
    listener_->invalidate();
    listener_.reset();
    ASSERT_FALSE(fs::exists(path));
    platform::UniqueFd changes(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(changes);
    ASSERT_GE(::inotify_add_watch(changes.get(), path.parent_path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
    for (int round = 0; round < 20; ++round) {
        auto listener = Listener::forService(name_);
        listener->setDelegate([](const std::shared_ptr<Connection>&) { return true; });
        std::thread resuming([&] { listener->resume(); });
        bool named = false, madeInPlace = false, connected = false;
        while (!named) {
            pollfd watched{changes.get(), POLLIN, 0};
            if (::poll(&watched, 1, 10000) != 1) break;
            alignas(inotify_event) char events[4096];
            const ssize_t got = ::read(changes.get(), events, sizeof events);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                if (event->len == 0 || path.filename() != event->name) continue;
                named = true;
                madeInPlace = (event->mask & IN_CREATE) != 0;
                // At once, as a client that watches the folder would.
                connected = acceptsConnections(path);
            }
        }
        resuming.join();
        ASSERT_TRUE(named) << "round " << round;
        EXPECT_FALSE(madeInPlace) << "round " << round;
        EXPECT_TRUE(connected) << "round " << round;
        std::vector<std::string> entries;
        for (const auto& entry : fs::directory_iterator(path.parent_path())) entries.push_back(entry.path().filename());
        EXPECT_EQ(entries, std::vector<std::string>{path.filename().string()}) << "round " << round;
        listener->invalidate();
        EXPECT_FALSE(fs::exists(path));
    }
}

// A raw peer that announces more than the limit: the connection ends before
// any of it is read.
TEST_F(XPCTest, AnOversizedLengthPrefixEndsTheConnection) {
    listen(echoInterface());
    const fs::path path = listener_->socketPath();
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::uint32_t length = static_cast<std::uint32_t>(kMaxMessageBytes) + 1;
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    ASSERT_EQ(::send(fd.get(), prefix, sizeof prefix, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 1; }));
    char byte = 0;
    EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);  // closed by the service, nothing sent

    // Exactly the limit is a length like any other: the service waits for the body.
    platform::UniqueFd fd2(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(fd2.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::uint32_t limit = static_cast<std::uint32_t>(kMaxMessageBytes);
    const std::uint8_t atLimit[4] = {static_cast<std::uint8_t>(limit >> 24), static_cast<std::uint8_t>(limit >> 16),
                                     static_cast<std::uint8_t>(limit >> 8), static_cast<std::uint8_t>(limit)};
    ASSERT_EQ(::send(fd2.get(), atLimit, sizeof atLimit, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(runUntil([&] { return accepted_.size() == 2; }));
    runUntil([] { return false; }, 100ms);
    EXPECT_EQ(acceptedInvalidations_, 1);
}

// A peer that writes its messages and hangs up at once, and one whose last
// message comes after the service had to wait for it: every message is
// handled, in the order sent, and the connection ends once the peer is gone.
TEST_F(XPCTest, MessagesAreHandledInOrderAndAHangUpEndsTheConnectionWhetherOrNotItWaited) {
    std::mutex mutex;
    std::vector<std::string> seen;
    Interface interface;
    interface.addOneWay("note", [&](Data argument) {
        std::lock_guard lock(mutex);
        seen.push_back(text(argument));
    });
    listen(interface, dispatch::Queue::serial("xpc test listener"));
    const auto message = [](std::string_view note) {
        std::vector<std::uint8_t> frame = encodeHead(FrameKind::oneWay, 0, "note", note.size());
        frame.insert(frame.end(), note.begin(), note.end());
        return frame;
    };
    const auto connectRaw = [&] {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, listener_->socketPath().c_str());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const auto sendAll = [](int fd, const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    };
    const auto seenNow = [&] {
        std::lock_guard lock(mutex);
        return seen;
    };

    {
        // Everything is in the socket, the end of file too, before the service looks.
        platform::UniqueFd fd = connectRaw();
        std::vector<std::uint8_t> all = message("a1");
        for (std::string_view note : {"a2", "a3"}) {
            const auto next = message(note);
            all.insert(all.end(), next.begin(), next.end());
        }
        sendAll(fd.get(), all);
    }
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 1; }));
    EXPECT_EQ(seenNow(), (std::vector<std::string>{"a1", "a2", "a3"}));

    platform::UniqueFd fd = connectRaw();
    const auto first = message("b1"), second = message("b2");
    // The second message in two pieces, the service waiting in between.
    sendAll(fd.get(), first);
    sendAll(fd.get(), std::vector<std::uint8_t>(second.begin(), second.begin() + 5));
    ASSERT_TRUE(runUntil([&] { return seenNow().size() == 4; }));
    runUntil([] { return false; }, 50ms);
    EXPECT_EQ(acceptedInvalidations_, 1);  // still connected
    sendAll(fd.get(), std::vector<std::uint8_t>(second.begin() + 5, second.end()));
    ASSERT_TRUE(runUntil([&] { return seenNow().size() == 5; }));
    fd.reset();
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 2; }));
    EXPECT_EQ(seenNow(), (std::vector<std::string>{"a1", "a2", "a3", "b1", "b2"}));
}

// A synchronous caller's call is the last message of its connection: the
// service ends the connection once the answer is out, without waiting for
// the caller to hang up. An answer that comes later ends it then; a call
// never answered leaves it to the hang-up; an ordinary call keeps it.
TEST_F(XPCTest, ALastCallsConnectionEndsOnceItsAnswerIsOut) {
    std::optional<Reply> held;  // on the main queue, which serves everything here
    Interface interface = echoInterface();
    interface.addCall("later", [&](Data, Reply reply) { held = std::move(reply); });
    listen(interface);
    const auto connectRaw = [&] {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, listener_->socketPath().c_str());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const auto sendCall = [](int fd, FrameKind kind, std::string_view method, std::string_view argument) {
        std::vector<std::uint8_t> frame = encodeHead(kind, 7, method, argument.size());
        frame.insert(frame.end(), argument.begin(), argument.end());
        ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    };
    // Everything the service sent up to its end of file: the answer's kind, id and data.
    const auto answerThenEnd = [](int fd) {
        std::vector<std::uint8_t> all;
        std::uint8_t chunk[4096];
        ssize_t got;
        while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) all.insert(all.end(), chunk, chunk + got);
        EXPECT_EQ(got, 0);
        EXPECT_GE(all.size(), 4 + kFrameHeaderBytes);
        if (all.size() < 4 + kFrameHeaderBytes) return std::string();
        auto frame = decodeFrame(all.data() + 4, all.size() - 4);
        if (!frame) return std::string("undecodable");
        return std::to_string(static_cast<int>(frame->kind)) + " " + std::to_string(frame->id) + " " +
               text(frame->data);
    };
    const auto stillOpen = [&](int ended) {
        runUntil([] { return false; }, 50ms);
        return acceptedInvalidations_ == ended;
    };

    platform::UniqueFd echo = connectRaw();
    sendCall(echo.get(), FrameKind::lastCall, "echo", "hi");
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 1; }));  // while the caller is still there
    EXPECT_EQ(answerThenEnd(echo.get()), "2 7 hi");

    platform::UniqueFd later = connectRaw();
    sendCall(later.get(), FrameKind::lastCall, "later", "");
    ASSERT_TRUE(runUntil([&] { return held.has_value(); }));
    EXPECT_TRUE(stillOpen(1));
    held->send(bytes("late"));
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 2; }));
    EXPECT_EQ(answerThenEnd(later.get()), "2 7 late");

    // A method nobody exports is answered with a failure, and that ends it too.
    platform::UniqueFd unknown = connectRaw();
    sendCall(unknown.get(), FrameKind::lastCall, "nobody", "");
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 3; }));
    EXPECT_EQ(answerThenEnd(unknown.get()), std::string("4 7 ") + std::string("\0\0\x10\x05", 4));

    for (const auto& [kind, method] : {std::pair{FrameKind::lastCall, "never"}, std::pair{FrameKind::call, "echo"}}) {
        SCOPED_TRACE(method);
        const int ended = acceptedInvalidations_;
        platform::UniqueFd open = connectRaw();
        sendCall(open.get(), kind, method, "x");
        ASSERT_TRUE(runUntil([&] { return accepted_.size() == static_cast<std::size_t>(ended + 1); }));
        EXPECT_TRUE(stillOpen(ended));
        open.reset();
        ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == ended + 1; }));
    }
}

// Connections served on one thread share its receive buffer between
// messages; one holding the start of a message keeps it while others come,
// are served and go on that thread, and its message arrives whole.
TEST_F(XPCTest, AConnectionWaitingForTheRestOfAMessageKeepsItWhileOthersAreServedOnItsThread) {
    std::vector<std::string> seen;  // on the main queue, which serves everything here
    Interface interface;
    interface.addOneWay("note", [&](Data argument) { seen.push_back(text(argument)); });
    listen(interface);
    const auto message = [](std::string_view note) {
        std::vector<std::uint8_t> frame = encodeHead(FrameKind::oneWay, 0, "note", note.size());
        frame.insert(frame.end(), note.begin(), note.end());
        return frame;
    };
    const auto connectRaw = [&] {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, listener_->socketPath().c_str());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const auto sendAll = [](int fd, const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    };

    std::string large(40'000, 'x');
    for (std::size_t i = 0; i < large.size(); i += 7) large[i] = static_cast<char>('a' + i % 26);
    const auto waiting = message(large);
    platform::UniqueFd holder = connectRaw();
    sendAll(holder.get(), std::vector<std::uint8_t>(waiting.begin(), waiting.begin() + 20'000));
    ASSERT_TRUE(runUntil([&] { return accepted_.size() == 1; }));
    runUntil([] { return false; }, 50ms);  // the service has read the first part and waits
    for (int i = 0; i < 3; ++i) {
        platform::UniqueFd passing = connectRaw();
        sendAll(passing.get(), message("passing " + std::to_string(i)));
        passing.reset();
        ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == i + 1; }));
    }
    sendAll(holder.get(), std::vector<std::uint8_t>(waiting.begin() + 20'000, waiting.end()));
    ASSERT_TRUE(runUntil([&] { return seen.size() == 4; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"passing 0", "passing 1", "passing 2", large}));
}

// Work asked for before resume() goes out with the connection's start, in
// the order it was asked for, ahead of everything asked for afterwards.
TEST_F(XPCTest, CallsMadeBeforeResumeGoOutFirstAndInOrder) {
    std::mutex mutex;
    std::vector<std::string> arrived;
    Interface interface;
    interface.addCall("echo", [&](Data argument, Reply reply) {
        {
            std::lock_guard lock(mutex);
            arrived.push_back(text(argument));
        }
        reply(argument);
    });
    listen(interface, dispatch::Queue::serial("xpc test listener"));
    auto connection = client();
    connection->setQueue(dispatch::Queue::global());
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (std::string_view note : {"1", "2", "3", "4"}) {
        if (note == "3") connection->resume();
        outcomes.push_back(std::make_shared<Outcome>());
        callInto(connection, "echo", bytes(note), outcomes.back());
    }
    ASSERT_TRUE(runUntil([&] {
        std::lock_guard lock(mutex);
        return arrived.size() == 4;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(arrived, (std::vector<std::string>{"1", "2", "3", "4"}));
    }
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& outcome) { return outcome->done(); });
    }));
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        EXPECT_EQ(outcomes[i]->replies, 1);
        EXPECT_EQ(text(outcomes[i]->reply), std::to_string(i + 1));
    }
    connection->invalidate();
}

// Connections that wait together, while the listener's queue (here the
// main queue, not running) is busy, are all taken when it comes free; one
// that comes alone after them is taken too and answered, and so is one that
// comes after that (each round ends with the listening socket looked at
// afresh, whether it ended on a crowd or on a lone connection).
TEST_F(XPCTest, ConnectionsThatWaitTogetherAreAllTakenAndSoAreLoneOnesAfterThem) {
    listen(echoInterface());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, listener_->socketPath().c_str());
    constexpr std::size_t kWaiting = 6;
    std::vector<platform::UniqueFd> waiting;
    for (std::size_t i = 0; i < kWaiting; ++i) {
        waiting.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(waiting.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    const auto acceptedCount = [this] {
        std::lock_guard lock(acceptedMutex_);
        return accepted_.size();
    };
    ASSERT_TRUE(runUntil([&] { return acceptedCount() == kWaiting; })) << acceptedCount();

    for (int lone = 0; lone < 2; ++lone) {
        SCOPED_TRACE(lone);
        auto connection = client();
        connection->resume();
        auto answered = std::make_shared<Outcome>();
        callInto(connection, "echo", bytes("alone"), answered);
        ASSERT_TRUE(runUntil([&] { return answered->done(); }));
        EXPECT_EQ(text(answered->reply), "alone");
        EXPECT_EQ(acceptedCount(), kWaiting + 1 + static_cast<std::size_t>(lone));
        connection->invalidate();
    }
}

TEST_F(XPCTest, ManyClientsAtOnceEachGetTheirOwnAnswer) {
    listen(echoInterface());
    constexpr int kClients = 48;
    std::mutex mutex;
    std::vector<std::string> answers(kClients);
    std::atomic<int> done{0};
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        auto connection = Connection::toService(name_);
        // Serial queues, the global queue and the main queue alike.
        connection->setQueue(i % 3 == 0   ? dispatch::Queue::serial("client " + std::to_string(i))
                             : i % 3 == 1 ? dispatch::Queue::global()
                                          : dispatch::Queue::main());
        connections.push_back(connection);
    }
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            auto& connection = connections[static_cast<std::size_t>(i)];
            connection->resume();
            for (int round = 0; round < 5; ++round)
                connection->call(
                    "echo", bytes("client " + std::to_string(i) + " round " + std::to_string(round)),
                    [&, i, round](Data reply) {
                        std::lock_guard lock(mutex);
                        if (round == 4) answers[static_cast<std::size_t>(i)] = text(reply);
                        ++done;
                    },
                    [&](const platform::Error& error) {
                        ADD_FAILURE() << error.logDescription();
                        ++done;
                    });
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(runUntil([&] { return done == kClients * 5; }, 20s)) << done;
    for (int i = 0; i < kClients; ++i)
        EXPECT_EQ(answers[static_cast<std::size_t>(i)], "client " + std::to_string(i) + " round 4");
    for (auto& connection : connections) connection->invalidate();
}

// A connection whose first request takes long holds up no other: the
// listener goes on accepting while it is served, on the pool's serial queues
// as on the socket queues (whose one calm thread the slow request holds
// until their pool adds another). The slow request blocks its queue until
// the quick one, sent once it is under way, has been answered.
TEST_F(XPCTest, ALongFirstRequestDoesNotHoldUpTheNextConnection) {
    std::mutex mutex;
    std::condition_variable changed;
    bool slowStarted = false;
    bool quickAnswered = false;
    Interface interface;
    interface.addCall("slow", [&](Data, Reply reply) {
        std::unique_lock lock(mutex);
        slowStarted = true;
        changed.notify_all();
        const bool afterQuick = changed.wait_for(lock, 20s, [&] { return quickAnswered; });
        reply(bytes(afterQuick ? "after quick" : "in vain"));
    });
    interface.addCall("quick", [](Data, Reply reply) { reply(bytes("quick")); });
    using MakeQueue = dispatch::Queue (*)(std::string);
    const std::pair<const char*, MakeQueue> kinds[] = {{"serial", &dispatch::Queue::serial},
                                                       {"socket", &dispatch::Queue::socketSerial}};
    for (const auto& entry : kinds) {
        SCOPED_TRACE(entry.first);
        const MakeQueue makeQueue = entry.second;
        {
            std::lock_guard lock(mutex);
            slowStarted = quickAnswered = false;
        }
        listener_ = Listener::forService(name_);
        listener_->setQueue(makeQueue("listener"));
        listener_->setDelegate([interface, makeQueue](const std::shared_ptr<Connection>& connection) {
            connection->setQueue(makeQueue("connection"));  // one each, as the service does
            connection->setExportedInterface(interface);
            return true;
        });
        listener_->resume();

        std::thread slowCaller([&] {
            auto slow = Connection::toService(name_);
            EXPECT_EQ(text(slow->callSynchronously("slow", {}, 30s).value_or(Data())), "after quick");
        });
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return slowStarted; }));
        }
        auto quick = Connection::toService(name_);
        EXPECT_EQ(text(quick->callSynchronously("quick", {}, 10s).value_or(Data())), "quick");
        {
            std::lock_guard lock(mutex);
            quickAnswered = true;
        }
        changed.notify_all();
        slowCaller.join();
        listener_->invalidate();
    }
}

// Thirty-two command-line callers at once, each on a connection of its own,
// against a listener on the socket queues, while one request blocks its
// queue until they are all answered: each gets its own answer, and none
// waits for the blocked one.
TEST_F(XPCTest, OnSocketQueuesManyCallersGetTheirOwnAnswersWhileARequestBlocks) {
    std::mutex mutex;
    std::condition_variable released;
    bool quickOnesDone = false;
    Interface interface = echoInterface();
    interface.addCall("blocking", [&](Data, Reply reply) {
        std::unique_lock lock(mutex);
        const bool sawThemDone = released.wait_for(lock, 20s, [&] { return quickOnesDone; });
        reply(bytes(sawThemDone ? "after them" : "in vain"));
    });
    listener_ = Listener::forService(name_);
    listener_->setQueue(dispatch::Queue::socketSerial("listener"));
    listener_->setDelegate([interface](const std::shared_ptr<Connection>& connection) {
        connection->setQueue(dispatch::Queue::socketSerial("connection"));
        connection->setExportedInterface(interface);
        return true;
    });
    listener_->resume();

    std::string blockedAnswer;
    std::thread blockedCaller([&] {
        auto connection = Connection::toService(name_);
        blockedAnswer = text(connection->callSynchronously("blocking", {}, 30s).value_or(Data()));
    });
    constexpr int kCallers = 32;
    constexpr int kRounds = 5;
    std::vector<std::vector<std::string>> answers(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                auto connection = Connection::toService(name_);
                const std::string sent = "caller " + std::to_string(i) + " round " + std::to_string(round);
                answers[static_cast<std::size_t>(i)].push_back(
                    text(connection->callSynchronously("echo", bytes(sent), 20s).value_or(Data())));
            }
        });
    for (auto& caller : callers) caller.join();
    {
        std::lock_guard lock(mutex);
        quickOnesDone = true;
    }
    released.notify_all();
    blockedCaller.join();
    EXPECT_EQ(blockedAnswer, "after them");
    for (int i = 0; i < kCallers; ++i)
        for (int round = 0; round < kRounds; ++round)
            EXPECT_EQ(answers[static_cast<std::size_t>(i)][static_cast<std::size_t>(round)],
                      "caller " + std::to_string(i) + " round " + std::to_string(round));
}

// ----- Synchronous calls ----------------------------------------------------------------------

class XPCSynchronousTest : public XPCTest {
protected:
    // The service runs on a serial queue: the test's thread blocks in the call.
    void SetUp() override {
        Interface interface = echoInterface();
        // A one-way message ahead of the reply: the caller drops it.
        interface.addCall("chatty", [](Data argument, Reply reply) {
            Connection::current()->send("didReceiveEvent", bytes("noise"));
            reply(argument);
        });
        interface.addCall("hangUp", [](Data, Reply) { Connection::current()->invalidate(); });
        // The shared text the argument names by its index.
        interface.addCall("shared", [](Data argument, Reply reply) {
            reply.sendShared(sharedTexts().at(std::stoul(text(argument))));
        });
        // A large text of this test's own, whose memory no reply has asked for yet.
        interface.addCall("fresh", [fresh = fresh_](Data, Reply reply) { reply.sendShared(fresh); });
        // The same for a text large enough that making its memory takes a while.
        interface.addCall("fresh large", [large = freshLarge_](Data, Reply reply) { reply.sendShared(large); });
        listen(interface, dispatch::Queue::serial("sync service"));
    }

    std::shared_ptr<const SharedText> freshLarge_ = [] {
        std::string content(48u << 20, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 241);
        return std::make_shared<const SharedText>(std::move(content));
    }();

    std::shared_ptr<const SharedText> fresh_ = [] {
        std::string content(3u << 20, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
        return std::make_shared<const SharedText>(std::move(content));
    }();

    // Replies that many calls share: empty, small, larger than a socket takes at once.
    static const std::vector<std::shared_ptr<const SharedText>>& sharedTexts() {
        static const auto* texts = [] {
            auto* made = new std::vector<std::shared_ptr<const SharedText>>();
            for (const std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{5u << 20}}) {
                std::string content(size, '\0');
                for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 251);
                made->push_back(std::make_shared<const SharedText>(std::move(content)));
            }
            return made;
        }();
        return *texts;
    }
};

TEST_F(XPCSynchronousTest, TheCallersThreadGetsTheReplyAndTheConnectionEnds) {
    for (const std::string method : {"echo", "chatty"}) {
        SCOPED_TRACE(method);
        const int invalidationsBefore = invalidations_;
        auto connection = client();
        const auto reply = connection->callSynchronously(method, bytes("hello " + method), 5s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(text(*reply), "hello " + method);
        EXPECT_TRUE(connection->isInvalidated());
        // The handler still runs once, on the connection's queue.
        ASSERT_TRUE(runUntil([&] { return invalidations_ == invalidationsBefore + 1; }));
        runUntil([] { return false; }, 20ms);
        EXPECT_EQ(invalidations_, invalidationsBefore + 1);
        EXPECT_EQ(interruptions_, 0);
    }
    // The service saw each socket close.
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 2; }));
}

// Replies smaller and larger than what the caller reads ahead of a message
// (16 KiB), and one of several megabytes, come back whole.
TEST_F(XPCSynchronousTest, RepliesOfEverySizeComeBackWhole) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{16 * 1024 - 40}, std::size_t{16 * 1024 + 7},
                                   std::size_t{3u << 20}}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
        const auto reply = client()->callSynchronously("chatty", bytes(content), 10s);
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(text(*reply) == content) << reply->size() << " bytes";
    }
}

// A caller that keeps one buffer for its calls gets each reply whole in it,
// nothing of an earlier, longer reply left behind, and a reply no larger
// than one before in the memory it already had.
TEST_F(XPCSynchronousTest, AKeptReplyBufferHoldsEachReplyWhole) {
    Data buffer;
    std::size_t largest = 0;
    const std::uint8_t* largestAt = nullptr;
    const std::vector<std::size_t> sizes{5, 2u << 20, 100, 0, 5u << 20, 16 * 1024 + 7, 3u << 20, 1};
    for (std::size_t index = 0; index < sizes.size(); ++index) {
        SCOPED_TRACE(sizes[index]);
        const Data sent = patterned(sizes[index], static_cast<unsigned>(index));
        // "chatty" sends a message ahead of its reply, read into the same buffer.
        ASSERT_TRUE(client()->callSynchronously("chatty", sent, 20s, buffer));
        EXPECT_TRUE(buffer == sent) << buffer.size() << " bytes";
        if (sizes[index] > largest) {
            largest = sizes[index];
            largestAt = buffer.data();
        } else if (sizes[index] > 0) {
            EXPECT_EQ(buffer.data(), largestAt);
        }
    }
}

// One text sent as the reply of many calls at once reaches each caller
// whole and stays as it was.
TEST_F(XPCSynchronousTest, ASharedReplyReachesEveryCallerWhole) {
    const auto& texts = sharedTexts();
    std::vector<std::string> before;
    for (const auto& shared : texts) before.push_back(shared->bytes());
    constexpr int kCallers = 4;
    std::vector<std::vector<std::string>> answers(kCallers);
    std::vector<std::thread> callers;
    for (int caller = 0; caller < kCallers; ++caller)
        callers.emplace_back([&, caller] {
            for (std::size_t index = 0; index < texts.size(); ++index) {
                const auto reply = client()->callSynchronously("shared", bytes(std::to_string(index)), 20s);
                answers[static_cast<std::size_t>(caller)].push_back(reply ? text(*reply) : "no reply");
            }
        });
    for (auto& thread : callers) thread.join();
    for (const auto& mine : answers) {
        ASSERT_EQ(mine.size(), texts.size());
        for (std::size_t index = 0; index < texts.size(); ++index)
            EXPECT_TRUE(mine[index] == before[index]) << index << ": " << mine[index].size() << " bytes";
    }
    for (std::size_t index = 0; index < texts.size(); ++index) EXPECT_TRUE(texts[index]->bytes() == before[index]);
}

TEST_F(XPCSynchronousTest, FailuresAreTheConnectionsErrorsAndSilenceIsNoValue) {
    signThisProcessAsTheApp();

    struct Case {
        const char* name;
        std::string method;
        std::string requirement;  // pinned when not empty
        std::optional<XPCErrorCode> error;  // none: no reply within the limit
        std::string reason;
    };
    const Case cases[] = {
        {"a method the service doesn't offer", "missing", "", XPCErrorCode::replyInvalid,
         "The connection to service named " + name_ + " received a reply that was invalid."},
        {"the service closes before replying", "hangUp", "", XPCErrorCode::connectionInterrupted,
         "The connection to service named " + name_ + " was interrupted."},
        {"the service never replies", "never", "", std::nullopt, ""},
        {"the peer fails the pinned requirement", "echo", R"(identifier "com.halvorn.corvane.service")",
         XPCErrorCode::codeSigningRequirementFailure,
         "The peer of the connection to service named " + name_ + " failed the code-signing requirement."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = client();
        if (!c.requirement.empty()) connection->setCodeSigningRequirement(c.requirement);
        const auto started = std::chrono::steady_clock::now();
        std::optional<platform::Error> error;
        std::optional<Data> reply;
        try {
            reply = connection->callSynchronously(c.method, bytes("x"), 300ms);
        } catch (const platform::Error& thrown) {
            error = thrown;
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(reply.has_value());
        EXPECT_TRUE(connection->isInvalidated());
        if (c.error) {
            expectConnectionError(error, *c.error, c.reason);
            EXPECT_LT(waited, 300ms);  // at once, not at the limit
        } else {
            EXPECT_FALSE(error.has_value());
            EXPECT_GE(waited, 300ms);
            EXPECT_LT(waited, 3s);
        }
    }
}

TEST_F(XPCSynchronousTest, AServiceNeitherListeningNorRegisteredFailsAtOnce) {
    auto connection = Connection::toService(name_ + ".nobody");
    const auto started = std::chrono::steady_clock::now();
    std::optional<platform::Error> error;
    try {
        (void)connection->callSynchronously("echo", {}, 10s);
    } catch (const platform::Error& thrown) {
        error = thrown;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    expectConnectionError(error, XPCErrorCode::connectionInvalid,
                          "The connection to service named " + name_ + ".nobody was invalidated.");
}

TEST_F(XPCSynchronousTest, OnlyAConnectionNeverResumedCallsSynchronously) {
    auto resumed = client();
    resumed->resume();
    EXPECT_THROW((void)resumed->callSynchronously("echo", {}, 1s), std::logic_error);
    auto used = client();
    ASSERT_TRUE(used->callSynchronously("echo", bytes("once"), 5s).has_value());
    EXPECT_THROW((void)used->callSynchronously("echo", {}, 1s), std::logic_error);
    resumed->invalidate();
}

// A service of the test's own at `path`, listening; invalid when it can't.
platform::UniqueFd listenRaw(const fs::path& path) {
    fs::create_directories(path.parent_path());
    platform::UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (::bind(server.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server.get(), 4) != 0)
        return {};
    return server;
}

// A peer that answers with a length no message may have: the caller reserves
// nothing for it and fails.
TEST_F(XPCTest, ASynchronousCallRefusesAnOversizedReplyPrefix) {
    const fs::path path = serviceSocketPath(name_);
    const platform::UniqueFd server = listenRaw(path);
    ASSERT_TRUE(server);
    std::thread peer([&] {
        platform::UniqueFd client(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const std::uint32_t length = static_cast<std::uint32_t>(kMaxMessageBytes) + 1;
        const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        (void)::send(client.get(), prefix, sizeof prefix, MSG_NOSIGNAL);
        char byte = 0;
        (void)::recv(client.get(), &byte, 1, 0);  // until the caller closes
    });
    auto connection = Connection::toService(name_);
    std::optional<platform::Error> error;
    try {
        (void)connection->callSynchronously("echo", bytes("x"), 5s);
    } catch (const platform::Error& thrown) {
        error = thrown;
    }
    peer.join();
    ::unlink(path.c_str());
    expectConnectionError(error, XPCErrorCode::connectionInvalid,
                          "The connection to service named " + name_ + " was invalidated.");
}

// Everything a peer sent on `fd` until its end (or its reset), as it came.
std::vector<std::uint8_t> everythingUntilTheEnd(int fd) {
    std::vector<std::uint8_t> all;
    std::uint8_t chunk[4096];
    ssize_t got;
    while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) all.insert(all.end(), chunk, chunk + got);
    return all;
}

std::optional<platform::Error> errorOfSynchronousCall(Connection& connection, Data argument) {
    try {
        (void)connection.callSynchronously("echo", std::move(argument), 10s);
    } catch (const platform::Error& thrown) {
        return thrown;
    }
    return std::nullopt;
}

// A listener whose delegate refuses a peer tells it so, with one frame and
// nothing else, and serves it nothing: its calls fail as a refusal, told
// apart from a service that isn't there or went away.
TEST_F(XPCTest, ARefusedPeerIsToldSoAndServedNothing) {
    std::atomic<int> asked{0}, served{0};
    Interface interface;
    interface.addCall("echo", [&served](Data argument, Reply reply) {
        ++served;
        reply(argument);
    });
    listener_ = Listener::forService(name_);
    listener_->setQueue(dispatch::Queue::socketSerial("refusing listener"));
    listener_->setDelegate([&, interface](const std::shared_ptr<Connection>& connection) {
        connection->setExportedInterface(interface);
        ++asked;
        return false;
    });
    listener_->resume();
    const std::string reason = "The service named " + name_ + " refused the connection.";

    // An asynchronous client: its call fails, and the connection is over.
    auto connection = client();
    connection->resume();
    auto refused = std::make_shared<Outcome>();
    callInto(connection, "echo", bytes("hi"), refused);
    ASSERT_TRUE(runUntil([&] { return refused->done() && invalidations_ == 1; }));
    expectConnectionError(refused->error, XPCErrorCode::connectionInvalid, reason);
    EXPECT_TRUE(isRefusal(*refused->error));
    EXPECT_EQ(interruptions_, 0);

    // A synchronous call, small, and one too large for the socket to take
    // before the listener has refused and closed it.
    for (const std::size_t size : {std::size_t{2}, std::size_t{8} << 20}) {
        SCOPED_TRACE(size);
        auto synchronous = Connection::toService(name_);
        const auto error = errorOfSynchronousCall(*synchronous, Data(size, 'x'));
        expectConnectionError(error, XPCErrorCode::connectionInvalid, reason);
        if (error) {
            EXPECT_TRUE(isRefusal(*error));
        }
    }

    // On the wire: the refusal alone, then the end, whether or not the peer
    // had sent a call.
    const auto connectRaw = [&] {
        platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, listener_->socketPath().c_str());
        EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const std::vector<std::uint8_t> refusal{0, 0, 0, 11, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    platform::UniqueFd silent = connectRaw();
    EXPECT_EQ(everythingUntilTheEnd(silent.get()), refusal);
    platform::UniqueFd calling = connectRaw();
    std::vector<std::uint8_t> call = encodeHead(FrameKind::lastCall, 1, "echo", 2);
    call.push_back('h');
    call.push_back('i');
    // Refused and closed before the call is out, the call can't be sent;
    // the refusal is there all the same.
    const ssize_t sent = ::send(calling.get(), call.data(), call.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(sent == static_cast<ssize_t>(call.size()) || (sent < 0 && (errno == EPIPE || errno == ECONNRESET)))
        << sent << " " << std::strerror(errno);
    EXPECT_EQ(everythingUntilTheEnd(calling.get()), refusal);

    EXPECT_EQ(asked, 5);
    EXPECT_EQ(served, 0);
}

// A service that ends before it answers is no refusal; a refusal that isn't
// the listener's one frame, or one sent to a service, is a peer that isn't
// ours.
TEST_F(XPCTest, OnlyAListenersOwnRefusalReadsAsOne) {
    const fs::path path = serviceSocketPath(name_);
    const platform::UniqueFd server = listenRaw(path);
    ASSERT_TRUE(server);
    const std::vector<std::vector<std::uint8_t>> answers{
        {},                                                       // the service just ends
        encodeHead(FrameKind::refusal, 5, {}, 0),                 // with a call's id
        encodeHead(FrameKind::refusal, 0, "echo", 0),             // with a method
    };
    std::thread peer([&] {
        for (const auto& answer : answers) {
            platform::UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
            char byte = 0;
            (void)::recv(accepted.get(), &byte, 1, 0);  // the call is on its way
            if (!answer.empty()) (void)::send(accepted.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    });
    std::vector<std::optional<platform::Error>> errors;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        auto connection = Connection::toService(name_);
        errors.push_back(errorOfSynchronousCall(*connection, bytes("x")));
    }
    peer.join();
    ::unlink(path.c_str());
    expectConnectionError(errors[0], XPCErrorCode::connectionInterrupted,
                          "The connection to service named " + name_ + " was interrupted.");
    for (std::size_t i = 1; i < errors.size(); ++i) {
        SCOPED_TRACE(i);
        expectConnectionError(errors[i], XPCErrorCode::connectionInvalid,
                              "The connection to service named " + name_ + " was invalidated.");
    }
    for (const auto& error : errors) {
        if (error) {
            EXPECT_FALSE(isRefusal(*error));
        }
    }

    // Sent to a service, a refusal ends that connection.
    listen(echoInterface());
    platform::UniqueFd raw(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, listener_->socketPath().c_str());
    ASSERT_EQ(::connect(raw.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto refusal = encodeHead(FrameKind::refusal, 0, {}, 0);
    ASSERT_EQ(::send(raw.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL), static_cast<ssize_t>(refusal.size()));
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 1; }));
    EXPECT_TRUE(everythingUntilTheEnd(raw.get()).empty());
}

// ----- Replies in shared memory ---------------------------------------------------------------

// How many descriptors this process has open.
std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::string patternedText(std::size_t size, unsigned seed) {
    const Data data = patterned(size, seed);
    return std::string(data.begin(), data.end());
}

// Shared memory holding `bytes`, with `seals` added.
platform::UniqueFd memoryWith(std::string_view bytes, int seals) {
    platform::UniqueFd memory(::memfd_create("xpc-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_TRUE(memory);
    EXPECT_EQ(::write(memory.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (seals != 0) {
        EXPECT_EQ(::fcntl(memory.get(), F_ADD_SEALS, seals), 0);
    }
    return memory;
}

constexpr int kAllSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

// Sends `bytes` in one write, the descriptors `passing` passed with them.
void sendRawBytes(int socket, std::vector<std::uint8_t> bytes, const std::vector<int>& passing = {}) {
    iovec part{bytes.data(), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    if (!passing.empty()) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(passing.size() * sizeof(int));
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(passing.size() * sizeof(int));
        std::memcpy(CMSG_DATA(header), passing.data(), passing.size() * sizeof(int));
    }
    EXPECT_EQ(::sendmsg(socket, &message, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Sends one frame as a peer would, the descriptors `passing` passed with it.
void sendRawFrame(int socket, FrameKind kind, std::uint64_t id, std::string_view method, const Data& data,
                  const std::vector<int>& passing = {}) {
    std::vector<std::uint8_t> bytes = encodeHead(kind, id, method, data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    sendRawBytes(socket, std::move(bytes), passing);
}

// One whole frame from a peer, and the descriptors passed with it; none
// when the peer hung up first.
struct RawFrame {
    DecodedFrame frame;
    std::vector<platform::UniqueFd> passed;
};

bool receiveRaw(int socket, std::uint8_t* to, std::size_t size, std::vector<platform::UniqueFd>& passed) {
    for (std::size_t got = 0; got < size;) {
        iovec part{to + got, size - got};
        alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t read = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (read <= 0) return false;
        got += static_cast<std::size_t>(read);
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header))
            for (std::size_t at = 0; at < (header->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++at) {
                int descriptor = -1;
                std::memcpy(&descriptor, CMSG_DATA(header) + at * sizeof(int), sizeof descriptor);
                passed.emplace_back(descriptor);
            }
    }
    return true;
}

std::optional<RawFrame> readRawFrame(int socket) {
    RawFrame raw;
    std::uint8_t prefix[4];
    if (!receiveRaw(socket, prefix, 4, raw.passed)) return std::nullopt;
    const auto length = messageLength(prefix);
    if (!length) return std::nullopt;
    std::vector<std::uint8_t> body(*length);
    if (!receiveRaw(socket, body.data(), body.size(), raw.passed)) return std::nullopt;
    auto frame = decodeFrame(body.data(), body.size());
    if (!frame) return std::nullopt;
    raw.frame = std::move(*frame);
    return raw;
}

platform::UniqueFd rawConnect(const fs::path& path) {
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

// The bytes of shared memory as a peer reads them.
std::string contentOf(int memory) {
    struct stat info {};
    if (::fstat(memory, &info) != 0) return "(no memory)";
    std::string content(static_cast<std::size_t>(info.st_size), '\0');
    if (::pread(memory, content.data(), content.size(), 0) != info.st_size) return "(unreadable)";
    return content;
}

// Two calls answered one right after the other by one large shared reply
// (many requests at once answered by one reply, as the service's library
// is): the first goes inline while the reply's memory is made; the second,
// sent while it is being made, waits for it and passes it, where it copied
// all the bytes through the socket again.
TEST_F(XPCSynchronousTest, ASharedReplySentWhileItsMemoryIsMadeWaitsForItAndPassesIt) {
    ASSERT_EQ(freshLarge_->memory(), -1);
    const platform::UniqueFd raw = rawConnect(listener_->socketPath());
    // Both calls in one write, so that the service reads them together.
    std::vector<std::uint8_t> both = encodeHead(FrameKind::call, 1, "fresh large", 0);
    const std::vector<std::uint8_t> second = encodeHead(FrameKind::call, 2, "fresh large", 0);
    both.insert(both.end(), second.begin(), second.end());
    sendRawBytes(raw.get(), std::move(both));
    auto first = readRawFrame(raw.get());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->frame.id, 1u);
    EXPECT_EQ(first->frame.kind, FrameKind::reply);
    EXPECT_TRUE(text(first->frame.data) == freshLarge_->bytes()) << first->frame.data.size() << " bytes";
    auto then = readRawFrame(raw.get());
    ASSERT_TRUE(then.has_value());
    EXPECT_EQ(then->frame.id, 2u);
    EXPECT_EQ(then->frame.kind, FrameKind::replyInSharedMemory);
    ASSERT_EQ(then->passed.size(), 1u);
    EXPECT_EQ(::fcntl(then->passed[0].get(), F_GET_SEALS), kAllSeals);
    EXPECT_TRUE(contentOf(then->passed[0].get()) == freshLarge_->bytes());
}

// A reply waiting for a shared text's memory is called once it is made, and
// at once when it is made already.
TEST(XPCSharedText, WaitingForTheMemoryEndsWhenItIsMade) {
    const SharedText large(patternedText(kSharedMemoryBytes + 5, 3));
    int seenWaiting = -2;
    large.whenSealed([&] { seenWaiting = large.memory(); });
    EXPECT_EQ(seenWaiting, -2);
    large.seal();
    EXPECT_GE(seenWaiting, 0);
    int seenAfter = -2;
    large.whenSealed([&] { seenAfter = large.memory(); });
    EXPECT_EQ(seenAfter, large.memory());
}

// Shared text of 1 MiB or more is put once into sealed memory, close-on-exec,
// that nobody can change; smaller text never is.
TEST(XPCSharedText, LargeTextIsKeptInSealedMemory) {
    const std::string content = patternedText(kSharedMemoryBytes + 3, 7);
    const SharedText large(content);
    EXPECT_EQ(large.memory(), -1) << "made only when asked for";
    large.seal();
    ASSERT_GE(large.memory(), 0);
    const int memory = large.memory();
    large.seal();
    EXPECT_EQ(large.memory(), memory) << "made once";
    EXPECT_EQ(large.bytes(), content);
    EXPECT_TRUE(::fcntl(large.memory(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(::fcntl(large.memory(), F_GET_SEALS), kAllSeals);
    EXPECT_EQ(contentOf(large.memory()), content);
    EXPECT_LT(::pwrite(large.memory(), "x", 1, 0), 0);
    EXPECT_NE(::ftruncate(large.memory(), 1), 0);
    const SharedText smaller(patternedText(kSharedMemoryBytes - 1, 8));
    smaller.seal();
    EXPECT_EQ(smaller.memory(), -1);
}

// A descriptor is received close-on-exec and belongs to the frame that
// begins in the part of the stream its read brought; more than one at once
// is refused and closed.
TEST(XPCSharedText, APassedDescriptorIsClaimedOnlyByItsFrame) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    platform::UniqueFd sender(pair[0]), receiver(pair[1]);
    const std::size_t before = openDescriptors();
    const platform::UniqueFd memory = memoryWith("shared", kAllSeals);
    sendRawFrame(sender.get(), FrameKind::oneWay, 0, "ping", bytes("x"));
    PassedDescriptors passed;
    std::uint8_t buffer[256];
    const ssize_t first = receiveSome(receiver.get(), buffer, sizeof buffer, passed);
    ASSERT_GT(first, 0);
    const auto at = static_cast<std::uint64_t>(first);
    sendRawFrame(sender.get(), FrameKind::replyInSharedMemory, 1, {}, encodeSharedMemorySize(6), {memory.get()});
    const ssize_t second = receiveSome(receiver.get(), buffer, sizeof buffer, passed);
    ASSERT_EQ(second, static_cast<ssize_t>(4 + kFrameHeaderBytes + 8));
    EXPECT_EQ(passed.received(), at + static_cast<std::uint64_t>(second));
    EXPECT_FALSE(passed.stranded(at)) << "the frame before it can't have claimed it";
    EXPECT_TRUE(passed.stranded(passed.received())) << "unclaimed once its frame was read";
    EXPECT_FALSE(passed.claim(0)) << "a frame that began before its read";
    platform::UniqueFd claimed = passed.claim(at);
    ASSERT_TRUE(claimed);
    EXPECT_FALSE(passed.stranded(passed.received()));
    EXPECT_TRUE(::fcntl(claimed.get(), F_GETFD) & FD_CLOEXEC);
    Data read;
    EXPECT_TRUE(readSealedMemory(claimed.get(), 6, read));
    EXPECT_EQ(text(read), "shared");
    EXPECT_FALSE(readSealedMemory(claimed.get(), 7, read)) << "another size than declared";
    claimed.reset();

    const platform::UniqueFd other = memoryWith("other", kAllSeals);
    sendRawFrame(sender.get(), FrameKind::replyInSharedMemory, 2, {}, encodeSharedMemorySize(6),
                 {memory.get(), other.get()});
    errno = 0;
    EXPECT_EQ(receiveSome(receiver.get(), buffer, sizeof buffer, passed), -1);
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_FALSE(passed.claim(passed.received()));
    EXPECT_EQ(openDescriptors(), before + 2) << "only the sender's two memories are open";
}

// A shared text of 1 MiB or more goes inline with the first reply that sends
// it, which has its sealed memory made; from then on it goes to every
// caller as that memory, with a frame that declares it. A smaller one goes
// inline, with nothing passed. Nothing the callers were passed stays open.
TEST_F(XPCSynchronousTest, ALargeSharedReplyGoesToEveryCallerAsItsSealedMemory) {
    const auto& texts = sharedTexts();
    {
        // A call on the main queue first: what it sets up for good is open
        // before the count.
        auto warm = client();
        warm->resume();
        auto outcome = std::make_shared<Outcome>();
        callInto(warm, "echo", bytes("warm"), outcome);
        ASSERT_TRUE(runUntil([&] { return outcome->done(); }));
        warm->invalidate();
        ASSERT_TRUE(runUntil([&] { return invalidations_ == 1 && acceptedInvalidations_ == 1; }));
    }
    ASSERT_EQ(fresh_->memory(), -1);
    {
        const platform::UniqueFd raw = rawConnect(listener_->socketPath());
        sendRawFrame(raw.get(), FrameKind::call, 6, "fresh", {});
        auto first = readRawFrame(raw.get());
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->frame.kind, FrameKind::reply);
        EXPECT_TRUE(text(first->frame.data) == fresh_->bytes()) << first->frame.data.size() << " bytes";
        EXPECT_TRUE(first->passed.empty());
    }
    ASSERT_TRUE(runUntil([&] { return fresh_->memory() >= 0 && acceptedInvalidations_ == 2; }));
    const std::size_t before = openDescriptors();
    {
        const platform::UniqueFd raw = rawConnect(listener_->socketPath());
        sendRawFrame(raw.get(), FrameKind::call, 7, "fresh", {});
        auto large = readRawFrame(raw.get());
        ASSERT_TRUE(large.has_value());
        EXPECT_EQ(large->frame.kind, FrameKind::replyInSharedMemory);
        EXPECT_EQ(large->frame.id, 7u);
        EXPECT_TRUE(large->frame.data == encodeSharedMemorySize(fresh_->bytes().size()));
        ASSERT_EQ(large->passed.size(), 1u);
        EXPECT_EQ(::fcntl(large->passed[0].get(), F_GET_SEALS), kAllSeals);
        EXPECT_TRUE(contentOf(large->passed[0].get()) == fresh_->bytes());

        sendRawFrame(raw.get(), FrameKind::call, 8, "shared", bytes("1"));
        auto small = readRawFrame(raw.get());
        ASSERT_TRUE(small.has_value());
        EXPECT_EQ(small->frame.kind, FrameKind::reply);
        EXPECT_EQ(small->frame.id, 8u);
        EXPECT_EQ(text(small->frame.data), texts[1]->bytes());
        EXPECT_TRUE(small->passed.empty());
    }
    // Callers on the main queue, several at once, and synchronous ones
    // beside them, each with its buffer.
    auto connection = client();
    connection->resume();
    std::vector<std::shared_ptr<Outcome>> outcomes;
    for (int call = 0; call < 3; ++call) {
        outcomes.push_back(std::make_shared<Outcome>());
        callInto(connection, "fresh", {}, outcomes.back());
    }
    std::vector<Data> synchronous(3);
    std::vector<std::thread> callers;
    for (auto& reply : synchronous)
        callers.emplace_back([&] { (void)client()->callSynchronously("fresh", {}, 20s, reply); });
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(outcomes.begin(), outcomes.end(), [](const auto& outcome) { return outcome->done(); });
    }, 20s));
    for (auto& caller : callers) caller.join();
    for (const auto& outcome : outcomes) {
        EXPECT_EQ(outcome->replies, 1);
        EXPECT_TRUE(text(outcome->reply) == fresh_->bytes()) << outcome->reply.size() << " bytes";
    }
    for (const auto& reply : synchronous) EXPECT_TRUE(text(reply) == fresh_->bytes()) << reply.size() << " bytes";
    connection->invalidate();
    ASSERT_TRUE(runUntil([&] { return invalidations_ == 5 && acceptedInvalidations_ == 7; }));
    EXPECT_EQ(openDescriptors(), before);
}

// A peer that passes a descriptor with anything but a shared-memory reply (a
// call, a one-way message, two at once) is cut off: the service closes the
// connection with nothing sent, and keeps none of what was passed open,
// also when the message it came with is never finished.
TEST_F(XPCTest, AServiceCutsOffAPeerThatPassesADescriptorWithAnythingElse) {
    // Off the main queue: the test's thread waits for the service's replies.
    listen(echoInterface(), dispatch::Queue::serial("service"));
    {
        // A call and its reply, as any peer makes them: the service's
        // descriptors that last are open before the count.
        const platform::UniqueFd raw = rawConnect(listener_->socketPath());
        sendRawFrame(raw.get(), FrameKind::call, 1, "echo", bytes("plain"));
        auto reply = readRawFrame(raw.get());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(text(reply->frame.data), "plain");
    }
    ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == 1; }));
    const std::size_t before = openDescriptors();
    struct Case {
        const char* name;
        std::function<void(int socket, int memory)> send;
    };
    const Case cases[] = {
        {"a call", [](int socket, int memory) {
             sendRawFrame(socket, FrameKind::call, 2, "echo", bytes("with memory"), {memory});
         }},
        {"a one-way message after a call answered",
         [](int socket, int memory) {
             sendRawFrame(socket, FrameKind::call, 3, "echo", bytes("first"));
             auto reply = readRawFrame(socket);
             ASSERT_TRUE(reply.has_value());
             EXPECT_EQ(text(reply->frame.data), "first");
             sendRawFrame(socket, FrameKind::oneWay, 0, "event", bytes("with memory"), {memory});
         }},
        {"a shared-memory reply passing two", [](int socket, int memory) {
             sendRawFrame(socket, FrameKind::replyInSharedMemory, 4, {}, encodeSharedMemorySize(6), {memory, memory});
         }},
        {"the start of a long call, never finished",
         [](int socket, int memory) {
             std::vector<std::uint8_t> start = encodeHead(FrameKind::call, 5, "echo", 1u << 20);
             start.resize(start.size() + 100, 'x');
             sendRawBytes(socket, std::move(start), {memory});
         }},
        {"the middle of a long call's data, never finished",
         [](int socket, int memory) {
             std::vector<std::uint8_t> start = encodeHead(FrameKind::call, 6, "echo", 1u << 20);
             start.resize(start.size() + (200u << 10), 'x');
             sendRawBytes(socket, std::move(start));
             sendRawBytes(socket, std::vector<std::uint8_t>(10, 'y'), {memory});
         }},
    };
    int invalidated = acceptedInvalidations_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            const platform::UniqueFd memory = memoryWith("memory", kAllSeals);
            const platform::UniqueFd raw = rawConnect(listener_->socketPath());
            c.send(raw.get(), memory.get());
            ASSERT_TRUE(runUntil([&] { return acceptedInvalidations_ == invalidated + 1; }));
            ++invalidated;
            char byte = 0;
            EXPECT_EQ(::recv(raw.get(), &byte, 1, 0), 0) << "closed by the service, nothing sent";
        }
        EXPECT_EQ(openDescriptors(), before);
    }
}

// A caller, synchronous or not, whose service passes anything but the sealed
// memory its reply declares fails with the connection invalidated, and keeps
// nothing it was passed open; the same reply with the right memory arrives.
TEST_F(XPCTest, ACallerRefusesAReplyWhoseMemoryIsNotWhatItDeclares) {
    const std::string content = patternedText(2u << 20, 3);
    const Data declared = encodeSharedMemorySize(content.size());
    const fs::path plainFile = home_.home() / "plain";
    {
        std::ofstream out(plainFile, std::ios::binary);
        out << content;
    }
    struct Case {
        const char* name;
        std::function<void(int socket, std::uint64_t id)> answer;
    };
    const std::vector<Case> cases{
        {"sealed memory as declared",
         [&](int socket, std::uint64_t id) {
             const platform::UniqueFd memory = memoryWith(content, kAllSeals);
             sendRawFrame(socket, FrameKind::replyInSharedMemory, id, {}, declared, {memory.get()});
         }},
        {"unsealed memory",
         [&](int socket, std::uint64_t id) {
             const platform::UniqueFd memory = memoryWith(content, 0);
             sendRawFrame(socket, FrameKind::replyInSharedMemory, id, {}, declared, {memory.get()});
         }},
        {"memory that may still be written",
         [&](int socket, std::uint64_t id) {
             const platform::UniqueFd memory = memoryWith(content, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
             sendRawFrame(socket, FrameKind::replyInSharedMemory, id, {}, declared, {memory.get()});
         }},
        {"memory of another size than declared",
         [&](int socket, std::uint64_t id) {
             const platform::UniqueFd memory = memoryWith(content, kAllSeals);
             sendRawFrame(socket, FrameKind::replyInSharedMemory, id, {}, encodeSharedMemorySize(content.size() + 1),
                          {memory.get()});
         }},
        {"a file that isn't shared memory",
         [&](int socket, std::uint64_t id) {
             const platform::UniqueFd file(::open(plainFile.c_str(), O_RDONLY | O_CLOEXEC));
             sendRawFrame(socket, FrameKind::replyInSharedMemory, id, {}, declared, {file.get()});
         }},
        {"a declared memory that doesn't come",
         [&](int socket, std::uint64_t id) {
             sendRawFrame(socket, FrameKind::replyInSharedMemory, id, {}, declared);
         }},
        {"sealed memory with an inline reply",
         [&](int socket, std::uint64_t id) {
             const platform::UniqueFd memory = memoryWith(content, kAllSeals);
             sendRawFrame(socket, FrameKind::reply, id, {}, bytes("inline"), {memory.get()});
         }},
    };

    // The service: each connection's first call answered as its case says,
    // every case once for a synchronous caller and once for another.
    const fs::path path = serviceSocketPath(name_);
    const platform::UniqueFd server = listenRaw(path);
    ASSERT_TRUE(server);
    std::atomic<std::size_t> served{0};  // connections answered and closed
    std::thread service([&] {
        for (std::size_t round = 0; round < 2 * cases.size(); ++round) {
            {
                platform::UniqueFd peer(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (auto call = readRawFrame(peer.get())) {
                    cases[round / 2].answer(peer.get(), call->frame.id);
                    char byte = 0;
                    while (::recv(peer.get(), &byte, 1, 0) > 0) {
                    }  // until the caller hangs up
                }
            }
            ++served;
        }
    });

    std::size_t before = 0;
    int invalidated = 0;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        const bool accepted = index == 0;
        // Synchronous.
        std::optional<platform::Error> error;
        Data reply;
        try {
            EXPECT_TRUE(client()->callSynchronously("echo", bytes("x"), 20s, reply));
        } catch (const platform::Error& thrown) {
            error = thrown;
        }
        ASSERT_TRUE(runUntil([&] { return invalidations_ == invalidated + 1; }));
        ++invalidated;
        if (accepted) {
            EXPECT_FALSE(error.has_value()) << error->logDescription();
            EXPECT_TRUE(text(reply) == content) << reply.size() << " bytes";
        } else {
            expectConnectionError(error, XPCErrorCode::connectionInvalid,
                                  "The connection to service named " + name_ + " was invalidated.");
        }
        // On the connection's queue.
        auto connection = client();
        connection->resume();
        auto outcome = std::make_shared<Outcome>();
        callInto(connection, "echo", bytes("x"), outcome);
        ASSERT_TRUE(runUntil([&] { return outcome->done(); }, 20s));
        if (accepted) {
            EXPECT_EQ(outcome->replies, 1);
            EXPECT_TRUE(text(outcome->reply) == content) << outcome->reply.size() << " bytes";
            connection->invalidate();
        } else {
            expectConnectionError(outcome->error, XPCErrorCode::connectionInvalid,
                                  "The connection to service named " + name_ + " was invalidated.");
        }
        ASSERT_TRUE(runUntil([&] { return invalidations_ == invalidated + 1 && served == 2 * (index + 1); }));
        ++invalidated;
        // Counted once both ways had run: the socket pool and the main
        // queue keep what they made for the first. A refused connection's
        // socket is closed on the pool, which a busy machine may run after
        // the invalidation has come in: it must close, whenever it does.
        if (accepted) before = openDescriptors();
        else
            EXPECT_TRUE(runUntil([&] { return openDescriptors() == before; }))
                << openDescriptors() << " open against " << before;
    }
    service.join();
    ::unlink(path.c_str());
}

// ----- On-demand start ------------------------------------------------------------------------

fs::path platformTools() {
    return testing::testBinaryDirectory() / "Corvane.app/Contents/Resources/platform-tools";
}

class XPCOnDemandTest : public XPCTest {
protected:
    void SetUp() override { platform::setToolOverride("/sbin/launchd", platformTools() / "launchd"); }
    void TearDown() override {
        XPCTest::TearDown();
        if (auto pid = launchd::runningJobPid(label_)) {
            launchd::stopJob(label_);
            waitUntil([&] { return !platform::processIsRunning(*pid); });
        }
        if (auto state = platform::tryReadFile(launchd::supervisorStateDirectory() / "state.json")) {
            const auto json = nlohmann::json::parse(*state, nullptr, false);
            if (json.is_object() && json.contains("pid")) {
                const pid_t supervisor = json["pid"].get<pid_t>();
                if (supervisor > 0) {
                    ::kill(supervisor, SIGTERM);
                    waitUntil([&] { return !platform::processIsRunning(supervisor); });
                }
            }
        }
        platform::setToolOverride("/sbin/launchd", {});
        xpc_testing::setOnDemandStartTimeout(10s);
    }
    static bool waitUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline && !done()) std::this_thread::sleep_for(10ms);
        return done();
    }
    void registerJob(std::vector<std::string> arguments) {
        launchd::JobDescription job;
        job.label = label_;
        job.programArguments = std::move(arguments);
        job.machServices = {name_};
        fs::create_directories(launchd::userLaunchAgentsDirectory());
        job.write(launchd::userLaunchAgentsDirectory() / (label_ + ".plist"));
    }
    std::string label_ = "com.halvorn.corvane.test-job";
};

TEST_F(XPCOnDemandTest, ARegisteredServiceWhoseSocketIsSilentIsStartedOnDemand) {
    registerJob({CORVANE_XPC_TEST_SERVICE, name_});
    EXPECT_FALSE(launchd::runningJobPid(label_));
    auto connection = client();
    connection->resume();
    EXPECT_FALSE(connection->isInvalidated());
    auto served = std::make_shared<Outcome>();
    callInto(connection, "pid", {}, served);
    ASSERT_TRUE(runUntil([&] { return served->done(); }, 15s));
    ASSERT_EQ(served->errors, 0) << served->error->logDescription();
    const auto running = launchd::runningJobPid(label_);
    ASSERT_TRUE(running);
    EXPECT_EQ(text(served->reply), std::to_string(*running));
    EXPECT_EQ(connection->peer()->pid, *running);

    // Events from the started service reach the client.
    std::vector<std::string> events;
    Interface listener;
    listener.addOneWay("didReceiveEvent", [&](Data event) { events.push_back(text(event)); });
    auto subscriber = client(listener);
    subscriber->resume();
    auto subscribed = std::make_shared<Outcome>();
    callInto(subscriber, "subscribe", bytes("started"), subscribed);
    ASSERT_TRUE(runUntil([&] { return subscribed->done(); }));
    EXPECT_EQ(events, std::vector<std::string>{"started"});
    connection->invalidate();
    subscriber->invalidate();
}

TEST_F(XPCOnDemandTest, ASynchronousCallStartsARegisteredServiceToo) {
    registerJob({CORVANE_XPC_TEST_SERVICE, name_});
    auto connection = Connection::toService(name_);
    const auto reply = connection->callSynchronously("pid", {}, 15s);
    ASSERT_TRUE(reply.has_value());
    const auto running = launchd::runningJobPid(label_);
    ASSERT_TRUE(running);
    EXPECT_EQ(text(*reply), std::to_string(*running));
}

// The times the calling thread slept and was woken.
long wakesOfThisThread() {
    std::ifstream status("/proc/thread-self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    return -1;
}

TEST_F(XPCOnDemandTest, AWaitForAServiceStillStartingSleepsBetweenTriesAndConnectsOnceItListens) {
    // Started, but it never makes its socket: a service that is still
    // starting, as far as its clients can tell.
    registerJob({"/bin/sleep", "30"});
    launchd::startJob(label_);
    const long before = wakesOfThisThread();
    ASSERT_GE(before, 0);
    EXPECT_FALSE(Connection::toService(name_)->callSynchronously("echo", bytes("early"), 2s).has_value());
    // A try every 10 ms would wake the waiting thread some 200 times in
    // these 2 s; backing off to a second, it wakes about ten times.
    EXPECT_LE(wakesOfThisThread() - before, 40);

    // The socket made while a caller waits: that caller is answered.
    std::thread service([this] {
        std::this_thread::sleep_for(300ms);
        listen(echoInterface(), dispatch::Queue::serial("starting service"));
    });
    const auto reply = Connection::toService(name_)->callSynchronously("echo", bytes("late"), 15s);
    service.join();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(text(*reply), "late");
}

// A service that launchd started (or keeps restarting) but that hasn't
// made its socket yet: only the folder's events can bring the socket, so the
// waiting thread sleeps on them alone instead of backing off to a try every
// second, which kept an application behind its connecting overlay awake
// several times a second for each request waiting so.
TEST_F(XPCOnDemandTest, AWaitWithNoSocketInTheFolderSleepsUntilTheFolderChanges) {
    registerJob({"/bin/sleep", "30"});
    launchd::startJob(label_);
    // The folder is there (the socket goes into it), the socket isn't.
    fs::create_directories(serviceSocketPath(name_).parent_path());
    const long before = wakesOfThisThread();
    ASSERT_GE(before, 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Connection::toService(name_)->callSynchronously("echo", bytes("early"), 4s).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 3500ms);
    // Backing off from 10 ms to a second, these 4 s took ten tries, each a
    // wake-up; waiting for the folder, the first try and its wait's end.
    EXPECT_LE(wakesOfThisThread() - before, 4);
}

// The times the pool's threads (and its monitor) slept and were woken.
long wakesOfThePool() {
    long wakes = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name.rfind("dsp.pool", 0) != 0) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) wakes += std::stol(line.substr(24));
    }
    return wakes;
}

TEST_F(XPCOnDemandTest, AConnectionWaitingForAServiceStillStartingLeavesThePoolAsleepBetweenTries) {
    registerJob({"/bin/sleep", "30"});
    launchd::startJob(label_);
    auto connection = client();
    connection->resume();
    auto answered = std::make_shared<Outcome>();
    callInto(connection, "echo", bytes("waited"), answered);
    // Past the supervisor's answer, the wait alone.
    runUntil([] { return false; }, 200ms);
    const long before = wakesOfThePool();
    runUntil([] { return false; }, 2s);
    // A thread trying every 10 ms would wake some 200 times in these 2 s.
    EXPECT_LE(wakesOfThePool() - before, 40);
    EXPECT_FALSE(answered->done());

    // Once the socket is there, the call goes out and is answered.
    listen(echoInterface());
    ASSERT_TRUE(runUntil([&] { return answered->done(); }, 15s));
    ASSERT_EQ(answered->errors, 0) << answered->error->logDescription();
    EXPECT_EQ(text(answered->reply), "waited");
    connection->invalidate();
}

TEST_F(XPCOnDemandTest, ARegisteredServiceThatNeverListensInvalidatesAfterTheWait) {
    registerJob({"/bin/sleep", "30"});
    xpc_testing::setOnDemandStartTimeout(300ms);
    auto connection = client();
    connection->resume();
    auto refused = std::make_shared<Outcome>();
    callInto(connection, "echo", {}, refused);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] { return refused->done() && invalidations_ == 1; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_TRUE(refused->error && refused->error->is(XPCErrorCode::connectionInvalid));
    EXPECT_TRUE(launchd::runningJobPid(label_));  // it was started, once
}

}  // namespace
}  // namespace corvane::xpc
