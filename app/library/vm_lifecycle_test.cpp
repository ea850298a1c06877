/*
 * Runs the library's lifecycle actions against a scripted service and compares the requests sent,
 * the states written to the record, the messages and the follow-ups. lifecycleRows holds the
 * expected behaviour of each action, and the table tests build a fresh fixture for every row, so
 * that nothing counted for one action leaks into the next. The tests on the shared fixture cover
 * what the table can't, such as alerts and their answers, and failed reloads. Others release the
 * library while a request is held and check that the late answer has no effect.
 */
#include <functional>
#include <string>
#include <vector>

#include "app/library/vm_actions_fixture.h"

namespace corvane::app {
namespace {

using namespace action_testing;
using S = VMRuntimeState;
using Action = std::function<asio::awaitable<void>(VMLibrary&, UUID)>;

// One lifecycle action: what it sends, what it sets on the record, and what
// follows success and a refusal.
struct LifecycleRow {
    const char* name;
    // Takes the library as a parameter, so the table can be built before any library exists and
    // reused for each fresh one.
    Action action;
    // The last is the action's own request, which the tests refuse or hold; start has checkStart
    // before it.
    std::vector<std::string> kinds;  // the requests, in order
    const char* idKey;                // how the VM is named
    Json extraArguments;
    double timeout;
    // Two entries mean a provisional and a settled state, as suspending then suspended; a lone
    // paused comes from the reload.
    std::vector<S> statesOnSuccess;  // the VM's state at each records change
    std::size_t reloadsOnSuccess;
    bool lateRefresh;
    // The provisional state followed by the one the reload lists, such as stopping then paused.
    // Empty where nothing was written before the request, since no reload follows there.
    std::vector<S> statesOnRefusal;
    bool reloadsBeforeMessage;
    const char* fallback;
    bool yieldsToRunner;
};

// An action that doesn't touch the record itself ends with paused after one reload, and the
// difference from running shows that the state came from the library reply.
std::vector<LifecycleRow> lifecycleRows()
{
    // The library reply lists the VM as paused; every record starts running.
    return {
        {"openVMWindow", [](VMLibrary& l, UUID id) { return l.openVMWindow(id); }, {"showWindow"}, "selector",
         Json::object(), 30, {S::paused}, 1, false, {}, false, "CorvaneService open failed.", true},
        {"start", [](VMLibrary& l, UUID id) { return l.start(id, true); }, {"checkStart", "start"}, "selector",
         Json{{"headless", false}, {"recovery", true}}, 60, {S::paused}, 1, false, {}, false,
         "CorvaneService start failed.", true},
        {"stop", [](VMLibrary& l, UUID id) { return l.stop(id); }, {"stop"}, "selector", Json::object(), 30,
         {S::stopping}, 0, false, {S::stopping, S::paused}, true, "CorvaneService stop failed.", false},
        {"suspend", [](VMLibrary& l, UUID id) { return l.suspend(id); }, {"suspend"}, "selector", Json::object(), 90,
         {S::suspending, S::suspended}, 0, true, {S::suspending, S::paused}, true, "CorvaneService suspend failed.",
         false},
        {"resume", [](VMLibrary& l, UUID id) { return l.resume(id); }, {"resume"}, "selector", Json::object(), 60,
         {S::resuming, S::running}, 0, true, {S::resuming, S::paused}, true, "CorvaneService resume failed.", false},
        {"restart", [](VMLibrary& l, UUID id) { return l.restart(id); }, {"restart"}, "selector", Json::object(), 60,
         {S::paused}, 1, false, {}, false, "CorvaneService restart failed.", false},
        {"pause", [](VMLibrary& l, UUID id) { return l.pause(id); }, {"pause"}, "selector", Json::object(), 30,
         {S::paused}, 1, false, {}, false, "CorvaneService pause failed.", false},
        {"powerOff", [](VMLibrary& l, UUID id) { return l.powerOff(id); }, {"powerOff"}, "selector", Json::object(),
         30, {S::stopping, S::stopped}, 0, true, {S::stopping, S::paused}, true, "CorvaneService power off failed.",
         false},
        {"discardSavedState", [](VMLibrary& l, UUID id) { return l.discardSavedState(id); }, {"discardSavedState"},
         "vmID", Json::object(), 30, {S::paused}, 1, false, {}, false, "CorvaneService discardSavedState failed.",
         false},
    };
}

// Kept apart from ::testing::Test so that the table tests can build one for each row as a plain
// object; LifecycleTest joins the two for TEST_F.
struct Lifecycle : VMActions {
    void answerCleanCheck() { service.answer("checkStart", Answer::payload(StartPreflightPayload{kVM, {}})); }
    void checkRequest(const LifecycleRow& row)
    {
        // A failed ASSERT returns from this function alone, not from the test that called it; it
        // guards the at(0) and back() reads below.
        ASSERT_EQ(actionKinds(), row.kinds);
        const auto sent = service.received(row.kinds.back()).at(0);
        Json expected = row.extraArguments;
        expected[row.idKey] = kVM;
        // Whole objects are compared, so an argument too many fails as well as a missing one. For
        // start that is selector, headless false and recovery true.
        EXPECT_EQ(sent.arguments, expected);
        EXPECT_EQ(sent.timeout, row.timeout);
        if (row.kinds.size() == 2) {
            const auto check = service.received("checkStart").at(0);
            EXPECT_EQ(check.arguments, (Json{{"selector", kVM}}));
            EXPECT_EQ(check.timeout, 10.0);
        }
    }
};

struct LifecycleTest : ::testing::Test, Lifecycle {};

TEST(LifecycleActions, EachActionSendsItsRequestSetsItsStatesAndFollowsUpOnSuccess)
{
    for (const auto& row : lifecycleRows()) {
        SCOPED_TRACE(row.name);
        Lifecycle fresh;
        fresh.answerCleanCheck();
        fresh.run(row.action(*fresh.library, idOf(kVM)));
        fresh.checkRequest(row);
        EXPECT_EQ(fresh.states, row.statesOnSuccess);
        EXPECT_EQ(fresh.reloads(), row.reloadsOnSuccess);
        EXPECT_TRUE(fresh.shownMessages().empty());
        if (row.yieldsToRunner) {
            EXPECT_EQ(fresh.yielded, (std::vector<std::string>{"com.halvorn.corvane.runner"}));
        } else {
            EXPECT_TRUE(fresh.yielded.empty());
        }
        if (row.lateRefresh) {
            ASSERT_EQ(fresh.scheduled.size(), 1u);
            EXPECT_EQ(fresh.scheduled[0].first, 0.75);
            // The fixture's after hook stores the callback and doesn't run it, so a refresh made
            // at once would show here as a count of 1.
            EXPECT_EQ(fresh.stateRefreshes, 0);
            fresh.scheduled[0].second();
            EXPECT_EQ(fresh.stateRefreshes, 1);
        } else {
            EXPECT_TRUE(fresh.scheduled.empty());
        }
    }
}

TEST(LifecycleActions, ARefusalShowsTheServicesTextElseTheFallbackAndReloadsFirstWhereTheStateWasProvisional)
{
    for (const auto& row : lifecycleRows()) {
        for (const bool withText : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (withText ? " with text" : " without text"));
            Lifecycle fresh;
            fresh.answerCleanCheck();
            // Refuses just the action's own request; start still gets its clean check, so the
            // refusal is of start itself and not of checkStart.
            const std::string kind = row.kinds.back();
            fresh.service.answer(kind, withText ? Answer::failure("The VM is busy.")
                                                : Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
            fresh.run(row.action(*fresh.library, idOf(kVM)));
            fresh.checkRequest(row);
            EXPECT_EQ(fresh.shownMessages(),
                      (std::vector<std::string>{withText ? "The VM is busy." : row.fallback}));
            EXPECT_EQ(fresh.states, row.statesOnRefusal);
            EXPECT_EQ(fresh.reloads(), row.reloadsBeforeMessage ? 1u : 0u);
            EXPECT_TRUE(fresh.scheduled.empty());
        }
    }
}

TEST_F(LifecycleTest, AnUnknownVMSendsNothingAndShowsNothing)
{
    for (const auto& row : lifecycleRows()) {
        SCOPED_TRACE(row.name);
        run(row.action(*library, idOf(kUnknown)));
    }
    EXPECT_TRUE(service.received().empty());
    EXPECT_TRUE(shownMessages().empty());
    // An empty yielded list also shows that the record is looked up before activation is given up.
    EXPECT_TRUE(yielded.empty());
}

TEST_F(LifecycleTest, AStopLostInTransportReloadsThenShowsTheClientsError)
{
    // The transport failure arrives from the client with a text of its own, which is why neither
    // the exact words nor the fallback are expected.
    service.answer("stop", Answer::closing());
    run(library->stop(idOf(kVM)));
    ASSERT_EQ(shownMessages().size(), 1u);
    EXPECT_FALSE(shownMessages()[0].empty());
    EXPECT_NE(shownMessages()[0], "CorvaneService stop failed.");
    EXPECT_EQ(reloads(), 1u);
    // Paused, not stopping: the reload has replaced the provisional state even though no answer to
    // stop came.
    EXPECT_EQ(vmState(), S::paused);
}

TEST_F(LifecycleTest, AFailedReloadAfterARefusedStopLeavesOnlyTheStopsText)
{
    service.answer("stop", Answer::failure("The guest didn't answer."));
    // Both requests fail, stop first and then the reload meant to undo stopping. One message has
    // to remain, the one the user's action caused.
    service.answer("library", Answer::failure("The library is unreadable."));
    run(library->stop(idOf(kVM)));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"The guest didn't answer."}));
}

TEST_F(LifecycleTest, AFailedReloadAfterAGoodStartIsShownAndTheStartStands)
{
    answerCleanCheck();
    service.answer("library", Answer::failure("The library is unreadable."));
    run(library->start(idOf(kVM)));
    EXPECT_EQ(service.received("start").size(), 1u);
    EXPECT_EQ(service.received("start")[0].arguments["recovery"], false);
    // After success the reload's failure is the only news, so it is shown, in contrast to the
    // reload after a refusal.
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"The library is unreadable."}));
}

TEST_F(LifecycleTest, ATemplateIsRefusedWithoutAnyRequest)
{
    run(library->start(idOf(kTemplate)));
    EXPECT_TRUE(service.received().empty());
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{
                                   "Templates can't be started. Use \u201CClone as VM\u201D to create a runnable copy."}));
    // The check itself gives an empty list for a template without asking the service, which is why
    // start needs its own refusal.
    EXPECT_TRUE(run(library->checkStart(idOf(kTemplate))).empty());
    EXPECT_TRUE(service.received().empty());
}

TEST(LifecycleActions, PreStartIssuesAreShownInsteadOfStarting)
{
    struct Row {
        std::vector<std::string> issues;
        std::string message;
    };
    // One issue follows the heading bare; two get a bullet each, with no break after the last.
    const Row rows[] = {
        {{"The disk image is missing."}, "\u201CDebian\u201D can't start yet.\nThe disk image is missing."},
        {{"The disk image is missing.", "The network \u201CLab\u201D is gone."},
         "\u201CDebian\u201D can't start yet.\n\u2022 The disk image is missing.\n\u2022 The network \u201CLab\u201D is "
         "gone."},
    };
    for (const auto& row : rows) {
        Lifecycle fresh;
        fresh.service.answer("checkStart", Answer::payload(StartPreflightPayload{kVM, row.issues}));
        fresh.run(fresh.library->start(idOf(kVM)));
        EXPECT_EQ(fresh.actionKinds(), (std::vector<std::string>{"checkStart"}));
        EXPECT_EQ(fresh.shownMessages(), (std::vector<std::string>{row.message}));
        EXPECT_EQ(fresh.library->startIssues().at(idOf(kVM)), row.issues);
        EXPECT_TRUE(fresh.yielded.empty());
    }
}

TEST_F(LifecycleTest, AFailedCheckKeepsTheStoredIssuesAndTheStartGoesAhead)
{
    service.answer("checkStart", Answer::payload(StartPreflightPayload{kVM, {"No network."}}));
    EXPECT_EQ(run(library->checkStart(idOf(kVM))), (std::vector<std::string>{"No network."}));

    // Two ways to fail: a refusal, and an answer marked ok whose result doesn't decode as the
    // check's payload. In both, checkStart returns an empty list but leaves the stored one.
    for (auto answer : {Answer::failure("The check failed."), Answer::raw("{\"ok\":true,\"resultData\":\"e30=\"}")}) {
        service.answer("checkStart", answer);
        service.answer("start", Answer::failure("Already running."));
        run(library->start(idOf(kVM)));
        EXPECT_EQ(library->startIssues().at(idOf(kVM)), (std::vector<std::string>{"No network."}));
    }
    // One start request for each failed check; had a failed check blocked the start, this would be
    // 0.
    EXPECT_EQ(service.received("start").size(), 2u);

    // A clean answer clears them, and notifies once.
    service.answer("checkStart", Answer::payload(StartPreflightPayload{kVM, {}}));
    changes.clear();
    EXPECT_TRUE(run(library->checkStart(idOf(kVM))).empty());
    // The entry stays with an empty list; at() would throw if it had been erased.
    EXPECT_TRUE(library->startIssues().at(idOf(kVM)).empty());
    EXPECT_EQ(std::count(changes.begin(), changes.end(), VMLibrary::Field::startIssues), 1);
    changes.clear();
    run(library->checkStart(idOf(kVM)));
    EXPECT_EQ(std::count(changes.begin(), changes.end(), VMLibrary::Field::startIssues), 0);
}

// ---- Confirmation of destructive actions -----------------------------------------

TEST_F(LifecycleTest, TheQuestionsNameTheVMBetweenTypographicQuotes)
{
    auto config = vmConfig();
    config.name = "Ubuntu \"Noble\" \u6771\u4eac";
    library->setRecords({recordOf(config)});
    library->askPowerOff(idOf(kVM));
    library->askDiscardSavedState(idOf(kVM));
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].style, ui::AlertStyle::warning);
    EXPECT_EQ(alerts[0].messageText, "Power off \u201CUbuntu \"Noble\" \u6771\u4eac\u201D?");
    EXPECT_EQ(alerts[0].informativeText,
              "This cuts power without shutting the guest down. Anything it hasn't saved is lost.");
    EXPECT_EQ(alerts[0].buttonTitles, (std::vector<std::string>{"Power Off", "Cancel"}));
    EXPECT_EQ(alerts[1].messageText, "Discard the saved state of \u201CUbuntu \"Noble\" \u6771\u4eac\u201D?");
    EXPECT_EQ(alerts[1].informativeText,
              "The suspended session is deleted. The next start boots from the disk as it is now.");
    EXPECT_EQ(alerts[1].buttonTitles, (std::vector<std::string>{"Discard Saved State", "Cancel"}));
    // Nothing changes while the question is up.
    EXPECT_TRUE(states.empty() || states.back() == S::running);
    EXPECT_TRUE(service.received().empty());

    library->askPowerOff(idOf(kUnknown));
    EXPECT_EQ(alerts.size(), 2u);
}

TEST_F(LifecycleTest, OnlyThePowerOffButtonSendsAndThenTheStateSettlesAndIsRefreshedLater)
{
    library->askPowerOff(idOf(kVM));
    ASSERT_EQ(answers.size(), 1u);
    // Neither the second button nor an aborted alert equals the first-button value, so neither
    // starts the action.
    answers[0](ui::kAlertSecondButtonReturn);
    library->askPowerOff(idOf(kVM));
    answers[1](ui::kModalResponseAbort);
    // The predicate is never true, so the loop runs the full 50 ms and gives a wrongly spawned
    // action time to send something.
    dispatch::runMainLoopUntil([] { return false; }, 50ms);
    EXPECT_TRUE(service.received().empty());

    library->askPowerOff(idOf(kVM));
    answers[2](ui::kAlertFirstButtonReturn);
    // The answer closure spawns the action and returns, so the test has to run the loop until the
    // last state is written.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return vmState() == S::stopped; }, 20s));
    EXPECT_EQ(actionKinds(), (std::vector<std::string>{"powerOff"}));
    EXPECT_EQ(service.received("powerOff")[0].arguments, (Json{{"selector", kVM}}));
    EXPECT_EQ(service.received("powerOff")[0].timeout, 30.0);
    EXPECT_EQ(states, (std::vector<S>{S::stopping, S::stopped}));
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].first, 0.75);
}

TEST_F(LifecycleTest, ARefusedPowerOffLeavesTheStateTheReloadReports)
{
    // Differs from the fixture's usual paused, so the final state can be told to come from this
    // reload.
    listedState = "running";
    answerLibrary();
    service.answer("powerOff", Answer::failure("The runner didn't answer."));
    library->askPowerOff(idOf(kVM));
    answers.at(0)(ui::kAlertFirstButtonReturn);
    // The message is shown after the reload, so once it is there the state and the reload count
    // are final.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library->currentError().has_value(); }, 20s));
    EXPECT_EQ(*library->currentError(), "The runner didn't answer.");
    EXPECT_EQ(vmState(), S::running);
    EXPECT_EQ(reloads(), 1u);
    EXPECT_EQ(states.front(), S::stopping);
}

TEST_F(LifecycleTest, AConfirmedActionOfAVMRemovedMeanwhileSendsNothing)
{
    library->askDiscardSavedState(idOf(kVM));
    // The VM goes between question and answer. The action is still spawned, finds no record and
    // ends before sending.
    library->setRecords({recordOf(templateConfig())});
    answers.at(0)(ui::kAlertFirstButtonReturn);
    dispatch::runMainLoopUntil([] { return false; }, 50ms);
    EXPECT_TRUE(service.received().empty());
    EXPECT_TRUE(shownMessages().empty());
}

TEST_F(LifecycleTest, AConfirmedDiscardSendsTheVMsIdAndReloads)
{
    library->askDiscardSavedState(idOf(kVM));
    answers.at(0)(ui::kAlertFirstButtonReturn);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return reloads() == 1; }, 20s));
    EXPECT_EQ(service.received("discardSavedState").at(0).arguments, (Json{{"vmID", kVM}}));
    // The reload may be counted before its reply has been applied to the records, hence a second
    // wait for the state.
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return vmState() == S::paused; }, 20s));
}

TEST_F(LifecycleTest, AnAnswerAfterTheLibraryWentAwayDoesNothing)
{
    library->askPowerOff(idOf(kVM));
    auto answer = answers.at(0);
    library.reset();
    // The callback still holds the raw library pointer; its weak lifetime check is what keeps it
    // from spawning the action on a released object.
    answer(ui::kAlertFirstButtonReturn);
    dispatch::runMainLoopUntil([] { return false; }, 50ms);
    EXPECT_TRUE(service.received().empty());
}

// Runs an action's task to its end: it returns, or ends cancelled where the
// library was gone when the answer came (nothing after the answer runs).
template <class Task>
void runToItsEnd(Task& task)
{
    // Cancellation is accepted because sendAction throws it when the library has gone, whereas
    // checkStart simply returns an empty list. Other errors reach the test.
    try {
        dispatch::runUntilReady(task, std::chrono::nanoseconds(20s));
    } catch (const std::system_error& error) {
        if (!dispatch::isCancellation(error)) throw;
    }
}

// The application may let the library go (quitting) while an action waits
// for the service: the answer that comes after it, good or refused, touches
// nothing of the released library. So may the pre-start check's.
TEST(LifecycleActions, AnAnswerThatComesAfterTheLibraryWasReleasedTouchesNothing)
{
    for (const bool refused : {false, true}) {
        for (const auto& row : lifecycleRows()) {
            // Holds each request of the action in turn: once for stop, twice for start, first at
            // checkStart and then at start.
            for (std::size_t held = 0; held < row.kinds.size(); ++held) {
                SCOPED_TRACE(std::string(row.name) + (refused ? ", refused" : ", answered") + ", held at " +
                             row.kinds[held]);
                Lifecycle fixture;
                if (held > 0) fixture.answerCleanCheck();
                fixture.service.answer(row.kinds[held], Answer::silence());
                auto task = dispatch::spawn(dispatch::Queue::main(), row.action(*fixture.library, idOf(kVM)));
                // The action must already be waiting for its answer when the library is released;
                // a release before the request arrived would test something else.
                ASSERT_TRUE(dispatch::runMainLoopUntil(
                    [&] { return !fixture.service.received(row.kinds[held]).empty(); }, 20s));
                fixture.library.reset();
                // A held check is answered with a payload, as checkStart reads issues from it;
                // "refused" then means one issue, which must not become a message.
                const Answer answer =
                    held == 0 && row.kinds.size() == 2
                        ? Answer::payload(StartPreflightPayload{kVM, refused ? std::vector<std::string>{"No disk."}
                                                                             : std::vector<std::string>{}})
                        : (refused ? Answer::failure("The guest didn't answer.")
                                   : Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
                ASSERT_TRUE(fixture.service.answerHeld(0, answer));
                runToItsEnd(task);
                // Traced for start: held at the check, 0 + 1 differs from 2, so no start request
                // may follow; held at start, 1 + 1 equals 2, so there is exactly the held one.
                EXPECT_EQ(fixture.service.received(row.kinds.back()).size(), held + 1 == row.kinds.size() ? 1u : 0u);
            }
        }
    }
}

// The library's other actions wait on the service too (a disk, a disc, a
// device, the configuration, the template flag): the answer that comes
// after the library was released, good or refused, touches nothing of it
// either, and nothing follows it (no reload).
template <class Result>
asio::awaitable<void> dropping(asio::awaitable<Result> action)
{
    (void)co_await std::move(action);
}

TEST(LibraryActions, AnAnswerThatComesAfterTheLibraryWasReleasedTouchesNothing)
{
    const UUID disk = UUID::random();
    // The name is also the request kind that is silenced and waited for. Actions that return a
    // value go through dropping to fit the void Action type.
    const std::vector<std::pair<std::string, Action>> rows{
        {"addDisk", [](VMLibrary& l, UUID id) { return l.addDisk(id, 8, DiskFormat::asif); }},
        {"removeDisk", [disk](VMLibrary& l, UUID id) { return l.removeDisk(id, disk); }},
        {"expandDisk", [](VMLibrary& l, UUID id) { return l.expandDisk(id, "disk.asif", 64); }},
        {"convertDiskToASIF", [](VMLibrary& l, UUID id) { return l.convertDiskToASIF(id, "disk.img"); }},
        {"attachISO", [](VMLibrary& l, UUID id) { return l.attachISO(id, "/tmp/installer.iso"); }},
        {"detachISO", [](VMLibrary& l, UUID id) { return l.detachISO(id); }},
        {"setMemoryBalloonTarget", [](VMLibrary& l, UUID id) { return dropping(l.setMemoryBalloonTarget(id, 2048)); }},
        {"attachUSBMassStorage", [](VMLibrary& l, UUID id) { return l.attachUSBMassStorage(id, "/tmp/stick.img"); }},
        {"detachUSB", [disk](VMLibrary& l, UUID id) { return l.detachUSB(id, disk.string()); }},
        {"setNVRAMVariable",
         [](VMLibrary& l, UUID id) { return dropping(l.setNVRAMVariable(id, "BootOrder", "0001")); }},
        {"setIsTemplate", [](VMLibrary& l, UUID id) { return dropping(l.setIsTemplate(id, true)); }},
    };
    for (const bool refused : {false, true}) {
        for (const auto& row : rows) {
            const std::string& kind = row.first;
            const Action& action = row.second;
            SCOPED_TRACE(kind + (refused ? ", refused" : ", answered"));
            Lifecycle fixture;
            fixture.service.answer(kind, Answer::silence());
            auto task = dispatch::spawn(dispatch::Queue::main(), action(*fixture.library, idOf(kVM)));
            ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return !fixture.service.received(kind).empty(); }, 20s));
            // Counted before the release, so the comparison below catches just a reload that the
            // late answer caused.
            const auto loadsBefore = fixture.service.received("library").size();
            fixture.library.reset();
            const Answer answer = refused ? Answer::failure("The disk is in use.")
                                          : Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt});
            ASSERT_TRUE(fixture.service.answerHeld(0, answer));
            runToItsEnd(task);
            EXPECT_EQ(fixture.service.received("library").size(), loadsBefore);
        }
    }
}

TEST(LiveStates, TenStatesHaveAGuestRunningOrAboutTo)
{
    const std::vector<S> live{S::starting, S::running,  S::pausing,      S::paused,    S::resuming,
                              S::restoring, S::stopping, S::snapshotting, S::reverting, S::unresponsive};
    // Walks the numeric values from 0, which needs unresponsive to be the last enumerator and the
    // values to have no gaps; a state added after it would go untested.
    for (int index = 0; index <= static_cast<int>(S::unresponsive); ++index) {
        const auto state = static_cast<S>(index);
        EXPECT_EQ(VMLibrary::isLiveRunState(state), std::find(live.begin(), live.end(), state) != live.end()) << index;
    }
}

}  // namespace
}  // namespace corvane::app
