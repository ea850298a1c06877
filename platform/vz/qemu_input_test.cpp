// The keyboard and pointer in qemu: the devices a configuration's input
// gets, and the monitor commands the view's events become, read by a
// scripted monitor as qemu would read them ("input-send-event" of qemu's
// QMP schema: InputEvent of type key, abs or btn, absolute axes 0 to 32767).
#include "platform/vz/qemu_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/vz/qmp_client.h"
#include "platform/vz/qmp_scripted_monitor.h"

namespace corvane::vz {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Kind = InputEvent::Kind;

// Starts from a configuration without input, which must add no arguments at all. Comparing whole
// vectors also fixes the order, keyboard before tablet, and the last step shows that the keyboard
// doesn't depend on a pointing device.
TEST(QEMUInput, AKeyboardAndAPointingDeviceAreQemusVirtioKeyboardAndTablet)
{
    VirtualMachineConfiguration configuration;
    EXPECT_TRUE(inputDeviceArguments(configuration).empty());
    configuration.keyboards = {KeyboardKind::usb};
    configuration.pointingDevices = {PointingDeviceKind::usbScreenCoordinate};
    EXPECT_EQ(inputDeviceArguments(configuration),
              (std::vector<std::string>{"-device", "virtio-keyboard-pci", "-device", "virtio-tablet-pci"}));
    configuration.pointingDevices.clear();
    EXPECT_EQ(inputDeviceArguments(configuration), (std::vector<std::string>{"-device", "virtio-keyboard-pci"}));
}

// A monitor that answers every command, and lets the test hold the answer
// of the first one back.
class InputMonitor {
public:
    InputMonitor()
        : monitor_([this](const Json& request, int) -> std::vector<std::string> {
              std::unique_lock lock(mutex_);
              // Recorded before the wait below, so that waitFor() can see a command while its
              // answer is still held back.
              seen_.push_back(request);
              changed_.notify_all();
              // Waiting releases the mutex, which lets hold() and waitFor() in. A second recorded
              // request ends the wait as well as hold(false) does.
              changed_.wait(lock, [&] { return !holding_ || seen_.size() > 1; });
              // A request without arguments or events falls back to an empty array and is
              // accepted. The search includes the quotes, so only the complete string "nokey"
              // leads to the refusal.
              if (request.value("arguments", Json::object()).value("events", Json::array()).dump().find("\"nokey\"") !=
                  std::string::npos) {
                  return {R"({"error": {"class": "GenericError", "desc": "Invalid parameter 'nokey'"}, "id": $ID})"};
              }
              return {R"({"return": {}, "id": $ID})"};
          }),
          client_(::dup(monitor_.clientEnd()))
    {
        ::close(monitor_.clientEnd());
        client_.connect(10s);
    }
    QMPClient& client() { return client_; }
    void hold(bool on)
    {
        std::lock_guard lock(mutex_);
        holding_ = on;
        // The handler waits on the same condition variable and must test holding_ again.
        changed_.notify_all();
    }
    // The requests of "input-send-event" once there are `count`, without their ids.
    std::vector<Json> waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        // After 20 seconds this gives up and returns what has arrived, so callers check the size
        // before they index the result.
        changed_.wait_for(lock, 20s, [&] { return inputRequests().size() >= count; });
        return inputRequests();
    }

private:
    // Reads seen_ without locking, so the caller must hold mutex_, as waitFor() does.
    std::vector<Json> inputRequests() const
    {
        std::vector<Json> out;
        // Each request is copied, so erasing the id leaves the recorded one as it was.
        for (Json request : seen_) {
            if (request["execute"] != "input-send-event") continue;
            request.erase("id");
            out.push_back(std::move(request));
        }
        return out;
    }

    // The handler uses the mutex, the condition variable, the list and the flag, so they are
    // declared before monitor_ and outlive it. client_ comes last because its initializer needs
    // monitor_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> seen_;
    bool holding_ = false;
    testing::ScriptedMonitor monitor_;
    QMPClient client_;
};

// Builds the whole request as inputRequests() returns it, without an id, so that tests can compare
// complete objects.
Json command(Json events) { return {{"execute", "input-send-event"}, {"arguments", {{"events", std::move(events)}}}}; }

TEST(QEMUInput, KeysAndThePointerBecomeInputSendEventInOrder)
{
    InputMonitor monitor;
    // Declared after the monitor and so destroyed first: its thread is joined while the client
    // still exists.
    QEMUInputSender sender(monitor.client());
    sender.send({InputEvent{.kind = Kind::key, .key = "a", .down = true}});
    sender.send({InputEvent{.kind = Kind::key, .key = "a", .down = false}});
    sender.send({InputEvent{.kind = Kind::position, .x = 16383, .y = 8191}});
    // The button makes this batch more than a move, so it can't replace the move sent just before
    // it, even if that one is still waiting. All five commands therefore arrive however fast the
    // worker is.
    sender.send({InputEvent{.kind = Kind::position, .x = 32767, .y = 0},
                 InputEvent{.kind = Kind::button, .button = PointerButton::right, .down = true}});
    // The vertical steps come first: y = 2 gives two wheel-up pairs, then x = -1 gives one
    // wheel-left pair, six events in one command.
    sender.send({InputEvent{.kind = Kind::scroll, .x = -1, .y = 2}});
    const std::vector<Json> expected = {
        command(Json::parse(R"([{"type": "key", "data": {"down": true, "key": {"type": "qcode", "data": "a"}}}])")),
        command(Json::parse(R"([{"type": "key", "data": {"down": false, "key": {"type": "qcode", "data": "a"}}}])")),
        command(Json::parse(R"([{"type": "abs", "data": {"axis": "x", "value": 16383}},
                                {"type": "abs", "data": {"axis": "y", "value": 8191}}])")),
        command(Json::parse(R"([{"type": "abs", "data": {"axis": "x", "value": 32767}},
                                {"type": "abs", "data": {"axis": "y", "value": 0}},
                                {"type": "btn", "data": {"down": true, "button": "right"}}])")),
        command(Json::parse(R"([{"type": "btn", "data": {"down": true, "button": "wheel-up"}},
                                {"type": "btn", "data": {"down": false, "button": "wheel-up"}},
                                {"type": "btn", "data": {"down": true, "button": "wheel-up"}},
                                {"type": "btn", "data": {"down": false, "button": "wheel-up"}},
                                {"type": "btn", "data": {"down": true, "button": "wheel-left"}},
                                {"type": "btn", "data": {"down": false, "button": "wheel-left"}}])")),
    };
    const auto sent = monitor.waitFor(expected.size());
    // Stops the test on a wrong count, before the loop below indexes `sent`.
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(sent[i], expected[i]) << "command " << i;
}

// While qemu hasn't answered, moves that wait are replaced by the newest;
// a refused command doesn't stop the ones after it.
TEST(QEMUInput, WaitingMovesGiveWayToTheNewestAndARefusalStopsNothing)
{
    InputMonitor monitor;
    QEMUInputSender sender(monitor.client());
    monitor.hold(true);
    sender.send({InputEvent{.kind = Kind::key, .key = "nokey", .down = true}});
    // Waits until the refused key has reached the monitor, which means that the worker has already
    // taken it from the queue.
    ASSERT_EQ(monitor.waitFor(1).size(), 1u);
    // While the worker is busy with the key, 100 is queued, 200 replaces it and 300 replaces that,
    // leaving one batch.
    for (int x : {100, 200, 300}) sender.send({InputEvent{.kind = Kind::position, .x = x, .y = x}});
    sender.send({InputEvent{.kind = Kind::key, .key = "b", .down = true}});
    // The last waiting batch is now the key "b", so this move is queued behind it and the move to
    // 300 stays. Replacing across the key would change where the pointer is when the key goes
    // down.
    sender.send({InputEvent{.kind = Kind::position, .x = 400, .y = 400}});
    monitor.hold(false);
    // The four are the refused key, the move to 300, "b" and the move to 400.
    const auto sent = monitor.waitFor(4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1], command(Json::parse(R"([{"type": "abs", "data": {"axis": "x", "value": 300}},
                                                {"type": "abs", "data": {"axis": "y", "value": 300}}])")));
    EXPECT_EQ(sent[2]["arguments"]["events"][0]["data"]["key"]["data"], "b");
    EXPECT_EQ(sent[3]["arguments"]["events"][0]["data"]["value"], 400);
}

}  // namespace
}  // namespace corvane::vz
