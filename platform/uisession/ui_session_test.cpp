// The UI session of this test process, read and answered by the built
// driver tool `corvane-ui` as another program of the user would.
#include "platform/uisession/ui_session.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/dispatch/queue.h"
#include "platform/foundation/process_run.h"
#include "platform/launchd/login_items.h"
#include "platform/notifications/notifications.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/workspace.h"

namespace corvane::uisession {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives this process's own session from outside: each test sets up models, runs the built tool as
// a child process and checks its output, its exit status and what the models' callbacks recorded.
// The tool runs from a second thread while the test's thread runs the main loop, because requests
// are answered on the main queue. Registration and the temporary home are shared by all tests,
// while models and events are cleared before each one. Effects that are posted to the main queue
// are awaited with the time limit set here, which also bounds each run of the tool.
constexpr auto kWait = std::chrono::seconds(20);

class UISessionToolTest : public ::testing::Test {
protected:
    // One session per process: it is registered once, in one temporary home
    // that lasts until the process ends (also over repeated runs).
    static void SetUpTestSuite()
    {
        static testing::TempHome home;
        // The home has to exist before the program registers, because its socket is made below it.
        if (!home_) {
            home_ = &home;
            Session::shared().registerProgram("com.example.session-test");
        }
    }
    void SetUp() override
    {
        // Callbacks set by one test refer to its local variables, so they must be gone before the
        // next test queries the models. The registration itself is kept.
        Session::shared().resetForTesting();
        // Events are appended, so lines of an earlier test would otherwise show up in the next
        // one's list. Removing a file that isn't there is no error.
        fs::remove(eventsFilePath());
    }

    static std::string pid() { return std::to_string(::getpid()); }

    // Runs the tool while this process's main queue answers it.
    static platform::ProcessOutcome ui(std::vector<std::string> arguments)
    {
        const auto tool = corvane::testing::builtAppBundle() / "Contents/Resources/platform-tools/corvane-ui";
        platform::ProcessOptions options;
        options.timeout = std::chrono::milliseconds(kWait);
        std::optional<platform::ProcessOutcome> outcome;
        std::atomic<bool> done{false};
        // Waiting for the tool on the test's own thread would block the main queue, and the tool
        // would get no answer until its timeout.
        std::thread runner([&] {
            try {
                // An exception that left the thread's function would end the whole test process,
                // so it is turned into a test failure.
                outcome = platform::runProcess(tool, arguments, options);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
            // Set after a failure as well, or the loop below would go on waiting for a tool that
            // never ran.
            done.store(true);
        });
        dispatch::runMainLoopUntil([&] { return done.load(); });
        // After the join the thread no longer touches the locals it captured by reference, so the
        // outcome can be read.
        runner.join();
        // When the run threw, the failure is already recorded and the caller gets a default
        // outcome.
        return outcome.value_or(platform::ProcessOutcome{});
    }
    // Returns whether the condition came true in time, so callers wrap it in an expectation.
    static bool runUntil(const std::function<bool()>& done) { return dispatch::runMainLoopUntil(done, kWait); }

    static testing::TempHome* home_;
};

testing::TempHome* UISessionToolTest::home_ = nullptr;

TEST_F(UISessionToolTest, ListNamesEachRegisteredProgramByItsBundleIdentifier)
{
    EXPECT_EQ(Session::shared().socketPath(), home_->home() / ".corvane/uisession" / (pid() + ".sock"));
    // A socket left by a program that ended is passed over.
    std::ofstream(home_->home() / ".corvane/uisession/1.sock") << "";
    const auto list = ui({"list"});
    EXPECT_EQ(list.exitStatus, 0);
    EXPECT_EQ(list.standardOutput, pid() + " com.example.session-test\n");
    // The home is shared with the other tests, and one of them expects pid 1 to be unregistered.
    fs::remove(home_->home() / ".corvane/uisession/1.sock");
}

TEST_F(UISessionToolTest, TheMenuIsOneLineAndItsItemsAnswerClicksAndKeys)
{
    int runs = 0;
    Session::shared().setMenuBarExtra([&] {
        MenuBarExtra extra;
        extra.label.symbol = "star";
        extra.items.push_back({MenuItem::Kind::text, "Status: fine", false, std::nullopt, nullptr});
        extra.items.push_back({MenuItem::Kind::divider, "", true, std::nullopt, nullptr});
        extra.items.push_back({MenuItem::Kind::item, "Do It", true, "cmd-d", [&] { ++runs; }});
        // Adds 100 so that a wrongly run disabled item can't pass for a normal click: the final
        // count would be 102, not 2.
        extra.items.push_back({MenuItem::Kind::item, "Later", false, std::nullopt, [&] { runs += 100; }});
        return extra;
    });
    const auto menu = ui({"menu", pid()});
    EXPECT_EQ(menu.exitStatus, 0);
    EXPECT_EQ(json::parse(menu.standardOutput), json::parse(R"({"label": {"symbol": "star"}, "items": [
        {"kind": "text", "title": "Status: fine", "enabled": false},
        {"kind": "divider", "title": "", "enabled": true},
        {"kind": "item", "title": "Do It", "enabled": true, "key": "cmd-d"},
        {"kind": "item", "title": "Later", "enabled": false}]})"));
    // The tool's output must stay a single line, ended by its only line feed.
    EXPECT_EQ(std::count(menu.standardOutput.begin(), menu.standardOutput.end(), '\n'), 1);

    const auto click = ui({"click", pid(), "Do It"});
    EXPECT_EQ(click.exitStatus, 0);
    EXPECT_EQ(click.standardOutput, "");
    // The tool may finish before the posted action has run, so the count is awaited rather than
    // checked at once.
    EXPECT_TRUE(runUntil([&] { return runs == 1; }));
    EXPECT_EQ(ui({"key", pid(), "cmd-d"}).exitStatus, 0);
    EXPECT_TRUE(runUntil([&] { return runs == 2; }));

    const auto disabled = ui({"click", pid(), "Later"});
    EXPECT_EQ(disabled.exitStatus, 1);
    EXPECT_EQ(disabled.standardError, "disabled\n");
    // This line of the menu is disabled too, but as a text it never matches a click, so the answer
    // is "no item" and not "disabled".
    const auto missing = ui({"click", pid(), "Status: fine"});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.standardError, "The menu has no item \"Status: fine\".\n");
    EXPECT_EQ(runs, 2);
}

TEST_F(UISessionToolTest, AnAlertWaitsUntilTheToolAnswersIt)
{
    EXPECT_EQ(ui({"alert", pid()}).standardOutput, "null\n");
    ui::Alert alert;
    alert.style = ui::AlertStyle::critical;
    alert.messageText = "Something happened";
    alert.informativeText = "Details.";
    alert.buttonTitles = {"OK", "Cancel"};
    std::optional<ui::ModalResponse> response;
    // The completion is only stored here; it runs once an answer has come in.
    Session::shared().runModalAlert(alert, [&](ui::ModalResponse answer) { response = answer; });
    const auto shown = ui({"alert", pid()});
    EXPECT_EQ(json::parse(shown.standardOutput), json::parse(R"({"style": "critical", "message": "Something happened",
        "informative": "Details.", "buttons": ["OK", "Cancel"]})"));
    // Reading the alert must not answer it.
    EXPECT_FALSE(response);

    // The refusal leaves the alert waiting, which the successful answer after it relies on.
    const auto wrong = ui({"answer", pid(), "Maybe"});
    EXPECT_EQ(wrong.exitStatus, 1);
    EXPECT_EQ(wrong.standardError, "The alert has no such button.\n");
    EXPECT_EQ(ui({"answer", pid(), "Cancel"}).exitStatus, 0);
    EXPECT_TRUE(runUntil([&] { return response.has_value(); }));
    // "Cancel" is the second of the two button titles, hence the second button's response.
    EXPECT_EQ(response, ui::kAlertSecondButtonReturn);
    EXPECT_EQ(ui({"alert", pid()}).standardOutput, "null\n");
    // The first answer used the alert up, so even a valid title is now refused.
    EXPECT_EQ(ui({"answer", pid(), "OK"}).standardError, "No alert is waiting.\n");
}

TEST_F(UISessionToolTest, APanelIsAnsweredWithPathsOrCancelled)
{
    // The outer optional tells whether the completion ran, the inner one whether paths were
    // chosen; a cancelled panel gives an outer value that holds none.
    std::optional<std::optional<std::vector<std::string>>> chosen;
    const auto open = [&] {
        // Without this, the wait after the second panel would be satisfied by the first one's
        // answer.
        chosen.reset();
        Session::shared().runOpenPanel({"Pick", "Take", true, true, true},
                                       [&](std::optional<std::vector<std::string>> paths) { chosen = paths; });
    };
    open();
    EXPECT_EQ(json::parse(ui({"panel", pid()}).standardOutput),
              json::parse(R"({"title": "Pick", "prompt": "Take", "files": true, "folders": true, "multiple": true})"));
    // The second path holds a space and must arrive as one entry.
    EXPECT_EQ(ui({"choose", pid(), "/Users/a/one", "/Users/a/two words"}).exitStatus, 0);
    EXPECT_TRUE(runUntil([&] { return chosen.has_value(); }));
    EXPECT_EQ(*chosen, (std::vector<std::string>{"/Users/a/one", "/Users/a/two words"}));

    open();
    EXPECT_EQ(ui({"cancel", pid()}).exitStatus, 0);
    EXPECT_TRUE(runUntil([&] { return chosen.has_value(); }));
    // Compares the inner optional: the completion ran, but with no paths.
    EXPECT_EQ(*chosen, std::nullopt);
    EXPECT_EQ(ui({"panel", pid()}).standardOutput, "null\n");
    EXPECT_EQ(ui({"cancel", pid()}).standardError, "No panel is waiting.\n");
}

TEST_F(UISessionToolTest, AWindowTakesHoversAndDropsAndCloses)
{
    std::vector<bool> hovers;
    std::vector<std::vector<std::optional<std::string>>> drops;
    bool enabled = true;
    WindowModel window;
    window.identifier = "drop";
    window.title = "Drop Here";
    window.width = 320;
    window.height = 200;
    window.content = [] { return json{{"text", "Drop files"}}; };
    window.hasDropTarget = true;
    window.dropEnabled = [&] { return enabled; };
    window.onHover = [&](bool on) { hovers.push_back(on); };
    window.onDrop = [&](std::vector<std::optional<std::string>> items) { drops.push_back(std::move(items)); };
    Session::shared().openWindow(window);

    EXPECT_EQ(json::parse(ui({"windows", pid()}).standardOutput), json::parse(R"([{"identifier": "drop",
        "title": "Drop Here", "width": 320.0, "height": 200.0, "content": {"text": "Drop files"}}])"));
    EXPECT_EQ(ui({"hover", pid(), "drop", "on"}).exitStatus, 0);
    EXPECT_EQ(ui({"hover", pid(), "drop", "off"}).exitStatus, 0);
    // No waiting is needed: hover handlers run while the request is handled, before the tool gets
    // its reply.
    EXPECT_EQ(hovers, (std::vector<bool>{true, false}));
    // The tool's "-" stands for a dropped item without a file location and arrives as none between
    // the two paths.
    EXPECT_EQ(ui({"drop", pid(), "drop", "/a", "-", "/b"}).exitStatus, 0);
    // Stops the test here on failure, since the next line reads the first element.
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0], (std::vector<std::optional<std::string>>{"/a", std::nullopt, "/b"}));

    // The window's dropEnabled reads this variable by reference, so the open window changes
    // without being opened again.
    enabled = false;
    EXPECT_EQ(ui({"drop", pid(), "drop", "/c"}).standardError, "disabled\n");
    // A hover over the disabled target still succeeds, but the handler isn't called: the count
    // stays at the 2 from before.
    EXPECT_EQ(ui({"hover", pid(), "drop", "on"}).exitStatus, 0);
    EXPECT_EQ(hovers.size(), 2u);
    EXPECT_EQ(drops.size(), 1u);

    EXPECT_EQ(ui({"close", pid(), "drop"}).exitStatus, 0);
    EXPECT_FALSE(Session::shared().isWindowOpen("drop"));
    EXPECT_EQ(ui({"windows", pid()}).standardOutput, "[]\n");
    EXPECT_EQ(ui({"close", pid(), "drop"}).standardError, "No window \"drop\" is open.\n");
}

TEST_F(UISessionToolTest, ANotificationFromTheToolReachesTheObservers)
{
    int locked = 0, other = 0;
    Session::shared().observeDistributedNotification("com.example.locked", [&] { ++locked; });
    Session::shared().observeDistributedNotification("com.example.other", [&] { ++other; });
    // Takes no pid, since a distributed notification is for every registered program.
    EXPECT_EQ(ui({"notify", "com.example.locked"}).exitStatus, 0);
    EXPECT_TRUE(runUntil([&] { return locked == 1; }));
    // Observers run only for the name they registered, so the other counter must not move.
    EXPECT_EQ(other, 0);
}

TEST_F(UISessionToolTest, EventsAreKeptPerProgramAndRecordTheLayersBelow)
{
    // The calls up to the About panel each append one event, and the list below expects them in
    // this order.
    Session::shared().activateIgnoringOtherApps();
    ui::revealInFileViewer("/Users/a/file.txt");
    ui::openInWorkspace("/Users/a/Applications");
    launchd::openSystemSettingsLoginItems();
    notifications::addNotificationRequest({"id", "Done", "All sent", "default"});
    Session::shared().showAboutPanel("Example", "1.2");
    // Another program's line in the same file is not this program's.
    std::ofstream(eventsFilePath(), std::ios::app) << R"({"kind": "activate", "pid": 1})" << "\n";

    const auto events = ui({"events", pid()});
    EXPECT_EQ(events.exitStatus, 0);
    const int self = ::getpid();
    // The order of the events counts in this comparison, the order of the fields within one event
    // doesn't.
    EXPECT_EQ(json::parse(events.standardOutput), (json{
        {{"kind", "activate"}, {"pid", self}},
        {{"kind", "reveal"}, {"path", "/Users/a/file.txt"}, {"pid", self}},
        {{"kind", "open"}, {"path", "/Users/a/Applications"}, {"pid", self}},
        {{"kind", "settings"}, {"page", "login-items"}, {"pid", self}},
        {{"kind", "notification"}, {"title", "Done"}, {"body", "All sent"}, {"sound", "default"}, {"pid", self}},
        {{"kind", "about"}, {"name", "Example"}, {"version", "1.2"}, {"pid", self}},
    }));
    // Asking for pid 1 returns just the line written by hand above, so the filter works both ways.
    EXPECT_EQ(ui({"events", "1"}).standardOutput, R"([{"kind":"activate","pid":1}])" "\n");
}

TEST_F(UISessionToolTest, NotificationsTheUserTurnedOffAreNotRecorded)
{
    // The temporary stream is closed at the end of this statement, so the setting is on disk
    // before the notification is requested.
    std::ofstream(sessionDirectory() / "settings.json") << R"({"notificationsAllowed": false})";
    notifications::addNotificationRequest({"id", "Done", "All sent", "default"});
    // Later tests share this home and expect notifications to be recorded.
    fs::remove(sessionDirectory() / "settings.json");
    // The events file was removed before the test, so an empty list shows that the request wrote
    // nothing.
    EXPECT_EQ(ui({"events", pid()}).standardOutput, "[]\n");
}

TEST_F(UISessionToolTest, AnUnknownProgramOrRequestIsOneLineOnStandardError)
{
    const auto unknown = ui({"menu", "1"});
    EXPECT_EQ(unknown.exitStatus, 1);
    EXPECT_EQ(unknown.standardOutput, "");
    EXPECT_EQ(unknown.standardError, "No program with pid 1 is registered with the UI session.\n");
    // The program is registered but has no menu since the reset: reading it gives null with
    // success, while clicking in it is refused.
    EXPECT_EQ(ui({"menu", pid()}).standardOutput, "null\n");
    EXPECT_EQ(ui({"click", pid(), "Anything"}).standardError, "The program has no menu.\n");
    EXPECT_EQ(ui({"hover", pid(), "w", "maybe"}).exitStatus, 1);
    const auto usage = ui({});
    EXPECT_EQ(usage.exitStatus, 1);
    // Searching backwards from position 0 can only match at the very start, so this checks the
    // prefix and leaves the rest of the usage text free.
    EXPECT_EQ(usage.standardError.rfind("usage: corvane-ui list", 0), 0u);
}

}  // namespace
}  // namespace corvane::uisession
