// The agent as its main assembles it, run as a process in a simulated macOS
// guest and driven from outside: its vsock ports, its UI session, its
// pasteboard and the files it leaves behind.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/macos/server/test_guest.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/security/code_hash.h"
#include "platform/uisession/ui_session.h"

extern char** environ;

namespace corvane::macagent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::MacGuest;

// Leaves room for the agent's own 5 s retry, which several tests wait out.
constexpr auto kWait = std::chrono::seconds(20);

// One run of the agent: its standard error read line by line as it comes.
class AgentProcess {
public:
    // `asUser`: run under that uid and gid (through setpriv) instead of ours.
    AgentProcess(const fs::path& executable, const MacGuest& guest, std::vector<std::string> extraEnvironment = {},
                 std::optional<uid_t> asUser = std::nullopt)
    {
        // Close-on-exec keeps both ends out of other children. The agent gets its copy through the
        // dup2 action below, which leaves the flag off.
        int pipeFDs[2];
        EXPECT_EQ(::pipe2(pipeFDs, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        // Built from nothing instead of being inherited, so a variable in the tester's shell can't
        // change the agent's behaviour.
        std::vector<std::string> environment = {"CORVANE_SYSTEM_ROOT=" + guest.root().string(),
                                                "HOME=" + guest.home().string(), "PATH=/usr/bin:/bin"};
        for (auto& entry : extraEnvironment) environment.push_back(std::move(entry));
        // These pointers refer to the strings' own buffers, so environment must not grow or change
        // once they are taken.
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments;
        // setpriv replaces itself with the agent, so pid_ is the agent's own pid in this case too.
        if (asUser)
            arguments = {"/usr/bin/setpriv", "--reuid=" + std::to_string(*asUser), "--regid=" + std::to_string(*asUser),
                         "--clear-groups"};
        arguments.push_back(executable.string());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFDs[1]);
        // The loop ends when the pipe does, and that takes every write end to be closed. This is
        // why our copy is closed right after the spawn.
        reader_ = std::thread([this, fd = pipeFDs[0]] {
            std::string buffer;
            char chunk[4096];
            for (;;) {
                const auto n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                std::size_t end;
                // One read may bring several lines or only part of one: complete lines are taken
                // out, the remainder waits for the next chunk. Text without a final line break is
                // never recorded.
                while ((end = buffer.find('\n')) != std::string::npos) {
                    std::lock_guard guard(mutex_);
                    auto line = buffer.substr(0, end);
                    constexpr std::string_view kTag = "[com.halvorn.corvane.agent:agent] ";
                    // Only the message is kept, so tests can compare it without the log prefix. A
                    // line without the tag is stored unchanged.
                    if (line.starts_with(kTag)) line.erase(0, kTag.size());
                    lines_.push_back(std::move(line));
                    buffer.erase(0, end + 1);
                    changed_.notify_all();
                }
            }
            ::close(fd);
            std::lock_guard guard(mutex_);
            // Wakes waitFor() at once when the agent dies, instead of letting it use up its full
            // wait.
            ended_ = true;
            changed_.notify_all();
        });
    }
    ~AgentProcess()
    {
        // Has to come before the join, since the reader runs until the agent's standard error is
        // closed.
        kill(SIGKILL);
        if (reader_.joinable()) reader_.join();
    }

    pid_t pid() const { return pid_; }
    // Matches a whole line, not a part of one, and searches from the first line on, so a line that
    // was printed earlier succeeds immediately. The second search tells "found" from "the agent
    // ended".
    bool waitFor(const std::string& line)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWait, [&] {
            return std::find(lines_.begin(), lines_.end(), line) != lines_.end() || ended_;
        }) && std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    bool has(const std::string& line) const
    {
        std::lock_guard guard(mutex_);
        return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    }
    std::vector<std::string> lines() const
    {
        // Hands out a copy, because the reader may append while the caller iterates.
        std::lock_guard guard(mutex_);
        return lines_;
    }
    // Started: the last server listens and the login item was reported.
    bool waitUntilStarted() { return waitFor("[AgentPushServer] Listening on vsock port 1102"); }
    // The exit status once it ended by itself.
    int waitForExit()
    {
        // Waits without a time limit, so it belongs after something that makes the agent quit.
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The pid has been reaped and may be reused; with -1 a later kill(), also the
        // destructor's, does nothing.
        pid_ = -1;
        // A death by signal gives -1, so it can't pass for a normal exit with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill(int signal)
    {
        if (pid_ <= 0) return;
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // A driver request to this agent's UI session.
    json drive(const json& request, const MacGuest& guest) const
    {
        // The socket is named after the pid, so two agents in the same home can be driven
        // separately.
        return uisession::sendRequest(guest.home() / ".corvane/uisession" / (std::to_string(pid_) + ".sock"), request);
    }
    // The request's first answer that is neither null nor empty, asked again
    // for up to 10 s, also while the session is not up yet; null when none.
    json driveUntilShown(const json& request, const MacGuest& guest) const
    {
        // 500 pauses of 20 ms make up the 10 s; time spent in the requests comes on top.
        for (int i = 0; i < 500; ++i) {
            try {
                json answer = drive(request, guest);
                if (!answer.is_null() && !answer.empty()) return answer;
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return nullptr;
    }

private:
    pid_t pid_ = -1;
    // Started in the constructor's body, when the members below it already exist, and joined in
    // the destructor before they go.
    std::thread reader_;
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// A host's push connection.
class PushHost {
public:
    // Sends the sync sentinel right after connecting, before any message is read.
    explicit PushHost(const MacGuest& guest) : fd_(testing::dialPort(guest.root(), 1102))
    {
        testing::sendText(fd_, agent::syncSentinel(0x0c0ffee0));
    }
    ~PushHost() { ::close(fd_); }
    json next()
    {
        const auto line = testing::readLine(fd_, buffer_);
        // A missing line becomes null, which nextOf() returns instead of asking forever.
        return line ? json::parse(*line) : json(nullptr);
    }
    // The next message of a type, skipping heartbeats and the others.
    json nextOf(const std::string& type)
    {
        // Messages that don't match are consumed, so a test has to ask for types in the order they
        // arrive.
        for (;;) {
            auto message = next();
            if (message.is_null() || message["type"] == type) return message;
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// Each test gets a guest of its own with the agent installed under /Applications. Tests that need
// another copy call install() again, and settings files must be written before launch().
class AgentProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Maps the uid running the tests to alice, since launch() without a user runs the agent
        // under that uid.
        guest_.write("/etc/passwd", "alice:x:" + std::to_string(::getuid()) + ":20::/Users/alice:/bin/zsh\n");
        install("/Applications/CorvaneAgent.app");
    }

    // Copies the built bundle to a guest path.
    fs::path install(const std::string& guestPath)
    {
        const fs::path target = guest_.host(guestPath);
        // The copy creates the bundle folder itself but not the folders above it.
        fs::create_directories(target.parent_path());
        fs::copy(CORVANE_AGENT_APP, target, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // Points at the latest installed copy, so the next launch() starts that one.
        executable_ = target / "Contents/MacOS/CorvaneAgent";
        return target;
    }
    std::unique_ptr<AgentProcess> launch(std::vector<std::string> environment = {},
                                         std::optional<uid_t> asUser = std::nullopt)
    {
        return std::make_unique<AgentProcess>(executable_, guest_, std::move(environment), asUser);
    }
    // Agents in the same home share this log, so it is filtered by pid. The pid is then removed to
    // let tests compare against fixed text. No file means no events yet.
    json events(pid_t pid) const
    {
        json out = json::array();
        const auto text = platform::tryReadFile(guest_.home() / ".corvane/uisession/events.jsonl");
        if (!text) return out;
        std::size_t start = 0;
        while (start < text->size()) {
            const auto end = text->find('\n', start);
            // On a last line without a line break, end is npos, and substr simply stops at the end
            // of the text.
            auto event = json::parse(text->substr(start, end - start));
            if (event["pid"] == pid) {
                event.erase("pid");
                out.push_back(event);
            }
            start = end == std::string::npos ? text->size() : end + 1;
        }
        return out;
    }
    std::string statusLine(const AgentProcess& agent) const
    {
        // The status text is the first item that AgentApp::menu() builds.
        return agent.drive(json{{"command", "menu"}}, guest_)["items"][0]["title"];
    }
    // Chooses how the guest answers a registration, keyed by the property list's name.
    void writeLoginItems(const std::string& text) const { guest_.write("/var/db/corvane-launchd/login-items.json", text); }
    // Present after a registration that worked; fallbackFile() is the plain LaunchAgent written
    // when registration fails.
    fs::path registration() const { return guest_.home() / ".corvane/launchd/agents/com.halvorn.corvane.agent.plist"; }
    fs::path fallbackFile() const { return guest_.home() / "Library/LaunchAgents/com.halvorn.corvane.agent.plist"; }
    platform::UserDefaults defaults() const { return platform::UserDefaults("com.halvorn.corvane.agent"); }

    MacGuest guest_;
    fs::path executable_;
};

TEST_F(AgentProcessTest, StartsItsServersRegistersItsLoginItemAndGreetsTheHost)
{
    auto agent = launch();
    ASSERT_TRUE(agent->waitUntilStarted());
    // The whole output is compared, in order, so any new line logged before the push server
    // listens has to be added here.
    const std::vector<std::string> expected = {
        "[CorvaneAgent] Login item registered for /Applications/CorvaneAgent.app.",
        "[CorvaneAgent] WARNING: No session token found. Server will accept all CID 2 connections.",
        "[AgentHTTPServer] Listening on vsock port 1100",
        "[AgentTunnelServer] Listening on vsock port 1101",
        "[AgentPushServer] Listening on vsock port 1102",
    };
    EXPECT_EQ(agent->lines(), expected);
    EXPECT_TRUE(fs::exists(registration()));
    // Later starts compare this stored hash with their own to tell whether the registration
    // belongs to this copy.
    EXPECT_EQ(defaults().stringForKey("loginItemSignature"), security::uniqueCodeHash(executable_));

    const auto menu = agent->drive(json{{"command", "menu"}}, guest_);
    // The file items are disabled because no host has connected. The icon is square, so scaling it
    // to a height of 22 gives a width of 22 as well.
    EXPECT_EQ(menu, json::parse(R"({"label": {"image": {"width": 22.0, "height": 22.0}}, "items": [
        {"kind": "text", "title": "Status: Waiting for Corvane", "enabled": true},
        {"kind": "divider", "title": "", "enabled": true},
        {"kind": "item", "title": "Send Files to Host...", "enabled": false},
        {"kind": "item", "title": "Open Drop Zone", "enabled": false},
        {"kind": "divider", "title": "", "enabled": true},
        {"kind": "item", "title": "About Corvane Agent", "enabled": true},
        {"kind": "item", "title": "Quit", "enabled": true, "key": "cmd-q"}]})"));

    const auto version = json::parse(testing::request(guest_.root(), "GET /api/v1/version HTTP/1.1\r\n\r\n").body);
    const auto info = platform::readInfoPropertyList(guest_.host("/Applications/CorvaneAgent.app/Contents/Info.plist"));
    ASSERT_TRUE(info);
    // Short version and bundle version joined by a dash: "1.2" and "34" would give "1.2-34".
    EXPECT_EQ(version["build"], *platform::infoText(*info, "CFBundleShortVersionString") + "-" +
                                    *platform::infoText(*info, "CFBundleVersion"));

    {
        // The connection lives only in this block; its closing is what the check for "Searching"
        // below depends on.
        PushHost host(guest_);
        // Read with next(), which skips nothing, so the order and the sequence numbers of the
        // greeting are both checked.
        EXPECT_EQ(host.next(), json::parse(R"({"type": "hello", "sequence": 1})"));
        EXPECT_EQ(host.next(), json::parse(R"({"type": "sessionStatus", "sequence": 2, "state": "active"})"));
        EXPECT_EQ(host.next(), json::parse(
                                   R"x({"type": "log", "sequence": 3, "level": "info", "message": "CorvaneAgent connected (protocol 1.0)"})x"));
        // Asked only after the greeting has been read, when the agent has taken note of the
        // connection.
        EXPECT_EQ(statusLine(*agent), "Status: Connected to Corvane");
        EXPECT_EQ(agent->drive(json{{"command", "menu"}}, guest_)["items"][2]["enabled"], true);

        // The screen lock reaches the host through the session's distributed notifications.
        uisession::postDistributedNotification("com.apple.screenIsLocked");
        EXPECT_EQ(host.nextOf("sessionStatus")["state"], "locked");
        uisession::postDistributedNotification("com.apple.screenIsUnlocked");
        EXPECT_EQ(host.nextOf("sessionStatus")["state"], "active");

        // Heartbeats come on the guest's clock.
        const auto heartbeat = host.nextOf("heartbeat");
        EXPECT_TRUE(heartbeat["timestamp"].is_number_integer());
        // Type, sequence and timestamp, and nothing else.
        EXPECT_EQ(heartbeat.size(), 3u);
    }
    // The host's connection is noticed gone at the next push (a heartbeat at the latest).
    for (int i = 0; i < 100 && statusLine(*agent) != "Status: Searching for Corvane"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop above gives up after 100 pauses of 100 ms. Asking once more makes a timeout show
    // the status it got stuck at.
    EXPECT_EQ(statusLine(*agent), "Status: Searching for Corvane");

    // The shortcut belongs to the Quit item, which calls terminate; main has set that to stop its
    // loop with 0, hence the exit status.
    agent->drive(json{{"command", "key"}, {"key", "cmd-q"}}, guest_);
    EXPECT_EQ(agent->waitForExit(), 0);
}

TEST_F(AgentProcessTest, AsTheGuestsUserItServesAndIsRefusedTheClock)
{
    // Changing owners and switching to another uid both take root, so the test is skipped
    // elsewhere.
    if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "this test needs root and setpriv";
    constexpr uid_t kUser = 1001;
    // The guest's folders are the user's where a macOS user's would be; the rest stays root's.
    fs::permissions(guest_.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    // The agent creates its sockets in one of these folders and its records in the other. Links
    // are changed themselves, not what they point to.
    for (const auto& path : {guest_.home(), guest_.root() / "dev/vsock"}) {
        ASSERT_EQ(::chown(path.c_str(), kUser, kUser), 0);
        for (const auto& entry : fs::recursive_directory_iterator(path))
            ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
    }
    auto agent = launch({}, kUser);
    ASSERT_TRUE(agent->waitUntilStarted());
    EXPECT_TRUE(agent->has("[CorvaneAgent] Login item registered for /Applications/CorvaneAgent.app."));
    struct stat process{};
    // The owner of the /proc entry shows which user the process really runs as, so a setpriv
    // without effect would be noticed.
    ASSERT_EQ(::stat(("/proc/" + std::to_string(agent->pid())).c_str(), &process), 0);
    EXPECT_EQ(process.st_uid, kUser);
    struct stat registered{};
    ASSERT_EQ(::stat(registration().c_str(), &registered), 0);
    EXPECT_EQ(registered.st_uid, kUser);
    EXPECT_EQ(statusLine(*agent), "Status: Waiting for Corvane");

    // Some 17 minutes after the epoch, which puts the guest's clock more than 1e9 seconds ahead.
    // Setting the clock needs a privilege this user lacks.
    const std::string body = R"({"unixTime": 1000.25})";
    const auto reply = testing::request(
        guest_.root(), fmt::format("POST /api/v1/clock HTTP/1.1\r\ncontent-length: {}\r\n\r\n{}", body.size(), body));
    ASSERT_EQ(reply.status, 200);
    const auto answer = json::parse(reply.body);
    // A refusal is not a failed request: the status is 200 and the body carries the reason.
    EXPECT_EQ(answer["adjusted"], false);
    EXPECT_EQ(answer["reason"], "Operation not permitted");
    EXPECT_GT(answer["skewSeconds"].get<double>(), 1e9);
    // The reply can get here before the log line has come through the pipe, so the line is polled
    // for 100 turns of 20 ms. The skew varies, so only the text around it is compared.
    bool logged = false;
    for (int i = 0; i < 100 && !logged; ++i) {
        for (const auto& line : agent->lines())
            logged = logged || (line.starts_with("[CorvaneAgent] Clock skew ") &&
                                line.ends_with(" s reported; could not set clock (Operation not permitted)."));
        if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(logged);

    agent->drive(json{{"command", "key"}, {"key", "cmd-q"}}, guest_);
    EXPECT_EQ(agent->waitForExit(), 0);
}

TEST_F(AgentProcessTest, TheSessionTokenIsReadOnceWithoutItsLineEnd)
{
    // The file ends in a line break and the header below has none, so the request is accepted only
    // if the agent strips it.
    guest_.write("/Volumes/com.halvorn.corvane.secrets/token.txt", "t0ken\n");
    auto agent = launch();
    ASSERT_TRUE(agent->waitUntilStarted());
    EXPECT_TRUE(agent->has("[CorvaneAgent] Loaded session token from secrets volume."));
    // With a token loaded, even the health request is refused when it carries none.
    EXPECT_EQ(testing::request(guest_.root(), "GET /api/v1/health HTTP/1.1\r\n\r\n").status, 401);
    EXPECT_EQ(testing::request(guest_.root(), "GET /api/v1/health HTTP/1.1\r\nauthorization: Bearer t0ken\r\n\r\n").body,
              R"({"ok":true})");
}

TEST_F(AgentProcessTest, FromTheToolsDiscItOnlyAsksToBeCopied)
{
    install("/Volumes/Corvane Agent/CorvaneAgent.app");
    // Leaves the copy on the volume as the only one. With no /Applications in the guest, the agent
    // is expected to create and open the user's own Applications folder.
    fs::remove_all(guest_.host("/Applications"));
    auto agent = launch();
    const json alert = agent->driveUntilShown(json{{"command", "alert"}}, guest_);
    EXPECT_EQ(alert, json::parse(R"({"style": "informational", "message": "Copy Corvane Agent to Applications",
        "informative": "Drag Corvane Agent from this volume onto the Applications folder, then open it from there.\n\nIt runs in the menu bar, starts again at every login, and enables clipboard sharing, file transfer, and port forwarding.",
        "buttons": ["Show Me", "Quit"]})"));
    // While the alert is up, no server has been started and nothing has been registered.
    EXPECT_FALSE(fs::exists(guest_.host("/dev/vsock/1100")));
    EXPECT_FALSE(fs::exists(registration()));
    agent->drive(json{{"command", "answer"}, {"button", "Show Me"}}, guest_);
    // Saved first, because waitForExit() resets the stored pid and events() still needs it.
    const pid_t pid = agent->pid();
    EXPECT_EQ(agent->waitForExit(), 0);
    EXPECT_EQ(events(pid), json::parse(R"([{"kind": "activate"},
        {"kind": "reveal", "path": "/Volumes/Corvane Agent/CorvaneAgent.app"},
        {"kind": "open", "path": "/Users/alice/Applications"}])"));
    EXPECT_TRUE(fs::is_directory(guest_.home() / "Applications"));
    // This path ends before anything is logged.
    EXPECT_TRUE(agent->lines().empty());
}

TEST_F(AgentProcessTest, AReadOnlyVolumeCountsAsTheDisc)
{
    install("/Volumes/Other/CorvaneAgent.app");
    // The path differs from the tools disc's, so it is the read-only entry that has to bring up
    // the alert.
    guest_.write("/.simulated/volumes.json",
                 R"([{"mountPoint": "/", "type": "apfs"}, {"mountPoint": "/Volumes/Other", "type": "hfs", "readOnly": true}])");
    auto agent = launch();
    const json alert = agent->driveUntilShown(json{{"command", "alert"}}, guest_);
    EXPECT_EQ(alert["message"], "Copy Corvane Agent to Applications");
    agent->drive(json{{"command", "answer"}, {"button", "Quit"}}, guest_);
    EXPECT_EQ(agent->waitForExit(), 0);
}

TEST_F(AgentProcessTest, APortHeldElsewhereIsRetriedOnceAfterOtherCopiesWereAsked)
{
    fs::create_directories(guest_.host("/dev/vsock"));
    // Holding this lock makes port 1100 look taken. Close-on-exec matters: a flock belongs to the
    // open file, so an agent that inherited the descriptor would keep the lock alive after the
    // close below.
    const int lock = ::open(guest_.host("/dev/vsock/.1100.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    auto agent = launch();
    // The lock is released only after this line, which ensures that the first attempt fails and
    // the retry 5 s later succeeds.
    ASSERT_TRUE(agent->waitFor("[CorvaneAgent] 1 server(s) did not start. Retrying in 5s."));
    // 98 is EADDRINUSE on Linux.
    EXPECT_TRUE(agent->has("[CorvaneAgent] Could not start the HTTP server on vsock 1100: vsock bind on port 1100 failed: errno=98"));
    EXPECT_EQ(statusLine(*agent), "Status: Port in use \u2014 quit other copies of Corvane Agent");
    ::close(lock);
    ASSERT_TRUE(agent->waitFor("[CorvaneAgent] Servers started on the retry."));
    EXPECT_EQ(statusLine(*agent), "Status: Waiting for Corvane");
    EXPECT_EQ(testing::request(guest_.root(), "GET /api/v1/health HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(AgentProcessTest, ServersStillDownAfterTheRetryAreNamedInTableOrder)
{
    fs::create_directories(guest_.host("/dev/vsock"));
    std::vector<int> locks;
    // Taken in the reverse of the order expected in the message, "HTTP, push", so the test shows
    // that the names don't follow the locks.
    for (const char* port : {".1102.lock", ".1100.lock"}) {
        locks.push_back(::open(guest_.host(std::string("/dev/vsock/") + port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
    }
    auto agent = launch();
    ASSERT_TRUE(agent->waitFor("[CorvaneAgent] 2 server(s) did not start. Retrying in 5s."));
    ASSERT_TRUE(agent->waitFor("[CorvaneAgent] Servers still not listening: HTTP, push."));
    EXPECT_EQ(statusLine(*agent), "Status: Port in use \u2014 quit other copies of Corvane Agent");
    // Released only now, because the ports must still be taken when the retry comes.
    for (const int fd : locks) ::close(fd);
}

TEST_F(AgentProcessTest, ANewCopyAsksTheOldOneToQuitAndAKilledCopysPortsAreFreeAtOnce)
{
    auto first = launch();
    ASSERT_TRUE(first->waitUntilStarted());
    auto second = launch();
    ASSERT_TRUE(second->waitFor("[CorvaneAgent] Quitting another copy of the agent (pid " + std::to_string(first->pid()) + ")."));
    // Either line will do: whether the first copy has gone before the second binds is a matter of
    // timing.
    ASSERT_TRUE(second->waitFor("[AgentPushServer] Listening on vsock port 1102") ||
                second->waitFor("[CorvaneAgent] Servers started on the retry."));
    // SIGKILL leaves the agent no chance to clean up, and kill() returns only after the process is
    // reaped. The third copy thus meets leftover files but no living owner.
    second->kill(SIGKILL);
    auto third = launch();
    ASSERT_TRUE(third->waitUntilStarted());
    // Starting is not enough: a port won only on the retry would show up here as an earlier
    // failure.
    for (const auto& line : third->lines()) EXPECT_EQ(line.find("Could not start"), std::string::npos) << line;
}

TEST_F(AgentProcessTest, FilesOfferedFromTheMenuAndTheDropZoneReachTheHost)
{
    guest_.write("/Users/alice/a.txt", "alpha");
    guest_.write("/Users/alice/b.txt", "beta");
    auto agent = launch();
    ASSERT_TRUE(agent->waitUntilStarted());
    try {
        agent->drive(json{{"command", "click"}, {"title", "Send Files to Host..."}}, guest_);
        // Records a failure without throwing, so it doesn't end up in the catch below.
        ADD_FAILURE() << "a disabled item was clicked";
    } catch (const uisession::DriverError& error) {
        EXPECT_STREQ(error.what(), "disabled");
    }
    PushHost host(guest_);
    // The last message of the greeting; once it is here the host counts as connected and the menu
    // items are enabled.
    ASSERT_EQ(host.nextOf("log")["message"], "CorvaneAgent connected (protocol 1.0)");

    agent->drive(json{{"command", "click"}, {"title", "Send Files to Host..."}}, guest_);
    const json panel = agent->driveUntilShown(json{{"command", "panel"}}, guest_);
    EXPECT_EQ(panel, json::parse(R"({"title": "Send Files to Host", "prompt": "Send", "files": true, "folders": true, "multiple": true})"));
    agent->drive(json{{"command", "choose"}, {"paths", {"/Users/alice/a.txt"}}}, guest_);
    EXPECT_EQ(host.nextOf("filesQueued")["paths"], json::parse(R"(["/Users/alice/a.txt"])"));
    // Awaited before the status is read, so that the status isn't taken halfway through the
    // hand-over.
    ASSERT_TRUE(agent->waitFor("[Agent] sendFilesToHost: pushed filesQueued; done"));
    EXPECT_EQ(statusLine(*agent), "Status: Files available for host");

    agent->drive(json{{"command", "click"}, {"title", "Open Drop Zone"}}, guest_);
    const json windows = agent->driveUntilShown(json{{"command", "windows"}}, guest_);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]["identifier"], "send-files");
    EXPECT_EQ(windows[0]["title"], "Send Files to Host");
    EXPECT_EQ(windows[0]["width"], 420.0);
    EXPECT_EQ(windows[0]["height"], 260.0);
    // The null is an item without a file location. handleDrop() leaves it out, and the other two
    // arrive in the order they were dropped.
    agent->drive(json{{"command", "drop"}, {"window", "send-files"}, {"items", {"/Users/alice/b.txt", nullptr, "/Users/alice/a.txt"}}}, guest_);
    EXPECT_EQ(host.nextOf("filesQueued")["paths"], json::parse(R"(["/Users/alice/b.txt", "/Users/alice/a.txt"])"));

    const auto queue = testing::request(guest_.root(), "GET /api/v1/files HTTP/1.1\r\n\r\n");
    // The queue keeps repeats and order: a.txt from the panel, then b.txt and a.txt from the drop.
    // Sizes are the 5 bytes of "alpha" and the 4 of "beta". The text is compared as it stands, so
    // the escaped slashes count too.
    EXPECT_EQ(queue.body, R"({"queued":[{"name":"a.txt","path":"\/Users\/alice\/a.txt","size":5},)"
                          R"({"name":"b.txt","path":"\/Users\/alice\/b.txt","size":4},)"
                          R"({"name":"a.txt","path":"\/Users\/alice\/a.txt","size":5}]})");
    const auto download = testing::request(guest_.root(), "GET /api/v1/files?path=/Users/alice/b.txt HTTP/1.1\r\n\r\n");
    EXPECT_EQ(download.body, "beta");

    ASSERT_TRUE(agent->waitFor("[Agent] sendFilesToHost: queueing 2 item(s)"));
    // The second notification is recorded after that line: wait for it.
    json notifications = json::array();
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);;) {
        // Emptied on every turn, as events() returns the whole log again and entries would
        // otherwise be counted twice.
        notifications = json::array();
        for (const auto& event : events(agent->pid()))
            if (event["kind"] == "notification") notifications.push_back(event);
        if (notifications.size() >= 2 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One notification per hand-over; the second counts 2, without the null item.
    EXPECT_EQ(notifications, json::parse(R"([
        {"kind": "notification", "title": "Files queued", "body": "1 item(s) available for the host to download.", "sound": "default"},
        {"kind": "notification", "title": "Files queued", "body": "2 item(s) available for the host to download.", "sound": "default"}])"));
}

TEST_F(AgentProcessTest, AGuestNotOnTheConsoleIsAtTheLoginWindow)
{
    // Written before the launch, so the status sent on connecting already says "login".
    guest_.write("/var/db/corvane-console.json", R"({"state": "notOnConsole"})");
    auto agent = launch();
    ASSERT_TRUE(agent->waitUntilStarted());
    PushHost host(guest_);
    EXPECT_EQ(host.nextOf("sessionStatus")["state"], "login");
}

TEST_F(AgentProcessTest, TheClipboardMirrorsTheSessionPasteboard)
{
    auto agent = launch();
    ASSERT_TRUE(agent->waitUntilStarted());
    PushHost host(guest_);
    // Waits until the host is connected, so that the copy made next is pushed to this connection.
    ASSERT_EQ(host.nextOf("log")["level"], "info");
    const auto tool = corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/corvane-pasteboard";
    guest_.write("/copied.txt", "copied text");
    // HOME is the guest's, so the tool reaches the same pasteboard as the agent.
    const std::string command = "HOME='" + guest_.home().string() + "' '" + tool.string() +
                                "' copy public.utf8-plain-text='" + guest_.host("/copied.txt") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(host.nextOf("clipboardChanged")["type"], "clipboardChanged");
    const auto reply = testing::request(guest_.root(), "GET /api/v1/clipboard HTTP/1.1\r\n\r\n");
    // The body holds only the content; its type travels in this header.
    EXPECT_EQ(reply.headers.at("x-type"), "public.utf8-plain-text");
    EXPECT_EQ(reply.body, "copied text");
}

// ----- The login item ------------------------------------------------------------------

TEST_F(AgentProcessTest, ARegistrationOfThisCopyIsKeptAndADifferentlySignedOneIsTakenOver)
{
    {
        // The agent lives in this block alone and is killed at its end, so the runs don't overlap.
        // This first one leaves the registration behind that the next one finds.
        auto agent = launch();
        ASSERT_TRUE(agent->waitUntilStarted());
    }
    {
        auto agent = launch();
        ASSERT_TRUE(agent->waitUntilStarted());
        EXPECT_TRUE(agent->has("[CorvaneAgent] Login item already registered."));
    }
    // A differently signed copy: its Info.plist differs.
    const auto plist = guest_.host("/Applications/CorvaneAgent.app/Contents/Info.plist");
    auto text = *platform::tryReadFile(plist);
    // Replaces the 6 characters of "<dict>" with the same tag plus an extra entry, which keeps the
    // file valid but changes the hash.
    text.replace(text.find("<dict>"), 6, "<dict>\n\t<key>CorvaneBuildNote</key>\n\t<string>other</string>");
    platform::writeFileAtomically(plist, text);
    {
        // With the service name in its environment, the changed copy treats the registration as
        // its own and stores its new hash without registering again.
        auto agent = launch({"XPC_SERVICE_NAME=com.halvorn.corvane.agent"});
        ASSERT_TRUE(agent->waitUntilStarted());
        EXPECT_TRUE(agent->has("[CorvaneAgent] Login item already registered."));
    }
    EXPECT_EQ(defaults().stringForKey("loginItemSignature"), security::uniqueCodeHash(executable_));
    // Left for the next run to remove once its registration has worked.
    guest_.write("/Users/alice/Library/LaunchAgents/com.halvorn.corvane.agent.plist", "old");
    const auto before = defaults().stringForKey("loginItemSignature");
    // A second change, this time started without the service name, so the copy has to take the
    // registration over.
    text.replace(text.find("other"), 5, "third");
    platform::writeFileAtomically(plist, text);
    {
        auto agent = launch();
        ASSERT_TRUE(agent->waitUntilStarted());
        EXPECT_TRUE(agent->has("[CorvaneAgent] Login item was registered by a differently signed copy; registering this one."));
        EXPECT_TRUE(agent->has("[CorvaneAgent] Login item registered for /Applications/CorvaneAgent.app."));
        EXPECT_TRUE(agent->has("[CorvaneAgent] Removed the old LaunchAgent file; the login item is now registered as an app."));
    }
    EXPECT_NE(defaults().stringForKey("loginItemSignature"), before);
    EXPECT_FALSE(fs::exists(fallbackFile()));
    EXPECT_TRUE(fs::exists(registration()));
}

TEST_F(AgentProcessTest, AnUnsignedCopyTakesTheRegistrationAsItsOwnAndStoresNothing)
{
    {
        auto agent = launch();
        ASSERT_TRUE(agent->waitUntilStarted());
    }
    // Leaves a registration without a recorded signature for the next run to judge.
    defaults().remove("loginItemSignature");
    const auto plist = guest_.host("/Applications/CorvaneAgent.app/Contents/Info.plist");
    auto text = *platform::tryReadFile(plist);
    const auto key = text.find("\t<key>CorvaneTeamIdentifier</key>");
    // Erases from the tab before the key to the end of its value: "</string>" is 9 characters, and
    // the tenth is the line break.
    text.erase(key, text.find("</string>", key) + 10 - key);
    platform::writeFileAtomically(plist, text);
    auto agent = launch();
    ASSERT_TRUE(agent->waitUntilStarted());
    EXPECT_TRUE(agent->has("[CorvaneAgent] Login item already registered."));
    // A copy without a team identifier accepts the registration but records no hash of its own.
    EXPECT_EQ(defaults().stringForKey("loginItemSignature"), std::nullopt);
}

// One answer of the login-item facility, with what two runs in a row must log, show and leave on
// disk.
struct RefusalCase {
    const char* name;
    // Put into the settings file as it is, so it has to be valid JSON: a plain string brings its
    // own quotes.
    const char* choice;
    std::vector<std::string> lines;
    const char* status;
    const char* alertMessage;  // empty: no alert
    bool fallbackWritten;
    std::vector<std::string> secondRunLines = {};  // empty: the first run's
};

class LoginItemRefusalTest : public AgentProcessTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(LoginItemRefusalTest, TheOutcomeSetsTheStatusAndPromptsOnce)
{
    const auto& c = GetParam();
    writeLoginItems(std::string(R"({"com.halvorn.corvane.agent.plist": )") + c.choice + "}");
    // "failed" and "fallback" get the same refusal. A file where the LaunchAgents folder belongs
    // also stops the fallback from being written, which is the whole difference between them.
    if (std::string(c.name) == "failed") guest_.write("/Users/alice/Library/LaunchAgents", "a file, not a folder");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        auto agent = launch();
        ASSERT_TRUE(agent->waitUntilStarted());
        // The second run uses its own lines where the case lists some, otherwise those of the
        // first run.
        for (const auto& line : run == 1 && !c.secondRunLines.empty() ? c.secondRunLines : c.lines)
            EXPECT_TRUE(agent->has(line)) << line;
        EXPECT_EQ(statusLine(*agent), std::string("Status: ") + c.status);
        // Asked once, without waiting, because null is a valid answer here and waitUntilStarted()
        // has already passed.
        const auto alert = agent->drive(json{{"command", "alert"}}, guest_);
        if (run == 0 && *c.alertMessage != '\0') {
            EXPECT_EQ(alert["message"], c.alertMessage);
            EXPECT_EQ(alert["buttons"], json::parse(R"(["Open Settings", "Later"])"));
            agent->drive(json{{"command", "answer"}, {"button", "Open Settings"}}, guest_);
            const pid_t pid = agent->pid();
            // The events are recorded after the answer, so they get up to 200 pauses of 20 ms.
            for (int i = 0; i < 200 && events(pid).size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(events(pid), json::parse(R"([{"kind": "activate"}, {"kind": "settings", "page": "login-items"}])"));
        } else {
            // Reached by cases without an alert and by each second run, where the same prompt must
            // not come again.
            EXPECT_TRUE(alert.is_null()) << alert.dump();
        }
    }
    // Looked at after both runs. In the "failed" case the parent is a file, so nothing can exist
    // at this path.
    EXPECT_EQ(fs::is_regular_file(fallbackFile()), c.fallbackWritten);
}

// The name field becomes the end of each test's name, so it must be unique and hold only letters,
// digits or underscores. The "failed" case also relies on its exact spelling, which the test body
// checks.
INSTANTIATE_TEST_SUITE_P(
    Choices, LoginItemRefusalTest,
    ::testing::Values(
        // The first run registers, and approval is asked for that registration;
        // the next finds it still waiting.
        RefusalCase{"approval", R"("approval")",
                    {"[CorvaneAgent] Login item registered; waiting for approval in System Settings."},
                    "Approve Corvane Agent in Login Items", "Allow Corvane Agent to open at login", false,
                    {"[CorvaneAgent] Login item awaiting approval in System Settings."}},
        RefusalCase{"off", R"("off")", {"[CorvaneAgent] Login item is switched off in System Settings; leaving it that way."},
                    "Won't open at login (turned off in Settings)", "", false},
        RefusalCase{"notPermitted", R"({"error": "The login item is Not Permitted here."})",
                    {"[CorvaneAgent] Login item is switched off in System Settings; leaving it that way."},
                    "Won't open at login (turned off in Settings)", "", false},
        RefusalCase{"fallback", R"({"error": "The facility is busy."})",
                    {"[CorvaneAgent] SMAppService registration failed (The facility is busy.); using a plain LaunchAgent instead."},
                    "Waiting for Corvane", "", true},
        RefusalCase{"failed", R"({"error": "The facility is busy."})",
                    {"[CorvaneAgent] SMAppService registration failed (The facility is busy.); using a plain LaunchAgent instead."},
                    "Won't open at login", "Corvane Agent won't open at login", false}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(AgentProcessTest, TheFallbackFileHasFiveKeysAndGoesOnceTheRegistrationWorks)
{
    writeLoginItems(R"({"com.halvorn.corvane.agent.plist": {"error": "The facility is busy."}})");
    {
        auto agent = launch();
        ASSERT_TRUE(agent->waitUntilStarted());
    }
    const auto info = platform::readInfoPropertyList(fallbackFile());
    ASSERT_TRUE(info);
    // The count makes sure that no key beyond the five checked below slips in.
    EXPECT_EQ(info->size(), 5u);
    EXPECT_EQ(info->at("Label"), "com.halvorn.corvane.agent");
    EXPECT_EQ(info->at("ProgramArguments"), json::parse(R"(["/Applications/CorvaneAgent.app/Contents/MacOS/CorvaneAgent"])"));
    EXPECT_EQ(info->at("RunAtLoad"), true);
    // launchd starts the agent again only after an unsuccessful exit, so choosing Quit, which
    // exits with 0, is respected.
    EXPECT_EQ(info->at("KeepAlive"), json::parse(R"({"SuccessfulExit": false})"));
    EXPECT_EQ(info->at("LimitLoadToSessionType"), "Aqua");

    // The same guest now allows the registration, so this run registers and removes the file the
    // first one wrote.
    writeLoginItems(R"({"com.halvorn.corvane.agent.plist": "allow"})");
    auto agent = launch();
    ASSERT_TRUE(agent->waitUntilStarted());
    EXPECT_TRUE(agent->has("[CorvaneAgent] Removed the old LaunchAgent file; the login item is now registered as an app."));
    EXPECT_FALSE(fs::exists(fallbackFile()));
    EXPECT_TRUE(fs::exists(registration()));
}

}  // namespace
}  // namespace corvane::macagent
