// The development-VM card on the offscreen platform: its rows per set-up
// state, the log toggle, the copy buttons, Open in Terminal, and screenshots
// of the card running, done and failed.
#include "app/detail/widgets/dev_vm_card_view.h"

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/testsupport/library_test_fixture.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/models/workspace.h"

namespace corvane::app {
namespace {

using namespace library_testing;
using S = runtime::VMRuntimeState;
using ui::Appearance;

// Builds the record the card tests share. Without a provisioning value, record.provisioning stays
// unset; "running" adds a detail line, "error" adds a log tail, and another value such as "done"
// sets the state alone.
LibraryRecord devVM(S state, std::optional<std::string> provisioning)
{
    auto record = vm(1, state, "Ubuntu Dev");
    CloudInitConfig cloudInit;
    cloudInit.username = "dev";
    cloudInit.containerRuntime = ContainerRuntime::docker;
    record.config.cloudInit = cloudInit;
    SharedFolder folder;
    folder.guestPath = "/home/dev/src";
    // One shared folder, the docker runtime and Rosetta are set together, so the record holds data
    // for these optional parts of the card in each test.
    record.config.sharedFolders = {folder};
    record.config.rosettaShare = true;
    if (provisioning) {
        AgentProvisioningStatus status;
        status.state = *provisioning;
        if (*provisioning == "running") status.detail = "Installing packages (docker-ce)";
        if (*provisioning == "error") {
            status.logTail = "Cloud-init v. 24.1 running 'modules:final'\nCorvane: apt-get install docker-ce failed "
                             "(exit 100)\ncorvane-runtime: docker.service did not start\nCloud-init finished with errors";
        }
        record.provisioning = status;
    }
    return record;
}

// Holds one application for the whole suite, while icons, appearance and the workspace recorder
// are set per test. screenshots builds its own card in a fresh frame, so what a test did to its
// first card does not show in the pictures.
class DevCardView : public LibraryTest {
protected:
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void SetUp() override
    {
        LibraryTest::SetUp();
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
    }
    void TearDown() override
    {
        // These settings are shared by the process and outlive a single test, so the next test
        // must not inherit a dark look, this icon set or a recorder that points at a finished
        // test's locals.
        widget_testing::setAppearance(Appearance::light);
        ui::IconLibrary::resetShared();
        ui::setWorkspaceRecorder({});
    }
    void screenshots(const LibraryRecord& record, const std::string& name, std::optional<DevCardActionState> actions = {},
                     bool showLog = false)
    {
        for (const auto appearance : {Appearance::light, Appearance::dark}) {
            widget_testing::setAppearance(appearance);
            QWidget frame;
            frame.setAutoFillBackground(true);
            auto* layout = new QVBoxLayout(&frame);
            layout->setContentsMargins(16, 16, 16, 16);
            auto* card = new DevVMCard(*library, record, &frame);
            if (actions) card->setActionStateForTesting(*actions);
            layout->addWidget(card);
            // The log is opened before the frame is measured, so the height found below has room
            // for it.
            if (showLog) card->findChild<QPushButton*>("LogToggle")->click();
            frame.resize(520, 100);
            // The height is asked for at the fixed width of 520, because wrapped labels grow
            // taller as they get narrower. A layout without height-for-width answers with a value
            // below zero, and then the size hint is used.
            frame.resize(520, frame.heightForWidth(520) > 0 ? frame.heightForWidth(520) : frame.sizeHint().height());
            widget_testing::settle();
            widget_testing::saveScreenshot(&frame, "dashboard", name, appearance);
            EXPECT_TRUE(widget_testing::cutLabels(&frame).empty());
        }
    }
};

TEST_F(DevCardView, RunningSetUp)
{
    const auto record = devVM(S::running, std::string("running"));
    DevVMCard card(*library, record);
    EXPECT_EQ(card.findChild<QLabel*>("SetupText")->text(), "Setting up (cloud-init)");
    // Free Unused Space is expected while the VM runs. Flatten Disk is not, as this record has no
    // disk layers; FailedWithItsLog sets them and expects the button.
    EXPECT_TRUE(card.findChild<QPushButton*>("Free Unused Space"));
    EXPECT_FALSE(card.findChild<QPushButton*>("Flatten Disk"));
    DevCardActionState working;
    working.working = "Freeing unused space\u2026";
    screenshots(record, "dev-card-running", working);
}

TEST_F(DevCardView, DoneWithTheCommandsToCopy)
{
    const auto record = devVM(S::running, std::string("done"));
    DevVMCard card(*library, record);
    EXPECT_EQ(card.findChild<QLabel*>("SetupText")->text(), "Set up");
    // The pasteboard starts with another text, so the comparison after the click can only pass if
    // the button wrote the command.
    pasteboard::Pasteboard::general().setString("something else");
    EXPECT_FALSE(card.findChild<QToolButton*>("Copy tarn docker 9f1c2b7a --use")) << "the tool has no docker command";
    auto* copy = card.findChild<QToolButton*>("Copy tarn shell 9f1c2b7a");
    ASSERT_TRUE(copy);
    copy->click();
    EXPECT_EQ(pasteboard::Pasteboard::general().string(), "tarn shell 9f1c2b7a");
    std::vector<std::string> opened;
    // The recorder collects the path in opened, which it captures by reference; TearDown takes the
    // recorder away again.
    ui::setWorkspaceRecorder({nullptr, [&](const std::string& path) { opened.push_back(path); }});
    card.findChild<QPushButton*>("Open in Terminal")->click();
    ASSERT_EQ(opened.size(), 1u);
    // Only the end of the path is compared, since the folder before it may differ between
    // machines. The file is then removed so that a run leaves none behind.
    EXPECT_TRUE(opened[0].ends_with("/corvane-shell-9f1c2b7a.command")) << opened[0];
    std::filesystem::remove(opened[0]);
    DevCardActionState done;
    done.result = "Released 2.1 GB back to the Mac.";
    screenshots(record, "dev-card-done", done);
}

TEST_F(DevCardView, FailedWithItsLog)
{
    auto record = devVM(S::stopped, std::string("error"));
    // An engaged layer stack, even an empty one, is what the Flatten Disk button is expected to
    // follow. With one snapshot in the record, the button must be present but disabled.
    record.config.bootDiskLayers = DiskLayerStack{};
    record.snapshots.resize(1);
    DevVMCard card(*library, record);
    EXPECT_EQ(card.findChild<QLabel*>("SetupText")->text(), "Setup reported errors");
    auto* flatten = card.findChild<QPushButton*>("Flatten Disk");
    ASSERT_TRUE(flatten);
    EXPECT_FALSE(flatten->isEnabled());
    EXPECT_FALSE(card.findChild<QWidget*>("SetupLog"));
    card.findChild<QPushButton*>("LogToggle")->click();
    EXPECT_TRUE(card.showsLog());
    // Lets queued events run before the lookup, so that a rebuild put off by the click has
    // happened. The toggle is looked up again below because the card may have made a new button.
    widget_testing::settle();
    EXPECT_TRUE(card.findChild<QWidget*>("SetupLog"));
    EXPECT_EQ(card.findChild<QPushButton*>("LogToggle")->text(), "Hide Log");
    screenshots(record, "dev-card-failed", std::nullopt, true);
}

// Needs only the icon files, so it runs without the fixture. A symbol name with no file is
// reported by name, and the loop goes on to the others.
TEST(DevCardSymbols, EveryNameResolves)
{
    const ui::IconLibrary icons({CORVANE_UI_ICONS_DIR});
    for (const std::string_view name : {"checkmark.circle.fill", "exclamationmark.triangle.fill", "clock", "person",
                                        "shippingbox", "folder", "cpu", "terminal", "doc.on.doc"})
        EXPECT_TRUE(icons.file(name).has_value()) << name;
}

}  // namespace
}  // namespace corvane::app
