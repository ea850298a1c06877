// The built corvane-request, run from a copy of the installed tree as
// Contents/Helpers/corvane: against the real CorvaneService, and against a
// listener of the test's own that shows what the driver sends.
#include "service/tools/request_driver.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json_coding.h"
#include "models/config/vm_config.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"
#include "platform/foundation/process_info.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/networking/testing/network_host_cleanup.h"
#include "platform/xpc/xpc.h"
#include "protocol/requests/corvane_request.h"
#include "protocol/requests/corvane_response.h"
#include "protocol/requests/protocol_coder.h"
#include "service/core/runner_registry.h"
#include "service/core/xpc_control_endpoint.h"

// Handed to posix_spawn below, so the service starts with this process's environment as it stands
// at that moment.
extern char** environ;

namespace corvane::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;

// Polls about every 10 ms and reports the outcome instead of failing, so callers choose how to
// assert it. The last call after the deadline counts a condition that became true during the final
// sleep, and means `done` is tried at least once even with a limit of 0.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A copy of the installed tree holding the driver where the command-line
// client lies, so the service takes it for that client.
class DriverTree {
public:
    DriverTree() {
        const fs::path contents = app() / "Contents";
        // copy_file doesn't create parent directories, so this one call makes both Contents and
        // Helpers before the two copies.
        fs::create_directories(contents / "Helpers");
        fs::copy_file(testing::builtAppBundle() / "Contents/Info.plist", contents / "Info.plist");
        fs::copy_file(CORVANE_REQUEST_DRIVER, contents / "Helpers/corvane");
    }
    fs::path app() const { return tree_.path() / "Corvane.app"; }
    fs::path driver() const { return app() / "Contents/Helpers/corvane"; }

    // Blocks until the driver exits, so a test that must act during a watch has to call this from
    // another thread.
    platform::ProcessResult run(const std::vector<std::string>& arguments) const {
        return platform::runProcess(driver(), arguments);
    }

private:
    testing::TempDir tree_;
};

// The built service in its serve mode, ended by pid.
class ServingProcess {
public:
    ServingProcess() {
        std::string program = (testing::builtAppBundle() / "Contents/Helpers/CorvaneService").string();
        char* argv[] = {program.data(), nullptr};
        posix_spawnattr_t attributes;
        platform::initChildSpawnAttributes(&attributes);
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function in a way
        // that a constructor doesn't allow.
        EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), nullptr, &attributes, argv, environ), 0);
        posix_spawnattr_destroy(&attributes);
    }
    ~ServingProcess() {
        // kill() with a pid of -1, the initial value here, would signal every process the user may
        // signal, so nothing is sent unless a real pid was stored.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // The network host it launched outlives it.
        networking::testing::endNetworkHostOfThisHome();
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Checks that the output is a single line ending in its newline, then parses it. The first newline
// found must be the last character, so a second line or a missing newline is reported.
Json lineOf(const std::string& standardOutput) {
    // Needed on its own: for an empty string size() - 1 wraps round to npos, which is also what
    // find() returns, so the next check would pass.
    EXPECT_FALSE(standardOutput.empty());
    EXPECT_EQ(standardOutput.find('\n'), standardOutput.size() - 1) << "one line: " << standardOutput;
    return parseJSON(standardOutput);
}

// Builds the wire form with the config's own JSON carried inside the request as bytes. Each call
// draws a new random id, so a test can create several VMs that differ in more than their name.
std::string createVMRequest(const std::string& name) {
    VMConfig config;
    config.id = UUID::random();
    config.name = name;
    config.os = OSKind::linux;
    config.cpuCount = 2;
    config.memoryMB = 2048;
    config.diskSizeGB = 8;
    config.macAddress = "52:54:00:12:34:56";
    return writeJSON(CorvaneRequest::make<K::createVM>({Bytes(writeVMConfigJSON(config)), {}}).toJSON());
}

class RequestDriverServiceTest : public ::testing::Test {
protected:
    RequestDriverServiceTest() {
        // Runs after the members are built, so the service has been spawned by now. Waiting for
        // its socket keeps the first request of a test from arriving before the service listens.
        EXPECT_TRUE(waitUntil([] { return fs::exists(xpc::serviceSocketPath(kControlServiceName)); }));
    }

    // The order of these members matters. The home is set up before the service starts, and
    // members are destroyed in reverse, so the service and its network host are ended while the
    // home still exists.
    testing::TempHome home_;
    DriverTree tree_;
    ServingProcess service_;
};

TEST_F(RequestDriverServiceTest, RequestsGetOneLineWithTheirOutcome) {
    const auto ping = tree_.run({R"({"ping": {}})"});
    // Fatal, because the output can't be parsed usefully when the driver failed; its standard
    // error then tells why.
    ASSERT_EQ(ping.exitStatus, 0) << ping.standardError;
    const Json pong = lineOf(ping.standardOutput);
    EXPECT_EQ(pong["ok"], true);
    EXPECT_FALSE(pong.contains("error"));
    EXPECT_EQ(pong["result"]["service"], "CorvaneService");
    // Ties the answer to the process this fixture spawned, so a reply from some other running
    // service would not pass.
    EXPECT_EQ(pong["result"]["pid"], service_.pid());

    const auto created = tree_.run({"--timeout", "20", createVMRequest("Driven")});
    ASSERT_EQ(created.exitStatus, 0) << created.standardOutput << created.standardError;
    const Json creation = lineOf(created.standardOutput);
    EXPECT_EQ(creation["result"]["state"], "created");
    const fs::path bundle = creation["result"]["bundlePath"].get<std::string>();
    // The VM's name becomes the bundle's file name: "Driven" gives VMs/Driven.corvane in the
    // test's own home.
    EXPECT_EQ(bundle, home_.home() / "VMs/Driven.corvane");
    EXPECT_TRUE(fs::exists(bundle / "config.json"));

    // A request the service refuses: its text, no result, exit 1.
    const auto refused = tree_.run({R"({"createVM": {"configData": ""}})"});
    // Status 1, not 2: the empty config decodes as a request and reaches the service, which
    // answers with an error. Status 2 would mean that no reply came.
    EXPECT_EQ(refused.exitStatus, 1) << refused.standardError;
    const Json refusal = lineOf(refused.standardOutput);
    EXPECT_EQ(refusal["ok"], false);
    EXPECT_TRUE(refusal["error"].is_string() && !refusal["error"].get<std::string>().empty()) << refusal;
    EXPECT_FALSE(refusal.contains("result"));

    // The driver counted as the command-line client, not as an unknown peer.
    const std::string log =
        platform::tryReadFile(home_.supportDirectory() / "logs/CorvaneService.log").value_or("");
    EXPECT_EQ(log.find("Rejected XPC client"), std::string::npos) << log;
}

TEST_F(RequestDriverServiceTest, WatchPrintsReplayedAndNewEvents) {
    // Created before the watch begins, so news of this VM can reach the watcher only as a replayed
    // event.
    const auto first = tree_.run({createVMRequest("Watched")});
    ASSERT_EQ(first.exitStatus, 0) << first.standardError;
    const std::string watchedID = lineOf(first.standardOutput)["result"]["vmID"].get<std::string>();

    platform::ProcessResult watch;
    // The watch blocks for 4 seconds, so it runs beside the test. Its result is written by that
    // thread and must not be read before the join.
    std::thread watcher([&] { watch = tree_.run({"--watch", "4"}); });
    // The service logs each subscriber it adds.
    const fs::path logFile = home_.supportDirectory() / "logs/CorvaneService.log";
    // The second VM must be created after the subscription, or its event wouldn't show live
    // delivery. This is an EXPECT because a fatal failure here would leave the test with the
    // thread still joinable, and destroying such a thread ends the whole process.
    EXPECT_TRUE(waitUntil([&] {
        return platform::tryReadFile(logFile).value_or("").find("Event subscriber added") != std::string::npos;
    }, 5s));
    const auto second = tree_.run({createVMRequest("Later")});
    watcher.join();
    ASSERT_EQ(second.exitStatus, 0) << second.standardError;

    ASSERT_EQ(watch.exitStatus, 0) << watch.standardError;
    bool replayed = false, seenLater = false;
    std::istringstream lines(watch.standardOutput);
    for (std::string line; std::getline(lines, line);) {
        const Json event = parseJSON(line);  // every line is one compact object
        // Writing the parsed event again must give the same text, which shows that the driver
        // printed it in the writer's own form.
        EXPECT_EQ(writeJSON(event), line);
        // Reading with defaults lets events of other kinds, which may lack these keys, pass by
        // without an exception.
        if (event.value("kind", "") == "vmStateChanged" && event.value("vmID", "") == watchedID &&
            event.value("state", "") == "stopped")
            replayed = true;
        // The record of the later creation, as it was made.
        if (event.value("kind", "") == "activityChanged" &&
            parseJSON(event.value("detail", "{}")).value("title", "") == "Created \"Later\"")
            seenLater = true;
    }
    // Checked after the loop, since the order of the two events and whatever else arrives between
    // them don't matter here.
    EXPECT_TRUE(replayed) << watch.standardOutput;
    EXPECT_TRUE(seenLater) << watch.standardOutput
                           << platform::tryReadFile(logFile).value_or("");
}

// With an empty home and no service started, both forms must fail by themselves, each with its own
// opening words and status 2.
TEST(RequestDriverTest, WithoutAServiceNoReplyComes) {
    testing::TempHome home;
    const DriverTree tree;
    struct Case {
        std::vector<std::string> arguments;
        std::string standardError;
    };
    const Case cases[] = {
        {{R"({"ping": {}})"}, "corvane-request: No reply from CorvaneService: XPC connection invalidated.\n"},
        {{"--watch", "5"}, "corvane-request: Watching CorvaneService's events failed: XPC connection invalidated.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        const auto started = std::chrono::steady_clock::now();
        const auto result = tree.run(c.arguments);
        // Well below the 30 s a send may wait and the 5 s the watch was asked for, so a driver
        // that sat out its limit instead of noticing the failure would not pass.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.standardOutput, "");
        EXPECT_EQ(result.standardError, c.standardError);
    }
}

TEST(RequestDriverTest, ArgumentsItCantUseGiveTheUsage) {
    testing::TempHome home;
    const DriverTree tree;
    // Covers a missing value, values that are no number, negative or infinite, a surplus argument,
    // an unknown option and no arguments at all. The ping requests are valid, so the refusal must
    // come from the arguments around them.
    const std::vector<std::string> cases[] = {
        {},
        {"--timeout"},
        {"--timeout", "soon", R"({"ping": {}})"},
        {"--timeout", "-1", R"({"ping": {}})"},
        {"--timeout", "inf", R"({"ping": {}})"},
        {"--watch"},
        {"--watch", "x"},
        {"--watch", "1", "2"},
        {"--verbose", R"({"ping": {}})"},
        {R"({"ping": {}})", "extra"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const auto result = tree.run(arguments);
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.standardOutput, "");
        // Looks for the usage anywhere in the text, because a sentence naming the problem precedes
        // it.
        EXPECT_NE(result.standardError.find(requestDriverUsage()), std::string::npos) << result.standardError;
    }
    // Bytes that aren't a request send nothing.
    for (const std::string request : {"not json", "{}", R"({"ping": {}, "status": {}})", R"({"noSuchKind": {}})"}) {
        SCOPED_TRACE(request);
        const auto result = tree.run({request});
        EXPECT_EQ(result.exitStatus, 2);
        // Status 2 would also follow from a missing service, so the opening words are what show
        // that the text was refused before connecting. Only the start is compared; the rest is the
        // coding layer's own wording.
        EXPECT_EQ(result.standardError.rfind("corvane-request: The request isn't one CorvaneService knows: ", 0), 0u)
            << result.standardError;
    }
}

// A listener of the test in the service's place: it keeps what it was sent
// and answers as the case says.
class CapturingService {
public:
    using Answer = std::function<void(const std::shared_ptr<xpc::Connection>&, xpc::Reply)>;

    // The handlers capture `this`, so the object has to stay where it is while the listener runs.
    // Everything is configured before resume(), so that the first connection meets a complete
    // listener.
    explicit CapturingService(Answer answer) : answer_(std::move(answer)) {
        listener_ = xpc::Listener::forService(std::string(kControlServiceName));
        listener_->setQueue(dispatch::Queue::serial("request-driver-test.listener"));
        listener_->setDelegate([this](const std::shared_ptr<xpc::Connection>& connection) {
            // The connection holds the interface and the interface holds the handler, so a shared
            // pointer captured there would keep the connection alive through itself.
            std::weak_ptr<xpc::Connection> weak = connection;
            xpc::Interface interface;
            interface.addCall(std::string(kSendRequestMethod), [this, weak](xpc::Data data, xpc::Reply reply) {
                {
                    // Requests arrive on another thread than the one calling envelope(). The lock
                    // covers just the copy and is released before the answer runs, so an answer
                    // may take its time or close the connection without holding it.
                    std::lock_guard guard(lock_);
                    received_.assign(data.begin(), data.end());
                }
                if (const auto connection = weak.lock()) answer_(connection, std::move(reply));
            });
            connection->setExportedInterface(std::move(interface));
            return true;
        });
        listener_->resume();
    }
    ~CapturingService() { listener_->invalidate(); }

    // Parses the latest request received. Before one has arrived there is only an empty string to
    // parse, so call it after the driver has run.
    Json envelope() const {
        std::lock_guard guard(lock_);
        return parseJSON(received_);
    }

private:
    Answer answer_;
    std::shared_ptr<xpc::Listener> listener_;
    mutable std::mutex lock_;
    std::string received_;
};

void replyWith(const xpc::Reply& reply, const CorvaneResponse& response) {
    const std::string bytes = encodeResponse(response);
    reply.send(xpc::Data(bytes.begin(), bytes.end()));
}

TEST(RequestDriverTest, TheEnvelopeCarriesTheTimeoutAndTheReplyIsPrintedAsItCame) {
    testing::TempHome home;
    const DriverTree tree;
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        CapturingService::Answer answer;
        // No value means that the envelope must lack the key altogether, which is not the same as
        // carrying 0.
        std::optional<double> envelopeTimeout;
        std::string standardOutput;
        std::string standardError;
        int status;
    };
    // The expected lines also fix the writer's form: "error" is printed before "ok" although the
    // driver sets "ok" first, and the slash in "b/c" comes out escaped. The last case shows an
    // error's description and its failure reason joined by a space.
    const Case cases[] = {
        {"ok with a payload",
         {"--timeout", "7.5", R"({"show": {"selector": "dev"}})"},
         [](const auto&, xpc::Reply reply) { replyWith(reply, CorvaneResponse::success(Bytes(R"({"a":"b/c"})"))); },
         7.5,
         "{\"ok\":true,\"result\":{\"a\":\"b\\/c\"}}\n",
         "",
         0},
        {"a failure",
         {R"({"show": {"selector": "dev"}})"},
         [](const auto&, xpc::Reply reply) { replyWith(reply, CorvaneResponse::failure("No VM named dev.")); },
         std::nullopt,
         "{\"error\":\"No VM named dev.\",\"ok\":false}\n",
         "",
         1},
        {"a payload that isn't JSON",
         {"--timeout", "0", R"({"show": {"selector": "dev"}})"},
         [](const auto&, xpc::Reply reply) { replyWith(reply, CorvaneResponse::success(Bytes("plain"))); },
         0.0,
         "{\"ok\":true,\"result\":\"plain\"}\n",
         "",
         0},
        {"the connection closed unanswered",
         {R"({"show": {"selector": "dev"}})"},
         [](const std::shared_ptr<xpc::Connection>& connection, xpc::Reply) { connection->invalidate(); },
         std::nullopt,
         "",
         "corvane-request: No reply from CorvaneService: Couldn't communicate with a helper application. The "
         "connection to service named com.halvorn.corvane.service was interrupted.\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new listener for each case, invalidated at the end of the loop's body, so the next
        // case takes over the service name with nothing left from the one before.
        const CapturingService service(c.answer);
        const auto result = tree.run(c.arguments);
        EXPECT_EQ(result.standardOutput, c.standardOutput);
        EXPECT_EQ(result.standardError, c.standardError);
        EXPECT_EQ(result.exitStatus, c.status);

        // Read after the driver has exited, by which time the handler has stored the request,
        // including in the case that closes the connection unanswered.
        const Json envelope = service.envelope();
        // Compared as parsed JSON, so spacing and key order in the envelope don't matter.
        EXPECT_EQ(envelope["request"], Json::parse(R"({"show": {"selector": "dev"}})"));
        EXPECT_EQ(envelope["protocolVersion"], 3);
        // The expected build is computed from the Info.plist copied into the driver's tree, which
        // is the bundle the driver runs from.
        EXPECT_EQ(envelope["build"], CorvaneProtocolCoder::buildString(
                                         *platform::readInfoPropertyList(tree.app() / "Contents/Info.plist")));
        if (c.envelopeTimeout) {
            // For "--timeout 7.5" the envelope holds 7.5, the service's own share, without the 30
            // s that the driver adds to its waiting time.
            EXPECT_EQ(envelope["timeout"], *c.envelopeTimeout);
        } else {
            EXPECT_FALSE(envelope.contains("timeout")) << envelope;
        }
    }
}

// The run command's demo: on an empty library it creates "Demo", prints the
// library and starts Demo; run again it creates nothing and Demo runs on.
TEST_F(RequestDriverServiceTest, TheDemoScriptMakesOneDemoVMAndStartsIt) {
    // Demo runs as a user's Linux VM does: in qemu, through the firmware,
    // where both are installed (else the test's simulated machine).
    const bool real = ::access("/usr/bin/qemu-system-aarch64", X_OK) == 0 &&
                      ::access("/usr/share/AAVMF/AAVMF_CODE.fd", R_OK) == 0 &&
                      fs::exists(testing::builtAppBundle() /
                                 "Contents/Helpers/CorvaneVMRunner.app/Contents/SharedSupport/CorvaneTestGuest/disk.img");
    if (real) fs::remove(home_.systemRoot() / "var/db/corvane-vz/guests/default.json");
    const auto runScript = [&] {
        return platform::runProcess(CORVANE_DEMO_SCRIPT,
                                    {testing::builtAppBundle().string(), std::string(CORVANE_REQUEST_DRIVER)});
    };
    const fs::path bundle = home_.home() / "VMs/Demo.corvane";
    const auto first = runScript();
    // Whatever happens, the VM the script started is powered off before the
    // test ends, and its runner (started by the service this test started)
    // ended by its pid if it outlives that.
    struct PowerOff {
        // References suffice, since the fixture's tree and the bundle path above both outlive this
        // object. It is destroyed when the test body ends, also after a fatal assertion, and at
        // that point the fixture's service is still there to take the request.
        const DriverTree& tree;
        const fs::path& bundle;
        ~PowerOff() {
            std::optional<RunnerRecord> record;
            // The runner's record is looked up before the power-off is sent, so its pid is known
            // whatever becomes of the record afterwards. If the script created no bundle there is
            // no config, and the record stays empty.
            if (const auto config = platform::tryReadFile(bundle / "config.json"))
                record = RunnerRegistry().record(readVMConfigJSON(*config).id.string());
            tree.run({R"({"powerOff": {"selector": "Demo"}})"});
            if (!record || record->pid <= 0) return;
            // Gives the runner up to 10 s to end by itself. The kill then also requires the
            // registry to recognise the pid as a runner, because a pid may have been taken over by
            // another process.
            if (!waitUntil([&] { return !platform::processIsRunning(record->pid); }) &&
                RunnerRegistry::isVerifiedRunnerProcess(record->pid))
                ::kill(record->pid, SIGKILL);
        }
    } powerOff{tree_, bundle};
    EXPECT_EQ(first.exitStatus, 0) << first.standardOutput << first.standardError;
    EXPECT_NE(first.standardOutput.find("Created the Linux VM \"Demo\" in " + bundle.string() + ".\n"),
              std::string::npos)
        << first.standardOutput;
    EXPECT_NE(first.standardOutput.find("\nLibrary:\n  Demo "), std::string::npos) << first.standardOutput;
    EXPECT_NE(first.standardOutput.find("\nDemo: running\n"), std::string::npos)
        << first.standardOutput << first.standardError;
    // The firmware booted Demo's own disk, and its agent answered.
    if (real) {
        EXPECT_NE(first.standardOutput.find("Demo's disk holds the Linux test guest, which the firmware boots."), std::string::npos)
            << first.standardOutput;
        EXPECT_NE(first.standardOutput.find("Demo's agent reports: kernel "), std::string::npos)
            << first.standardOutput << first.standardError;
    }
    // Read from disk between the two runs; its id is what the library is compared with at the end.
    const VMConfig created = readVMConfigJSON(platform::readFile(bundle / "config.json"));
    EXPECT_EQ(created.name, "Demo");
    EXPECT_EQ(created.os, OSKind::linux);

    const auto second = runScript();
    EXPECT_EQ(second.exitStatus, 0) << second.standardOutput << second.standardError;
    // The script prints "Created" when it makes a VM, so the word's absence shows that the second
    // run made none.
    EXPECT_EQ(second.standardOutput.find("Created"), std::string::npos) << second.standardOutput;
    EXPECT_NE(second.standardOutput.find("\nDemo: running\n"), std::string::npos) << second.standardOutput;
    const Json list = lineOf(tree_.run({R"({"list": {}})"}).standardOutput);
    // Fatal, because the next line indexes the first VM. One entry with the id from the first run
    // means that Demo was neither doubled nor replaced.
    ASSERT_EQ(list["result"]["vms"].size(), 1u) << list;
    EXPECT_EQ(list["result"]["vms"][0]["id"], created.id.string());
}

// A library that already holds a VM gets no Demo, and nothing is started.
TEST_F(RequestDriverServiceTest, TheDemoScriptLeavesALibraryWithVMsAsItIs) {
    // Fatal, because without this VM the library would be empty and the script would rightly
    // create Demo.
    ASSERT_EQ(tree_.run({createVMRequest("Mine")}).exitStatus, 0);
    const auto run = platform::runProcess(CORVANE_DEMO_SCRIPT, {testing::builtAppBundle().string(),
                                                                std::string(CORVANE_REQUEST_DRIVER)});
    EXPECT_EQ(run.exitStatus, 0) << run.standardError;
    EXPECT_EQ(run.standardOutput.find("Created"), std::string::npos);
    EXPECT_NE(run.standardOutput.find("\nLibrary:\n  Mine "), std::string::npos) << run.standardOutput;
    // The name must not occur in the output at all, which rules out a line about starting Demo as
    // well as an entry in the library.
    EXPECT_EQ(run.standardOutput.find("Demo"), std::string::npos) << run.standardOutput;
    EXPECT_FALSE(fs::exists(home_.home() / "VMs/Demo.corvane"));
}

}  // namespace
}  // namespace corvane::service
