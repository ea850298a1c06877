/*
 * Checks the fan-out through its public methods: numbering, the history limit, replay order,
 * seeding and subscriber removal. The fixture connects EventFanout's callbacks to its own library_
 * and log_, so a test fills library_ before addSubscriber and reads log_ afterwards. Everything
 * runs on the test's thread and sends finish before publish or addSubscriber returns, so results
 * can be checked right after each call.
 */
#include "service/core/event_fanout.h"

#include <gtest/gtest.h>

#include "base/json_coding.h"

namespace corvane::service {
namespace {

// Stores events decoded from the JSON it is sent, so checks on them also cover the encoding. With
// `failing` set it still stores the event before it reports the error.
struct RecordingSubscriber : EventSubscriber {
    explicit RecordingSubscriber(long pid, bool failing = false) : pid(pid), failing(failing) {}
    long processID() const override { return pid; }
    bool sendEvent(const std::string& json) override {
        received.push_back(decodeJSON<ServiceEvent>(json));
        return !failing;
    }
    // A missing sequence shows as 0, which cannot be mistaken for a number counted up from kStart.
    std::vector<std::uint64_t> sequences() const {
        std::vector<std::uint64_t> result;
        for (const auto& event : received) result.push_back(event.sequence.value_or(0));
        return result;
    }
    long pid;
    bool failing;
    std::vector<ServiceEvent> received;
};

// Fills the three fields recordEvent needs to update latestVMStates_; tests reset one of them to
// get an incomplete event.
ServiceEvent stateEvent(std::string vmID, std::string state) {
    ServiceEvent event;
    event.kind = std::string(ServiceEventKind::vmStateChanged);
    event.vmID = std::move(vmID);
    event.state = std::move(state);
    return event;
}

// Sets no vmID or state, so the event goes to recent_ only.
ServiceEvent otherEvent(std::string kind = "vmListChanged") {
    ServiceEvent event;
    event.kind = std::move(kind);
    return event;
}

// The first sequence given out; tests write expected sequences as offsets from it.
constexpr std::uint64_t kStart = 1'750'000'000'000;

class EventFanoutTest : public ::testing::Test {
protected:
    // Read again at each addSubscriber call, so assigning to it changes what the next call seeds.
    // Left empty, it seeds nothing.
    std::vector<ServiceEvent> library_;
    std::vector<std::string> log_;
    EventFanout fanout_{kStart, [this] { return library_; },
                        [this](const std::string& line) { log_.push_back(line); }};
};

TEST_F(EventFanoutTest, SequencesCountUpFromTheStartAndTimesAreKeptWhenGiven) {
    auto withOwn = otherEvent();
    // Must not survive: as the second event published, this one gets kStart + 1.
    withOwn.sequence = 7;
    withOwn.generatedAt = "2020-01-01T00:00:00.000Z";
    fanout_.publish(otherEvent());
    fanout_.publish(withOwn);
    const auto recent = fanout_.recentEvents();
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(*recent[0].sequence, kStart);
    EXPECT_EQ(*recent[1].sequence, kStart + 1);
    EXPECT_EQ(*recent[1].generatedAt, "2020-01-01T00:00:00.000Z");
    ASSERT_TRUE(recent[0].generatedAt);
    EXPECT_TRUE(parseISO8601Fractional(*recent[0].generatedAt));
}

TEST_F(EventFanoutTest, KeepsTheLast256InOrder) {
    for (int i = 0; i < 300; ++i) fanout_.publish(otherEvent());
    const auto recent = fanout_.recentEvents();
    ASSERT_EQ(recent.size(), 256u);
    // 300 - 256 = 44 events fell off the front, leaving offsets 44 to 299.
    EXPECT_EQ(*recent.front().sequence, kStart + 44);
    EXPECT_EQ(*recent.back().sequence, kStart + 299);
}

TEST_F(EventFanoutTest, OnlyWholeStateEventsBecomeLatestStates) {
    auto noVM = stateEvent("", "running");
    // An empty string still counts as a present vmID, so only reset() makes the field missing.
    noVM.vmID.reset();
    auto noState = stateEvent("A", "");
    noState.state.reset();
    fanout_.publish(noVM);
    fanout_.publish(noState);
    fanout_.publish(stateEvent("A", "running"));
    fanout_.publish(stateEvent("A", "stopped"));
    // Incomplete state events still enter the history; only the per-VM map leaves them out.
    EXPECT_EQ(fanout_.recentEvents().size(), 4u);
    const auto latest = fanout_.latestVMStates();
    ASSERT_EQ(latest.size(), 1u);
    EXPECT_EQ(*latest.at("A").state, "stopped");
}

TEST_F(EventFanoutTest, ReplayGivesLatestStatesBySequenceThenTheRestWithoutDuplicates) {
    fanout_.publish(stateEvent("B", "running"));  // kStart, superseded
    fanout_.publish(otherEvent());                // +1
    fanout_.publish(stateEvent("A", "running"));  // +2, latest of A
    fanout_.publish(stateEvent("B", "stopped"));  // +3, latest of B
    fanout_.publish(otherEvent("firewallChanged"));  // +4
    auto subscriber = std::make_shared<RecordingSubscriber>(41);
    bool replied = false;
    fanout_.addSubscriber(subscriber, [&] {
        replied = true;
        EXPECT_TRUE(subscriber->received.empty());  // the reply comes before the replay
    });
    EXPECT_TRUE(replied);
    // The map gives A (+2) and B (+3). recent_ holds +0 to +4, and without those two it adds +0,
    // +1 and +4, so B's old state arrives after its newer one.
    EXPECT_EQ(subscriber->sequences(),
              (std::vector<std::uint64_t>{kStart + 2, kStart + 3, kStart, kStart + 1, kStart + 4}));
    EXPECT_EQ(log_.back(), "Event subscriber added (pid=41, total=1).");

    fanout_.publish(otherEvent());
    EXPECT_EQ(subscriber->received.back().sequence, kStart + 5);
}

TEST_F(EventFanoutTest, SeedingRecordsChangedStatesForTheNewSubscriberOnly) {
    fanout_.publish(stateEvent("A", "stopped"));
    fanout_.publish(stateEvent("B", "running"));
    auto first = std::make_shared<RecordingSubscriber>(1);
    // States match and neither side sets a runnerPID, so the comparison finds both VMs known and
    // skips them.
    library_ = {stateEvent("A", "stopped"), stateEvent("B", "running")};
    fanout_.addSubscriber(first, {});
    EXPECT_EQ(fanout_.recentEvents().size(), 2u);  // nothing new: same states

    library_ = {stateEvent("A", "suspended"), stateEvent("B", "running"),
                stateEvent("C", "stopped")};
    // Clears the first subscriber's own replay, so anything it holds later must come from the
    // second subscription.
    first->received.clear();
    auto second = std::make_shared<RecordingSubscriber>(2);
    fanout_.addSubscriber(second, {});
    EXPECT_TRUE(first->received.empty());  // seeded events are recorded, not delivered
    // Two published events plus two seeded ones: A changed (+2) and C is new (+3), while B is
    // skipped.
    EXPECT_EQ(fanout_.recentEvents().size(), 4u);
    EXPECT_EQ(*fanout_.latestVMStates().at("A").state, "suspended");
    // B (oldest), then A and C as seeded; then the history without those three.
    EXPECT_EQ(second->sequences(),
              (std::vector<std::uint64_t>{kStart + 1, kStart + 2, kStart + 3, kStart}));
}

// A runner started again (from the command line, say) in the state the kept
// event names: the new subscriber learns the new runner, not the gone one.
TEST_F(EventFanoutTest, SeedingRecordsAStateWhoseRunnerChanged) {
    auto before = stateEvent("A", "running");
    before.runnerPID = 10;
    fanout_.publish(before);
    auto now = stateEvent("A", "running");
    now.runnerPID = 11;
    library_ = {now};
    auto subscriber = std::make_shared<RecordingSubscriber>(3);
    fanout_.addSubscriber(subscriber, {});
    EXPECT_EQ(fanout_.latestVMStates().at("A").runnerPID, 11);
    ASSERT_FALSE(subscriber->received.empty());
    // The latest state (kStart + 1, pid 11) leads the replay; the older event with pid 10 follows
    // from recent_.
    EXPECT_EQ(subscriber->received.front().runnerPID, 11);
    // The same runner again records nothing.
    const auto kept = fanout_.recentEvents().size();
    // The kept event now names pid 11, as library_ does, so state and pid both match.
    fanout_.addSubscriber(std::make_shared<RecordingSubscriber>(4), {});
    EXPECT_EQ(fanout_.recentEvents().size(), kept);
}

TEST_F(EventFanoutTest, SubscribingTwiceListsOnceAndReplaysTwice) {
    fanout_.publish(otherEvent());
    auto subscriber = std::make_shared<RecordingSubscriber>(5);
    fanout_.addSubscriber(subscriber, {});
    fanout_.addSubscriber(subscriber, {});
    EXPECT_EQ(fanout_.subscriberCount(), 1u);
    // The one kept event, replayed once per call.
    EXPECT_EQ(subscriber->received.size(), 2u);
    EXPECT_EQ(log_.back(), "Event subscriber added (pid=5, total=1).");
}

TEST_F(EventFanoutTest, FailingSubscriberIsRemovedAndOthersStillReceive) {
    auto failing = std::make_shared<RecordingSubscriber>(1, true);
    auto healthy = std::make_shared<RecordingSubscriber>(2);
    fanout_.addSubscriber(failing, {});
    fanout_.addSubscriber(healthy, {});
    // Nothing was kept when the two subscribed, so their replays were empty and this is the first
    // send to either. That is why the failing one is still listed here.
    fanout_.publish(otherEvent());
    EXPECT_EQ(fanout_.subscriberCount(), 1u);
    // The failing subscriber comes first in the list, so this also shows that removing it midway
    // does not stop delivery to the next.
    EXPECT_EQ(healthy->received.size(), 1u);
    EXPECT_EQ(log_.back(), "Event subscriber removed (total=1).");
}

TEST_F(EventFanoutTest, AConnectionThatOnlyCarriedRequestsEndsWithoutALogLine) {
    auto healthy = std::make_shared<RecordingSubscriber>(2);
    fanout_.addSubscriber(healthy, {});
    const std::size_t linesBefore = log_.size();
    // Never added. Removal only compares addresses, so a local object without a shared_ptr will
    // do.
    RecordingSubscriber requestsOnly(9);
    fanout_.removeSubscriber(&requestsOnly);
    fanout_.removeSubscriber(&requestsOnly);
    EXPECT_EQ(log_.size(), linesBefore);
    EXPECT_EQ(fanout_.subscriberCount(), 1u);
    // The subscriber's own end is still written, once.
    fanout_.removeSubscriber(healthy.get());
    fanout_.removeSubscriber(healthy.get());
    // The second removal finds nothing listed and adds no line.
    EXPECT_EQ(log_.size(), linesBefore + 1);
    EXPECT_EQ(log_.back(), "Event subscriber removed (total=0).");
}

TEST_F(EventFanoutTest, MissingConnectionIsAnsweredAndIgnored) {
    bool replied = false;
    // A null subscriber still gets its reply, but the call returns before it asks for current
    // states or logs.
    fanout_.addSubscriber(nullptr, [&] { replied = true; });
    EXPECT_TRUE(replied);
    EXPECT_EQ(fanout_.subscriberCount(), 0u);
}

}  // namespace
}  // namespace corvane::service
