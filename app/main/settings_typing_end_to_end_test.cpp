// A VM's Settings tab used as a person uses it, with the mouse and the
// keyboard in a window, while the library changes underneath: the built
// CorvaneService under a temporary HOME and system root, the library as the
// program assembles it, and the settings view the VM page makes. Another
// program (the copy's command-line tool) changes the VM's configuration while
// a drop-down is open. As in the other settings end-to-end test, this
// program runs itself again from a copy of the installed tree, as its
// Contents/MacOS/Corvane, for the application's part.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/main/assembled_library_testing.h"
#include "app/main/service_copy_testing.h"
#include "app/settings/vm_settings_sheet.h"
#include "app/settings/widgets/vm_settings_view.h"
#include "app/testsupport/installed_copy.h"
#include "base/json_coding.h"
#include "models/config/stored_password.h"
#include "models/config/vm_config.h"
#include "models/storage/storage_location_store.h"
#include "platform/foundation/files.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/tools.h"
#include "platform/ui/qt_application.h"
#include "protocol/requests/corvane_request.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = RequestKind;
using namespace end_to_end_testing;

constexpr const char* kVMIDVariable = "CORVANE_SETTINGS_TYPING_E2E_VM";
constexpr const char* kMacIDVariable = "CORVANE_SETTINGS_TYPING_E2E_MAC";

class SettingsTypingEndToEnd : public ServiceCopyTest {
protected:
    void prepareHome() override
    {
        vmID_ = writeLinuxVM();
        macID_ = writeMacVM();
    }
    void prepareCopy(InstalledCopy& copy) override
    {
        fs::create_directories(copy.contents() / "Helpers");
        fs::copy_file(CORVANE_REQUEST_DRIVER, copy.contents() / "Helpers/corvane");
    }

    // A stopped Linux VM with a name and nothing else of note.
    static UUID writeLinuxVM()
    {
        VMConfig config;
        config.id = UUID::random();
        config.name = "Typing";
        config.os = OSKind::linux;
        config.cpuCount = 1;
        config.memoryMB = 512;
        config.diskSizeGB = 1;
        config.macAddress = "02:00:00:00:00:71";
        const fs::path bundle = StorageLocationStore::defaultLocationURL() / "typing.corvane";
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
        return config.id;
    }

    // A stopped macOS VM whose automatic set-up holds a password.
    static UUID writeMacVM()
    {
        VMConfig config;
        config.id = UUID::random();
        config.name = "Mac";
        config.os = OSKind::macOS;
        config.macAddress = "02:00:00:00:00:72";
        MacProvisioningConfig setup;
        setup.fullName = "Ann";
        setup.username = "ann";
        setup.password = "hunter2";
        setup.logsInAutomatically = true;
        config.macProvisioning = setup;
        const fs::path bundle = StorageLocationStore::defaultLocationURL() / "mac.corvane";
        fs::create_directories(bundle);
        platform::writeFileAtomically(bundle / "config.json", writeVMConfigJSON(config));
        return config.id;
    }

    void runInside(const std::string& name)
    {
        ::setenv(kVMIDVariable, vmID_.string().c_str(), 1);
        ::setenv(kMacIDVariable, macID_.string().c_str(), 1);
        ServiceCopyTest::runInside("SettingsTypingEndToEnd." + name);
    }

    UUID vmID_;
    UUID macID_;
};

// ----- Inside the copy ---------------------------------------------------------------------

struct TypingWindow : AssembledLibrary {
    QWidget* view = nullptr;

    VMSettingsSheet& open(const UUID& id)
    {
        window = std::make_unique<QWidget>();
        window->resize(1100, 760);
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        view = makeVMSettingsView(*library, id.string(), window.get());
        layout->addWidget(view);
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *settingsSheetOf(view);
    }
    template <class T = QWidget>
    T* find(const char* name) const
    {
        return view->findChild<T*>(name);
    }
    // A click where a person clicks: the middle of the widget.
    void click(QWidget* widget)
    {
        ASSERT_TRUE(widget);
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        turns();
    }
    // Typing goes wherever the focus is, as a person's does.
    void type(const char* text)
    {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(focused) << "nothing has the focus to type into";
        QTest::keyClicks(focused, text);
        turns();
    }
    // What the input set off on the main queue and in Qt runs.
    void turns()
    {
        for (int i = 0; i < 8; ++i) {
            dispatch::pollMainLoop();
            ui::processEvents();
        }
    }
    // The sidebar's row of a section, clicked.
    void chooseSection(const char* title)
    {
        auto* list = find<QListWidget>("SectionList");
        ASSERT_TRUE(list);
        for (int row = 0; row < list->count(); ++row) {
            QWidget* holder = list->itemWidget(list->item(row));
            if (holder && holder->objectName() == title) {
                QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
                turns();
                return;
            }
        }
        FAIL() << "no section " << title;
    }
    // Another program changes the VM's memory size; returns once the
    // library (and the editor) have the change.
    void changeMemoryElsewhere(VMSettingsSheet& sheet, const UUID& id, std::uint64_t memoryMB)
    {
        const VMConfig base = library->record(id)->config;
        VMConfig changed = base;
        changed.memoryMB = memoryMB;
        const auto request = CorvaneRequest::make<K::updateConfigMerge>(
            {id.string(), Bytes(writeVMConfigJSON(base)), Bytes(writeVMConfigJSON(changed))});
        const fs::path tool = thisTestProgram().parent_path().parent_path() / "Helpers/corvane";
        const auto result = platform::runProcess(tool, {"--timeout", "30", writeJSON(request.toJSON())});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        ASSERT_TRUE(until([&] { return sheet.loadedConfig() && sheet.loadedConfig()->memoryMB == memoryMB; }, 30s))
            << errors();
        // What the change sets off on the main queue runs too.
        turns();
    }
    // Chooses the item `text` in the open drop-down of `combo` with the
    // mouse.
    void choose(QComboBox* combo, const char* text)
    {
        ASSERT_TRUE(combo);
        QAbstractItemView* list = combo->view();
        ASSERT_TRUE(list && list->isVisible()) << "the drop-down closed";
        // A person's choice comes well after the click that opened it.
        QTest::qWait(QApplication::doubleClickInterval() + 100);
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text;
        const QModelIndex item = list->model()->index(index, 0);
        list->scrollTo(item);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(item).center());
        turns();
    }
};

std::string impactText(QWidget* view)
{
    std::string text;
    if (auto* impact = view->findChild<QWidget*>("ChangeImpact"); impact && impact->isVisible())
        for (auto* line : impact->findChildren<QLabel*>()) text += line->text().toStdString() + "\n";
    return text;
}

TEST_F(SettingsTypingEndToEnd, WhatThePersonTypesAndChoosesStaysWhileTheLibraryChanges)
{
    if (!runsInsideCopy()) return runInside("WhatThePersonTypesAndChoosesStaysWhileTheLibraryChanges");
    TypingWindow app;
    auto& library = *app.library;
    app.run(library.reloadLibrary(true));
    const auto id = UUID::parse(std::getenv(kVMIDVariable));
    ASSERT_TRUE(id && library.record(*id));
    VMSettingsSheet& sheet = app.open(*id);
    ASSERT_TRUE(sheet.draftConfig());

    // The name, then a click into the notes and a note: both stay, and the
    // footer follows each key without the editor being left.
    app.click(app.find<QLineEdit>("VMName"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    app.type(" Two");
    app.click(app.find<QPlainTextEdit>("Notes"));
    app.type("Lab box");
    EXPECT_EQ(sheet.draftConfig()->name, "Typing Two");
    EXPECT_EQ(sheet.draftConfig()->notes, "Lab box");
    ASSERT_TRUE(app.find<QPlainTextEdit>("Notes"));
    EXPECT_EQ(app.find<QPlainTextEdit>("Notes")->toPlainText().toStdString(), "Lab box");
    EXPECT_EQ(QApplication::focusWidget(), app.find<QPlainTextEdit>("Notes")) << "the editor keeps the focus";
    ASSERT_TRUE(app.find<QPushButton>("Save"));
    EXPECT_TRUE(app.find<QPushButton>("Save")->isEnabled());
    EXPECT_TRUE(app.find<QPushButton>("Revert")->isEnabled());
    const std::string impact = impactText(app.view);
    EXPECT_EQ(impact.rfind("Applies now: ", 0), 0u) << impact;
    EXPECT_NE(impact.find("Notes"), std::string::npos) << impact;

    // The first Save, clicked straight from the notes, saves.
    app.click(app.find<QPushButton>("Save"));
    ASSERT_TRUE(app.until([&] { return library.record(*id)->config.notes == "Lab box"; }, 20s))
        << "the click on Save did nothing " << app.errors();
    EXPECT_EQ(library.record(*id)->config.name, "Typing Two");
    ASSERT_TRUE(app.until([&] { return !sheet.saving() && !sheet.isDirty(); }, 20s)) << app.errors();

    // A drop-down left open while another program changes the VM still
    // takes the choice: the boot disk's caching...
    app.chooseSection("Storage");
    ASSERT_EQ(sheet.selectedSection, SettingsSection::storage);
    auto* caching = app.find<QComboBox>("Caching");
    app.click(caching);
    ASSERT_TRUE(QApplication::activePopupWidget()) << "the drop-down didn't open";
    app.changeMemoryElsewhere(sheet, *id, 1024);
    app.choose(caching, "Cached");
    EXPECT_EQ(sheet.draftConfig()->bootDiskCachingPolicy, DiskCachingPolicy::cached);
    EXPECT_EQ(sheet.draftConfig()->memoryMB, 1024u);

    // ... and the display's resolution preset.
    app.chooseSection("Display");
    ASSERT_EQ(sheet.selectedSection, SettingsSection::display);
    auto* preset = app.find<QComboBox>("Resolution Preset");
    app.click(preset);
    ASSERT_TRUE(QApplication::activePopupWidget()) << "the drop-down didn't open";
    app.changeMemoryElsewhere(sheet, *id, 2048);
    app.choose(preset, "4K (3840×2160)");
    EXPECT_EQ(sheet.draftConfig()->displayWidth, 3840);
    EXPECT_EQ(sheet.draftConfig()->displayHeight, 2160);
    EXPECT_EQ(sheet.draftConfig()->bootDiskCachingPolicy, DiskCachingPolicy::cached);
    EXPECT_EQ(sheet.draftConfig()->memoryMB, 2048u);

    // A width out of range is refused whole, not kept as the part of it
    // typed on the way.
    auto* width = app.find<QLineEdit>("Width");
    app.click(width);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
    app.type("20000");
    EXPECT_EQ(sheet.draftConfig()->displayWidth, 3840);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    app.turns();
    EXPECT_EQ(sheet.draftConfig()->displayWidth, 3840);
    ASSERT_TRUE(app.find<QLineEdit>("Width"));
    EXPECT_EQ(app.find<QLineEdit>("Width")->text().toStdString(), "3840");

    // Saved, the choices are the VM's.
    app.click(app.find<QPushButton>("Save"));
    ASSERT_TRUE(app.until([&] { return library.record(*id)->config.displayWidth == 3840; }, 20s)) << app.errors();
    EXPECT_EQ(library.record(*id)->config.bootDiskCachingPolicy, DiskCachingPolicy::cached);
    EXPECT_EQ(library.record(*id)->config.memoryMB, 2048u);
    EXPECT_EQ(library.record(*id)->config.notes, "Lab box");
}


// The set-up password the service keeps never reaches the application, shows
// as stored, and stays in config.json when the account's other fields are
// edited and saved.
TEST_F(SettingsTypingEndToEnd, AStoredSetupPasswordStaysWhenTheAccountIsEdited)
{
    if (!runsInsideCopy()) return runInside("AStoredSetupPasswordStaysWhenTheAccountIsEdited");
    TypingWindow app;
    auto& library = *app.library;
    app.run(library.reloadLibrary(true));
    const auto id = UUID::parse(std::getenv(kMacIDVariable));
    ASSERT_TRUE(id && library.record(*id));
    ASSERT_TRUE(library.record(*id)->config.macProvisioning);
    EXPECT_EQ(library.record(*id)->config.macProvisioning->password, kStoredPasswordStandIn)
        << "the application holds no stored password, only that there is one";
    ASSERT_TRUE(library.record(*id)->bundlePath);
    const fs::path file = fs::path(*library.record(*id)->bundlePath) / "config.json";
    VMSettingsSheet& sheet = app.open(*id);
    ASSERT_TRUE(sheet.draftConfig());
    app.chooseSection("Advanced");
    ASSERT_EQ(sheet.selectedSection, SettingsSection::advanced);
    auto* password = app.find<QLineEdit>("Password");
    ASSERT_TRUE(password);
    EXPECT_EQ(password->text().toStdString(), "");
    EXPECT_FALSE(password->placeholderText().isEmpty());
    auto* setup = app.find("Automatic Setup");
    ASSERT_TRUE(setup);
    for (auto* warning : setup->findChildren<QWidget*>("Warning")) EXPECT_FALSE(warning->isVisible());

    app.click(app.find<QLineEdit>("Full Name"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    app.type(" Lee");
    EXPECT_EQ(sheet.draftConfig()->macProvisioning->fullName, "Ann Lee");
    app.click(app.find<QPushButton>("Save"));
    ASSERT_TRUE(app.until([&] { return library.record(*id)->config.macProvisioning->fullName == "Ann Lee"; }, 20s))
        << app.errors();
    const Json stored = parseJSON(platform::readFile(file));
    EXPECT_EQ(stored["macProvisioning"]["fullName"], "Ann Lee");
    EXPECT_EQ(stored["macProvisioning"]["password"], "hunter2");
}

}  // namespace
}  // namespace corvane::app
