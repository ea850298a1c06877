// The library's actions as the program assembles them: the power-off
// question on the front window (with its screenshots), or standing alone
// with the application brought forward, and what its answer sends.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QMessageBox>

#include <gtest/gtest.h>

#include "app/main/app_assembly.h"
#include "app/main/service_refresh.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/testsupport/scripted_service.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "base/json_coding.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/user_defaults.h"
#include "platform/testsupport/temp_home.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/application.h"
#include "platform/ui/qt_application.h"
#include "platform/ui/sheet.h"
#include "platform/ui/window_order.h"
#include "protocol/payloads/vm_payloads.h"

namespace corvane::app {
namespace {

using namespace std::chrono_literals;
using runtime::VMRuntimeState;
using Answer = testing::ScriptedService::Answer;

// Each test assembles a library holding one running VM record, acts on it, then checks the
// requests the scripted service recorded and the state the library ends in. The power-off tests
// answer the question by a click or a scripted responder and run the main loop until the record
// reads stopped. The start tests script the answer to checkStart before anything can ask for it.
// The application is shared by the suite, while the home, service and library are new for each
// test.
const char* const kVM = "AAAAAAAA-1111-2222-3333-444444444444";

class AssembledLibraryActions : public ::testing::Test {
protected:
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void SetUp() override
    {
        // The application outlives each test, so its counts start from zero here; the exact
        // activation counts below rely on it.
        ui::ApplicationModel::shared().reset();
        library_ = makeLibrary(nullptr, cell_);
        LibraryRecord record;
        record.config.id = *UUID::parse(kVM);
        // The name has curly quotes of its own, so the question's text must show them nested
        // inside the quotes it adds.
        record.config.name = "Fedora \u201CRawhide\u201D";
        record.state = VMRuntimeState::running;
        library_->setRecords({record});
    }
    void TearDown() override
    {
        ui::setAlertResponder(nullptr);
        // Cleared before the library goes, so whoever still shares the cell finds null and not a
        // dangling pointer.
        cell_->library = nullptr;
        library_.reset();
        // Runs the Qt events still queued while the home and the service exist.
        ui::processEvents();
        platform::UserDefaults::standard().removeDomain();
    }
    // The condition never holds, so the loop runs its full 30 ms; use it where there is no state
    // to wait for.
    static void settle()
    {
        // The main loop runs Qt's events for a moment.
        dispatch::runMainLoopUntil([] { return false; }, 30ms);
        ui::processEvents();
    }
    VMRuntimeState state() const { return library_->record(*UUID::parse(kVM))->state; }

    // Declared first, so the temporary home is there before the service and library are made and
    // goes after them.
    corvane::testing::TempHome home_;
    testing::ScriptedService service_;
    std::shared_ptr<LibraryCell> cell_ = std::make_shared<LibraryCell>();
    std::unique_ptr<VMLibrary> library_;
};

TEST_F(AssembledLibraryActions, ThePowerOffQuestionSitsOnTheMainWindowAndOnlyItsButtonSends)
{
    auto window = makeMainWindow(*library_, makeWindowHooks(*library_));
    window->show();
    settle();
    QWidget* front = ui::keyWindow() ? ui::keyWindow() : ui::mainWindow();
    ASSERT_NE(front, nullptr);

    library_->askPowerOff(*UUID::parse(kVM));
    auto* sheet = qobject_cast<QMessageBox*>(ui::attachedSheet(front));
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->text().toStdString(), "Power off \u201CFedora \u201CRawhide\u201D\u201D?");
    EXPECT_EQ(sheet->informativeText().toStdString(),
              "This cuts power without shutting the guest down. Anything it hasn't saved is lost.");
    // A question attached to a window doesn't bring the application forward; the standalone one in
    // the next test counts one activation.
    EXPECT_EQ(ui::ApplicationModel::shared().activationCount(), 0u);
    for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
        widget_testing::setAppearance(appearance);
        settle();
        const auto file = widget_testing::saveScreenshot(sheet, "library", "power-off-alert", appearance);
        EXPECT_TRUE(std::filesystem::exists(file));
    }
    // The loop ends on dark, which the shared application would otherwise carry into later tests.
    widget_testing::setAppearance(ui::Appearance::light);
    QAbstractButton* cancel = nullptr;
    for (QAbstractButton* button : sheet->buttons())
        if (button->text() == "Cancel") cancel = button;
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    // A request that must not come can't be waited for, so its chance to arrive is this short run
    // of the loop.
    settle();
    EXPECT_TRUE(service_.received("powerOff").empty());
    EXPECT_EQ(state(), VMRuntimeState::running);

    ui::ScriptedAlertResponder responder({"Power Off"});
    responder.install();
    library_->askPowerOff(*UUID::parse(kVM));
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return state() == VMRuntimeState::stopped; }, 20s));
    // The service's record covers the whole test, so one request also shows that the cancelled
    // question sent none.
    ASSERT_EQ(service_.received("powerOff").size(), 1u);
    EXPECT_EQ(service_.received("powerOff")[0].arguments, (Json{{"selector", kVM}}));
    EXPECT_EQ(service_.received("powerOff")[0].timeout, 30.0);
}

TEST_F(AssembledLibraryActions, WithNoWindowTheQuestionStandsAloneAndConfirmingStillActs)
{
    ui::ScriptedAlertResponder responder({"Power Off"});
    responder.install();
    ASSERT_EQ(ui::mainWindow(), nullptr);
    library_->askPowerOff(*UUID::parse(kVM));
    EXPECT_EQ(ui::ApplicationModel::shared().activationCount(), 1u);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return state() == VMRuntimeState::stopped; }, 20s));
    EXPECT_EQ(service_.received("powerOff").size(), 1u);
    ASSERT_EQ(responder.alerts().size(), 1u);
    EXPECT_EQ(responder.alerts()[0].buttonTitles, (std::vector<std::string>{"Power Off", "Cancel"}));
}

TEST_F(AssembledLibraryActions, AStartHandsTheActivationToTheRunner)
{
    // An empty issue list lets the start go on to its own request.
    service_.answer("checkStart", Answer::payload(StartPreflightPayload{kVM, {}}));
    // SetUp leaves the record running.
    library_->setRecordState(*UUID::parse(kVM), VMRuntimeState::stopped);
    dispatch::runUntilReady(library_->start(*UUID::parse(kVM)), 20s);
    EXPECT_EQ(ui::ApplicationModel::shared().yieldedActivations(),
              (std::vector<std::string>{"com.halvorn.corvane.runner"}));
    EXPECT_EQ(service_.received("start").size(), 1u);
}

TEST_F(AssembledLibraryActions, AChangedConfigurationChecksTheStartAgain)
{
    service_.answer("checkStart", Answer::payload(StartPreflightPayload{kVM, {"The disk image is missing."}}));
    ServiceEvent event;
    event.kind = "vmConfigChanged";
    event.vmID = kVM;
    // The record is still running here, so the check doesn't depend on a stopped VM. Its answer
    // arrives through the main loop, hence the wait.
    library_->applyServiceEvent(event);
    ASSERT_TRUE(dispatch::runMainLoopUntil([&] { return library_->startIssues().contains(*UUID::parse(kVM)); }, 20s));
    EXPECT_EQ(library_->startIssues().at(*UUID::parse(kVM)), (std::vector<std::string>{"The disk image is missing."}));
    EXPECT_EQ(service_.received("checkStart").at(0).arguments, (Json{{"selector", kVM}}));
}

}  // namespace
}  // namespace corvane::app
