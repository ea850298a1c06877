// The runtime's paths that talk to a connected guest agent: clock resync,
// the file-system flush before a save, and the transfer cancel before a
// lifecycle operation. A scripted agent serves the VM's vsock endpoints: it
// holds the push channel open (so the host sees the agent connect) and
// answers the API port from the test's table.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/testsupport/temp_home.h"
#include "platform/vz/identity.h"
#include "platform/vz/vz_testing.h"
#include "runner/agentclient/guest_agent_host.h"
#include "runner/agentclient/scripted_agent_fixture.h"
#include "runner/provisioning/sockets/private_socket_directory.h"
#include "runner/runtime/test_support.h"
#include "runner/runtime/vm_runtime.h"

namespace corvane::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::testing::RecordedRequest;
using agent::testing::ScriptedAgent;

constexpr const char* kHelloSum = "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

std::string httpReply(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + headers + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

std::string requestLine(const RecordedRequest& request) { return request.head.substr(0, request.head.find("\r\n")); }

class AgentConnected : public ::testing::Test {
protected:
    AgentConnected() {
        config_.id = UUID::random();
        config_.memoryMB = 512;
        testing::writeFile(store_->diskURL(config_), std::string(4096, '\0'));
        runtime_.socketFolder = provisioning::privateSocketDirectory();
        endpoints_ = *runtime_.socketFolder / "vsock" / config_.id.lowercaseString();
        agentListens();
    }
    ~AgentConnected() override {
        // A test that ended early must not leave the agent holding an answer.
        releaseUploads();
        releaseDownloads();
        vz::testing::reset();
    }

    // A macOS guest: the bundle as an installation leaves it.
    void makeMacOSGuest() {
        config_.os = OSKind::macOS;
        vz::MacAuxiliaryStorage::create(store_->auxiliaryStorageURL(config_), vz::MacHardwareModel::make("Mac14,2"),
                                        true);
        testing::writeFile(store_->hardwareModelURL(config_),
                           vz::MacHardwareModel::make("Mac14,2").dataRepresentation());
    }
    // The API port answers from `answers_`. The machine removes its endpoint
    // folder when it goes, so a test that starts the VM again listens anew.
    void agentListens() {
        push_.reset();
        api_.emplace(endpoints_, agent::kAgentAPIPort,
                     [this](const RecordedRequest& request) { return answer(request); });
    }
    // The guest agent comes up: its push channel accepts and stays open.
    void agentComesUp() {
        push_.emplace(
            endpoints_, agent::kAgentPushPort, [](const RecordedRequest&) { return std::optional<std::string>(); },
            false);
    }
    void start() { run([&] { return runtime_.start(config_); }); }
    void startConnected() {
        agentComesUp();
        start();
        ASSERT_TRUE(waitFor([&] { return host()->isConnected(); }));
    }

    std::shared_ptr<agent::GuestAgentHost> host() { return runtime_.handle(config_.id)->guestAgent; }
    template <class F>
    void run(F operation) {
        dispatch::runUntilReady(operation(), std::chrono::nanoseconds(20s));
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        return dispatch::runMainLoopUntil(done, limit);
    }
    void runMainLoopFor(std::chrono::milliseconds span) {
        dispatch::runMainLoopUntil([] { return false; }, span);
    }
    bool logged(const testing::CapturedLog& log, const std::string& text) const {
        const auto texts = log.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    std::size_t loggedStartingWith(const testing::CapturedLog& log, const std::string& prefix) const {
        std::size_t found = 0;
        for (const auto& text : log.texts())
            if (text.rfind(prefix, 0) == 0) ++found;
        return found;
    }
    std::size_t requestsFor(const std::string& line) const {
        std::size_t found = 0;
        for (const auto& request : api_->requests())
            if (requestLine(request) == line) ++found;
        return found;
    }

    // The API port's answers; the test changes them between steps.
    struct Answers {
        std::string clock = R"({"skewSeconds":0.2,"adjusted":false})";
        std::string clockStatus = "200 OK";
        std::string flushStatus = "200 OK";
        // While set, the agent holds its answer to an upload until the test
        // lets it go (`releaseUploads`).
        bool holdUploads = false;
        // The same for the download of a queued guest file.
        bool holdDownloads = false;
    };
    void releaseUploads() {
        {
            std::lock_guard guard(mutex_);
            answers_.holdUploads = false;
        }
        answersReleased_.notify_all();
    }
    void releaseDownloads() {
        {
            std::lock_guard guard(mutex_);
            answers_.holdDownloads = false;
        }
        answersReleased_.notify_all();
    }
    // Moves the manual clock on by a quarter of a second once the work under
    // test has asked for a sleep of that long (a timer at now + 250 ms).
    void quarterSecond(dispatch::ManualClock& clock, const dispatch::TaskHandle& work) {
        const auto asked = clock.now() + std::chrono::milliseconds(250);
        ASSERT_TRUE(waitFor([&] { return work.isDone() || clock.nextDeadline() == asked; }));
        ASSERT_FALSE(work.isDone());
        clock.advance(std::chrono::milliseconds(250));
    }
    void setAnswers(const std::function<void(Answers&)>& change) {
        std::lock_guard guard(mutex_);
        change(answers_);
    }
    std::optional<std::string> answer(const RecordedRequest& request) {
        Answers now;
        {
            std::lock_guard guard(mutex_);
            now = answers_;
        }
        const std::string line = requestLine(request);
        if (line.rfind("POST /api/v1/clock", 0) == 0) return httpReply(now.clockStatus, "", now.clock);
        if (line.rfind("POST /api/v1/fs/flush", 0) == 0) return httpReply(now.flushStatus, "", "{}");
        if (line.rfind("PUT /api/v1/files/", 0) == 0) {
            std::unique_lock lock(mutex_);
            answersReleased_.wait(lock, [this] { return !answers_.holdUploads; });
            ++uploadsAnswered_;
            return httpReply("201 Created", "", "");
        }
        if (line == "GET /api/v1/files HTTP/1.1")
            return httpReply("200 OK", "", R"({"queued":[{"path":"/home/u/report.txt","name":"report.txt","size":5}]})");
        if (line == "DELETE /api/v1/files HTTP/1.1") return httpReply("200 OK", "", "");
        if (line.rfind("GET /api/v1/files?path=", 0) == 0) {
            std::unique_lock lock(mutex_);
            answersReleased_.wait(lock, [this] { return !answers_.holdDownloads; });
            return httpReply("200 OK", std::string("x-checksum: ") + kHelloSum + "\r\n", "hello");
        }
        return httpReply("404 Not Found", "", "");
    }

    corvane::testing::TempHome home_;
    std::shared_ptr<VMStore> store_ = std::make_shared<VMStore>(home_.home() / "VMs");
    VMConfig config_ = testing::sampleConfig();
    fs::path endpoints_;
    std::mutex mutex_;
    std::condition_variable answersReleased_;
    std::atomic<int> uploadsAnswered_{0};
    Answers answers_;
    // Declared before the runtime, so they outlive its guest-agent hosts,
    // whose push reader holds a connection to them.
    std::optional<ScriptedAgent> api_;
    std::optional<ScriptedAgent> push_;
    VMRuntime runtime_{store_};
};

// ----- Clock resync ------------------------------------------------------------

TEST_F(AgentConnected, TheAgentsClockAnswerDecidesWhetherTheAdaptersBounce) {
    struct Case {
        const char* label;
        std::string status, clock;
        double pausedSeconds;
        bool bounces;
    };
    const Case cases[] = {
        {"the agent set the clock", "200 OK", R"({"skewSeconds":42.0,"adjusted":true})", 40.0, false},
        {"less than a second off", "200 OK", R"({"skewSeconds":0.4,"adjusted":false})", 40.0, false},
        {"off and not settable, even after a short pause", "200 OK", R"({"skewSeconds":5.0,"adjusted":false})", 0.1,
         true},
        {"no answer, short pause of a Linux guest", "500 Internal Server Error", "{}", 10.0, false},
        {"no answer, long pause of a Linux guest", "500 Internal Server Error", "{}", 31.0, true},
    };
    startConnected();
    const UUID id = config_.id;
    const std::string synced = "INFO Guest clock resynced via agent after: resumed from pause.";
    const std::string bounced = "INFO Bounced 1 NIC(s) so the guest resyncs its clock after: resumed from pause.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setAnswers([&](Answers& answers) {
            answers.clockStatus = c.status;
            answers.clock = c.clock;
        });
        testing::CapturedLog log;
        const std::size_t before = requestsFor("POST /api/v1/clock HTTP/1.1");
        runtime_.scheduleClockResync(id, "resumed from pause", c.pausedSeconds);
        if (c.bounces) {
            ASSERT_TRUE(waitFor([&] { return logged(log, bounced); }));
            EXPECT_EQ(loggedStartingWith(log, "INFO Disconnected NIC 0"), 1u);
        } else {
            ASSERT_TRUE(waitFor([&] { return requestsFor("POST /api/v1/clock HTTP/1.1") == before + 1; }));
            runMainLoopFor(500ms);
            EXPECT_EQ(loggedStartingWith(log, "INFO Disconnected NIC"), 0u);
        }
        EXPECT_EQ(logged(log, synced), std::string(c.status) == "200 OK" && !c.bounces);
        EXPECT_EQ(requestsFor("POST /api/v1/clock HTTP/1.1"), before + 1);
        EXPECT_EQ(runtime_.networkAttachmentStates(id), std::vector<bool>{true});
        EXPECT_FALSE(host()->clockSyncPending());
    }

    // A resume asks the agent too.
    setAnswers([](Answers& answers) {
        answers.clockStatus = "200 OK";
        answers.clock = R"({"skewSeconds":3.0,"adjusted":true})";
    });
    testing::CapturedLog log;
    run([&] { return runtime_.pause(id); });
    run([&] { return runtime_.resume(id); });
    EXPECT_TRUE(waitFor([&] { return logged(log, synced); }));
}

TEST_F(AgentConnected, AMacOSGuestsBounceDropsThePendingSyncSoTheReconnectDoesNotRepeatIt) {
    makeMacOSGuest();
    start();
    const UUID id = config_.id;
    auto agentHost = host();
    ASSERT_TRUE(agentHost);
    ASSERT_FALSE(agentHost->isConnected());
    testing::CapturedLog log;

    // Too short a pause for a macOS guest: nothing, and the sync stays owed.
    runtime_.scheduleClockResync(id, "resumed from pause", 1.5);
    ASSERT_TRUE(waitFor([&] { return agentHost->clockSyncPending(); }));
    runMainLoopFor(500ms);
    EXPECT_EQ(loggedStartingWith(log, "INFO Disconnected NIC"), 0u);
    EXPECT_TRUE(agentHost->clockSyncPending());

    // Long enough: the adapters bounce and the owed sync is dropped.
    runtime_.scheduleClockResync(id, "resumed from pause", 5.0);
    ASSERT_TRUE(waitFor([&] {
        return logged(log, "INFO Bounced 1 NIC(s) so the guest resyncs its clock after: resumed from pause.");
    }));
    EXPECT_FALSE(agentHost->clockSyncPending());

    // Unknown time (after sleep): the same.
    runtime_.scheduleClockResync(id, "the Mac woke from sleep", std::nullopt);
    ASSERT_TRUE(waitFor([&] {
        return logged(log, "INFO Bounced 1 NIC(s) so the guest resyncs its clock after: the Mac woke from sleep.");
    }));
    EXPECT_FALSE(agentHost->clockSyncPending());

    // The agent comes up: its version is asked, the clock isn't.
    agentComesUp();
    ASSERT_TRUE(waitFor([&] { return agentHost->isConnected() && requestsFor("GET /api/v1/version HTTP/1.1") == 1; }));
    runMainLoopFor(500ms);
    EXPECT_EQ(requestsFor("POST /api/v1/clock HTTP/1.1"), 0u);
}

TEST_F(AgentConnected, ALinuxGuestsOwedSyncRunsOnReconnectAndBouncesWhenTheClockCantBeSet) {
    start();
    const UUID id = config_.id;
    auto agentHost = host();
    testing::CapturedLog log;
    runtime_.scheduleClockResync(id, "resumed from pause", 31.0);
    ASSERT_TRUE(waitFor([&] {
        return logged(log, "INFO Bounced 1 NIC(s) so the guest resyncs its clock after: resumed from pause.");
    }));
    // A Linux guest's agent still owes the sync.
    EXPECT_TRUE(agentHost->clockSyncPending());

    setAnswers([](Answers& answers) { answers.clock = R"({"skewSeconds":8.0,"adjusted":false})"; });
    agentComesUp();
    const std::string afterReconnect =
        "INFO Bounced 1 NIC(s) so the guest resyncs its clock after: the guest agent reconnected and couldn't set "
        "the clock.";
    ASSERT_TRUE(waitFor([&] { return logged(log, afterReconnect); }));
    EXPECT_FALSE(agentHost->clockSyncPending());
    EXPECT_EQ(requestsFor("POST /api/v1/clock HTTP/1.1"), 1u);
    EXPECT_EQ(runtime_.networkAttachmentStates(id), std::vector<bool>{true});
}

// ----- Flush before a save -------------------------------------------------------

TEST_F(AgentConnected, ARunningGuestIsAskedToFlushBeforeItsStateIsSaved) {
    const std::string asked = "INFO Requesting guest filesystem flush before saving the VM's state.";
    const std::string notDone = "WARN Guest filesystem flush did not complete; continuing with VZ pause.";
    const std::string flush = "POST /api/v1/fs/flush HTTP/1.1";
    struct Case {
        const char* label;
        std::string status;
        bool paused;
        std::size_t flushes;
        bool warns;
    };
    const Case cases[] = {
        {"confirmed", "200 OK", false, 1, false},
        {"refused by the agent", "503 Busy", false, 1, true},
        {"a paused guest is not asked", "200 OK", true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setAnswers([&](Answers& answers) { answers.flushStatus = c.status; });
        agentListens();
        startConnected();
        if (c.paused) run([&] { return runtime_.pause(config_.id); });
        testing::CapturedLog log;
        run([&] { return runtime_.suspendIfRunning(config_.id); });
        EXPECT_EQ(requestsFor(flush), c.flushes);
        EXPECT_EQ(logged(log, asked), c.flushes == 1);
        EXPECT_EQ(logged(log, notDone), c.warns);
        // The suspend goes on whatever the flush gave.
        EXPECT_TRUE(store_->hasSavedState(config_));
        EXPECT_FALSE(runtime_.handle(config_.id));
        store_->removeSavedState(config_);
    }
}

TEST_F(AgentConnected, ALiveSnapshotFlushesTheGuestAndAPausedOneDoesNot) {
    const std::string flush = "POST /api/v1/fs/flush HTTP/1.1";
    startConnected();
    run([&]() -> asio::awaitable<void> {
        co_await runtime_.takeSnapshot(config_, "live", "", false, UUID::random());
    });
    EXPECT_EQ(requestsFor(flush), 1u);
    run([&] { return runtime_.pause(config_.id); });
    run([&]() -> asio::awaitable<void> {
        co_await runtime_.takeSnapshot(config_, "paused", "", false, UUID::random());
    });
    EXPECT_EQ(requestsFor(flush), 1u);
    EXPECT_EQ(runtime_.handle(config_.id)->state(), VMRuntimeState::paused);
}

// ----- Transfer cancel before a lifecycle operation -------------------------------

TEST_F(AgentConnected, AnUploadUnderWayIsCancelledAndTheSuspendWaitsForItToWindDown) {
    setAnswers([](Answers& answers) { answers.holdUploads = true; });
    startConnected();
    auto agentHost = host();
    std::vector<bool> finished;
    agentHost->onTransferFinished = [&](const UUID&, bool success, const std::optional<fs::path>&) {
        finished.push_back(success);
    };
    testing::writeFile(home_.home() / "notes.txt", "some notes");
    run([&]() -> asio::awaitable<void> {
        agentHost->startUpload({home_.home() / "notes.txt"});
        co_return;
    });
    ASSERT_TRUE(waitFor([&] { return requestsFor("PUT /api/v1/files/notes.txt HTTP/1.1") == 1; }));

    // From here the time stands still unless the test moves it, a quarter
    // of a second at a time, each step once the wait has asked for it.
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock manual(clock);
    testing::CapturedLog log;
    auto suspending = dispatch::spawn(dispatch::Queue::main(), runtime_.suspend(config_.id));
    for (int step = 0; step < 7; ++step) quarterSecond(*clock, suspending);
    // 1.75 s on: the cancelled upload still counts as under way.
    ASSERT_TRUE(waitFor([&] { return clock->nextDeadline() == clock->now() + 250ms; }));
    EXPECT_FALSE(suspending.isDone());
    EXPECT_FALSE(store_->hasSavedState(config_));
    EXPECT_EQ(log.texts(), std::vector<std::string>{
                               "INFO Cancelling active guest-agent transfer before VM lifecycle/state operation."});
    // 2 s on its wind-down is over and the suspend goes ahead; the agent
    // has not answered the upload, and isn't waited for.
    quarterSecond(*clock, suspending);
    dispatch::runUntilReady(suspending, std::chrono::nanoseconds(20s));
    EXPECT_TRUE(store_->hasSavedState(config_));
    EXPECT_EQ(uploadsAnswered_.load(), 0);
    EXPECT_EQ(finished, std::vector<bool>{false});

    // The agent's late answer reports nothing more.
    releaseUploads();
    ASSERT_TRUE(waitFor([&] { return uploadsAnswered_.load() == 1; }));
    EXPECT_FALSE(waitFor([&] { return finished.size() > 1; }, 200ms));
    EXPECT_EQ(finished, std::vector<bool>{false});
    agentHost.reset();
}

TEST_F(AgentConnected, ADownloadThatDoesNotStopHoldsTheStopForAtMostTwoAndAHalfSeconds) {
    setAnswers([](Answers& answers) { answers.holdDownloads = true; });
    startConnected();
    {
        auto agentHost = host();
        agentHost->onIncomingFileRequest = [&](const UUID&, const std::string&, std::int64_t, bool,
                                               agent::GuestAgentHost::IncomingFileReply reply) {
            reply(home_.home() / "Downloads");
        };
        agent::AgentPushEnvelope queued;
        queued.type = "filesQueued";
        queued.paths = std::vector<std::string>{"/home/u/report.txt"};
        run([&]() -> asio::awaitable<void> {
            agentHost->handlePushEvent(queued);
            co_return;
        });
        ASSERT_TRUE(waitFor([&] { return agentHost->activeInboundCount() == 1; }));
    }
    auto clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock manual(clock);
    testing::CapturedLog log;
    auto stopping = dispatch::spawn(dispatch::Queue::main(), runtime_.stop(config_.id));
    for (int step = 0; step < 9; ++step) quarterSecond(*clock, stopping);
    // 2.25 s on: the download is still under way and the stop still waits.
    ASSERT_TRUE(waitFor([&] { return clock->nextDeadline() == clock->now() + 250ms; }));
    EXPECT_FALSE(stopping.isDone());
    EXPECT_TRUE(runtime_.handle(config_.id));
    EXPECT_EQ(log.texts().front(), "INFO Cancelling active guest-agent transfer before VM lifecycle/state operation.");
    // 2.5 s on the stop goes ahead without it.
    quarterSecond(*clock, stopping);
    dispatch::runUntilReady(stopping, std::chrono::nanoseconds(20s));
    EXPECT_FALSE(runtime_.handle(config_.id));
    releaseDownloads();
}

}  // namespace
}  // namespace corvane::runtime
