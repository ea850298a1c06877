// Where an application's alert goes, on the offscreen platform: the key
// window, else the main window, else application-modal with the
// application brought to the front.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <QApplication>
#include <QTest>
#include <QWidget>

#include "platform/ui/models/alert.h"
#include "platform/ui/models/application.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"
#include "platform/ui/window_order.h"

namespace corvane::ui {
namespace {

class WindowOrderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        const char* home = std::getenv("HOME");
        ASSERT_NE(home, nullptr);
        const auto runtime = std::filesystem::path(home) / "xdg-runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    static void TearDownTestSuite() { destroyApplication(); }
    void SetUp() override
    {
        ApplicationModel::shared().reset();
        ensureApplication();
    }
    void TearDown() override
    {
        setAlertResponder(nullptr);
        windows_.clear();
        processEvents();
    }

    QWidget* makeWindow()
    {
        auto window = std::make_unique<QWidget>();
        window->resize(480, 320);
        window->show();
        windows_.push_back(std::move(window));
        return windows_.back().get();
    }
    static void settle()
    {
        for (int turn = 0; turn < 10; ++turn) {
            processEvents();
            QTest::qWait(2);
        }
    }
    static Alert question() { return Alert{AlertStyle::warning, "Power off \u201Cdev\u201D?", "", {"Power Off", "Cancel"}}; }

    std::vector<std::unique_ptr<QWidget>> windows_;
};

TEST_F(WindowOrderTest, TheAlertGoesOnTheKeyWindow)
{
    QWidget* first = makeWindow();
    QWidget* second = makeWindow();
    second->activateWindow();
    settle();
    ASSERT_EQ(keyWindow(), second);
    std::optional<ModalResponse> answer;
    beginApplicationAlert(question(), [&](ModalResponse response) { answer = response; });
    EXPECT_NE(attachedSheet(second), nullptr);
    EXPECT_EQ(attachedSheet(first), nullptr);
    EXPECT_EQ(ApplicationModel::shared().activationCount(), 0u);
    attachedSheet(second)->close();
    settle();
}

TEST_F(WindowOrderTest, WithoutAKeyWindowTheMainWindowIsTheOneActiveLast)
{
    QWidget* first = makeWindow();
    QWidget* second = makeWindow();
    first->activateWindow();
    settle();
    // A dialog of its own doesn't become the main window.
    auto* dialog = new QWidget(first, Qt::Dialog);
    dialog->show();
    dialog->activateWindow();
    settle();
    EXPECT_EQ(mainWindow(), first);
    (void)second;
    delete dialog;
}

TEST_F(WindowOrderTest, WithNoWindowTheApplicationComesForwardAndTheAlertStandsAlone)
{
    ScriptedAlertResponder responder({"Power Off"});
    responder.install();
    ASSERT_EQ(mainWindow(), nullptr);
    std::optional<ModalResponse> answer;
    beginApplicationAlert(question(), [&](ModalResponse response) { answer = response; });
    EXPECT_EQ(ApplicationModel::shared().activationCount(), 1u);
    QWidget* shown = attachedSheet(nullptr);
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->windowModality(), Qt::ApplicationModal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!answer && std::chrono::steady_clock::now() < deadline) settle();
    EXPECT_EQ(answer, kAlertFirstButtonReturn);
}

TEST(ApplicationModelYield, YieldedActivationsAreRecordedInOrder)
{
    ApplicationModel model;
    model.yieldActivation("com.halvorn.corvane.runner");
    model.yieldActivation("com.example.other");
    EXPECT_EQ(model.yieldedActivations(),
              (std::vector<std::string>{"com.halvorn.corvane.runner", "com.example.other"}));
    model.reset();
    EXPECT_TRUE(model.yieldedActivations().empty());
}

}  // namespace
}  // namespace corvane::ui
