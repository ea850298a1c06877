// The text size end to end, as a person meets it: the application as the
// program assembles it (its main window over the scripted service), the
// Settings window opened from it, a size chosen there with the keyboard, and
// the texts of both windows grown at once; then the application made again
// (a relaunch) still shows the chosen size.
#include "app/main/app_assembly.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "app/foundation/admin_helper_client.h"
#include "app/foundation/app_bundle.h"
#include "app/shell/eula_agreement.h"
#include "app/shell/settings_texts.h"
#include "app/testsupport/fake_admin_helper.h"
#include "app/testsupport/scripted_service.h"
#include "app/viewkit/widgets/application_appearance.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/tools.h"
#include "platform/foundation/user_defaults.h"
#include "platform/launchd/daemons.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/qt_application.h"
#include "protocol/payloads/service_info_payloads.h"
#include "protocol/payloads/vm_payloads.h"
#include "protocol/requests/protocol_coder.h"

namespace corvane::app {
namespace text_size_end_to_end {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHelperPlist = "com.halvorn.corvane.adminhelper.plist";
constexpr const char* kHelperLabel = "com.halvorn.corvane.adminhelper";

// The shown label with exactly this text, in any window.
QLabel* shownLabel(const QString& text)
{
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->text() == text && label->isVisible())
            return label;
    return nullptr;
}

int pixelSizeOf(const QString& text)
{
    QLabel* label = shownLabel(text);
    return label ? label->font().pixelSize() : 0;
}

class TextSizeEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const auto runtime = home_.home() / "xdg-runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        const fs::path bundle(CORVANE_APP_BUNDLE);
        app_bundle_testing::setMainBundlePath(bundle);
        platform::setToolOverride("/bin/launchctl", bundle / "Contents/Resources/platform-tools/launchctl");
        platform::setToolOverride("/sbin/launchd", bundle / "Contents/Resources/platform-tools/launchd");
        const auto agreement = EULAView::loadAgreement(bundle / "Contents/Resources/EULA.txt");
        ASSERT_TRUE(agreement);
        ASSERT_TRUE(EULAView::recordAcceptance(platform::UserDefaults::standard(), agreement->hash));
        launchd::DaemonService(kHelperPlist, bundle).registerService();
        const fs::path approval = launchd::daemonApprovalPath(kHelperLabel);
        fs::create_directories(approval.parent_path());
        std::ofstream(approval) << "";
        helper_.answer("helperVersionWithReply:",
                       Json::array({std::string(AdminHelperClient::expectedHelperVersion)}));
        ServiceInfoPayload info;
        info.service = "CorvaneService";
        info.pid = 779;
        info.launchAgentStatus = "enabled";
        info.launchAgentInstalled = true;
        info.protocolVersion = 3;
        info.buildVersion = CorvaneProtocolCoder::currentBuild();
        service_.answer("status", testing::ScriptedService::Answer::payload(info));
        service_.answer("library", testing::ScriptedService::Answer::payload(LibraryPayload{}));
    }
    void TearDown() override
    {
        ui::destroyApplication();
        platform::setToolOverride("/bin/launchctl", {});
        platform::setToolOverride("/sbin/launchd", {});
        app_bundle_testing::setMainBundlePath(std::nullopt);
        platform::UserDefaults::standard().removeDomain();
    }

    // A launch of the program: the Qt application with the look it starts
    // in before the assembly, then the application as the program makes it.
    std::unique_ptr<CorvaneApplication> launch()
    {
        ui::setApplicationArguments({"Corvane"});
        ui::ensureApplication();
        configureApplicationAppearance(1.0);
        auto application = std::make_unique<CorvaneApplication>();
        application->start();
        auto& library = application->library();
        EXPECT_TRUE(dispatch::runMainLoopUntil([&] { return library.launchGateCleared(); }, 60s));
        return application;
    }

    corvane::testing::TempHome home_;
    testing::FakeAdminHelper helper_;
    testing::ScriptedService service_;
};

TEST_F(TextSizeEndToEnd, TheChosenSizeGrowsTheOpenWindowsAtOnceAndAfterARelaunch)
{
    auto application = launch();
    // The task pane's title in the main window: caption, 10 points at the
    // default size.
    ASSERT_TRUE(dispatch::runMainLoopUntil([] { return shownLabel("Tasks") != nullptr; }, 30s));
    EXPECT_EQ(pixelSizeOf("Tasks"), 10);

    ASSERT_TRUE(application->windows().open(kSettingsScene));
    ASSERT_TRUE(dispatch::runMainLoopUntil([] { return shownLabel("Applies to Corvane only.") != nullptr; }, 30s));
    // The General tab's caption 2 explanation: 10 points too.
    EXPECT_EQ(pixelSizeOf("Applies to Corvane only."), 10);
    QComboBox* picker = nullptr;
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* box = qobject_cast<QComboBox*>(widget); box && box->findText("Largest") >= 0) picker = box;
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), "Use System Setting");

    // The last size of the list, chosen from the keyboard: "Largest", 1.5.
    picker->setFocus();
    QTest::keyClick(picker, Qt::Key_End);
    EXPECT_EQ(picker->currentText(), "Largest");
    EXPECT_EQ(platform::UserDefaults::standard().stringForKey("Corvane.textSize"), "xxxLarge");
    EXPECT_TRUE(dispatch::runMainLoopUntil(
        [] { return pixelSizeOf("Tasks") == 15 && pixelSizeOf("Applies to Corvane only.") == 15; }, 30s))
        << "Tasks " << pixelSizeOf("Tasks") << ", caption " << pixelSizeOf("Applies to Corvane only.");

    // Back to the default size: the texts are as they were.
    picker->setCurrentIndex(picker->findText("Default"));
    EXPECT_TRUE(dispatch::runMainLoopUntil(
        [] { return pixelSizeOf("Tasks") == 10 && pixelSizeOf("Applies to Corvane only.") == 10; }, 30s));
    picker->setCurrentIndex(picker->findText("Extra Large"));
    EXPECT_TRUE(dispatch::runMainLoopUntil([] { return pixelSizeOf("Tasks") == 12; }, 30s));

    // Quit and launch again: the main window starts at the chosen size.
    application.reset();
    ui::destroyApplication();
    application = launch();
    ASSERT_TRUE(dispatch::runMainLoopUntil([] { return shownLabel("Tasks") != nullptr; }, 30s));
    EXPECT_EQ(pixelSizeOf("Tasks"), 12);
    ASSERT_TRUE(application->windows().open(kSettingsScene));
    ASSERT_TRUE(dispatch::runMainLoopUntil([] { return shownLabel("Applies to Corvane only.") != nullptr; }, 30s));
    EXPECT_EQ(pixelSizeOf("Applies to Corvane only."), 12);
    application.reset();
}

}  // namespace
}  // namespace text_size_end_to_end
}  // namespace corvane::app
