/*
 * Runs a real subscriber against a scripted service, with a manual clock in place of time, and
 * checks what consumers receive and when a connection is made. The service pushes or replays
 * events, the subscriber hands them to its streams, and the tests read them back by running the
 * main loop until a stream has one. Retries depend on the clock, so a test first waits until the
 * expected tick is armed or the connection has changed, and only then advances by 3 s.
 */
#include "app/foundation/event_subscriber.h"

#include <gtest/gtest.h>

#include "app/foundation/control_plane_log.h"
#include "app/testsupport/scripted_service.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedService;

ServiceEvent stateEvent(const std::string& vmID, const std::string& state, std::uint64_t sequence) {
    ServiceEvent event;
    event.kind = "vmStateChanged";
    event.vmID = vmID;
    event.state = state;
    event.sequence = sequence;
    return event;
}

// The pointer is copied into the coroutine's frame but the stream is not, so the stream has to
// outlive the awaitable.
asio::awaitable<ServiceEvent> nextOf(CorvaneEventSubscriber::Stream* stream) { co_return co_await stream->next(); }

class EventSubscriberTest : public ::testing::Test {
protected:
    // Remembers how long the log already is, so that newLog() returns just what was written since
    // the fixture was built; a log that doesn't exist yet counts as length 0.
    EventSubscriberTest() { logStart_ = platform::tryReadFile(guiLogPath()).value_or("").size(); }

    std::string newLog() const { return platform::tryReadFile(guiLogPath()).value_or("").substr(logStart_); }
    static bool until(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, 20s); }
    static ServiceEvent next(CorvaneEventSubscriber::Stream& stream) {
        return dispatch::runUntilReady(nextOf(&stream), 20s);
    }

    // Declared before scopedClock_, which is initialised from it; members are built in declaration
    // order.
    std::shared_ptr<dispatch::ManualClock> clock_ = std::make_shared<dispatch::ManualClock>();
    dispatch::ScopedClock scopedClock_{clock_};
    std::size_t logStart_ = 0;
};

TEST_F(EventSubscriberTest, EveryConsumerReceivesEveryEventAndOneThatStopsLeavesTheOthers) {
    ScriptedService service;
    auto subscriber = CorvaneEventSubscriber::create();
    auto first = subscriber->events();
    auto second = std::make_optional(subscriber->events());
    ASSERT_TRUE(until([&] { return service.subscriptionCount() == 1; }));
    EXPECT_EQ(service.subscriptionCount(), 1u);  // a second stream opens no second connection
    // The log line is awaited as well as the count, so the subscription is complete on the
    // application's side before anything is pushed.
    ASSERT_TRUE(until([&] { return newLog().find("[ControlPlane] Subscribed to control-plane events.") !=
                                   std::string::npos; }));

    service.push(stateEvent("A", "running", 1));
    EXPECT_EQ(next(first).state, "running");
    EXPECT_EQ(next(*second).state, "running");

    // Destroying the stream ends its registration; the first stream must still get the event
    // pushed after this.
    second.reset();
    service.push(stateEvent("A", "stopped", 2));
    const ServiceEvent event = next(first);
    EXPECT_EQ(event.vmID, "A");
    EXPECT_EQ(event.state, "stopped");
    EXPECT_EQ(event.sequence, 2u);
}

TEST_F(EventSubscriberTest, DataThatIsNoEventIsDroppedSilently) {
    ScriptedService service;
    auto subscriber = CorvaneEventSubscriber::create();
    auto stream = subscriber->events();
    ASSERT_TRUE(until([&] { return service.subscriberCount() == 1 &&
                                   newLog().find("Subscribed to control-plane events.") != std::string::npos; }));
    // Taken after the "Subscribed" line has appeared; otherwise that line could arrive later and
    // make the final comparison fail.
    const std::string before = newLog();
    service.pushRaw("not json");
    service.pushRaw(R"({"vmID":"A"})");
    service.push(stateEvent("B", "paused", 7));
    // A stream yields events in order, so getting "B" first shows that neither raw push before it
    // became an event.
    EXPECT_EQ(next(stream).vmID, "B");
    EXPECT_EQ(newLog(), before);
}

TEST_F(EventSubscriberTest, AServiceThatStartsLaterIsSubscribedAtTheNextTickWithItsReplay) {
    auto subscriber = CorvaneEventSubscriber::create();
    auto stream = subscriber->events();
    // Nobody serves the name yet: the first attempt is forgotten and the
    // next tick is armed. Each advance waits for that tick, since an attempt
    // that fails after the clock moved would arm its tick past every advance.
    const auto tickArmed = [&] {
        // All three conditions together mean the attempt is over: no connection is held, one timer
        // waits, and it is due a full 3 s from now.
        return until([&] {
            return !subscriber->isConnected() && clock_->pendingTimers() == 1 &&
                   clock_->nextDeadline() == clock_->now() + 3s;
        });
    };
    ASSERT_TRUE(tickArmed());
    clock_->advance(3s);
    // The first tick found no service either, and must have armed a successor.
    ASSERT_TRUE(tickArmed());

    ScriptedService service;
    service.setReplay({stateEvent("A", "running", 10), stateEvent("B", "suspended", 11)});
    // The service is up, but the clock stands still, so nothing has tried to connect to it yet.
    EXPECT_EQ(service.subscriptionCount(), 0u);
    clock_->advance(3s);
    EXPECT_EQ(next(stream).vmID, "A");
    EXPECT_EQ(next(stream).state, "suspended");
    EXPECT_EQ(service.subscriptionCount(), 1u);
    EXPECT_TRUE(subscriber->isConnected());

    // A live subscription is left alone by later ticks.
    clock_->advance(3s);
    // Two intervals pass, 6 s in all, and the subscription count below must still be 1.
    clock_->advance(3s);
    service.push(stateEvent("A", "paused", 12));
    EXPECT_EQ(next(stream).state, "paused");
    EXPECT_EQ(service.subscriptionCount(), 1u);
}

TEST_F(EventSubscriberTest, AServiceThatRestartsIsSubscribedAgainAndReplaysTheStates) {
    ScriptedService service;
    auto subscriber = CorvaneEventSubscriber::create();
    auto stream = subscriber->events();
    ASSERT_TRUE(until([&] { return service.subscriptionCount() == 1 && subscriber->isConnected(); }));

    service.stop();
    // The loss has to be noticed before the service returns; the subscriber connects only while it
    // holds no connection.
    ASSERT_TRUE(until([&] { return !subscriber->isConnected(); }));
    service.setReplay({stateEvent("A", "stopped", 20)});
    service.start();
    clock_->advance(3s);
    const ServiceEvent replayed = next(stream);
    EXPECT_EQ(replayed.state, "stopped");
    EXPECT_EQ(replayed.sequence, 20u);
    // The count runs on across stop and start: one subscription before the restart and one after.
    EXPECT_EQ(service.subscriptionCount(), 2u);
}

// The watchdog wakes the application only while it has no connection.
TEST_F(EventSubscriberTest, NoTimerRunsWhileSubscribedAndOneTickIsArmedWhenTheConnectionIsLost) {
    ScriptedService service;
    auto subscriber = CorvaneEventSubscriber::create();
    auto stream = subscriber->events();
    ASSERT_TRUE(until([&] { return service.subscriptionCount() == 1 && subscriber->isConnected(); }));
    EXPECT_EQ(clock_->pendingTimers(), 0u);

    service.stop();
    ASSERT_TRUE(until([&] { return !subscriber->isConnected() && clock_->pendingTimers() == 1; }));
    // The clock hasn't moved in this test, so the tick is due exactly 3 s after the loss.
    EXPECT_EQ(clock_->nextDeadline(), clock_->now() + 3s);
    service.start();
    clock_->advance(3s);
    ASSERT_TRUE(until([&] { return service.subscriptionCount() == 2 && subscriber->isConnected(); }));
    // The tick that succeeded must not leave another one armed.
    EXPECT_EQ(clock_->pendingTimers(), 0u);
}

}  // namespace
}  // namespace corvane::app
