/*
 * Checks the tile's state rules as plain values, then runs the refresh loop and the actions
 * through a VMLibrary whose requests a scripted service answers. The two timing tests install a
 * manual clock, so the loop's three seconds pass when the test moves the clock. Before moving it
 * they wait until the loop has gone to sleep, by the clock's pending timers or its next deadline;
 * moved too early, the clock would leave the sleep to be counted from the later time.
 */
#include "app/detail/display_tile.h"

#include <gtest/gtest.h>

#include "app/foundation/service_client.h"
#include "app/library/vm_library_environment.h"
#include "app/testsupport/library_test_fixture.h"
#include "app/testsupport/scripted_service.h"
#include "base/bytes.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/tick.h"
#include "platform/dispatch/dispatch.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

using namespace library_testing;
using namespace std::chrono_literals;
using S = runtime::VMRuntimeState;
using app::testing::ScriptedService;
using ui::NamedColour;

TEST(DisplayTile, StateSets)
{
    const S capture[] = {S::starting, S::running,  S::pausing,      S::paused,    S::resuming,
                         S::restoring, S::stopping, S::snapshotting, S::reverting, S::unresponsive};
    const S busy[] = {S::starting, S::pausing, S::resuming, S::suspending, S::restoring,
                      S::installing, S::stopping, S::snapshotting, S::reverting};
    // The full list is kept by hand: a new state is tested only once it is added here. Going
    // through it also proves that states outside a set give false, not just that its members give
    // true.
    const S all[] = {S::stopped,  S::starting,  S::running,   S::pausing,  S::paused,
                     S::resuming, S::suspending, S::suspended, S::restoring, S::installing,
                     S::stopping, S::snapshotting, S::reverting, S::error, S::unresponsive};
    for (const S state : all) {
        // Takes the set by reference, which keeps its array type and so its length for std::end.
        // It is generic because the two sets have different lengths.
        const auto in = [state](const auto& set) { return std::find(std::begin(set), std::end(set), state) != std::end(set); };
        EXPECT_EQ(isCaptureState(state), in(capture)) << runtime::runtimeStateText(state);
        EXPECT_EQ(isBusyState(state), in(busy)) << runtime::runtimeStateText(state);
        EXPECT_EQ(isStartableState(state), state == S::stopped || state == S::suspended);
    }
}

TEST(DisplayTile, KeyAndLookPerState)
{
    const auto id = idNumber(1);
    EXPECT_EQ(previewTaskKey(id, S::running, true), id.string() + "|true");
    EXPECT_EQ(previewTaskKey(id, S::running, false), id.string() + "|false");
    // Visible but not captured: the key needs both to be true.
    EXPECT_EQ(previewTaskKey(id, S::suspended, true), id.string() + "|false");
    // A sample of states, with both startable ones. The dot's colour doesn't follow the pill:
    // paused and suspended share orange without one.
    struct Case {
        S state;
        const char* text;
        NamedColour dot;
        bool pill;
        std::optional<std::string> start;
    } cases[] = {
        {S::stopped, "Stopped", NamedColour::secondaryLabel, false, "Start"},
        {S::running, "Running", NamedColour::systemGreen, false, std::nullopt},
        {S::paused, "Paused", NamedColour::systemOrange, false, std::nullopt},
        {S::suspending, "Suspending\u2026", NamedColour::systemBlue, true, std::nullopt},
        {S::suspended, "Suspended", NamedColour::systemOrange, false, "Resume"},
        {S::installing, "Installing\u2026", NamedColour::systemBlue, true, std::nullopt},
        {S::error, "Error", NamedColour::systemRed, false, std::nullopt},
        {S::unresponsive, "Not Responding", NamedColour::systemRed, false, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto look = displayTileLook(c.state);
        EXPECT_EQ(look.stateText, c.text);
        EXPECT_EQ(look.dotColour, c.dot) << c.text;
        EXPECT_EQ(look.showsBusyPill, c.pill) << c.text;
        EXPECT_EQ(look.startTitle, c.start) << c.text;
    }
}

TEST(DisplayTile, PlaySymbolSize)
{
    // 34 is raised to 36, 68 stands as it is, and 136 is cut to 120.
    EXPECT_EQ(playSymbolSize(100), 36);
    EXPECT_EQ(playSymbolSize(200), 68);
    EXPECT_EQ(playSymbolSize(400), 120);
}

TEST(DisplayTile, FrameBytes)
{
    CaptureFramePayload payload;
    EXPECT_FALSE(frameBytes(payload));
    // The space and the exclamation mark lie outside the base64 alphabet, so decoding fails and
    // gives no bytes.
    payload.frameData = "not base64!";
    EXPECT_FALSE(frameBytes(payload));
    // The first byte isn't ASCII, so this also shows that the bytes come back as they are, without
    // any text conversion.
    payload.frameData = base64Encode("\x89PNG");
    EXPECT_EQ(frameBytes(payload), "\x89PNG");
}

// The refresh loop against the scripted service, on the manual clock.
class FramePolling : public ::testing::Test {
protected:
    void SetUp() override
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults;
        environment.client = CorvaneServiceClient(CorvaneServiceClient::Launcher{
            [](bool) { return false; }, [] { return false; }, [] { return std::string("enabled"); }});
        library = std::make_unique<VMLibrary>(std::move(environment));
        // A running VM is in a capture state, so a loop started on it asks for a frame at once.
        library->setRecords({vm(1, S::running)});
        CaptureFramePayload payload;
        payload.state = "captured";
        payload.frameData = base64Encode("frame one");
        // The answer stands for later requests too, until a test replaces it.
        service.answer("captureFrame", ScriptedService::Answer::payload(payload));
    }
    // Removes the stored defaults so that nothing carries over to the next test.
    void TearDown() override { defaults.removeDomain(); }
    std::size_t requests() const { return service.received("captureFrame").size(); }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // library goes before the service and before the defaults its environment points to.
    corvane::testing::TempHome home;
    ScriptedService service;
    platform::UserDefaults defaults{"com.halvorn.corvane.display-tile-test"};
    std::unique_ptr<VMLibrary> library;
};

TEST_F(FramePolling, OneRequestAtATimeThreeSecondsAfterTheLast)
{
    // On a whole second, as the loop's shared ticks are.
    auto clock = std::make_shared<dispatch::ManualClock>(dispatch::nextTick(std::chrono::steady_clock::now()));
    // In place before the loop is spawned, so that its first sleep is already on the manual clock.
    dispatch::ScopedClock scoped(clock);
    std::vector<std::string> frames;
    auto task = dispatch::spawn(dispatch::Queue::main(),
                                pollPreview(*library, idNumber(1), [&](std::string png) { frames.push_back(png); }));
    // The first frame comes without moving the clock, since the loop asks before it sleeps.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return frames.size() == 1; }, 20s));
    const auto first = service.received("captureFrame");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].timeout, 5.0);
    EXPECT_EQ(first[0].arguments["selector"].get<std::string>(), idNumber(1).string());
    EXPECT_EQ(frames[0], "frame one");
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() >= 1; }, 20s));
    // 2.9 s is just short of the interval, and the 0.1 s further down completes it. Having begun
    // on a whole second, the loop wakes at exactly 3 s.
    clock->advance(2900ms);
    // The condition is never true, so this just runs the main loop for 50 ms, giving a request
    // sent too soon the chance to show up in the count.
    dispatch::runMainLoopUntil([] { return false; }, 50ms);
    EXPECT_EQ(requests(), 1u);
    clock->advance(100ms);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return frames.size() == 2; }, 20s));

    // A reply whose frame isn't base64 keeps the last frame.
    CaptureFramePayload bad;
    bad.frameData = "@@@";
    service.answer("captureFrame", ScriptedService::Answer::payload(bad));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() >= 1; }, 20s));
    clock->advance(3s);
    // The third request is sent, but its frame doesn't decode, so the frame callback isn't called
    // and the count of frames stays at two.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return requests() == 3; }, 20s));
    dispatch::runMainLoopUntil([] { return false; }, 50ms);
    EXPECT_EQ(frames.size(), 2u);

    // A VM that left the capture states, or the library, is asked nothing.
    library->setRecordState(idNumber(1), S::suspended);
    // The loop is asleep again after the bad reply. The next two wakes find first a suspended VM
    // and then no record; each ends in a new sleep, which the pending timer shows, and the request
    // count stays at three.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() >= 1; }, 20s));
    clock->advance(3s);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() >= 1; }, 20s));
    library->setRecords({});
    clock->advance(3s);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return clock->pendingTimers() >= 1; }, 20s));
    EXPECT_EQ(requests(), 3u);
    // Cancelling ends the sleep by itself: the clock isn't moved again before the task is done.
    task.cancel();
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return task.isDone(); }, 20s));
}

// Begun between two seconds, the requests keep to whole seconds, 3 s apart
// to the nearest second, where the live sample (2 s) and the refreshes (5 s)
// meet them on their common seconds.
TEST_F(FramePolling, TheRequestsKeepToTheWholeSeconds)
{
    const auto second = dispatch::nextTick(std::chrono::steady_clock::now());
    // The first request goes out at 0.7 s. Three seconds later is 3.7 s, and the nearest whole
    // second is 4, the deadline expected below. From 4 s on the loop is on the grid, so the next
    // deadline is 7 s.
    auto clock = std::make_shared<dispatch::ManualClock>(second + 700ms);
    dispatch::ScopedClock scoped(clock);
    auto task = dispatch::spawn(dispatch::Queue::main(), pollPreview(*library, idNumber(1), [](std::string) {}));
    // A request's time limit may be the only timer until its answer is
    // in: the sleep after it is waited for.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return requests() == 1; }, 20s));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return clock->nextDeadline() == second + 4s; }, 20s));
    clock->advanceTo(second + 4s);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return requests() == 2; }, 20s));
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return clock->nextDeadline() == second + 7s; }, 20s));
    task.cancel();
    EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return task.isDone(); }, 20s));
}

TEST_F(FramePolling, ActionsGoThroughTheLibrary)
{
    // Replaces the running VM from SetUp with one stopped, one suspended and one in error. The
    // stopped one is left alone throughout.
    library->setRecords({vm(1, S::stopped), vm(2, S::suspended), vm(3, S::error)});
    startOrResume(*library, idNumber(3));  // nothing in any other state
    startOrResume(*library, idNumber(2));
    // Exactly one resume, which comes from VM 2; the press on VM 3 adds none.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.received("resume").size() == 1; }, 20s));
    transferDroppedFiles(*library, idNumber(2), {"/tmp/a.txt", "/tmp/b.txt", "/tmp/c.txt"});
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return service.received("transferFiles").size() == 3; }, 20s));
    // Three files became three requests with one path each, not one request with three paths.
    for (const auto& request : service.received("transferFiles")) EXPECT_EQ(request.arguments["paths"].size(), 1u);
    EXPECT_TRUE(service.received("start").empty());
}

}  // namespace
}  // namespace corvane::app
