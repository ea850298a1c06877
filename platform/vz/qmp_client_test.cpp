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
        std::optional<Json> expected;   // the return value
        std::string errorContains;       // or the error's text
    };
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
        QMPClient client(::dup(monitor.clientEnd()));
        ::close(monitor.clientEnd());
        std::mutex mutex;
        std::vector<std::string> events;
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
                EXPECT_EQ(error.failureReason().value_or(""), "GenericError");
            }
        }
        if (std::string(c.command) == "cont") {
            std::lock_guard lock(mutex);
            EXPECT_EQ(events, std::vector<std::string>{"RESUME"});
        }
        EXPECT_EQ(monitor.commands().front(), "qmp_capabilities");
    }
}

TEST(QMPClient, ADescriptorTravelsWithGetfd)
{
    ScriptedMonitor monitor([](const Json& request, int) -> std::vector<std::string> {
        EXPECT_EQ(request["arguments"]["fdname"], "state");
        return {R"({"return": {}, "id": $ID})"};
    });
    QMPClient client(::dup(monitor.clientEnd()));
    ::close(monitor.clientEnd());
    client.connect(10s);
    char name[] = "/tmp/qmp-fd-XXXXXX";
    const int file = ::mkstemp(name);
    ASSERT_GE(file, 0);
    ::unlink(name);
    ASSERT_EQ(::write(file, "saved bytes", 11), 11);
    client.passDescriptor("state", file);
    ::close(file);
    EXPECT_EQ(monitor.passedFileContents(), "saved bytes");
}

TEST(QMPClient, AMonitorThatClosesFailsThePendingCommandAndLaterOnes)
{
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
    EXPECT_THROW(client.execute("cont"), platform::Error);
    EXPECT_TRUE(client.closed());
}

TEST(QMPClient, APeerThatIsNotQemuIsRefused)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], "hello\n", 6), 6);
    QMPClient client(fds[0]);
    EXPECT_THROW(client.connect(300ms), platform::Error);
    ::close(fds[1]);
}

}  // namespace
}  // namespace corvane::vz
