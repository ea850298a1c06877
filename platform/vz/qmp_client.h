// The one way the QEMU engine talks to qemu: its machine protocol (QMP) on a
// connected stream socket. Commands are sent one at a time and answered in
// order; events arrive on the client's reader thread. Descriptors (a saved
// state file, a disk) travel with `getfd` as SCM_RIGHTS, never as paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/foundation/error.h"

namespace corvane::vz {

// What qemu's monitor sends, taken apart as the client takes it: one JSON
// object a line, each line read within the coding layer's limits, so that
// no reply or event a monitor sends can exhaust the runner's stack or memory.
class QMPMessageReader {
public:
    using Json = nlohmann::json;
    // A monitor line longer than this is not qemu's.
    static constexpr std::size_t kMaxLine = 16 << 20;

    struct Message {
        enum class Kind { greeting, answer, event };
        Kind kind;
        std::string event;  // an event's name
        // An answer whole; an event's "data", an object (empty when it sent none or another kind).
        Json body;
    };

    // Takes the monitor's next bytes and appends the messages they complete
    // to `messages`. Lines that are no JSON object, or none of the three
    // kinds, are passed over. Returns why the monitor can't be followed any
    // more (a line longer than kMaxLine, a message nested too deeply), after
    // the messages before it; the reader takes nothing after that.
    std::optional<std::string> take(std::string_view bytes, std::vector<Message>& messages);

private:
    // One whole line: the message it holds, or why the monitor can't be
    // followed any more.
    static std::optional<std::string> readLine(std::string_view line, std::vector<Message>& messages);

    std::string buffer_;  // the start of a line whose line feed hasn't come
    bool gaveUp_ = false;
};

class QMPClient {
public:
    using Json = nlohmann::json;
    // One asynchronous event: its name ("SHUTDOWN", "STOP", ...) and data.
    using EventHandler = std::function<void(const std::string& event, const Json& data)>;

    // Takes a connected stream socket to qemu's monitor.
    explicit QMPClient(int fd);
    ~QMPClient();
    QMPClient(const QMPClient&) = delete;
    QMPClient& operator=(const QMPClient&) = delete;

    // Before connect(): events and the end of the monitor (its reason), on
    // the reader thread.
    void onEvent(EventHandler handler) { eventHandler_ = std::move(handler); }
    void onClosed(std::function<void(const std::string&)> handler) { closedHandler_ = std::move(handler); }

    // Starts reading the monitor (connect() does when this wasn't called):
    // from then on the reader hands over every event until the monitor's
    // end, and then calls the closed handler.
    void start();

    // Reads the greeting and leaves capabilities negotiation: throws a
    // platform error when qemu doesn't answer as QMP within `timeout`.
    void connect(std::chrono::milliseconds timeout);

    // Runs a command and returns its "return" value. qemu's refusal throws a
    // platform error whose description is qemu's own ("desc"); a monitor
    // that closes or a timeout throws too. With `fd` the descriptor is sent
    // with the command (for "getfd").
    Json execute(const std::string& command, const Json& arguments = nullptr,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30), int fd = -1);

    // Sends the descriptor under `name` for later "fd:<name>" arguments.
    void passDescriptor(const std::string& name, int fd);

    // An answer to `command` as execute() returns it: its "return" value, or
    // qemu's refusal thrown as a platform error worded from its "desc" and
    // "class" (a refusal of another shape still is one). The answer is taken
    // whole, so that its value moves out instead of being copied.
    static Json answerValue(const std::string& command, Json answer);

    bool closed() const;
    // Closes the socket; pending and later commands fail.
    void close();

private:
    void readLoop();
    void send(const std::string& line, int fd);
    platform::Error monitorError(std::string description) const;

    int fd_;
    int wake_[2] = {-1, -1};
    std::thread reader_;
    EventHandler eventHandler_;
    std::function<void(const std::string&)> closedHandler_;

    mutable std::mutex mutex_;
    std::condition_variable answered_;
    std::mutex commandMutex_;  // one command at a time
    std::deque<Json> answers_;
    bool greeted_ = false;
    bool closed_ = false;
    std::string closeReason_;
    long nextID_ = 1;
};

}  // namespace corvane::vz
