/*
 * Drives UpdateController mainly against a scripted updater, with its hooks replaced by recorders,
 * so that a test decides when main-queue work runs and when the prompt is answered. A test calls
 * the controller as the user interface or the updater would, drains the queue by hand where work
 * was posted, then reads the log, the prompts and the scripted updater's fields. The prompt's
 * wording is tested apart, as a plain function of the names and the version.
 */
#include "app/shell/update_controller.h"

#include <gtest/gtest.h>

namespace corvane::app {
namespace {

using Field = UpdateController::Field;

// The hooks capture this, so a Fixture has to stay where it was built. The updater pointer is
// borrowed: the controller owns the object, and the pointer is good only as long as the controller
// lives.
struct Fixture {
    platform::ScriptedUpdater* updater = nullptr;
    std::vector<std::string> log;
    std::vector<std::function<void()>> mainQueue;
    std::vector<UpdateInstallPrompt> prompts;
    // The completion of the latest prompt, held until the test calls it. It is empty before a
    // prompt was presented, and calling it then would throw.
    std::function<void(bool)> answer;
    std::unique_ptr<UpdateController> controller;

    explicit Fixture(bool automaticChecks = true, bool automaticDownloads = false)
    {
        auto scripted = std::make_unique<platform::ScriptedUpdater>();
        scripted->automaticChecks = automaticChecks;
        scripted->automaticDownloads = automaticDownloads;
        // Taken before the unique_ptr is moved into the controller; the move leaves the object at
        // the same address.
        updater = scripted.get();
        UpdateController::Hooks hooks;
        hooks.log = [this](const std::string& line) { log.push_back(line); };
        hooks.onMain = [this](std::function<void()> work) { mainQueue.push_back(std::move(work)); };
        hooks.presentPrompt = [this](const UpdateInstallPrompt& prompt, std::function<void(bool)> done) {
            prompts.push_back(prompt);
            answer = std::move(done);
        };
        controller = std::make_unique<UpdateController>(std::move(scripted), std::move(hooks));
    }
    void runMain()
    {
        // The queue is emptied before its items run, so work that an item posts waits for the next
        // runMain and doesn't grow the vector being walked.
        auto work = std::exchange(mainQueue, {});
        for (auto& item : work) item();
    }
};

TEST(UpdateController, TakesTheUpdatersSettingsAndWritesAssignmentsBack)
{
    // Both values are the opposite of the controller's member defaults (true and false), so they
    // can only have come from the updater.
    Fixture f(false, true);
    EXPECT_FALSE(f.controller->automaticallyChecksForUpdates());
    EXPECT_TRUE(f.controller->automaticallyDownloadsUpdates());
    EXPECT_FALSE(f.controller->automaticDownloadsEnabled());
    std::vector<Field> changes;
    f.controller->observers().add([&](Field field) { changes.push_back(field); });
    f.controller->setAutomaticallyChecksForUpdates(true);
    // The second assignment changes nothing and must not notify: the list of changes below holds
    // one entry, not two.
    f.controller->setAutomaticallyChecksForUpdates(true);
    EXPECT_TRUE(f.updater->automaticChecks);
    EXPECT_EQ(changes, std::vector<Field>{Field::automaticallyChecksForUpdates});
    EXPECT_TRUE(f.controller->automaticDownloadsEnabled());
    f.updater->allowsAutomatic = false;
    EXPECT_FALSE(f.controller->automaticDownloadsEnabled());
}

TEST(UpdateController, ACheckDisablesItselfUntilTheCycleEnds)
{
    Fixture f;
    EXPECT_TRUE(f.controller->checkEnabled());
    f.controller->checkForUpdates();
    EXPECT_EQ(f.updater->checks, 1);
    EXPECT_TRUE(f.controller->isCheckingForUpdates());
    EXPECT_FALSE(f.controller->checkEnabled());
    f.controller->updateCycleFinished();
    EXPECT_TRUE(f.controller->isCheckingForUpdates());  // hops to the main queue first
    f.runMain();
    EXPECT_FALSE(f.controller->isCheckingForUpdates());
    // An updater that can't check: ignored, the command stays disabled.
    f.updater->canCheck = false;
    f.controller->checkForUpdates();
    EXPECT_EQ(f.updater->checks, 1);
    EXPECT_FALSE(f.controller->checkEnabled());
}

TEST(UpdateController, TheStandardUpdaterOfThisSystemCannotCheck)
{
    UpdateController controller(platform::makeStandardUpdater(), {});
    EXPECT_FALSE(controller.checkEnabled());
    controller.checkForUpdates();
    // A refused check must not set the flag, since no cycle would follow to clear it.
    EXPECT_FALSE(controller.isCheckingForUpdates());
}

TEST(UpdateInstallPrompt, TextsForOneTwoThreeAndFiveVMs)
{
    const auto one = updateInstallPrompt({"dev"}, "1.4");
    EXPECT_EQ(one.title, "Install Corvane 1.4 with suspended VMs?");
    // The literals are split after \x9C because a hex escape takes in every hex digit that
    // follows: the "de" of "dev" would become part of it.
    EXPECT_EQ(one.message,
              "\xE2\x80\x9C"
              "dev\xE2\x80\x9D is suspended. During the beta, an update can stop a saved session from restoring; the "
              "VM then has to start from its disk, and what was in its memory is lost. To keep it, resume it and shut "
              "it down before installing.\n\nLive snapshots with memory can be affected the same way. Not Now leaves "
              "the update for later.");
    const auto two = updateInstallPrompt({"a", "b"}, "1.4");
    // rfind from position 0 can match only at the very start, which makes it a prefix test.
    EXPECT_EQ(two.message.rfind("\xE2\x80\x9C" "a\xE2\x80\x9D and \xE2\x80\x9C" "b\xE2\x80\x9D are suspended. ", 0), 0u);
    EXPECT_NE(two.message.find("resume each one and shut it down"), std::string::npos);
    EXPECT_EQ(updateInstallPrompt({"a", "b", "c"}, "1").message.rfind(
                  "\xE2\x80\x9C" "a\xE2\x80\x9D, \xE2\x80\x9C" "b\xE2\x80\x9D and 1 other VM are suspended.", 0),
              0u);
    // Two names are quoted and the rest counted: three VMs give "1 other VM", five give "3 other
    // VMs".
    EXPECT_EQ(updateInstallPrompt({"a", "b", "c", "d", "e"}, "1").message.rfind(
                  "\xE2\x80\x9C" "a\xE2\x80\x9D, \xE2\x80\x9C" "b\xE2\x80\x9D and 3 other VMs are suspended.", 0),
              0u);
}

TEST(UpdateController, NoSuspendedVMRelaunchesWithoutAPrompt)
{
    Fixture f;
    f.controller->willInstallUpdate({"1.4", "212"});
    // False lets the updater relaunch at once, so the callback is left empty.
    EXPECT_FALSE(f.controller->shouldPostponeRelaunch({"1.4", "212"}, [] {}));
    f.runMain();
    EXPECT_TRUE(f.prompts.empty());
    EXPECT_EQ(f.log, std::vector<std::string>{"Installing Corvane update 1.4 (build 212)."});
}

TEST(UpdateController, SuspendedVMsPostponeTheRelaunchUntilTheUserAnswers)
{
    for (const bool install : {false, true}) {
        Fixture f;
        f.controller->setSuspendedVMNames([] { return std::vector<std::string>{"a", "b"}; });
        int installs = 0;
        EXPECT_TRUE(f.controller->shouldPostponeRelaunch({"1.4", "212"}, [&] { ++installs; }));
        EXPECT_TRUE(f.prompts.empty());  // queued behind the answer
        f.runMain();
        ASSERT_EQ(f.prompts.size(), 1u);
        EXPECT_EQ(f.prompts[0].title, "Install Corvane 1.4 with suspended VMs?");
        f.answer(install);
        EXPECT_EQ(installs, install ? 1 : 0);
        // The last line is the answer's own, and its count is the number of names the provider
        // returned.
        EXPECT_EQ(f.log.back(), install ? "Update: installing with 2 suspended VM(s), after the warning."
                                        : "Update: left for later; 2 VM(s) are suspended.");
    }
}

}  // namespace
}  // namespace corvane::app
