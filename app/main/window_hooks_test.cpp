// What the assembly hands the main window's setup sheet: the note of a copy
// the network helper can't be installed from.
#include <filesystem>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/foundation/signing_identity.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/main/app_assembly.h"
#include "app/mainwindow/setup_assistant_model.h"
#include "platform/foundation/files.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// Checks the install location note from end to end: a bundle is laid out on disk, the assembled
// hook inspects it, and the setup assistant's state decides whether the note is shown. The main
// bundle path and the remembered message belong to the process, not to the fixture, so each test
// must leave both reset for the next one.
class AssembledWindowHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        VMLibrary::Environment environment;
        environment.defaults = &defaults_;
        environment.needsEULAAcceptance = [] { return false; };
        // Drops the delayed work unrun, so no timer of the library fires during or after a test.
        environment.after = [](double, std::function<void()>) {};
        library_ = std::make_unique<VMLibrary>(std::move(environment));
    }
    void TearDown() override
    {
        app_bundle_testing::setMainBundlePath(std::nullopt);
        // The message is kept once worked out; without this a later test would be given the one
        // for this test's bundle.
        signing_identity_testing::forgetLocationMessage();
        defaults_.removeDomain();
    }

    // This copy of the application, with its helper and tool, in a
    // downloads folder every user may write to; returns the bundle.
    fs::path runFromUnsafeCopy()
    {
        const fs::path downloads = dir_.path() / "Downloads";
        const fs::path bundle = downloads / "Corvane.app";
        fs::create_directories(bundle / "Contents" / "Helpers");
        for (const char* program : {"CorvaneAdminHelper", "corvane"})
            platform::writeFileAtomically(bundle / "Contents" / "Helpers" / program, "#!/bin/sh\n", 0755);
        // Set after the tree is built, and on the parent folder only: the bundle's own modes stay
        // ordinary. The call replaces the mode, so the result is 0777 whatever the umask.
        fs::permissions(downloads, fs::perms::all);
        app_bundle_testing::setMainBundlePath(bundle);
        // Forgotten once the new path is set, so that the next question is worked out for this
        // bundle.
        signing_identity_testing::forgetLocationMessage();
        return bundle;
    }

    // The note the sheet shows in place of the password hint.
    std::optional<std::string> passwordNote()
    {
        const MainWindowHooks hooks = makeWindowHooks(*library_);
        // An EXPECT, since ASSERT can't be used in a function that returns a value. The check
        // below then keeps an empty hook from being called, which would throw.
        EXPECT_TRUE(hooks.setup.installLocationProblem);
        SetupAssistantInputs in;
        in.phase = ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering);
        in.helperStatus = launchd::ServiceStatus::notRegistered;
        if (hooks.setup.installLocationProblem) in.installLocationProblem = hooks.setup.installLocationProblem();
        return setupAssistantState(in).passwordNote;
    }

    testing::TempDir dir_;
    // Declared before library_, which holds a pointer to it: members are destroyed in reverse
    // order, so the library goes first.
    platform::UserDefaults defaults_{"com.halvorn.corvane.window-hooks-test"};
    std::unique_ptr<VMLibrary> library_;
};

TEST_F(AssembledWindowHooks, ACopyAnyoneCanChangeNamesItsLocationInThePasswordNote)
{
    const fs::path bundle = runFromUnsafeCopy();
    const auto note = passwordNote();
    ASSERT_TRUE(note);
    EXPECT_EQ(note, AdminHelperClient::unsafeLocationMessageFor(bundle));
    // rfind with position 0 can match only at the start, so 0 means the note begins with this
    // text. The part between this and the ending checked below depends on the temporary folder.
    EXPECT_EQ(note->rfind("Corvane's network helper runs as root, so it can only be installed from a copy of "
                          "Corvane that only an administrator can change, and ",
                          0),
              0u)
        << *note;
    EXPECT_NE(note->find(" isn't. Ask an administrator to install Corvane in /Applications."), std::string::npos)
        << *note;
}

TEST_F(AssembledWindowHooks, TheRepairSheetShowsNoNoteEvenForSuchACopy)
{
    runFromUnsafeCopy();
    const MainWindowHooks hooks = makeWindowHooks(*library_);
    ASSERT_TRUE(hooks.setup.installLocationProblem);
    SetupAssistantInputs in;
    in.phase = ControlPlaneSetupPhase::of(ControlPlaneSetupPhase::Kind::registering);
    in.isRepair = true;
    in.installLocationProblem = hooks.setup.installLocationProblem();
    // Shows that the hook did report a problem, so the absent note below comes from isRepair and
    // not from an empty input.
    EXPECT_TRUE(in.installLocationProblem);
    EXPECT_EQ(setupAssistantState(in).passwordNote, std::nullopt);
}

}  // namespace
}  // namespace corvane::app
