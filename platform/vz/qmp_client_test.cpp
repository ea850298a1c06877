/*
 * Drives the QMP client and its line reader against scripted peers. A client test gives a
 * ScriptedMonitor a lambda that returns the answer lines, hands the client a duplicate of the
 * monitor's socket end, closes the original and connects before running commands. Handlers are set
 * before connect(), since that starts the reader thread which calls them, and what they collect is
 * shared with the test's thread. The reader tests need no socket or thread: they feed bytes
 * straight to take(), which appends to the same vector call after call, so message counts add up
 * over a reader's life.
 */
#include "platform/vz/qmp_client.h"
#include "platform/vz/qmp_scripted_monitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace corvane::vz {
namespace {
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::ScriptedMonitor;

TEST(QMPClient, AnswersErrorsAndEventsAsQemuSendsThem)
{
    struct Case {
        const char* command;
        std::vector<std::string> lines;
        // Empty when the command must throw; errorContains is then compared whole, not searched
        // for.
        std::optional<Json> expected;   // the return value
        std::string errorContains;       // or the error's text
    };
    // The monitor replaces $ID with the id of the request it answers, so those answers match the
    // pending command. A literal id such as 9999 goes out as written, which is what makes the
    // "query-name" case's first answer stale.
    const Case cases[] = {
        {"stop", {R"({"return": {}, "id": $ID})"}, Json::object(), ""},
        {"query-status", {R"({"return": {"status": "paused", "running": false}, "id": $ID})"},
         Json{{"status", "paused"}, {"running", false}}, ""},
        {"migrate", {R"({"error": {"class": "GenericError", "desc": "State blocked by non-migratable device"}, "id": $ID})"},
         std::nullopt, "qemu refused \"migrate\": State blocked by non-migratable device."},
        // An event before the answer is an event, not the answer.
        {"cont", {R"({"event": "RESUME", "data": {}, "timestamp": {"seconds": 1, "microseconds": 2}})", R"({"return": {}, "id": $ID})"},
         Json::object(), ""},
        // A stale answer of another command is passed over.
        {"query-name", {R"({"return": {"name": "old"}, "id": 9999})", R"({"return": {"name": "vm"}, "id": $ID})"},
         Json{{"name", "vm"}}, ""},
    };
    for (const auto& c : cases) {
        ScriptedMonitor monitor([&](const Json&, int) { return c.lines; });
        // ScriptedMonitor never closes its client end, so the test does, once the client has a
        // descriptor of its own. Left open, the original would keep that end of the socket alive
        // after the client closed its duplicate.
        QMPClient client(::dup(monitor.clientEnd()));
        ::close(monitor.clientEnd());
        std::mutex mutex;
        std::vector<std::string> events;
        // Runs on the client's reader thread while the test's thread waits in execute(), hence the
        // lock here and around the comparison below.
        client.onEvent([&](const std::string& name, const Json&) {
            std::lock_guard lock(mutex);
            events.push_back(name);
        });
        client.connect(10s);
        if (c.expected) {
            EXPECT_EQ(client.execute(c.command), *c.expected) << c.command;
        } else {
            try {
                client.execute(c.command);
                ADD_FAILURE() << c.command << " succeeded";
            } catch (const platform::Error& error) {
                EXPECT_EQ(error.localizedDescription(), c.errorContains) << c.command;
                // The refusal's "class" travels as the failure reason, apart from "desc", which
                // goes into the description.
                EXPECT_EQ(error.failureReason().value_or(""), "GenericError");
            }
        }
        // The event's line precedes the answer's on the stream, so the handler must have run by
        // the time execute() returned; no wait is needed.
        if (std::string(c.command) == "cont") {
            std::lock_guard lock(mutex);
            EXPECT_EQ(events, std::vector<std::string>{"RESUME"});
        }
        // The negotiation is sent by connect(), so it must be on record ahead of the case's own
        // command.
        EXPECT_EQ(monitor.commands().front(), "qmp_capabilities");
    }
}

TEST(QMPClient, ADescriptorTravelsWithGetfd)
{
    // The script's second parameter is always -1: the monitor reads and closes a received
    // descriptor itself, and the test sees its contents through passedFileContents().
    ScriptedMonitor monitor([](const Json& request, int) -> std::vector<std::string> {
        EXPECT_EQ(request["arguments"]["fdname"], "state");
        return {R"({"return": {}, "id": $ID})"};
    });
    QMPClient client(::dup(monitor.clientEnd()));
    ::close(monitor.clientEnd());
    client.connect(10s);
    // A writable array, not a pointer to a literal, because mkstemp() writes the chosen name over
    // the X's. The name is unlinked at once; the open descriptor keeps the file alive and nothing
    // stays behind in /tmp.
    char name[] = "/tmp/qmp-fd-XXXXXX";
    const int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    ::unlink(name);
    // This leaves the file offset at 11, and a passed descriptor shares that offset. The monitor
    // therefore reads from position 0 explicitly; a plain read would find the end of the file.
    ASSERT_EQ(::write(file, "saved bytes", 11), 11);
    client.passDescriptor("state", file);
    ::close(file);
    // No wait is needed: the monitor stores the contents before it answers "getfd", and
    // passDescriptor() has come back by now.
    EXPECT_EQ(monitor.passedFileContents(), "saved bytes");
}

TEST(QMPClient, AMonitorThatClosesFailsThePendingCommandAndLaterOnes)
{
    // "<close>" makes the monitor shut its socket down instead of answering. It answers
    // qmp_capabilities without asking the script, so connect() still succeeds and the close falls
    // on the first real command.
    ScriptedMonitor monitor([](const Json&, int) -> std::vector<std::string> { return {"<close>"}; });
    // Outlives the client, whose reading thread may report the close until
    // the client is gone.
    std::atomic<bool> closed{false};
    QMPClient client(::fcntl(monitor.clientEnd(), F_DUPFD_CLOEXEC, 0));
    ::close(monitor.clientEnd());
    client.onClosed([&](const std::string&) { closed = true; });
    client.connect(10s);
    try {
        client.execute("system_powerdown");
        ADD_FAILURE() << "the command succeeded";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "qemu closed its monitor.");
    }
    // The socket is already gone here, so this command must fail without ever having been pending.
    EXPECT_THROW(client.execute("cont"), platform::Error);
    EXPECT_TRUE(client.closed());
}

TEST(QMPClient, AReplyNestedTooDeeplyIsRefusedWithAnError)
{
    // A million levels: two megabytes, well under the longest line taken,
    // but far past the nesting any reader of qemu's replies can hold.
    const std::size_t depth = 1'000'000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    ScriptedMonitor monitor([&](const Json&, int) -> std::vector<std::string> {
        return {R"({"return": )" + deep + R"(, "id": $ID})"};
    });
    QMPClient client(::dup(monitor.clientEnd()));
    ::close(monitor.clientEnd());
    client.connect(10s);
    // The command may wait 60 s but the test allows 30 s, so an error that came only from the
    // time-out running out would fail the check below.
    const auto started = std::chrono::steady_clock::now();
    try {
        client.execute("query-status", nullptr, 60s);
        ADD_FAILURE() << "the command succeeded";
    } catch (const platform::Error& error) {
        EXPECT_EQ(error.localizedDescription(), "qemu's monitor sent a message nested too deeply.");
    }
    // Refused as it came, not after the command's time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // One such message ends the whole connection, not just the command that was waiting for it.
    EXPECT_TRUE(client.closed());
}

TEST(QMPClient, ARefusalOrEventOfTheWrongShapeIsStillARefusalOrAnEvent)
{
    struct Case {
        const char* line;
        std::string error;  // the command's error, none when it succeeds
    };
    // A "desc" that is missing, empty or no string gives way to a general sentence. A usable one
    // is kept even beside a malformed "class": "Busy" becomes "Busy." after the prefix naming the
    // command.
    const Case cases[] = {
        {R"({"error": {"class": "GenericError", "desc": 5}, "id": $ID})", "qemu refused \"stop\": qemu refused the command."},
        {R"({"error": "no", "id": $ID})", "qemu refused \"stop\": qemu refused the command."},
        {R"({"error": {"class": ["x"], "desc": "Busy"}, "id": $ID})", "qemu refused \"stop\": Busy."},
        {R"({"error": {"desc": ""}, "id": $ID})", "qemu refused \"stop\": qemu refused the command."},
    };
    for (const auto& c : cases) {
        ScriptedMonitor monitor([&](const Json&, int) -> std::vector<std::string> {
            // Both events go out ahead of the refusal, so they have been handed over once
            // execute() throws. The first carries a number as its data, the second an object.
            return {R"({"event": "STOP", "data": 7})", R"({"event": "RESUME", "data": {"x": [1]}})", c.line};
        });
        QMPClient client(::dup(monitor.clientEnd()));
        ::close(monitor.clientEnd());
        std::mutex mutex;
        std::vector<Json> data;
        client.onEvent([&](const std::string&, const Json& eventData) {
            std::lock_guard lock(mutex);
            data.push_back(eventData);
        });
        client.connect(10s);
        try {
            client.execute("stop");
            ADD_FAILURE() << c.line << " succeeded";
        } catch (const platform::Error& error) {
            EXPECT_EQ(error.localizedDescription(), c.error) << c.line;
        }
        std::lock_guard lock(mutex);
        // Event data that isn't an object is handed over as an empty one.
        EXPECT_EQ(data, (std::vector<Json>{Json::object(), Json{{"x", {1}}}})) << c.line;
    }
}

TEST(QMPMessageReader, ALineHoldingANulByteIsPassedOverAndTheNextOneRead)
{
    // JSON text holds no NUL byte; what a line has before one is not a
    // message, whatever it looks like. A byte order mark is no fault.
    using namespace std::string_literals;
    // The s suffix covers each whole run of joined literals and keeps its length, so the bytes
    // after a NUL stay in the string. Without it the text would end at the first NUL and the case
    // would test nothing.
    const std::string lines[] = {
        R"({"return": {"status": "running"}, "id": 1})" "\0" R"({"error": {}})" "\n"s,
        R"({"event": "STOP"})" "\0\n"s,
        R"({"return": 5, "id": 2}  )" "\0\n"s,
        "\xef\xbb\xbf" R"( {"return": {}, "id": 3})" "\n"s,
    };
    QMPMessageReader reader;
    std::vector<QMPMessageReader::Message> messages;
    // Passing a line over isn't giving up: take() must return no reason, or the lines after it
    // would be lost.
    for (const auto& line : lines) EXPECT_EQ(reader.take(line, messages), std::nullopt);
    // Of the four lines only the last, with the byte order mark, holds a message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, QMPMessageReader::Message::Kind::answer);
    EXPECT_EQ(messages[0].body, (Json{{"return", Json::object()}, {"id", 3}}));
}

TEST(QMPMessageReader, TheSameLinesAreReadHoweverTheReadsFall)
{
    // Reads cut lines anywhere: before a line feed, just after one, in the
    // middle of a line that began several reads ago.
    const std::string text = R"({"QMP": {"version": {}, "capabilities": []}})" "\n"
                             R"({"return": {}, "id": 1})" "\r\n"
                             "\n"
                             R"({"event": "STOP", "data": {"a": [1, 2]}})" "\n"
                             R"(not json)" "\n"
                             R"({"return": {"status": "running"}, "id": 2})" "\n"
                             R"({"return": )";  // not ended: nothing yet
    // Seven pieces of text give four messages: the empty line, the one that is not JSON and the
    // unfinished one add none. The carriage return before a line feed does no harm. An event's
    // body is its "data" alone, while a greeting or answer is kept whole.
    const std::vector<std::pair<QMPMessageReader::Message::Kind, Json>> expected = {
        {QMPMessageReader::Message::Kind::greeting, Json::parse(R"({"QMP": {"version": {}, "capabilities": []}})")},
        {QMPMessageReader::Message::Kind::answer, Json::parse(R"({"return": {}, "id": 1})")},
        {QMPMessageReader::Message::Kind::event, Json::parse(R"({"a": [1, 2]})")},
        {QMPMessageReader::Message::Kind::answer, Json::parse(R"({"return": {"status": "running"}, "id": 2})")},
    };
    // From one byte at a time up to the whole text in one read. Each size gets a new reader,
    // because the start of an unfinished line is kept inside the reader between calls.
    for (std::size_t readSize = 1; readSize <= text.size(); ++readSize) {
        QMPMessageReader reader;
        std::vector<QMPMessageReader::Message> messages;
        for (std::size_t at = 0; at < text.size(); at += readSize)
            ASSERT_EQ(reader.take(std::string_view(text).substr(at, readSize), messages), std::nullopt) << readSize;
        ASSERT_EQ(messages.size(), expected.size()) << "reads of " << readSize;
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(messages[k].kind, expected[k].first) << "reads of " << readSize << ", message " << k;
            EXPECT_EQ(messages[k].body, expected[k].second) << "reads of " << readSize << ", message " << k;
        }
        // The line left open ends with the next read.
        ASSERT_EQ(reader.take(R"(5, "id": 3})" "\n", messages), std::nullopt);
        // The kept start, {"return": , and the bytes just given join into one line, so exactly one
        // message is added whatever the read size was.
        ASSERT_EQ(messages.size(), expected.size() + 1);
        EXPECT_EQ(messages.back().body, (Json{{"return", 5}, {"id", 3}}));
    }
}

TEST(QMPMessageReader, NestingIsReadUpToTheCodingLayersLimitAndRefusedPastIt)
{
    // The object is one level; the arrays in it the rest.
    auto line = [](std::size_t arrays) {
        // A line with n arrays is n + 1 levels deep: 255 arrays make 256 levels, which are read,
        // and 256 arrays make 257, which are refused.
        return R"({"return": )" + std::string(arrays, '[') + std::string(arrays, ']') + R"(, "id": 1})" "\n";
    };
    {
        QMPMessageReader reader;
        std::vector<QMPMessageReader::Message> messages;
        EXPECT_EQ(reader.take(line(255), messages), std::nullopt);
        EXPECT_EQ(messages.size(), 1u);
    }
    QMPMessageReader reader;
    std::vector<QMPMessageReader::Message> messages;
    // Three lines in a single call: the first is handed over, the second makes the reader give up,
    // and the third is dropped although it is well formed.
    EXPECT_EQ(reader.take(R"({"return": {}, "id": 0})" "\n" + line(256) + R"({"return": {}, "id": 2})" "\n", messages),
              "qemu's monitor sent a message nested too deeply.");
    // What came before is handed over; nothing is taken after.
    EXPECT_EQ(messages.size(), 1u);
    // The reason is given once. Later calls return none and add nothing, so a caller must act on
    // the first refusal; an empty result doesn't show that the reader still works.
    EXPECT_EQ(reader.take(R"({"return": {}, "id": 3})" "\n", messages), std::nullopt);
    EXPECT_EQ(messages.size(), 1u);
}

TEST(QMPMessageReader, ALineLongerThanTheBoundIsRefusedWhetherItCameWholeOrInPieces)
{
    // One MiB without a line feed, so every piece extends the same open line.
    const std::string piece(1 << 20, 'x');
    QMPMessageReader reader;
    std::vector<QMPMessageReader::Message> messages;
    std::optional<std::string> refusal;
    std::size_t taken = 0;
    while (!refusal && taken <= QMPMessageReader::kMaxLine) {
        refusal = reader.take(piece, messages);
        taken += piece.size();
    }
    EXPECT_EQ(refusal, "qemu's monitor sent a line that is too long.");
    // Sixteen pieces make exactly kMaxLine, 16 MiB, which is still allowed; the seventeenth passes
    // it and is refused. The count is raised after the refusal too, so it ends at 17 MiB.
    EXPECT_EQ(taken, QMPMessageReader::kMaxLine + piece.size());
    QMPMessageReader whole;
    // One byte over the bound in a single read, on a new reader because the first has given up.
    // This line has no line feed either: the bound must not wait for one.
    EXPECT_EQ(whole.take(std::string(QMPMessageReader::kMaxLine + 1, 'y'), messages),
              "qemu's monitor sent a line that is too long.");
    EXPECT_TRUE(messages.empty());
}

TEST(QMPClient, APeerThatIsNotQemuIsRefused)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Written before the client exists; the bytes wait in the socket's buffer. The line is no JSON
    // object, so it is passed over and no greeting ever comes.
    ASSERT_EQ(::write(fds[1], "hello\n", 6), 6);
    QMPClient client(fds[0]);
    // The peer's end stays open until after this call, so the failure comes from the missing
    // greeting within 300 ms and not from a closed socket.
    EXPECT_THROW(client.connect(300ms), platform::Error);
    ::close(fds[1]);
}

}  // namespace
}  // namespace corvane::vz
