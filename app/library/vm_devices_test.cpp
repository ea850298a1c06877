/*
 * Exercises balloon, USB, adapter, NVRAM and network snapshot calls with scripted replies, and
 * holds each to its own rule for failures: queries stay quiet, changes show a message, and the
 * NVRAM read hands its error to the caller. Replies meant to come from a VM's runner are built by
 * one helper that nests the result in a lifecycle payload, the path the library unpacks. The
 * snapshot tests set the clock, the host stamp and the time of the last capture by hand and count
 * captures; the count runs on through a test, so each step depends on those before it.
 */
#include <string>
#include <vector>

#include "app/library/vm_actions_fixture.h"
#include "protocol/payloads/nvram_firewall_payloads.h"
#include "protocol/payloads/runner_payloads.h"

namespace corvane::app {
namespace {

using namespace action_testing;
using S = VMRuntimeState;

// A reply that passed a command to the runner, whose result is `result`.
Answer runnerAnswer(std::optional<Json> result)
{
    // Without a result the payload has no runner part at all. A JSON null still builds the runner
    // part, so both forms of absence can be tried on the library's lookup.
    LifecyclePayload payload;
    payload.state = "running";
    if (result) {
        RunnerEnvelope envelope;
        envelope.ok = true;
        envelope.result = JSONValue::initFromAny(*result);
        payload.runnerResponse = envelope;
    }
    return Answer::payload(payload);
}

struct DevicesTest : VMActionsTest {};

// Both balloon calls read the target through the same lookup, so each reply is tried on both. None
// of the rows is a failure to show: even a reply without a usable figure gives none and leaves the
// messages empty.
TEST(BalloonReplies, OnlyAnIntegerTargetOfAtLeastOneIsRead)
{
    struct Row {
        const char* name;
        std::optional<Json> result;
        std::optional<std::int64_t> target;
    };
    const Row rows[] = {
        {"a target", Json{{"balloon", {{"targetMemoryMB", 2048}}}}, 2048},
        {"one", Json{{"balloon", {{"targetMemoryMB", 1}}}}, 1},
        {"zero", Json{{"balloon", {{"targetMemoryMB", 0}}}}, std::nullopt},
        {"negative", Json{{"balloon", {{"targetMemoryMB", -5}}}}, std::nullopt},
        {"a fraction", Json{{"balloon", {{"targetMemoryMB", 2048.5}}}}, std::nullopt},
        {"text", Json{{"balloon", {{"targetMemoryMB", "2048"}}}}, std::nullopt},
        {"no balloon", Json{{"memory", 4096}}, std::nullopt},
        {"null result", Json(nullptr), std::nullopt},
        {"no runner response", std::nullopt, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new library and service for each row, so neither an answer nor a message can carry
        // over from the row before.
        VMActions fresh;
        fresh.service.answer("memoryBalloonStatus", runnerAnswer(row.result));
        fresh.service.answer("setMemoryBalloonTarget", runnerAnswer(row.result));
        EXPECT_EQ(fresh.run(fresh.library->memoryBalloonStatus(idOf(kVM))), row.target);
        // 2048 is asked for in each row, yet the row "one" gives 1: the runner's figure is
        // returned, not the request's.
        EXPECT_EQ(fresh.run(fresh.library->setMemoryBalloonTarget(idOf(kVM), 2048)), row.target);
        EXPECT_TRUE(fresh.shownMessages().empty());
    }
}

// The VM goes under the key "selector" in these requests, whereas the disk and NVRAM requests use
// "vmID".
TEST_F(DevicesTest, BalloonRequestsNameTheVMAndTheTarget)
{
    service.answer("memoryBalloonStatus", runnerAnswer(Json{{"balloon", {{"targetMemoryMB", 3000}}}}));
    run(library->memoryBalloonStatus(idOf(kVM)));
    run(library->setMemoryBalloonTarget(idOf(kVM), 3072));
    EXPECT_EQ(service.received("memoryBalloonStatus").at(0).arguments, (Json{{"selector", kVM}}));
    EXPECT_EQ(service.received("memoryBalloonStatus").at(0).timeout, 30.0);
    EXPECT_EQ(service.received("setMemoryBalloonTarget").at(0).arguments,
              (Json{{"selector", kVM}, {"targetMemoryMB", 3072}}));
    EXPECT_EQ(service.received("setMemoryBalloonTarget").at(0).timeout, 30.0);
}

TEST_F(DevicesTest, TheStatusIsQuietAndTheTargetShowsItsFailures)
{
    // A refusal with text, which the target call below would show, is swallowed by the status
    // query.
    service.answer("memoryBalloonStatus", Answer::failure("No runner."));
    EXPECT_EQ(run(library->memoryBalloonStatus(idOf(kVM))), std::nullopt);
    EXPECT_TRUE(shownMessages().empty());

    // Three sources of text: the service's own, the library's fallback for a refusal without one,
    // and the decoder's for an ok reply that carries no payload.
    const std::vector<std::pair<Answer, std::string>> rows{
        {Answer::failure("The guest has no balloon."), "The guest has no balloon."},
        {Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}),
         "CorvaneService memory balloon update failed."},
        {Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}),
         "CorvaneService returned an empty response payload."},
    };
    for (const auto& [answer, message] : rows) {
        service.answer("setMemoryBalloonTarget", answer);
        EXPECT_EQ(run(library->setMemoryBalloonTarget(idOf(kVM), 1024)), std::nullopt);
        EXPECT_EQ(library->currentError(), message);
        library->presentError(std::nullopt);
    }
    // An undecodable payload shows the decoder's own text.
    service.answer("setMemoryBalloonTarget", Answer::raw("{\"ok\":true,\"resultData\":\"e30=\"}"));
    EXPECT_EQ(run(library->setMemoryBalloonTarget(idOf(kVM), 1024)), std::nullopt);
    ASSERT_TRUE(library->currentError());
    // Only that some text exists is checked, as its wording belongs to the decoder.
    EXPECT_FALSE(library->currentError()->empty());
}

TEST_F(DevicesTest, TheUSBListKeepsTheObjectsInOrderAndIsQuietOtherwise)
{
    // The 7 between the two objects is dropped, so U-2 becomes the second of two devices. The null
    // port stays in its object as a null member.
    service.answer("listUSB", runnerAnswer(Json{
                                  {"usbDevices", Json::array({Json{{"uuid", "U-1"}, {"name", "Stick"}, {"port", nullptr}},
                                                              7, Json{{"uuid", "U-2"}, {"removable", true}}})}}));
    const auto devices = run(library->listUSB(idOf(kVM)));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(*devices[0].at("uuid").asString(), "U-1");
    EXPECT_TRUE(devices[0].at("port").isNull());
    EXPECT_EQ(*devices[1].at("removable").asBool(), true);
    EXPECT_EQ(service.received("listUSB").at(0).arguments, (Json{{"selector", kVM}}));
    EXPECT_EQ(service.received("listUSB").at(0).timeout, 30.0);

    // An object where the list should be, no such key, no runner part, and a refusal all end as an
    // empty list without a message.
    for (auto answer : {runnerAnswer(Json{{"usbDevices", Json{{"a", 1}}}}), runnerAnswer(Json{{"other", 1}}),
                        runnerAnswer(std::nullopt), Answer::failure("No runner.")}) {
        service.answer("listUSB", answer);
        EXPECT_TRUE(run(library->listUSB(idOf(kVM))).empty());
    }
    EXPECT_TRUE(shownMessages().empty());
}

TEST_F(DevicesTest, AttachAndDetachShowRefusalsAndReadNothingElse)
{
    run(library->attachUSBMassStorage(idOf(kVM), "/Users/test/stick.img"));
    run(library->detachUSB(idOf(kVM), "U-1"));
    EXPECT_EQ(service.received("attachUSBMassStorage").at(0).arguments,
              (Json{{"selector", kVM}, {"path", "/Users/test/stick.img"}}));
    EXPECT_EQ(service.received("detachUSB").at(0).arguments, (Json{{"selector", kVM}, {"uuid", "U-1"}}));
    EXPECT_EQ(service.received("attachUSBMassStorage").at(0).timeout, 30.0);
    EXPECT_EQ(service.received("detachUSB").at(0).timeout, 30.0);
    EXPECT_TRUE(shownMessages().empty());
    EXPECT_EQ(reloads(), 0u);

    // One refusal brings its own text and the other has none, so the second shows the library's
    // fallback.
    service.answer("attachUSBMassStorage", Answer::failure("The image is in use."));
    service.answer("detachUSB", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    run(library->attachUSBMassStorage(idOf(kVM), "/Users/test/stick.img"));
    run(library->detachUSB(idOf(kVM), "U-1"));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"The image is in use.", "CorvaneService USB detach failed."}));
    // Two messages were shown, so it takes two dismissals before the next check can expect a
    // single one.
    library->presentError(std::nullopt);
    library->presentError(std::nullopt);
    service.answer("detachUSB", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    service.answer("attachUSBMassStorage", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    run(library->attachUSBMassStorage(idOf(kVM), "/x.img"));
    EXPECT_EQ(shownMessages(), (std::vector<std::string>{"CorvaneService USB attach failed."}));
}

// These calls check the record before building a request, so the service receives nothing and no
// message tells of it. The NVRAM calls aren't among them because they work without a record.
TEST_F(DevicesTest, WithoutARecordNothingIsSent)
{
    EXPECT_EQ(run(library->memoryBalloonStatus(idOf(kUnknown))), std::nullopt);
    EXPECT_EQ(run(library->setMemoryBalloonTarget(idOf(kUnknown), 1024)), std::nullopt);
    EXPECT_TRUE(run(library->listUSB(idOf(kUnknown))).empty());
    run(library->attachUSBMassStorage(idOf(kUnknown), "/x.img"));
    run(library->detachUSB(idOf(kUnknown), "U-1"));
    EXPECT_TRUE(run(library->networkAttachmentStates(idOf(kUnknown))).empty());
    EXPECT_TRUE(service.received().empty());
    EXPECT_TRUE(shownMessages().empty());
}

// ---- Network attachment states ------------------------------------------------------

TEST(AttachmentStates, TheRunnersConnectedListIsReadAsBooleans)
{
    // The request goes out only for a live VM, so these rows rely on the fixture's VM being live
    // from the start; reading the first received request would throw otherwise.
    struct Row {
        const char* name;
        Answer answer;
        // Empty for each unusable reply. In "text inside" the leading true is lost too, because
        // one unreadable entry voids the list.
        std::vector<bool> states;
    };
    const Row rows[] = {
        {"booleans", runnerAnswer(Json{{"connected", {true, false}}}), {true, false}},
        {"numbers", runnerAnswer(Json{{"connected", {1, 0, 2}}}), {true, false, true}},
        {"text inside", runnerAnswer(Json{{"connected", Json::array({true, "yes"})}}), {}},
        {"no list", runnerAnswer(Json{{"connected", true}}), {}},
        {"no key", runnerAnswer(Json{{"adapters", 2}}), {}},
        {"no runner response", runnerAnswer(std::nullopt), {}},
        {"refused", Answer::failure("Not running."), {}},
        {"no payload", Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}), {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VMActions fresh;
        fresh.service.answer("networkAttachmentStates", row.answer);
        EXPECT_EQ(fresh.run(fresh.library->networkAttachmentStates(idOf(kVM))), row.states);
        EXPECT_EQ(fresh.service.received("networkAttachmentStates").at(0).arguments, (Json{{"selector", kVM}}));
        // 10 here, against 30 for the other device requests.
        EXPECT_EQ(fresh.service.received("networkAttachmentStates").at(0).timeout, 10.0);
        EXPECT_TRUE(fresh.shownMessages().empty());
    }
}

TEST_F(DevicesTest, AttachmentStatesOfAVMThatIsNotLiveAreNotAskedFor)
{
    // Suspending and installing count as not live too. All five passes must leave the service
    // without a request.
    for (const S state : {S::stopped, S::suspending, S::suspended, S::installing, S::error}) {
        library->setRecordState(idOf(kVM), state);
        EXPECT_TRUE(run(library->networkAttachmentStates(idOf(kVM))).empty());
    }
    EXPECT_TRUE(service.received().empty());
    // Paused is live: the single request counted now shows that the silence above came from the
    // state.
    library->setRecordState(idOf(kVM), S::paused);
    run(library->networkAttachmentStates(idOf(kVM)));
    EXPECT_EQ(service.received("networkAttachmentStates").size(), 1u);
}

// ---- The host network snapshot ----------------------------------------------------------

TEST_F(DevicesTest, TheSnapshotIsTakenAtMostOnceAMinuteWhileNothingIsLiveOrShown)
{
    // A fixed start keeps the ages exact, since the library takes its time from `now` and not from
    // the real clock.
    const Date start = Date::fromMillisecondsSince1970(1'800'000'000'000);
    // Both records are set so that neither is live; one live VM would move the decision from age
    // alone to the stamp.
    library->setRecordState(idOf(kVM), S::suspended);
    library->setRecordState(idOf(kTemplate), S::stopped);
    now = start;
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, 1);  // never taken before

    // Sets the time the age is measured from: 59 seconds later is still young, while 60 is old, as
    // the limit itself counts.
    library->lastNetworkSnapshotAt = start;
    now = start.addingSeconds(59);
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, 1);
    now = start.addingSeconds(60);
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, 2);

    // One second after the last capture, so age plays no part. A live VM with no stamp to compare
    // makes both passes capture: 2 becomes 4.
    now = start.addingSeconds(1);
    library->setRecordState(idOf(kVM), S::paused);
    run(library->refreshNetworkSnapshotIfStale());
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, 4);

    library->setRecordState(idOf(kVM), S::stopped);
    library->setSidebarCategory(SidebarCategory::networks);
    // Counted after the switch, so a capture made by entering the section isn't taken for this
    // pass's.
    const int afterEntering = networkSnapshots;
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, afterEntering + 1);
}

TEST_F(DevicesTest, WhileAVMIsLiveThePeriodicRefreshCapturesOnlyWhenTheHostNetworkChanged)
{
    const Date start = Date::fromMillisecondsSince1970(1'800'000'000'000);
    library->setRecordState(idOf(kVM), S::running);
    library->setRecordState(idOf(kTemplate), S::stopped);
    hostNetworkStamp = "en0 up; bridge100 with one port";
    now = start;
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, 1);  // never taken before
    library->lastNetworkSnapshotAt = start;

    // An unchanged host: the passes of the next minute take none.
    for (const int seconds : {5, 10, 30, 59}) {
        now = start.addingSeconds(seconds);
        run(library->refreshNetworkSnapshotIfStale());
    }
    EXPECT_EQ(networkSnapshots, 1);

    // A lease, a new port, an address: the next pass takes one, and only one.
    hostNetworkStamp = "en0 up; bridge100 with two ports";
    // The first pass stores the new stamp, so the second finds it equal and takes none: 1 becomes
    // 2.
    run(library->refreshNetworkSnapshotIfStale());
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, 2);

    // The other VM going live changes what the capture asks of the guests.
    library->setRecordState(idOf(kTemplate), S::starting);
    // The host's text is unchanged; the second VM's id, now joined to it, makes the stamp differ.
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, 3);

    // A minute after the last capture, one is taken whatever the stamp says.
    now = start.addingSeconds(60);
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, 4);

    // A stamp that can't be read: every pass captures, as with no stamp.
    now = start.addingSeconds(1);
    // The clock has gone back to one second after the start, so these two captures come from the
    // missing stamp and not from age.
    hostNetworkStamp.reset();
    run(library->refreshNetworkSnapshotIfStale());
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, 6);
}

// Here the section shown, not a live VM, leads to the stamp comparison; with no VM live, the stamp
// is the host's text alone.
TEST_F(DevicesTest, TheNetworksSectionIsRefreshedWhenTheHostNetworkChanged)
{
    const Date start = Date::fromMillisecondsSince1970(1'800'000'000'000);
    library->setRecordState(idOf(kVM), S::stopped);
    library->setRecordState(idOf(kTemplate), S::stopped);
    hostNetworkStamp = "en0 up";
    now = start;
    library->lastNetworkSnapshotAt = start;
    library->setSidebarCategory(SidebarCategory::networks);
    const int afterEntering = networkSnapshots;
    run(library->refreshNetworkSnapshotIfStale());  // the first stamp of the section
    // Still young and with the same stamp, so this pass takes none; the one capture counted is the
    // first pass's.
    now = start.addingSeconds(5);
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, afterEntering + 1);
    hostNetworkStamp = "en0 up; vlan0";
    run(library->refreshNetworkSnapshotIfStale());
    EXPECT_EQ(networkSnapshots, afterEntering + 2);
}

// ---- NVRAM ------------------------------------------------------------------------------------

TEST_F(DevicesTest, NVRAMIsReadWithoutARecordAndItsFailuresGoToTheCaller)
{
    // The unknown id shows that no record is needed, and the variables come back in the payload's
    // order.
    NVRAMVariablesPayload payload{kUnknown, {{"boot-args", "-v"}, {"csr-active-config", "00000000"}}};
    service.answer("nvramVariables", Answer::payload(payload));
    auto read = run(library->nvramVariables(idOf(kUnknown)));
    EXPECT_FALSE(read.error);
    ASSERT_EQ(read.variables.size(), 2u);
    EXPECT_EQ(read.variables[0].name, "boot-args");
    EXPECT_EQ(read.variables[1].value, "00000000");
    EXPECT_EQ(service.received("nvramVariables").at(0).arguments, (Json{{"vmID", kUnknown}}));
    EXPECT_EQ(service.received("nvramVariables").at(0).timeout, 30.0);

    // The three failures put different text in the result: the library's own when the service
    // gives none, then the service's, then the decoder's.
    service.answer("nvramVariables", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    EXPECT_EQ(run(library->nvramVariables(idOf(kVM))).error, "Couldn't read NVRAM.");
    service.answer("nvramVariables", Answer::failure("This version of macOS doesn't let apps read it."));
    EXPECT_EQ(run(library->nvramVariables(idOf(kVM))).error, "This version of macOS doesn't let apps read it.");
    service.answer("nvramVariables", Answer::response(CorvaneResponse{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(run(library->nvramVariables(idOf(kVM))).error, "CorvaneService returned an empty response payload.");
    EXPECT_TRUE(shownMessages().empty());
}

TEST_F(DevicesTest, ChangingNVRAMSendsTheValueOrNoneAndShowsFailures)
{
    NVRAMVariablesPayload payload{kVM, {{"boot-args", "-v"}}};
    service.answer("setNVRAMVariable", Answer::payload(payload));
    const auto changed = run(library->setNVRAMVariable(idOf(kVM), "boot-args", std::string("-v")));
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->at(0).value, "-v");
    EXPECT_EQ(service.received("setNVRAMVariable").at(0).arguments,
              (Json{{"vmID", kVM}, {"name", "boot-args"}, {"value", "-v"}}));
    EXPECT_EQ(service.received("setNVRAMVariable").at(0).timeout, 30.0);
    // None is passed on by leaving the key out, not by sending a null or an empty value.
    run(library->setNVRAMVariable(idOf(kVM), "boot-args", std::nullopt));
    EXPECT_FALSE(service.received("setNVRAMVariable").at(1).arguments.contains("value"));
    EXPECT_EQ(reloads(), 0u);

    service.answer("setNVRAMVariable", Answer::response(CorvaneResponse{false, std::nullopt, std::nullopt}));
    // The name is sent as given, space and all: refusing it is left to the service, whose text is
    // shown when it has one.
    EXPECT_EQ(run(library->setNVRAMVariable(idOf(kVM), "a b", std::string("x"))), std::nullopt);
    EXPECT_EQ(library->currentError(), "Couldn't change NVRAM.");
    library->presentError(std::nullopt);
    service.answer("setNVRAMVariable", Answer::failure("A variable's name can't contain a space."));
    EXPECT_EQ(run(library->setNVRAMVariable(idOf(kVM), "a b", std::string("x"))), std::nullopt);
    EXPECT_EQ(library->currentError(), "A variable's name can't contain a space.");
}

}  // namespace
}  // namespace corvane::app
