/*
 * Turns batches of key, pointer and scroll events into qemu monitor commands, and picks the virtio
 * devices that receive them. Callers add batches to a queue guarded by a mutex; one worker thread
 * takes them from the front, converts each to JSON and sends it with the lock released, so a slow
 * monitor holds up the worker and not the caller. The client is held by reference and must outlive
 * the sender.
 */
#include "platform/vz/qemu_input.h"

#include <algorithm>

#include "platform/foundation/error.h"
#include "platform/vz/qmp_client.h"

namespace corvane::vz {
using Json = nlohmann::json;

namespace {

// More wheel steps than this in one event are a runaway, not a hand.
constexpr int kMaxScrollSteps = 20;

const char* buttonName(PointerButton button)
{
    switch (button) {
    case PointerButton::left: return "left";
    case PointerButton::right: return "right";
    case PointerButton::middle: return "middle";
    case PointerButton::back: return "side";
    case PointerButton::forward: return "extra";
    }
    // Reached only for a value that no case matches, which then counts as the left button.
    return "left";
}

Json buttonEvent(const char* button, bool down)
{
    return {{"type", "btn"}, {"data", {{"down", down}, {"button", button}}}};
}

// The sign picks the button and the size gives the number of press and release pairs: -3 adds
// three pairs of `negative`, 25 is cut to 20 pairs, and 0 adds nothing.
void addScroll(Json& out, int steps, const char* positive, const char* negative)
{
    const char* button = steps > 0 ? positive : negative;
    for (int i = 0; i < std::min(kMaxScrollSteps, steps > 0 ? steps : -steps); ++i) {
        out.push_back(buttonEvent(button, true));
        out.push_back(buttonEvent(button, false));
    }
}

// Also true for an empty batch, which send() turns away before it asks.
bool onlyMoves(const std::vector<InputEvent>& batch)
{
    return std::all_of(batch.begin(), batch.end(), [](const InputEvent& e) { return e.kind == InputEvent::Kind::position; });
}

}  // namespace

std::vector<std::string> inputDeviceArguments(const VirtualMachineConfiguration& configuration)
{
    std::vector<std::string> args;
    if (!configuration.keyboards.empty()) args.insert(args.end(), {"-device", "virtio-keyboard-pci"});
    if (!configuration.pointingDevices.empty()) args.insert(args.end(), {"-device", "virtio-tablet-pci"});
    return args;
}

Json inputSendEventArguments(const std::vector<InputEvent>& events)
{
    Json out = Json::array();
    for (const auto& event : events) {
        switch (event.kind) {
        case InputEvent::Kind::key:
            out.push_back({{"type", "key"}, {"data", {{"down", event.down}, {"key", {{"type", "qcode"}, {"data", event.key}}}}}});
            break;
        case InputEvent::Kind::position:
            out.push_back({{"type", "abs"}, {"data", {{"axis", "x"}, {"value", event.x}}}});
            out.push_back({{"type", "abs"}, {"data", {{"axis", "y"}, {"value", event.y}}}});
            break;
        case InputEvent::Kind::button:
            out.push_back(buttonEvent(buttonName(event.button), event.down));
            break;
        case InputEvent::Kind::scroll:
            addScroll(out, event.y, "wheel-up", "wheel-down");
            addScroll(out, event.x, "wheel-right", "wheel-left");
            break;
        }
    }
    return {{"events", std::move(out)}};
}

// The thread starts here and run() uses the mutex, the queue and the flag at once, so thread_ has
// to stay the last member declared.
QEMUInputSender::QEMUInputSender(QMPClient& client) : client_(client), thread_([this] { run(); }) {}

QEMUInputSender::~QEMUInputSender()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, or the worker could test its condition, miss the notification and
        // sleep on while join() waits.
        stopping_ = true;
    }
    ready_.notify_all();
    thread_.join();
}

void QEMUInputSender::send(std::vector<InputEvent> events)
{
    if (events.empty()) return;
    {
        std::lock_guard lock(mutex_);
        // A move that is still waiting is replaced by the next one: only where
        // the pointer is now matters.
        if (!batches_.empty() && onlyMoves(batches_.back()) && onlyMoves(events)) batches_.back() = std::move(events);
        else batches_.push_back(std::move(events));
    }
    ready_.notify_one();
}

void QEMUInputSender::run()
{
    for (;;) {
        std::vector<InputEvent> batch;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return stopping_ || !batches_.empty(); });
            // Tested before the queue is used, so batches still waiting at destruction are
            // dropped.
            if (stopping_) return;
            // Once taken out, a batch can't be replaced by a later move.
            batch = std::move(batches_.front());
            batches_.pop_front();
        }
        // With the monitor closed the batch is discarded, and the loop keeps emptying the queue
        // until it is told to stop.
        if (client_.closed()) continue;
        try {
            client_.execute("input-send-event", inputSendEventArguments(batch), std::chrono::seconds(5));
        } catch (const platform::Error&) {
            // A key qemu doesn't know, or a monitor that is gone: the
            // guest misses this batch, as a real keyboard's lost event.
        }
    }
}

}  // namespace corvane::vz
