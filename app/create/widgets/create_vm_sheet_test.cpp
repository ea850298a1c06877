// The New Virtual Machine sheet on screen (offscreen): opened by the main
// window from the library's flag, its sections per state, its controls
// writing to the model, a submission, and screenshots of each path in both
// appearances for review.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QScrollArea>

#include "app/create/create_sheet_test_fixture.h"
#include "app/create/widgets/create_sheet_factory.h"
#include "app/create/widgets/create_vm_sheet.h"
#include "app/foundation/app_bundle.h"
#include "app/mainwindow/widgets/window_hooks.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/foundation/files.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/sheet.h"

namespace corvane::app {
namespace {

using namespace create_testing;
using namespace widget_testing;
using Source = CreateVMSheetModel::LinuxSource;

// The application is prepared once for the whole suite and destroyed after its last test, while
// the bundle, icons and catalogue below are set up again for each test by the constructor.
struct CreateSheetWidgetTest : CreateSheetTest {
    static void SetUpTestSuite() { prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    std::filesystem::path bundle = home.home() / "Corvane.app";
    std::vector<std::string> icons;

    CreateSheetWidgetTest()
    {
        const auto folder = bundle / "Contents" / "Resources" / "Icons";
        std::filesystem::create_directories(folder);
        // copy_file() reports an error when its target exists unless told to overwrite, so a file
        // already in the folder doesn't stop the set-up.
        for (const auto& icon : std::filesystem::directory_iterator(CORVANE_UI_ICONS_DIR))
            std::filesystem::copy_file(icon.path(), folder / icon.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        // The path is published only after the folder is filled, so an icon lookup made from here
        // on finds the whole set.
        app_bundle_testing::setMainBundlePath(bundle);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        // The guest icons the tree draws (the folder holds the symbols too).
        icons = {"linux", "macos"};
        // The tests quote these ids and titles: a new sheet is expected to show Ubuntu 26.04 LTS,
        // and a switch to macOS to land on macos-27. Changing an entry means changing those checks
        // too.
        setCatalogue({catalogEntry("ubuntu-26.04", "Ubuntu 26.04 LTS", "ubuntu"),
                      catalogEntry("debian-13", "Debian 13", "debian"),
                      catalogEntry("macos-27", "macOS 27", "macos", "macos"),
                      catalogEntry("macos-26", "macOS 26 Tahoe", "macos", "macos")},
                     {cloudTemplate("T-ALMA", "AlmaLinux 10", "almalinux-10")}, std::vector<std::string>{"macos-26"});
    }
    // A test's responder may capture its own locals by reference, as the user data test does with
    // `answer`. Dropping it here, which also happens after a failed ASSERT, keeps it from being
    // called in a later test.
    ~CreateSheetWidgetTest() override { setPanelResponder(nullptr); }

    // The caller's unique_ptr owns the sheet, so one held by a test is destroyed at the end of the
    // test body, while the fixture is still alive.
    std::unique_ptr<CreateVMSheet> openSheet()
    {
        auto host = testHost();
        host.iconNames = icons;
        auto sheet = std::make_unique<CreateVMSheet>(makeSheet(host), nullptr);
        sheet->show();
        settle();
        // Brings the controls in line with the model before the caller looks at them. Tests call
        // refresh() again after they change the model directly and before they read a control.
        sheet->refresh();
        return sheet;
    }
    // A sheet made in each appearance (colours are taken when a view is
    // made), brought to the state by `prepare`, saved with its whole form.
    void shoot(const std::string& name, const std::function<void(CreateVMSheet&)>& prepare)
    {
        // `prepare` runs once for each appearance, on a new sheet each time, so it must bring that
        // sheet to its state from the start. Fixture state such as keysOnDisk and the library's
        // records is shared by both runs.
        for (const auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
            setAppearance(appearance);
            auto sheet = openSheet();
            prepare(*sheet);
            settle();
            // The refresh comes before adjustSize(), because the sections it shows or hides decide
            // how tall the sheet has to be.
            sheet->refresh();
            sheet->adjustSize();
            settle();
            saveScreenshot(sheet.get(), "create", name, appearance);
            // The sheet's own picture holds just the part of the form that fits the scroll area.
            // The scrolled widget is saved as well, so "template" also gives "template-form".
            if (auto* form = sheet->findChild<QScrollArea*>("CreateVMForm"))
                saveScreenshot(form->widget(), "create", name + "-form", appearance);
            // A cut label fails the test without ending it, so the other appearance is still saved
            // and the reset to light below still runs.
            const auto cut = cutLabels(sheet.get());
            EXPECT_TRUE(cut.empty()) << name << ": " << (cut.empty() ? "" : cut[0]);
        }
        // The appearance outlives this call, so without the reset the sheets opened next would be
        // made in the dark one.
        setAppearance(ui::Appearance::light);
    }
    // A Linux template and two storage locations, "Home" the default.
    void addTemplateAndLocations()
    {
        // The installer disc test calls this and expects the Location section on screen; the cloud
        // image test doesn't and expects it hidden.
        library->setRecords({recordNamed("Base box", OSKind::linux, true)});
        StorageLocation first;
        first.id = UUID::random();
        first.name = "Home";
        StorageLocation second;
        second.id = UUID::random();
        second.name = "External SSD";
        library->setStorageLocations({first, second});
        // The default is given by id, so it must be the id of one of the locations set just
        // before.
        library->setDefaultStorageLocationID(first.id);
    }
    bool shown(CreateVMSheet& sheet, const std::string& section) const
    {
        // isVisibleTo() tells whether the section would show if the sheet did, so the answer
        // doesn't depend on the sheet's own visibility. A null section also gives false.
        return sheet.section(section) && sheet.section(section)->isVisibleTo(&sheet);
    }
};

TEST_F(CreateSheetWidgetTest, TheMainWindowOpensItFromTheLibrarysFlag)
{
    MainWindowHooks hooks;
    // The main window decides when to call this and passes itself as the parent window; the test
    // supplies only the library.
    hooks.makeCreateSheet = [this](QWidget* window) { return makeCreateVMSheet(*library, window); };
    library->setNeedsEULAAcceptance(false);
    auto window = makeMainWindow(*library, hooks);
    window->show();
    library->setPresentCreateSheet(true);
    // The window makes the sheet itself and the test gets no pointer to it, so it is looked for
    // among the top-level widgets by object name, and counts only once visible.
    QWidget* sheet = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->objectName() == "CreateVMSheet" && top->isVisible()) sheet = top;
        return sheet != nullptr;
    }));
    EXPECT_EQ(sheet->width(), 580);
    EXPECT_LE(sheet->height(), 820);
    auto* cancel = sheet->findChild<QPushButton*>("CreateCancel");
    ASSERT_NE(cancel, nullptr);
    cancel->click();
    // Cancelling is checked in the library: its flag must fall back to false, so hiding the widget
    // alone wouldn't pass.
    ASSERT_TRUE(spinUntil([&] { return !library->presentCreateSheet(); }));
    window->close();
}

TEST_F(CreateSheetWidgetTest, ACloudImageSheet)
{
    // Set before openSheet(), because the sheet looks for keys without being asked and the test
    // only waits for that to end.
    keysOnDisk = {{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK0 work laptop", "id_ed25519.pub"},
                  {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB", "ssh-agent"}};
    auto sheet = openSheet();
    ASSERT_TRUE(spinUntil([&] { return !sheet->model().cloudForm().discoveringKeys(); }));
    sheet->refresh();
    EXPECT_EQ(sheet->model().name(), "ubuntu-dev");
    EXPECT_TRUE(shown(*sheet, "CloudImageSource"));
    EXPECT_TRUE(shown(*sheet, "Account"));
    EXPECT_FALSE(shown(*sheet, "MacOSInstaller"));
    EXPECT_FALSE(shown(*sheet, "Location"));
    EXPECT_EQ(sheet->createButton()->text(), "Create");
    EXPECT_TRUE(sheet->createButton()->isEnabled());
    auto* picker = sheet->findChild<QComboBox*>("ImagePicker");
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), "Ubuntu 26.04 LTS");

    // A bad typed key: the message blocks creation.
    sheet->model().cloudForm().setExtraKeys("ssh-ed25519 not-base64!");
    sheet->refresh();
    EXPECT_FALSE(sheet->createButton()->isEnabled());
    sheet->model().cloudForm().setUserData("echo hi");
}

// Choosing "Image File or URL…" selects that item, not the header of the
// "Download" group above it (neither is an image).
TEST_F(CreateSheetWidgetTest, TheImagePickerShowsImageFileOrURLOnceChosen)
{
    auto sheet = openSheet();
    auto* picker = sheet->findChild<QComboBox*>("ImagePicker");
    ASSERT_NE(picker, nullptr);
    // This header has to be there for the test to mean anything, as it is the row that a careless
    // match on an empty value would pick.
    ASSERT_NE(picker->findText("Download"), -1);
    const int custom = picker->findText("Image File or URL\u2026");
    ASSERT_NE(custom, -1);
    picker->setCurrentIndex(custom);
    // setCurrentIndex() doesn't emit activated(), which Qt keeps for a choice made by the user, so
    // the test emits it by hand to act as one.
    emit picker->activated(custom);
    settle();
    sheet->refresh();
    // An empty image id stands for the custom source. The header has no value either, so the text
    // and the index are both checked to tell which row is selected.
    EXPECT_EQ(sheet->model().cloudForm().image(), "");
    EXPECT_EQ(picker->currentText(), "Image File or URL\u2026");
    EXPECT_EQ(picker->currentIndex(), custom);
    auto* field = sheet->findChild<QLineEdit*>("CustomSource");
    ASSERT_NE(field, nullptr);
    EXPECT_TRUE(field->isVisibleTo(sheet.get()));

    // And back to an image of the catalogue.
    const int debian = picker->findText("Debian 13");
    ASSERT_NE(debian, -1);
    picker->setCurrentIndex(debian);
    emit picker->activated(debian);
    settle();
    // Covers both directions: the choice must have reached the model, and the refresh must select
    // the same item from the model's value.
    sheet->refresh();
    EXPECT_EQ(sheet->model().cloudForm().image(), "debian-13");
    EXPECT_EQ(picker->currentText(), "Debian 13");
}

TEST_F(CreateSheetWidgetTest, ACloudImageSheetWithoutKeys)
{
    auto sheet = openSheet();
    ASSERT_TRUE(spinUntil([&] { return !sheet->model().cloudForm().discoveringKeys(); }));
    sheet->refresh();
    auto* create = sheet->findChild<QPushButton*>("CreateSSHKey");
    ASSERT_NE(create, nullptr);
    EXPECT_TRUE(create->isVisibleTo(sheet.get()));
    create->click();
    // The key is made asynchronously, so the list is read only after creatingKey() has gone back
    // to false; the new key must then be in it.
    ASSERT_TRUE(spinUntil([&] { return !sheet->model().cloudForm().creatingKey(); }));
    EXPECT_EQ(sheet->model().cloudForm().discoveredKeys().size(), 1u);
}

TEST_F(CreateSheetWidgetTest, MacOSFromTheCatalogueAndFromAFile)
{
    auto sheet = openSheet();
    sheet->model().setOS(OSKind::macOS);
    // The installer is filled in some time after setOS(), so the checks below wait for it rather
    // than read an empty choice.
    ASSERT_TRUE(spinUntil([&] { return sheet->model().macOSInstaller() == "macos-27"; }));
    sheet->refresh();
    EXPECT_TRUE(shown(*sheet, "MacOSInstaller"));
    EXPECT_TRUE(shown(*sheet, "MoreOptions"));
    EXPECT_FALSE(shown(*sheet, "Icon"));
    // In a Qt button's text "&&" is a literal ampersand, so the button reads "Create & Install".
    EXPECT_EQ(sheet->createButton()->text(), "Create && Install");
    auto* picker = sheet->findChild<QComboBox*>("InstallerPicker");
    EXPECT_EQ(picker->currentText(), "macOS 27  \u2193");
    sheet->model().setShowMoreOptions(true);

    // Answers in place of the file panel. The extension check runs only when a panel is asked for;
    // the ipswPath() check at the end is what fails if none was.
    setPanelResponder([](const PanelRequest& request) -> std::optional<std::string> {
        EXPECT_EQ(request.extensions, std::vector<std::string>{"ipsw"});
        return "/restore/UniversalMac_27.0_Restore.ipsw";
    });
    picker->setCurrentIndex(picker->findText("IPSW File\u2026"));
    emit picker->activated(picker->currentIndex());
    settle();
    // Choosing the file item leaves the installer id empty, and after the refresh that state must
    // bring the path field on screen.
    EXPECT_EQ(sheet->model().macOSInstaller(), "");
    sheet->refresh();
    auto* ipsw = sheet->findChild<QLineEdit*>("IPSWPath");
    ASSERT_TRUE(ipsw->isVisibleTo(sheet.get()));
    // The button is found by its text, and the search stays inside this section so that a button
    // with the same title elsewhere isn't clicked.
    for (QPushButton* button : sheet->section("MacOSInstaller")->findChildren<QPushButton*>())
        if (button->text() == "Choose\u2026") button->click();
    settle();
    EXPECT_EQ(sheet->model().ipswPath(), "/restore/UniversalMac_27.0_Restore.ipsw");
    sheet->model().setShowMoreOptions(false);
}

TEST_F(CreateSheetWidgetTest, ALinuxInstallerDiscAndATemplate)
{
    addTemplateAndLocations();
    auto sheet = openSheet();
    sheet->model().setLinuxSource(Source::installer);
    sheet->model().setInstallerPath("/isos/debian-13-arm64-netinst.iso");
    sheet->refresh();
    EXPECT_TRUE(shown(*sheet, "InstallerDisc"));
    EXPECT_TRUE(shown(*sheet, "Location"));

    // The same sheet is switched over rather than a new one opened, so its sections have to follow
    // a change of source.
    sheet->model().setLinuxSource(Source::templateCopy);
    sheet->refresh();
    EXPECT_TRUE(shown(*sheet, "Template"));
    EXPECT_FALSE(shown(*sheet, "Resources"));
}

TEST_F(CreateSheetWidgetTest, WhileSubmitting)
{
    // With no answer to createVM the submission can't finish, which holds the sheet in its
    // submitting state while the test looks at it.
    service.answer("createVM", Answer::silence());
    auto sheet = openSheet();
    sheet->model().setLinuxSource(Source::installer);
    // click() does nothing on a disabled button, so the button is first brought up to date with
    // the new source.
    sheet->refresh();
    sheet->createButton()->click();
    settle();
    sheet->refresh();
    EXPECT_TRUE(sheet->model().submitting());
    EXPECT_FALSE(sheet->createButton()->isEnabled());
    EXPECT_TRUE(sheet->createButton()->text().isEmpty());
}

TEST_F(CreateSheetWidgetTest, TitleAndSubtitle)
{
    auto sheet = openSheet();
    QStringList texts;
    for (const QLabel* label : sheet->findChildren<QLabel*>()) texts << label->text();
    EXPECT_TRUE(texts.contains("New Virtual Machine"));
    EXPECT_TRUE(texts.contains("Pick a system and a name. Everything else has a sensible default."));
}

TEST_F(CreateSheetWidgetTest, TheUserDataGroupOpensWhenItHoldsText)
{
    auto sheet = openSheet();
    auto* disclosure = sheet->findChild<QToolButton*>("UserDataDisclosure");
    auto* editor = sheet->findChild<QPlainTextEdit*>("UserDataEditor");
    auto* clear = sheet->findChild<QPushButton*>("UserDataClear");
    ASSERT_TRUE(disclosure && editor && clear);
    EXPECT_FALSE(disclosure->isChecked());
    EXPECT_FALSE(editor->isVisibleTo(sheet.get()));

    // Loading a file replaces the text and opens the group; a file that
    // isn't UTF-8 changes nothing.
    const auto good = home.home() / "user-data.yaml";
    const auto bad = home.home() / "binary.bin";
    platform::writeFileAtomically(good, "#cloud-config\npackages: [git]\n");
    // The byte 0xff never occurs in UTF-8. The length is given because the text holds a NUL, where
    // a plain C string would end after two bytes, and the literal is split so that "ba" isn't read
    // as more hex digits of \x00.
    platform::writeFileAtomically(bad, std::string("\xff\xfe\x00" "bad", 6));
    // Captured by reference below, so assigning another path changes the panel's next answer. The
    // bad file goes first, while the group is still closed and empty, so any effect of it would
    // show.
    std::string answer = bad.string();
    setPanelResponder([&](const PanelRequest& request) -> std::optional<std::string> {
        EXPECT_TRUE(request.extensions.empty());
        return answer;
    });
    QPushButton* load = nullptr;
    for (QPushButton* button : sheet->section("UserData")->findChildren<QPushButton*>())
        if (button->text() == "Load from File\u2026") load = button;
    ASSERT_NE(load, nullptr);
    load->click();
    EXPECT_EQ(sheet->model().cloudForm().userData(), "");
    EXPECT_FALSE(disclosure->isChecked());
    answer = good.string();
    load->click();
    sheet->refresh();
    EXPECT_EQ(sheet->model().cloudForm().userData(), "#cloud-config\npackages: [git]\n");
    EXPECT_TRUE(disclosure->isChecked());
    EXPECT_TRUE(clear->isVisibleTo(sheet.get()));

    // Clear empties the editor and keeps the group open.
    clear->click();
    sheet->refresh();
    EXPECT_EQ(sheet->model().cloudForm().userData(), "");
    // Text opens the group but its loss doesn't close it, so the disclosure's state can't simply
    // be worked out from whether there is text.
    EXPECT_TRUE(disclosure->isChecked());
    EXPECT_FALSE(clear->isVisibleTo(sheet.get()));

    // A sheet whose form holds user data when the section comes on screen
    // shows it open.
    auto other = openSheet();
    // Leaving for the installer first means that the text arrives while the section is off screen;
    // switching back is then the moment that must open the group.
    other->model().setLinuxSource(Source::installer);
    other->refresh();
    other->model().cloudForm().setUserData("#!/bin/sh");
    other->model().setLinuxSource(Source::cloudImage);
    other->refresh();
    EXPECT_TRUE(other->findChild<QToolButton*>("UserDataDisclosure")->isChecked());
}

TEST_F(CreateSheetWidgetTest, Screenshots)
{
    // An ASSERT in a lambda leaves only the lambda, so after a timeout the test is marked failed
    // but shoot() goes on to take its pictures.
    const auto waitForKeys = [](CreateVMSheet& sheet) {
        ASSERT_TRUE(spinUntil([&] { return !sheet.model().cloudForm().discoveringKeys(); }));
    };
    keysOnDisk = {{"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK0 work laptop", "id_ed25519.pub"},
                  {"ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB", "ssh-agent"}};
    shoot("cloud-image-keys-found", waitForKeys);
    shoot("cloud-image-validation", [&](CreateVMSheet& sheet) {
        waitForKeys(sheet);
        sheet.model().cloudForm().setExtraKeys("ssh-ed25519 not-base64!");
        sheet.model().cloudForm().setUserData("echo hi");
    });
    // Each shoot() opens new sheets, so the ones below find no keys while those above found two.
    keysOnDisk.clear();
    shoot("cloud-image-no-keys", waitForKeys);
    shoot("macos-installer", [](CreateVMSheet& sheet) {
        sheet.model().setOS(OSKind::macOS);
        ASSERT_TRUE(spinUntil([&] { return !sheet.model().macOSInstaller().empty(); }));
        sheet.model().setShowMoreOptions(true);
    });
    shoot("macos-ipsw-file", [](CreateVMSheet& sheet) {
        sheet.model().setOS(OSKind::macOS);
        sheet.model().setIPSWPath("/restore/UniversalMac_27.0_Restore.ipsw");
        sheet.model().setProvisionUsername("mac");
        sheet.model().setShowMoreOptions(true);
    });
    // Added only now, so the cloud image and macOS pictures above are taken without these
    // locations.
    addTemplateAndLocations();
    shoot("linux-installer-disc", [](CreateVMSheet& sheet) {
        sheet.model().setLinuxSource(Source::installer);
        sheet.model().setInstallerPath("/isos/debian-13-arm64-netinst.iso");
    });
    shoot("template", [](CreateVMSheet& sheet) { sheet.model().setLinuxSource(Source::templateCopy); });
    // Kept for last, since the silence stays in force for the service from here on.
    service.answer("createVM", Answer::silence());
    shoot("submitting", [](CreateVMSheet& sheet) {
        sheet.model().setLinuxSource(Source::installer);
        sheet.refresh();
        sheet.createButton()->click();
    });
}

}  // namespace
}  // namespace corvane::app
