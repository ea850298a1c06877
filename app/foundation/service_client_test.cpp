/*
 * Drives the service client through real XPC exchanges with a service played by the test, and
 * checks its retries, time-outs, cancellation, status and run states. A test scripts the answers,
 * spawns the client's coroutine as a task, runs the main loop until the task ends, then looks at
 * the result, the requests received, the number of launch checks and the new log lines. The
 * fixture puts a manual clock in place of the real one, so a retry pause or a request's time-out
 * passes only when the test advances it. That makes the order matter: the client must have set its
 * timer before the clock moves.
 */
#include "app/foundation/service_client.h"

#include <atomic>
#include <condition_variable>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/foundation/control_plane_log.h"
#include "app/testsupport/scripted_service.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/error.h"
#include "platform/foundation/files.h"
#include "platform/xpc/xpc.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/control_interface.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;
namespace fs = std::filesystem;

CorvaneRequest ping() { return CorvaneRequest::make<RequestKind::ping>({}); }
// This kind isn't in the repeat-safe set, so after a failed first send only a connection refused
// outright (connectionInvalid) lets the client send it again.
CorvaneRequest takeSnapshot() {
    requests::TakeSnapshot arguments;
    arguments.selector = "dev";
    arguments.name = "before";
    return CorvaneRequest(arguments);
}

// Leaves out the log path, runner count, storage roots, launch agent fields and XPC service name,
// so that the status test sees what the client puts in their place.
ServiceInfoPayload serviceInfo() {
    ServiceInfoPayload info;
    info.service = "CorvaneService";
    info.pid = 4242;
    info.executablePath = "/Applications/Corvane.app/Contents/Helpers/CorvaneService";
    info.vmCount = 2;
    info.protocolVersion = 3;
    info.buildVersion = "1.2 (100) abc";
    return info;
}

// Gives the client launcher checks that the test controls: `installed_` decides whether the retry
// loop may pause and go on, and `launches_` counts how often it asked for a launch. Both are
// atomic because the client runs these checks away from the main queue, through `detached`.
class ServiceClientTest : public ::testing::Test {
protected:
    ServiceClientTest() : installed_(std::make_shared<std::atomic<bool>>(true)),
                          launches_(std::make_shared<std::atomic<int>>(0)) {
        // The log may already hold lines from earlier tests. Its length at the start lets `newLog`
        // return just what came after; a missing file counts as empty.
        logStart_ = platform::tryReadFile(guiLogPath()).value_or("").size();
    }

    // The closures hold the shared pointers rather than `this`. The tests call
    // `client().send(...)` on a temporary, and the coroutine keeps its own copy of the launcher
    // after that client is gone.
    CorvaneServiceClient client() const {
        auto installed = installed_;
        auto launches = launches_;
        return CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [launches](bool settle) {
                // The retry loop asks for a launch in one place, and passes true there.
                EXPECT_TRUE(settle);
                ++*launches;
                return true;
            },
            [installed] { return installed->load(); }, [] { return std::string("enabled"); }});
    }

    // The log lines written since the test began.
    std::string newLog() const { return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart_); }

    template <class T>
    T finish(const dispatch::Task<T>& task) {
        // A task that failed throws its exception here; `failureOf` relies on the same behaviour.
        return dispatch::runUntilReady(task, 20s);
    }

    // Runs the main loop until `done`, with a real-time bound.
    static bool until(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, 20s); }

    // Returns null when the task succeeded. Callers assert on the pointer before they rethrow it,
    // since rethrowing a null exception pointer is undefined.
    template <class T>
    static std::exception_ptr failureOf(const dispatch::Task<T>& task) {
        try {
            (void)dispatch::runUntilReady(task, 20s);
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }

    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    // Built from `clock_`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    dispatch::ScopedClock scopedClock_{clock_};
    std::shared_ptr<std::atomic<bool>> installed_;
    std::shared_ptr<std::atomic<int>> launches_;
    std::size_t logStart_ = 0;
};


TEST_F(ServiceClientTest, OneExchangeCarriesTheEnvelopeAndReturnsTheResponse) {
    ScriptedService service;
    service.answer("ping", Answer::payload(serviceInfo()));
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(ping(), 12.5));
    const CorvaneResponse response = finish(task);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.decodeResult<ServiceInfoPayload>().pid, 4242);
    const auto received = service.received("ping");
    ASSERT_EQ(received.size(), 1u);
    // The time-out travels inside the envelope, so the service sees the caller's own number, its
    // fraction included.
    EXPECT_EQ(received[0].timeout, 12.5);
    EXPECT_EQ(received[0].envelope["protocolVersion"], 3);
    EXPECT_EQ(received[0].envelope["build"], CorvaneProtocolCoder::currentBuild());
    // The first send succeeded, so the launch check, which comes only after a failed one, never
    // ran.
    EXPECT_EQ(*launches_, 0);
    EXPECT_EQ(newLog(), "");
}

// The one reply ends the exchange's connection on the connection's own
// queue: the service sees it go even while the caller's queue is held up.
TEST_F(ServiceClientTest, TheConnectionEndsAsItsReplyArrivesNotWhenTheCallerResumes) {
    // Shared by the caller's queue, the service's queues and the test's own thread, hence the
    // atomics and the mutex.
    std::atomic<int> answered{0}, ended{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    // A listener made by hand, because the handler must hold its reply back until the test has
    // blocked the caller's queue.
    auto listener = xpc::Listener::forService(std::string(kControlServiceName));
    listener->setQueue(dispatch::Queue::serial("test service"));
    listener->setDelegate([&](const std::shared_ptr<xpc::Connection>& connection) {
        connection->setQueue(dispatch::Queue::serial("test service connection"));
        xpc::Interface interface;
        interface.addCall(std::string(kSendRequestMethod), [&](xpc::Data, xpc::Reply reply) {
            // The reply goes only once the caller's queue is held, so the
            // caller can't have resumed before the connection ends, however
            // fast the round trip.
            {
                std::unique_lock lock(mutex);
                // If the block never gets to run, the reply still goes after 20 s, so the test
                // fails instead of hanging.
                changed.wait_for(lock, 20s, [&] { return held; });
            }
            reply.sendText(encodeResponse(CorvaneResponse::encoding(serviceInfo())));
            ++answered;
        });
        connection->setExportedInterface(std::move(interface));
        connection->setInvalidationHandler([&] { ++ended; });
        return true;
    });
    listener->resume();

    // Must be serial: `send` then runs up to its wait for the reply, with the call already handed
    // to the connection, before the block posted next can take the queue.
    const dispatch::Queue caller = dispatch::Queue::serial("test caller");
    auto task = dispatch::spawn(caller, client().send(ping(), 10));
    // Holds the caller's queue from just after the request went out.
    caller.post([&] {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        // Waiting gives up the mutex, which the reply handler and the check of `held` below both
        // need, while the queue itself stays occupied.
        changed.wait_for(lock, 20s, [&] { return released; });
    });
    const auto waitFor = [](const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!done() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
        return done();
    };
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return held;
    }));
    // The client's reply callback ends the connection on the connection's queue, right after it
    // has posted the result to the caller. That result is stuck behind the block, so the task
    // can't be done yet.
    EXPECT_TRUE(waitFor([&] { return ended.load() == 1; }));
    EXPECT_EQ(answered, 1);
    EXPECT_FALSE(task.isDone());
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    const CorvaneResponse response = finish(task);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(response.decodeResult<ServiceInfoPayload>().pid, 4242);
    EXPECT_EQ(ended, 1);
    listener->invalidate();
}

// A failure the service reports is an ordinary reply, not an exception, so the retry loop returns
// it from the first send. Its text isn't the untyped-envelope reply either, so no ping follows.
TEST_F(ServiceClientTest, AFailureTheServiceReportsIsReturnedNotRetried) {
    ScriptedService service;
    service.answer("takeSnapshot", Answer::failure("The VM \"dev\" isn't running."));
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(takeSnapshot(), 60));
    const CorvaneResponse response = finish(task);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.error, "The VM \"dev\" isn't running.");
    EXPECT_EQ(service.received().size(), 1u);
    EXPECT_EQ(*launches_, 0);
}

// The check throws inside the coroutine, before a connection is made, so the exception arrives
// through the task and not from the call to `send`.
TEST_F(ServiceClientTest, TimeOutsThatCantBeWaitedForAreRefusedBeforeAnythingIsSent) {
    ScriptedService service;
    // NaN and infinity aren't finite, -1 is negative, and 1e300 is finite but far above the limit
    // of 3,153,600,000 seconds.
    for (double timeout : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1.0}) {
        SCOPED_TRACE(timeout);
        auto task = dispatch::spawn(dispatch::Queue::main(), client().send(ping(), timeout));
        const auto error = failureOf(task);
        ASSERT_TRUE(error);
        EXPECT_THROW(std::rethrow_exception(error), std::invalid_argument);
    }
    EXPECT_TRUE(service.received().empty());
    EXPECT_EQ(*launches_, 0);
}

// A time-out in seconds, and the end of the message it must produce.
struct TimeoutCase {
    double timeout;
    const char* ending;
};

class ServiceClientTimeout : public ServiceClientTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ServiceClientTimeout, EndsTheCallWithItsWholeSecondsAndIsNeverRetried) {
    ScriptedService service;
    service.answer("ping", Answer::silence());
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(ping(), GetParam().timeout));
    // Wait for the request before moving the clock: an advance made before the send has set its
    // timer would not count towards the time-out.
    ASSERT_TRUE(until([&] { return service.received().size() == 1; }));
    clock_->advance(std::chrono::duration_cast<dispatch::Duration>(
        std::chrono::duration<double>(GetParam().timeout)));
    const auto error = failureOf(task);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const XPCConnectionError& failure) {
        EXPECT_EQ(failure.kind(), XPCConnectionError::Kind::timedOut);
        EXPECT_EQ(std::string(failure.what()),
                  std::string("CorvaneService XPC request 'ping' timed out after ") + GetParam().ending);
    }
    // A time-out counts as a connection error but not as a lost connection; the client rethrows it
    // before the launch check, even for a repeat-safe ping.
    EXPECT_TRUE(CorvaneServiceClient::isConnectionError(error));
    EXPECT_FALSE(CorvaneServiceClient::isLostConnection(error));
    EXPECT_EQ(service.received().size(), 1u);
    EXPECT_EQ(*launches_, 0);
}

// The message drops the fraction instead of rounding: 0.5 reads as 0 s and 2.9 as 2 s.
INSTANTIATE_TEST_SUITE_P(Waits, ServiceClientTimeout,
                         ::testing::Values(TimeoutCase{30.0, "30s."}, TimeoutCase{0.5, "0s."},
                                           TimeoutCase{2.9, "2s."}));

// The second send follows the launch check without a pause; a pause and its notice come only after
// a loss inside the loop. The clock is never advanced here, so a pause would keep the task from
// finishing.
TEST_F(ServiceClientTest, ARepeatSafeRequestLostOnceIsSentAgainAtOnceAfterTheLaunchCheck) {
    ScriptedService service;
    service.answerInTurn("status", {Answer::closing(), Answer::payload(serviceInfo())});
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(CorvaneRequest::make<RequestKind::status>({}), 30));
    const CorvaneResponse response = finish(task);
    EXPECT_TRUE(response.ok);
    EXPECT_EQ(service.received("status").size(), 2u);
    EXPECT_EQ(*launches_, 1);
    EXPECT_EQ(newLog().find("trying again"), std::string::npos);
}

// The request reached the service before the connection closed, so the client can't know whether
// it was carried out. It gives up before the launch check.
TEST_F(ServiceClientTest, ALostRequestThatIsntRepeatSafeIsNotSentAgain) {
    ScriptedService service;
    service.answer("takeSnapshot", Answer::closing());
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(takeSnapshot(), 60));
    const auto error = failureOf(task);
    ASSERT_TRUE(error);
    EXPECT_TRUE(CorvaneServiceClient::isLostConnection(error));
    EXPECT_EQ(service.received().size(), 1u);
    EXPECT_EQ(*launches_, 0);
}

// No service is set up, so the connection ends without a peer and counts as refused. That permits
// a second send even for this kind; the missing agent then ends the loop before it logs or pauses.
TEST_F(ServiceClientTest, ARefusedConnectionWithoutAnInstalledAgentEndsAfterTwoSendsWithoutANotice) {
    *installed_ = false;
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(takeSnapshot(), 60));
    const auto error = failureOf(task);
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const platform::Error& failure) {
        EXPECT_TRUE(failure.is(xpc::XPCErrorCode::connectionInvalid));
    }
    EXPECT_EQ(*launches_, 1);
    EXPECT_EQ(newLog().find("trying again"), std::string::npos);
}

// One send comes before the launch check and four in the loop, at counters 0 to 3. The first three
// are followed by pauses of 1, 2 and 3 s; the fourth finds the counter at its limit and throws.
TEST_F(ServiceClientTest, FiveRefusalsWaitOneTwoAndThreeSecondsAndThrowTheLast) {
    // Refused outright, so even a request that isn't repeat-safe keeps trying.
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(takeSnapshot(), 60));
    const char* notices[] = {"1.0 seconds", "2.0 seconds", "3.0 seconds"};
    for (int i = 0; i < 3; ++i) {
        const std::string line = std::string("'takeSnapshot' lost its connection while the service is starting or "
                                             "restarting; trying again in ") + notices[i] + ".";
        // The notice, then the pause's timer alone: each refused send has
        // withdrawn its time-out, so none is left to fire later.
        ASSERT_TRUE(until([&] {
            // Both conditions are needed: the notice is logged before the pause sets its timer, so
            // advancing on the notice alone could come too early and leave the pause waiting.
            return newLog().find(line) != std::string::npos && clock_->pendingTimers() == 1u;
        })) << line << " with " << clock_->pendingTimers() << " timers";
        EXPECT_FALSE(task.isDone());
        clock_->advance(std::chrono::seconds(i + 1));
    }
    const auto error = failureOf(task);
    ASSERT_TRUE(error);
    EXPECT_TRUE(CorvaneServiceClient::isLostConnection(error));
    // The launch check stands before the loop, so five sends still make only one.
    EXPECT_EQ(*launches_, 1);
    const std::string log = newLog();
    std::size_t notices_seen = 0;
    for (std::size_t at = log.find("trying again"); at != std::string::npos; at = log.find("trying again", at + 1))
        ++notices_seen;
    EXPECT_EQ(notices_seen, 3u);
}

// The same schedule for a repeat-safe kind whose connection is lost rather than refused. The fifth
// send is the last one allowed: a fifth loss would be thrown.
TEST_F(ServiceClientTest, ARepeatSafeRequestLostFourTimesSucceedsAtTheFifthSend) {
    ScriptedService service;
    service.answerInTurn("list", {Answer::closing(), Answer::closing(), Answer::closing(), Answer::closing(),
                                  Answer::payload(VMListPayload{})});
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(CorvaneRequest::make<RequestKind::list>({}), 30));
    for (int i = 0; i < 3; ++i) {
        // The pause's timer alone: the lost sends' time-outs are withdrawn.
        // (Until the loss is seen, the send's own 30 s time-out is the one
        // timer, so the pause is told by its deadline.)
        const auto pause = std::chrono::seconds(i + 1);
        // At round i the service has seen i + 2 requests: two before the 1 s pause, three before
        // the 2 s pause and four before the 3 s pause.
        ASSERT_TRUE(until([&] { return service.received().size() == static_cast<std::size_t>(i + 2) &&
                                       clock_->pendingTimers() == 1u && clock_->nextDeadline() == clock_->now() + pause; }));
        clock_->advance(std::chrono::seconds(i + 1));
    }
    EXPECT_TRUE(finish(task).ok);
    EXPECT_EQ(service.received().size(), 5u);
    // Answered: no time-out is left on the clock to wake the program.
    EXPECT_EQ(clock_->pendingTimers(), 0u);
}

TEST_F(ServiceClientTest, ATypedEnvelopeRefusalBecomesTheStaleServiceTextWithTheServicesBuild) {
    ScriptedService service;
    // The client compares the whole text with `kUntypedEnvelopeReply`, so this string must match
    // it exactly.
    service.answer("library", Answer::failure("CorvaneService expects a typed request envelope."));
    service.answer("ping", Answer::payload(serviceInfo()));
    requests::Library library;
    library.includeSnapshots = false;
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(CorvaneRequest(library), 30));
    const CorvaneResponse response = finish(task);
    EXPECT_FALSE(response.ok);
    // The response is built afresh from the stale-service text, not passed on from the service.
    EXPECT_FALSE(response.resultData);
    EXPECT_EQ(response.error, CorvaneProtocolCoder::staleServiceMessage(std::string("1.2 (100) abc")));
    const auto probes = service.received("ping");
    // The probe is a single exchange with its own 5 s time-out, not the caller's 30, and without
    // retries.
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(probes[0].timeout, 5.0);
}

// The probe gets the same refusal, so no build can be decoded from it and the text is made without
// one. Being a plain exchange, the probe doesn't set off another probe.
TEST_F(ServiceClientTest, ATypedEnvelopeRefusalWithAnUnreadableProbeSpeaksOfAnOlderBuild) {
    ScriptedService service;
    service.answer("library", Answer::failure("CorvaneService expects a typed request envelope."));
    service.answer("ping", Answer::failure("CorvaneService expects a typed request envelope."));
    requests::Library library;
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(CorvaneRequest(library), 30));
    EXPECT_EQ(finish(task).error, CorvaneProtocolCoder::staleServiceMessage(std::nullopt));
}

TEST_F(ServiceClientTest, CancellingTheCallerEndsTheExchange) {
    ScriptedService service;
    service.answer("takeSnapshot", Answer::silence());
    // The clock stands still, so the 600 s time-out can't fire and only the cancellation can end
    // the wait. It invalidates the connection, whose invalidation handler then answers the waiting
    // task with an error.
    auto task = dispatch::spawn(dispatch::Queue::main(), client().send(takeSnapshot(), 600));
    ASSERT_TRUE(until([&] { return service.received().size() == 1; }));
    task.cancel();
    ASSERT_TRUE(failureOf(task));
    EXPECT_EQ(service.received().size(), 1u);
}

TEST_F(ServiceClientTest, TheStatusOfAServiceThatAnswersFillsWhatItLeavesOutFromLocalValues) {
    ScriptedService service;
    service.answer("status", Answer::payload(serviceInfo()));
    auto task = dispatch::spawn(dispatch::Queue::main(), client().status(30));
    const CorvaneServiceStatus status = finish(task);
    EXPECT_TRUE(status.isReachable);
    EXPECT_EQ(status.service, "CorvaneService");
    EXPECT_EQ(status.pid, 4242);
    EXPECT_EQ(status.vmCount, 2);
    EXPECT_EQ(status.runnerCount, 0);
    EXPECT_EQ(status.logPath, CorvaneServiceClient::serviceLogPath());
    EXPECT_EQ(status.guiLogPath, guiLogPath().string());
    // The reply has no agent status, so the client asks the launcher. For the installed flag it
    // doesn't: a reply without it reads as false, although the launcher here would say true.
    EXPECT_EQ(status.launchAgentStatus, "enabled");
    EXPECT_FALSE(status.launchAgentInstalled);
    EXPECT_EQ(status.xpcServiceName, "com.halvorn.corvane.service");
    EXPECT_TRUE(status.pendingStorageRoots.empty());
    EXPECT_EQ(status.buildVersion, "1.2 (100) abc");
    EXPECT_FALSE(status.lastError);
    EXPECT_EQ(service.received("status")[0].timeout, 30.0);
}

// Without an installed agent the retry loop ends after its second refusal, so the status comes
// back without the clock being advanced.
TEST_F(ServiceClientTest, TheStatusOfAnUnreachableServiceIsTheLocalOneWithTheReason) {
    *installed_ = false;
    auto task = dispatch::spawn(dispatch::Queue::main(), client().status(10));
    const CorvaneServiceStatus status = finish(task);
    EXPECT_FALSE(status.isReachable);
    ASSERT_TRUE(status.lastError);
    // Compares every field at once; the reason is passed in because it is the one value that
    // `localStatus` can't find for itself.
    EXPECT_EQ(status, client().localStatus(status.lastError));
    EXPECT_EQ(status.service, "CorvaneService");
    EXPECT_EQ(status.xpcServiceName, "com.halvorn.corvane.service");
    EXPECT_EQ(status.logPath, CorvaneServiceClient::serviceLogPath());
    EXPECT_EQ(status.launchAgentStatus, "enabled");
    EXPECT_NE(newLog().find("[ControlPlane] Status refresh failed: " + *status.lastError), std::string::npos);
}

TEST_F(ServiceClientTest, RunStatesSkipIdsThatArentUUIDsAndReadUnknownStatesAsStopped) {
    ScriptedService service;
    const UUID running = UUID::random(), odd = UUID::random();
    VMListPayload list;
    VMSummaryPayload entry;
    // One entry is changed and copied in three times. The first two differ only in the id, so the
    // id alone gets the first one skipped; the third has a valid id and an unknown state.
    entry.id = "not-a-uuid";
    entry.state = "running";
    list.vms.push_back(entry);
    entry.id = running.string();
    list.vms.push_back(entry);
    entry.id = odd.string();
    entry.state = "sleepwalking";
    list.vms.push_back(entry);
    service.answer("list", Answer::payload(list));
    auto task = dispatch::spawn(dispatch::Queue::main(), client().vmStates());
    const auto states = finish(task);
    EXPECT_EQ(states.size(), 2u);
    EXPECT_EQ(states.at(running), runtime::VMRuntimeState::running);
    EXPECT_EQ(states.at(odd), runtime::VMRuntimeState::stopped);
    EXPECT_EQ(service.received("list")[0].timeout, 30.0);
}

// The time-out is the one row where the two answers differ. `replyInvalid` is a platform
// connection error too, but its code is neither of the two that count as a lost connection.
TEST(ServiceClientErrors, ConnectionAndLostConnectionTellErrorsApart) {
    struct Case {
        std::exception_ptr error;
        bool connection, lost;
    };
    const Case cases[] = {
        {std::make_exception_ptr(XPCConnectionError(XPCConnectionError::Kind::invalidated, "x")), true, true},
        {std::make_exception_ptr(XPCConnectionError(XPCConnectionError::Kind::interrupted, "x")), true, true},
        {std::make_exception_ptr(XPCConnectionError(XPCConnectionError::Kind::timedOut, "x")), true, false},
        {std::make_exception_ptr(xpc::connectionError(xpc::XPCErrorCode::connectionInterrupted, "s")), true, true},
        {std::make_exception_ptr(xpc::connectionError(xpc::XPCErrorCode::connectionInvalid, "s")), true, true},
        {std::make_exception_ptr(xpc::connectionError(xpc::XPCErrorCode::replyInvalid, "s")), false, false},
        {std::make_exception_ptr(std::runtime_error("decoding")), false, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(CorvaneServiceClient::isConnectionError(cases[i].error), cases[i].connection);
        EXPECT_EQ(CorvaneServiceClient::isLostConnection(cases[i].error), cases[i].lost);
    }
}

// The repeat-safe set holds plain strings, so a misspelt name would compile and simply never match
// a request. This looks up a sample of seven among the protocol's case names.
TEST(ServiceClientKinds, TheRepeatSafeKindsAreCasesOfTheProtocol) {
    for (const char* name : {"library", "start", "ping", "status", "list", "cloudImages", "setIsTemplate"}) {
        bool found = false;
        for (std::string_view caseName : CorvaneRequest::caseNames()) found = found || caseName == name;
        EXPECT_TRUE(found) << name;
    }
    EXPECT_TRUE(CorvaneServiceClient::isRepeatSafe(CorvaneRequest::make<RequestKind::status>({})));
    EXPECT_FALSE(CorvaneServiceClient::isRepeatSafe(takeSnapshot()));
    EXPECT_FALSE(CorvaneServiceClient::isRepeatSafe(CorvaneRequest::make<RequestKind::shutdown>({})));
    EXPECT_EQ(CorvaneServiceClient::requestName(takeSnapshot()), "takeSnapshot");
}

}  // namespace
}  // namespace corvane::app
