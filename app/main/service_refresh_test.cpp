#include "app/main/service_refresh.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "app/controlplane/control_plane.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/mainwindow/setup_assistant_model.h"
#include "app/testsupport/scripted_service.h"
#include "base/json_coding.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;
using Answer = ScriptedService::Answer;
using Phase = ControlPlaneSetupPhase::Kind;

ServiceInfoPayload reachableInfo()
{
    ServiceInfoPayload info;
    info.service = "CorvaneService";
    info.pid = 777;
    info.launchAgentStatus = "enabled";
    info.launchAgentInstalled = true;
    info.protocolVersion = 3;
    info.buildVersion = CorvaneProtocolCoder::currentBuild();
    return info;
}

LibraryPayload oneVM()
{
    VMConfig config;
    config.id = *UUID::parse("AAAAAAAA-1111-2222-3333-444444444444");
    config.name = "Debian";
    VMSummaryPayload summary;
    summary.id = config.id.string();
    summary.name = config.name;
    summary.state = "running";
    summary.bundlePath = "/Users/test/VMs/Debian.corvanevm";
    summary.config = decodeJSON<JSONValue>(encodeJSON(config));
    LibraryPayload payload;
    payload.vms = {summary};
    return payload;
}

struct ServiceRefreshTest : ::testing::Test {
    corvane::testing::TempHome home;
    std::shared_ptr<dispatch::ManualClock> clock = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scopedClock{clock};
    platform::UserDefaults defaults{"com.halvorn.corvane"};
    ScriptedService service;
    std::shared_ptr<LibraryCell> cell = std::make_shared<LibraryCell>();
    std::shared_ptr<ControlPlane> plane;
    std::unique_ptr<VMLibrary> library;
    int operationSeeds = 0;
    int reachabilityChecks = 0;
    std::vector<int> helperTicks;

    ServiceRefreshTest()
    {
        CorvaneServiceClient client(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        ControlPlane::Hooks hooks;
        hooks.jobState = [] { return ControlServiceLauncher::LaunchdJobState::notLoaded(); };
        hooks.systemUptime = [] { return 10000.0; };
        hooks.reloadLibrary = [this](bool snapshots) -> asio::awaitable<void> {
            co_await library->reloadLibrary(snapshots);
        };
        plane = ControlPlane::create(client, std::move(hooks));
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = client;
        library = std::make_unique<VMLibrary>(std::move(environment));
        cell->library = library.get();
        plane->attach(*library);
    }
    ~ServiceRefreshTest() override
    {
        cell->library = nullptr;
        plane->detach();
        defaults.removeDomain();
    }

    ServiceRefreshHooks hooks()
    {
        ServiceRefreshHooks hooks;
        hooks.seedActiveOperations = [this]() -> asio::awaitable<void> {
            ++operationSeeds;
            co_return;
        };
        hooks.refreshStorageReachability = [this] { ++reachabilityChecks; };
        hooks.repairHelperIntegrations = [this](int tick) -> asio::awaitable<void> {
            helperTicks.push_back(tick);
            co_return;
        };
        return hooks;
    }

    // Moves the manual clock on in steps until `done` holds.
    bool runUntil(const std::function<bool()>& done)
    {
        const auto limit = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < limit) {
            dispatch::runMainLoopUntil(done, 20ms);
            if (!done()) clock->advance(1s);
        }
        return done();
    }
};

TEST_F(ServiceRefreshTest, AServiceThatComesBackIsLoadedWithSnapshotsAndItsRemovalForgotten)
{
    service.answer("status", Answer::payload(reachableInfo()));
    service.answer("library", Answer::payload(oneVM()));
    defaults.setBool(kServiceRemovedByUserKey, true);
    library->setControlPlaneSetupPhase(ControlPlaneSetupPhase::of(Phase::removed));
    library->setPresentControlPlaneSetup(true);

    auto task = dispatch::spawn(dispatch::Queue::main(), refreshAfterConnect(plane, cell, hooks()));
    ASSERT_TRUE(runUntil([&] { return library->serviceWasReachable(); }));

    ASSERT_EQ(service.received("status").size(), 1u);
    EXPECT_EQ(service.received("status")[0].timeout, 10.0);
    ASSERT_EQ(service.received("library").size(), 1u);
    EXPECT_EQ(service.received("library")[0].arguments["includeSnapshots"], true);
    EXPECT_EQ(library->records().size(), 1u);
    EXPECT_EQ(defaults.boolForKey(kServiceRemovedByUserKey), false);
    EXPECT_EQ(library->controlPlaneSetupPhase().kind, Phase::ready);
    EXPECT_FALSE(library->presentControlPlaneSetup());
    EXPECT_EQ(operationSeeds, 1);
    // The first pass ran no state refresh: the service was not known to answer.
    EXPECT_TRUE(service.received("list").empty());

    // The next pass refreshes the run states and asks for the status with 30 s.
    service.answer("list", Answer::payload(VMListPayload{}));
    ASSERT_TRUE(runUntil([&] { return service.received("status").size() == 2; }));
    EXPECT_EQ(service.received("status")[1].timeout, 30.0);
    EXPECT_EQ(service.received("list").size(), 1u);
    EXPECT_EQ(service.received("library").size(), 1u);
    EXPECT_EQ(helperTicks, (std::vector<int>{1, 2}));

    task.cancel();
    ASSERT_TRUE(runUntil([&] { return task.isDone(); }));
}

TEST_F(ServiceRefreshTest, EverySixthPassSeedsOperationsAndChecksStorage)
{
    service.answer("status", Answer::payload(reachableInfo()));
    service.answer("library", Answer::payload(LibraryPayload{}));
    auto task = dispatch::spawn(dispatch::Queue::main(), refreshAfterConnect(plane, cell, hooks()));
    ASSERT_TRUE(runUntil([&] { return helperTicks.size() == 6 && service.received("status").size() == 6; }));
    EXPECT_EQ(reachabilityChecks, 1);
    // One seed after the service came back on the first pass, one on the sixth.
    EXPECT_EQ(operationSeeds, 2);
    task.cancel();
    ASSERT_TRUE(runUntil([&] { return task.isDone(); }));
}

ServiceInfoPayload restartedInfo()
{
    ServiceInfoPayload info = reachableInfo();
    info.pid = 778;
    info.startedAt = "2026-12-19T10:00:00.000Z";
    return info;
}

// A service killed and started again between two passes answers the next
// one as another process: the library follows it as a service come back.
TEST_F(ServiceRefreshTest, AServiceRestartedBetweenTwoPassesIsLoadedAgain)
{
    service.answer("status", Answer::payload(reachableInfo()));
    service.answer("library", Answer::payload(oneVM()));
    service.answer("list", Answer::payload(VMListPayload{}));
    auto task = dispatch::spawn(dispatch::Queue::main(), refreshAfterConnect(plane, cell, hooks()));
    ASSERT_TRUE(runUntil([&] { return library->serviceWasReachable(); }));
    ASSERT_EQ(service.received("library").size(), 1u);
    // The same service in the next pass: no load.
    ASSERT_TRUE(runUntil([&] { return service.received("status").size() == 2; }));
    ASSERT_TRUE(runUntil([&] { return helperTicks.size() == 2; }));
    EXPECT_EQ(service.received("library").size(), 1u);

    service.answer("status", Answer::payload(restartedInfo()));
    ASSERT_TRUE(runUntil([&] { return service.received("library").size() == 2; }));
    EXPECT_EQ(service.received("library")[1].arguments["includeSnapshots"], true);
    EXPECT_EQ(library->serviceStatus().pid, 778);
    EXPECT_TRUE(library->serviceStatus().isReachable);

    task.cancel();
    ASSERT_TRUE(runUntil([&] { return task.isDone(); }));
}

// A service that stops answering: the pass's one state request tells, and
// the status row shows it then, before any request is tried again; the
// status's own retry finds it back, and the library is loaded.
TEST_F(ServiceRefreshTest, AServiceThatStopsAnsweringShowsInThePassAndIsLoadedWhenItAnswersAgain)
{
    service.answer("status", Answer::payload(reachableInfo()));
    service.answer("library", Answer::payload(oneVM()));
    service.answer("list", Answer::payload(VMListPayload{}));
    // The service goes away at the second state request (the third pass's:
    // the first pass asks none) and is back at the second status request
    // after that, as another process. The responder runs on the scripted
    // service's thread; it decides from the requests themselves, so where
    // the loop stands when the test looks makes no difference.
    std::mutex lock;
    int lists = 0;
    bool away = false;
    int statusesWhileAway = 0;
    bool back = false;
    std::atomic<bool> shownAway{false};
    // Each request from the moment the service went away, and whether the
    // status row showed the outage when it came.
    std::vector<std::pair<std::string, bool>> seen;
    service.setResponder([&](const ScriptedService::Received& request) -> std::optional<Answer> {
        const std::lock_guard guard(lock);
        if (request.kind == "list" && ++lists == 2) away = true;
        if (away || back) seen.emplace_back(request.kind, shownAway.load());
        if (back && request.kind == "status") return Answer::payload(restartedInfo());
        if (!away) return std::nullopt;
        if (request.kind == "list") return Answer::closing();
        if (request.kind == "status" && ++statusesWhileAway == 1) return Answer::closing();
        if (request.kind == "status") {
            away = false;
            back = true;
            return Answer::payload(restartedInfo());
        }
        return std::nullopt;
    });
    const auto token = library->observers().add([&](VMLibrary::Field field) {
        if (field == VMLibrary::Field::serviceStatus && !library->serviceStatus().isReachable) shownAway = true;
    });

    auto task = dispatch::spawn(dispatch::Queue::main(), refreshAfterConnect(plane, cell, hooks()));
    ASSERT_TRUE(runUntil([&] { return service.received("library").size() == 2; }));
    library->observers().remove(token);

    {
        const std::lock_guard guard(lock);
        EXPECT_TRUE(shownAway);
        // One state request and one status exchange went unanswered; the
        // status showed the outage before anything was sent again, and the
        // status's retry brought the load.
        ASSERT_GE(seen.size(), 4u);
        EXPECT_EQ(seen[0], std::make_pair(std::string("list"), false));
        EXPECT_EQ(seen[1], std::make_pair(std::string("status"), true));
        EXPECT_EQ(seen[2], std::make_pair(std::string("status"), true));
        EXPECT_EQ(seen[3], std::make_pair(std::string("library"), true));
    }
    EXPECT_TRUE(library->serviceStatus().isReachable);
    EXPECT_EQ(library->serviceStatus().pid, 778);

    task.cancel();
    ASSERT_TRUE(runUntil([&] { return task.isDone(); }));
    service.setResponder(nullptr);
}

TEST_F(ServiceRefreshTest, TheLoopEndsWhenTheLibraryModelIsGone)
{
    auto task = dispatch::spawn(dispatch::Queue::main(), refreshAfterConnect(plane, cell, hooks()));
    cell->library = nullptr;
    ASSERT_TRUE(runUntil([&] { return task.isDone(); }));
    EXPECT_TRUE(service.received("status").empty());
}

}  // namespace
}  // namespace corvane::app
