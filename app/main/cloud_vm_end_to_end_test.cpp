// A VM made from a cloud image through the application, as a person makes
// one: the New Virtual Machine sheet of the application on an X server of the
// test's own (Xvfb), its cloud-image form picking the image of a local signed
// catalogue (served over loopback HTTPS as a vendor's is), a name, an account
// name and an SSH public key typed into its fields, "Create", then "Start"
// on the VM's page; the page then shows the VM running, the guest's address
// and its setup finished (cloud-init, then the agent from the tools disc).
// Screenshots of that page, light and dark, at two window widths, go under
// the build folder, and every text on it is whole.
//
// A copy of the installed tree (the service, the real runner with the guest
// tools, the launch agent's property list and this test program as
// Contents/MacOS/Corvane) runs under a temporary HOME and system root; the
// service comes up through the launchd stand-in knowing no desktop. The
// image is the Debian arm64 cloud image that scripts/cloud-image.sh builds
// (the corvane_cloud_image target); its first boot takes minutes under
// emulation, so the test runs only with CORVANE_SLOW_TESTS=1 (ctest -L
// cloud). The test ends the VM, the X server, the service, the launchd
// stand-in and any runner, by pid.
#include "app/main/app_assembly.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTextDocument>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include "app/create/widgets/create_vm_sheet.h"
#include "app/detail/widgets/page/overview_view.h"
#include "app/detail/widgets/page/vm_detail_page.h"
#include "app/foundation/service_client.h"
#include "app/main/service_copy_testing.h"
#include "app/mainwindow/widgets/main_window.h"
#include "app/testsupport/installed_copy.h"
#include "app/testsupport/x_server.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/task.h"
#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "service/images/testing/local_catalogue.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace end_to_end_testing;
using runtime::VMRuntimeState;
using Clock = std::chrono::steady_clock;

constexpr const char* kVMName = "cloudvm";
constexpr const char* kAccount = "alice";
const fs::path kRunnerContents = fs::path(CORVANE_APP_BUNDLE) / "Contents/Helpers/CorvaneVMRunner.app/Contents";

fs::path builtCloudImage()
{
    if (const char* path = std::getenv("CORVANE_CLOUD_IMAGE"); path && *path) return path;
    return fs::path(CORVANE_CLOUD_IMAGE_DIR) / service::image_testing::kLocalImageName;
}

// What the run inside the copy and the test around it share, in the HOME.
fs::path keysFolder() { return fs::path(std::getenv("HOME")) / "keys"; }
fs::path timesFile() { return fs::path(std::getenv("HOME")) / "cloud-vm-times.txt"; }

class CloudVMEndToEnd : public LaunchdCopyTest {
protected:
    void SetUp() override
    {
        if (!runsInsideCopy()) {
            const char* slow = std::getenv("CORVANE_SLOW_TESTS");
            if (!slow || std::string(slow) != "1")
                GTEST_SKIP() << "a cloud image's first boot takes minutes under emulation: set CORVANE_SLOW_TESTS=1 "
                                "to run it (ctest -L cloud)";
            if (!programInstalled("Xvfb")) GTEST_SKIP() << "Xvfb isn't installed (the xvfb package has it)";
            if (!programInstalled("qemu-system-aarch64"))
                GTEST_SKIP() << "qemu-system-aarch64 isn't installed (scripts/install-deps.sh installs qemu-system-arm)";
            if (::access("/usr/share/AAVMF/AAVMF_CODE.fd", R_OK) != 0)
                GTEST_SKIP() << "the arm64 EFI firmware isn't installed (scripts/install-deps.sh installs qemu-efi-aarch64)";
            if (!programInstalled("ssh-keygen")) GTEST_SKIP() << "ssh-keygen isn't installed (openssh-client has it)";
            if (!fs::exists(builtCloudImage()))
                GTEST_SKIP() << "the cloud image isn't built (" << builtCloudImage()
                             << "): build the corvane_cloud_image target, or run scripts/cloud-image.sh";
            // The service starts knowing no desktop, as one started from a
            // terminal outside the session.
            outside_ = std::make_unique<OutsideTheDesktop>();
        }
        LaunchdCopyTest::SetUp();
    }
    void TearDown() override
    {
        LaunchdCopyTest::TearDown();
        catalogue_.reset();
        outside_.reset();
    }
    // The real runner with what its bundle carries for a guest (the agents
    // of the tools disc), and the local catalogue as the copy's own.
    void prepareCopy(InstalledCopy& copy) override
    {
        copy.withRunner(kRunnerContents / "MacOS/CorvaneVMRunner");
        const fs::path shared = copy.contents() / "Helpers/CorvaneVMRunner.app/Contents/SharedSupport";
        fs::create_directories(shared);
        for (const auto& entry : fs::directory_iterator(kRunnerContents / "SharedSupport"))
            fs::create_symlink(entry.path(), shared / entry.path().filename());
        copy.withSharedSupport();
        const std::string image = platform::tryReadFile(builtCloudImage(), std::size_t(1) << 34).value_or("");
        ASSERT_FALSE(image.empty()) << builtCloudImage() << " doesn't read";
        catalogue_ = std::make_unique<service::image_testing::LocalCatalogue>(copy.contents(), tree_->systemRoot(),
                                                                               image, image);
    }
    // No guest profile at all: the VM runs as every Linux VM of a user does.
    // The person's key pair, whose public half they paste into the sheet.
    void prepareService() override
    {
        fs::remove(tree_->systemRoot() / "var/db/corvane-vz/guests/default.json");
        const fs::path keys = tree_->home() / "keys";
        fs::create_directories(keys);
        const auto made = platform::runProcess(
            "/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "alice@desk", "-f", (keys / "id").string()});
        ASSERT_EQ(made.exitStatus, 0) << made.standardError;
    }

    XServer xserver_;
    std::unique_ptr<OutsideTheDesktop> outside_;
    std::unique_ptr<service::image_testing::LocalCatalogue> catalogue_;
};

// ----- The run inside the copy --------------------------------------------------------------

bool waitOnMainLoop(const std::function<bool()>& done, std::chrono::seconds limit)
{
    return dispatch::runMainLoopUntil(
        [&] {
            ui::processEvents();
            return done();
        },
        limit);
}

template <class T>
std::vector<T*> shown(const char* name = nullptr)
{
    std::vector<T*> found;
    for (QWidget* widget : QApplication::allWidgets())
        if (auto* typed = dynamic_cast<T*>(widget); typed && widget->isVisible() && (!name || widget->objectName() == name))
            found.push_back(typed);
    return found;
}

MainWindow* mainWindow()
{
    const auto windows = shown<MainWindow>();
    return windows.empty() ? nullptr : windows.front();
}

// The shown label of `root` with exactly this text.
QLabel* labelWithText(QWidget* root, const QString& text)
{
    if (!root) return nullptr;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == text) return label;
    return nullptr;
}

// A click of the left button at the widget's middle, as the pointer gives it.
void click(QWidget* widget, std::optional<QPoint> at = std::nullopt)
{
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, at.value_or(widget->rect().center()));
    widget_testing::settle();
}

// What a person types into a field: a click into it, everything in it
// selected and typed over.
void typeInto(QWidget* field, const QString& text)
{
    click(field);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, text);
    widget_testing::settle();
}

// The texts shown under `root` that aren't whole: a word-wrapped label
// shorter than its text needs, a one-line label or a button narrower than
// its text, and one that reaches past a widget around it that clips it (only
// sideways inside a scroll area, whose content scrolls up and down).
std::vector<std::string> textsNotWhole(QWidget* root)
{
    std::vector<std::string> found = widget_testing::cutLabels(root);
    const auto clippedBy = [root](QWidget* widget) -> std::optional<std::string> {
        const QRect rect(widget->mapTo(root, QPoint(0, 0)), widget->size());
        for (QWidget* around = widget->parentWidget(); around; around = around->parentWidget()) {
            const QRect area(around->mapTo(root, QPoint(0, 0)), around->size());
            const bool viewport = around->parentWidget() && qobject_cast<QAbstractScrollArea*>(around->parentWidget());
            if (viewport ? (rect.left() < area.left() || rect.right() > area.right()) : !area.contains(rect))
                return (around->objectName().isEmpty() ? std::string(around->metaObject()->className())
                                                       : around->objectName().toStdString());
            if (viewport || around == root) break;
        }
        return std::nullopt;
    };
    for (QLabel* label : root->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
        const std::string text = label->text().toStdString();
        if (!label->wordWrap()) {
            QSize needed;
            if (label->textFormat() == Qt::RichText ||
                (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()))) {
                QTextDocument document;
                document.setDefaultFont(label->font());
                document.setDocumentMargin(0);
                document.setHtml(label->text());
                needed = document.size().toSize();
            } else {
                needed = label->fontMetrics().boundingRect(QRect(0, 0, 1 << 20, 1 << 20), 0, label->text()).size();
            }
            if (label->contentsRect().width() < needed.width() || label->contentsRect().height() < needed.height())
                found.push_back(text + ": " + std::to_string(label->contentsRect().width()) + "x" +
                                std::to_string(label->contentsRect().height()) + " < " + std::to_string(needed.width()) +
                                "x" + std::to_string(needed.height()));
        }
        if (const auto by = clippedBy(label)) found.push_back(text + ": clipped by " + *by);
    }
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(root) || button->text().isEmpty()) continue;
        // An icon-only tool button draws no text: its text is its name for
        // assistive tools and its tooltip.
        if (const auto* tool = qobject_cast<const QToolButton*>(button);
            tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
            continue;
        const std::string text = button->text().toStdString();
        if (button->width() < button->fontMetrics().horizontalAdvance(button->text()))
            found.push_back(text + " (button): " + std::to_string(button->width()) + " < its text");
        if (const auto by = clippedBy(button)) found.push_back(text + " (button): clipped by " + *by);
    }
    return found;
}

void noteTime(const std::string& what, Clock::time_point since)
{
    std::ofstream(timesFile(), std::ios::app)
        << what << " " << std::chrono::duration<double>(Clock::now() - since).count() << " s\n";
}

TEST_F(CloudVMEndToEnd, TheSheetsCloudImageFormMakesAVMWhosePageShowsItRunningWithItsAddressAndSetUp)
{
    if (!runsInsideCopy()) {
        // Room for a window 1900 px wide.
        const auto display = xserver_.start("2200x1300x24");
        ASSERT_TRUE(display) << "Xvfb didn't start";
        ::setenv("DISPLAY", display->c_str(), 1);
        LaunchdCopyTest::runInside(
            "CloudVMEndToEnd.TheSheetsCloudImageFormMakesAVMWhosePageShowsItRunningWithItsAddressAndSetUp", 1500s);
        ::unsetenv("DISPLAY");
        std::cout << platform::tryReadFile(tree_->home() / "cloud-vm-times.txt").value_or("");
        EXPECT_GE(catalogue_->imageRequests(), 1u) << "the image was never downloaded";
        return;
    }
    const ApplicationRun run(true);
    CorvaneApplication application;
    auto& library = application.library();
    application.start();
    ASSERT_TRUE(waitOnMainLoop([&] { return library.bootstrapEnded() && library.serviceStatus().isReachable; }, 150s));
    MainWindow* window = nullptr;
    ASSERT_TRUE(waitOnMainLoop([&] { return (window = mainWindow()) != nullptr; }, 30s));
    window->resize(1400, 1000);
    widget_testing::settle();

    // "+" of the sidebar opens the New Virtual Machine sheet.
    auto* newItem = window->findChild<QPushButton*>("NewItemControl");
    ASSERT_TRUE(newItem);
    click(newItem);
    CreateVMSheet* sheet = nullptr;
    ASSERT_TRUE(waitOnMainLoop([&] {
        const auto sheets = shown<CreateVMSheet>();
        return (sheet = sheets.empty() ? nullptr : sheets.front()) != nullptr;
    }, 30s));

    // The image picker lists the local catalogue's entry; the person opens
    // it and clicks that entry.
    auto* picker = sheet->findChild<QComboBox*>("ImagePicker");
    ASSERT_TRUE(picker && picker->isVisible());
    const QString entryID = service::image_testing::kLocalCatalogueID;
    ASSERT_TRUE(waitOnMainLoop([&] { return picker->findData(entryID) >= 0; }, 60s))
        << "the picker lists " << picker->count() << " items, not the local catalogue's";
    const int entryRow = picker->findData(entryID);
    EXPECT_NE(picker->itemText(entryRow).indexOf(service::image_testing::kLocalCatalogueName), -1)
        << picker->itemText(entryRow).toStdString();
    click(picker);
    ASSERT_TRUE(waitOnMainLoop([&] { return picker->view()->isVisible(); }, 10s)) << "the picker's list didn't open";
    QAbstractItemView* list = picker->view();
    const QRect row = list->visualRect(list->model()->index(entryRow, picker->modelColumn()));
    ASSERT_TRUE(row.isValid());
    // The list takes no release within a double-click's time of opening (that
    // would be the release of the press that opened it): the person's
    // pointer comes to the entry after that, and clicks.
    QTest::qWait(QApplication::doubleClickInterval() + 200);
    QTest::mouseMove(list->viewport(), row.center());
    click(list->viewport(), row.center());
    ASSERT_TRUE(waitOnMainLoop([&] { return !list->isVisible(); }, 10s));
    EXPECT_EQ(picker->currentData().toString(), entryID);

    // The name, the account and the key, typed.
    auto* name = sheet->findChild<QLineEdit*>("VMName");
    auto* account = sheet->findChild<QLineEdit*>("AccountName");
    auto* keys = sheet->findChild<QPlainTextEdit*>("ExtraKeys");
    ASSERT_TRUE(name && account && keys);
    ASSERT_TRUE(account->isVisible() && keys->isVisible());
    std::string publicKey = platform::tryReadFile(keysFolder() / "id.pub", 4096).value_or("");
    while (!publicKey.empty() && publicKey.back() == '\n') publicKey.pop_back();
    ASSERT_FALSE(publicKey.empty());
    typeInto(name, kVMName);
    typeInto(account, kAccount);
    click(keys);
    QTest::keyClicks(keys, QString::fromStdString(publicKey));
    widget_testing::settle();
    // A small machine, as for a try-out: the sliders moved with the keys
    // (Home to the least, then a step to the right), 2 vCPU, 2 GB, 8 GB.
    for (const char* slider : {"CPUSlider", "MemorySlider", "DiskSlider"}) {
        auto* control = sheet->findChild<QSlider*>(slider);
        ASSERT_TRUE(control && control->isVisible()) << slider;
        click(control);
        QTest::keyClick(control, Qt::Key_Home);
        if (std::string_view(slider) != "DiskSlider") QTest::keyClick(control, Qt::Key_Right);
        widget_testing::settle();
    }
    EXPECT_EQ(sheet->model().cpuCount(), 2);
    EXPECT_EQ(sheet->model().memoryGB(), 2);
    EXPECT_EQ(sheet->model().diskGB(), 8);
    EXPECT_EQ(name->text().toStdString(), kVMName);
    EXPECT_EQ(account->text().toStdString(), kAccount);
    EXPECT_EQ(keys->toPlainText().toStdString(), publicKey);

    // "Create": the sheet closes, the service pulls the image, makes its
    // template and the VM, and the library selects the VM.
    const auto created = Clock::now();
    ASSERT_TRUE(sheet->createButton()->isEnabled()) << "\"Create\" isn't enabled: "
                                                    << sheet->model().cloudForm().validationMessage().value_or("");
    QPointer<CreateVMSheet> open(sheet);
    click(sheet->createButton());
    ASSERT_TRUE(waitOnMainLoop([&] { return !open || !open->isVisible(); }, 30s)) << "the sheet stayed open";
    std::optional<LibraryRecord> record;
    const auto made = [&] {
        for (const auto& candidate : library.records())
            if (candidate.config.name == kVMName) record = candidate;
        return record.has_value();
    };
    // The service's refusal (of the download, say) is shown to the person:
    // no use waiting then.
    ASSERT_TRUE(waitOnMainLoop([&] { return made() || library.currentError(); }, 900s) && record)
        << library.currentError().value_or("no VM named cloudvm");
    noteTime("create to the VM in the library", created);
    EXPECT_FALSE(library.currentError()) << *library.currentError();
    ASSERT_TRUE(record->config.cloudInit);
    EXPECT_EQ(record->config.cloudInit->username, kAccount);
    EXPECT_EQ(record->config.cloudInit->sshAuthorizedKeys, std::vector<std::string>{publicKey});
    const UUID id = record->id();

    // The VM's page in the main window; "Start" in its toolbar.
    VMDetailPage* page = nullptr;
    ASSERT_TRUE(waitOnMainLoop([&] {
        for (auto* candidate : shown<VMDetailPage>())
            if (window->isAncestorOf(candidate) && labelWithText(candidate->toolbarHost(), kVMName)) page = candidate;
        return page != nullptr;
    }, 30s)) << "the new VM's page isn't shown";
    QToolButton* start = nullptr;
    ASSERT_TRUE(waitOnMainLoop([&] {
        for (auto* button : page->toolbarHost()->findChildren<QToolButton*>("Lifecycle"))
            if (button->text() == "Start" && button->isVisible() && button->isEnabled()) start = button;
        return start != nullptr;
    }, 30s));
    const auto started = Clock::now();
    click(start);

    // Running, then the guest's address, then its setup finished (cloud-init
    // done and the agent from the tools disc reporting), on the page.
    // The page remakes its header as the state changes: the shown one.
    const auto header = [&]() -> QLabel* {
        for (auto* label : page->toolbarHost()->findChildren<QLabel*>("HeaderState"))
            if (label->isVisible()) return label;
        return nullptr;
    };
    ASSERT_TRUE(waitOnMainLoop([&] { return header() && header()->text() == "Running"; }, 300s))
        << (header() ? header()->text().toStdString() : "no state") << "; " << library.currentError().value_or("");
    noteTime("start to running", started);
    std::optional<std::string> address;
    const auto setUp = [&] {
        const auto now = library.record(id);
        if (now && now->provisioning && now->provisioning->state == "error") return true;
        address = now ? library.guestIPAddress(*now) : std::nullopt;
        return address && labelWithText(page->overview(), QString::fromStdString(*address)) &&
               labelWithText(page->overview(), "Set up");
    };
    const bool finished = waitOnMainLoop(setUp, 900s);
    const auto now = library.record(id);
    noteTime("start to set up with its address (" + (now && now->provisioning ? now->provisioning->state : "none") +
                 ", " + address.value_or("no address") + ")",
             started);
    ASSERT_TRUE(now && now->provisioning) << "the agent never reported";
    ASSERT_EQ(now->provisioning->state, "done") << now->provisioning->detail.value_or("") << " "
                                                << now->provisioning->logTail.value_or("");
    ASSERT_TRUE(finished) << "address " << address.value_or("none") << "; the page doesn't show it or \"Set up\"";
    // User networking's DHCP gives the guest this address.
    EXPECT_EQ(address, "10.0.2.15");
    EXPECT_EQ(header()->text(), "Running");

    // The page, light and dark, at the narrowest the window can be (900 is
    // narrower: it stays at its minimum) and 1900 px wide: every text whole.
    const int height = window->height();
    for (const int asked : {900, 1900}) {
        const int width = std::max(asked, window->minimumWidth());
        window->resize(asked, height);
        ASSERT_TRUE(waitOnMainLoop([&] { return window->width() == width; }, 10s)) << "the window is " << window->width();
        for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
            widget_testing::setAppearance(appearance);
            page->refresh();
            if (page->overview()) page->overview()->rebuild();
            widget_testing::settle();
            const std::string shot = "vm-page-" + std::to_string(width);
            EXPECT_EQ(textsNotWhole(window), std::vector<std::string>{}) << shot << " " << widget_testing::appearanceName(appearance);
            const fs::path file = widget_testing::saveScreenshot(window, "cloud", shot, appearance);
            std::ofstream(timesFile(), std::ios::app) << "screenshot " << file.string() << "\n";
        }
    }
    widget_testing::setAppearance(ui::Appearance::light);

    // The VM is turned off before the service goes.
    dispatch::runUntilReady(library.powerOff(id), 120s);
    EXPECT_TRUE(waitOnMainLoop([&] { return library.record(id) && library.record(id)->state == VMRuntimeState::stopped; }, 120s));
}

}  // namespace
}  // namespace corvane::app
