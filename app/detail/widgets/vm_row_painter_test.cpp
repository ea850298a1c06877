// VM rows painted as the VM list's delegate paints them, on the offscreen
// platform: the parts under the pointer and their help texts, the icon's
// stand-in, and screenshots of five VMs in mixed states.
#include <QApplication>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include "app/detail/widgets/vm_row_painter.h"
#include "app/foundation/app_bundle.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_icons.h"
#include "platform/ui/qt_named_colour.h"

namespace corvane::app {
namespace {

using runtime::VMRuntimeState;
using ui::Appearance;

// Builds ids that are the same in each run: idNumber(3) has 0x40 as its first byte, 3 as its last
// and zeros between. The cast keeps the low eight bits, so ids differ for n from 0 to 255, and 256
// would give the id of 0 again.
UUID idNumber(int n)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0x40;
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// Sets just the four values that the tests vary. The other settings keep the defaults of
// LibraryRecord, so auto-start and disk layers are set by the tests that want them.
LibraryRecord record(int n, std::string name, VMRuntimeState state, OSKind os = OSKind::linux)
{
    LibraryRecord value;
    value.config.id = idNumber(n);
    value.config.name = std::move(name);
    value.config.os = os;
    value.state = state;
    return value;
}

// Rows one under another, as a list draws them.
class RowStrip : public QWidget {
public:
    // The height is a gap of 8 above each row and one more below the last: two rows of 38 need 2 *
    // (38 + 8) + 8 = 100. rowRect() steps by the same 46, so both must change together or the last
    // row is cut off.
    explicit RowStrip(std::vector<VMRowContent> rows) : rows_(std::move(rows))
    {
        setAutoFillBackground(true);
        resize(260, static_cast<int>(rows_.size()) * (vmRowHeight(1.0) + 8) + 8);
    }
    // Gives row i its place in widget coordinates. At the width of 260 a row is 236 wide, with 12
    // left free on either side. The colour test reads pixels of the grabbed strip through this
    // rectangle too, so painting and checking agree.
    QRect rowRect(std::size_t i) const
    {
        return QRect(12, 8 + static_cast<int>(i) * (vmRowHeight(1.0) + 8), width() - 24, vmRowHeight(1.0));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        // palette() is the widget's own, so the palette a test sets on the strip before grabbing
        // it is the one the rows are painted with.
        for (std::size_t i = 0; i < rows_.size(); ++i) paintVMRow(painter, rowRect(i), rows_[i], palette(), 1.0);
    }

private:
    std::vector<VMRowContent> rows_;
};

// The fixture points three process-wide settings at test data: the main bundle path, the shared
// icon library and, in some tests, the appearance. They outlive a single test, so TearDown has to
// put each one back.
class VMRowPainting : public ::testing::Test {
protected:
    // Runs once before the first test, since Qt allows no widget to be made without an application
    // object.
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }
    void SetUp() override
    {
        // A bundle whose icons are the tree's.
        bundle_ = std::filesystem::path(std::getenv("HOME")) / "Corvane.app";
        const auto icons = bundle_ / "Contents" / "Resources" / "Icons";
        std::filesystem::create_directories(icons);
        // SetUp runs for each test under the same HOME and TearDown leaves the folder there, so
        // from the second test on the copies meet existing files. Without overwrite_existing
        // copy_file would throw.
        for (const char* name : {"linux.svg", "macos.svg"})
            std::filesystem::copy_file(std::filesystem::path(CORVANE_UI_ICONS_DIR) / name, icons / name,
                                       std::filesystem::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(bundle_);
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
    }
    void TearDown() override
    {
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        // Images loaded by one test must not be found by the next: a "linux" image left here could
        // hide a lookup that should fail once there is no bundle.
        guestIconImageCache().removeAllObjects();
        widget_testing::setAppearance(Appearance::light);
    }

    std::filesystem::path bundle_;
};

// Covers the texts that the state line chooses between, then paints all five rows in both
// appearances. Row content is made once, outside the loop, as only the palette and the appearance
// differ between the two pictures.
TEST_F(VMRowPainting, FiveVMsInMixedStates)
{
    LibraryRecord autoStarting = record(1, "Ubuntu Dev", VMRuntimeState::running);
    autoStarting.config.autoStart = true;
    LibraryRecord clone = record(2, "Ubuntu Dev Clone", VMRuntimeState::stopped);
    // A linked clone is a layer stack with a base that belongs to another VM, here the base.asif
    // of record 1.
    clone.config.bootDiskLayers = DiskLayerStack{};
    DiskLayerRef base;
    base.vmID = idNumber(1);
    base.fileName = "base.asif";
    clone.config.bootDiskLayers->bases.push_back(base);
    LibraryRecord forked = record(3, "Sequoia", VMRuntimeState::paused, OSKind::macOS);
    // A stack that is present but has no bases stands for the other side of cloning, a VM whose
    // own disk was forked. It differs both from the clone above and from a VM without a stack.
    forked.config.bootDiskLayers = DiskLayerStack{};
    LibraryRecord broken = record(4, "Fedora Server With A Name Too Long For The Sidebar", VMRuntimeState::error);
    LibraryRecord waking = record(5, "Alpine", VMRuntimeState::starting);
    const std::vector<VMRowContent> rows{
        vmRowContent(autoStarting, std::nullopt), vmRowContent(clone, std::nullopt),
        vmRowContent(forked, std::string("192.168.64.12")), vmRowContent(broken, std::string("192.168.64.3")),
        vmRowContent(waking, std::nullopt)};
    EXPECT_EQ(rows[0].stateText, "Acquiring IP\u2026");
    // A known address is shown for the paused VM, while the VM in error has an address as well and
    // still reads "Error": the state decides first whether an address is shown.
    EXPECT_EQ(rows[2].stateText, "192.168.64.12");
    EXPECT_EQ(rows[3].stateText, "Error");
    EXPECT_EQ(rows[4].stateText, "Starting\u2026");
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        widget_testing::setAppearance(appearance);
        RowStrip strip(rows);
        strip.setPalette(ui::paletteFor(appearance));
        widget_testing::saveScreenshot(&strip, "dashboard", "vm-rows", appearance);
        // The dot of the running VM is green, ringed in the window colour.
        const QImage image = strip.grab().toImage();
        const QRect first = strip.rowRect(0);
        // The icon box is 34 points square, starts at the row's left edge and is centred in
        // height, so its top is 17 above the centre. The dot's centre lies 4 points in from the
        // box's bottom right corner: 30 right of the left edge and 13 below the row's centre. For
        // the first row, x is 12 + 30 = 42.
        const QPoint dotCentre(first.left() + 32 + 2 - 4, first.center().y() - 17 + 32 + 2 - 4);
        EXPECT_EQ(vmRowPartAt(rows[0], first, dotCentre, 1.0), VMRowPart::stateDot);
        // The point is used as a pixel position unchanged, which holds while the strip is grabbed
        // at a device pixel ratio of 1.
        EXPECT_EQ(image.pixelColor(dotCentre), ui::namedColour(ui::NamedColour::systemGreen, appearance));
    }
}

// Tries each point of one row and asks that all parts, "none" included, can be hit. The closing
// loop covers x from 236 to 239, because QRect::right() of a rectangle 240 wide that starts at 0
// is 239.
TEST_F(VMRowPainting, PartsAndTheirHelpTexts)
{
    LibraryRecord vm = record(1, "Dev", VMRuntimeState::running);
    vm.config.autoStart = true;
    vm.config.bootDiskLayers = DiskLayerStack{};
    const VMRowContent row = vmRowContent(vm, std::nullopt);
    const QRect rect(0, 0, 240, vmRowHeight(1.0));
    // emplace keeps the first point found for a part and ignores later ones. The test needs only
    // to know that a part occurs, and an entry shows where.
    std::map<VMRowPart, QPoint> found;
    for (int x = 0; x < rect.width(); ++x)
        for (int y = 0; y < rect.height(); ++y) found.emplace(vmRowPartAt(row, rect, {x, y}, 1.0), QPoint(x, y));
    for (const auto part : {VMRowPart::icon, VMRowPart::stateDot, VMRowPart::name, VMRowPart::autoStart,
                            VMRowPart::diskSharing, VMRowPart::stateLine, VMRowPart::none})
        EXPECT_TRUE(found.count(part)) << static_cast<int>(part);
    EXPECT_EQ(vmRowHelp(row, VMRowPart::stateDot), "Running");
    EXPECT_EQ(vmRowHelp(row, VMRowPart::autoStart), "Starts automatically at login");
    EXPECT_EQ(vmRowHelp(row, VMRowPart::diskSharing),
              "Forked into linked clones \u2014 its disk state at fork time is kept read-only for them");
    EXPECT_EQ(vmRowHelp(row, VMRowPart::name), std::nullopt);
    // The spacer keeps at least 4 points after the text column.
    for (int x = rect.right() - 3; x <= rect.right(); ++x)
        EXPECT_EQ(vmRowPartAt(row, rect, {x, rect.center().y() + 8}, 1.0), VMRowPart::none);
}

TEST_F(VMRowPainting, AnIconThatDoesntLoadShowsTheGuestsSymbol)
{
    const QPalette palette = ui::paletteFor(Appearance::light);
    const QImage fromFile = guestIconPicture("linux", "terminal.fill", 32, palette);
    EXPECT_FALSE(fromFile.isNull());
    // No "ubuntu" image ships here: the stand-in symbol is drawn instead.
    const QImage standIn = guestIconPicture("ubuntu", "terminal.fill", 32, palette);
    // A size of 32 points yields 64 × 64 pixels, twice the points. The expected picture must be
    // asked for at that pixel size and in the same colour, since the comparison is between whole
    // images.
    EXPECT_EQ(standIn, ui::symbolImage("terminal.fill", QSize(64, 64),
                                       ui::namedColour(ui::NamedColour::secondaryLabel, palette)));
    EXPECT_FALSE(guestIconImageCache().object("ubuntu")) << "a failure is not remembered";
}

// Outside an installed tree there is no Icons folder: nothing is looked for
// in the working folder, whatever it holds.
TEST_F(VMRowPainting, WithoutAnInstalledTreeNoIconIsReadFromTheWorkingFolder)
{
    app_bundle_testing::setMainBundlePath(std::nullopt);
    // ASSERT ends the test here if a bundle is still set, before the working folder is changed;
    // the lookup below would prove nothing in that case.
    ASSERT_FALSE(mainBundlePath());
    const auto working = std::filesystem::current_path();
    const auto elsewhere = std::filesystem::path(std::getenv("HOME")) / "working";
    std::filesystem::create_directories(elsewhere);
    // Plants a loadable linux.svg where a lookup by relative path would find it. Without this file
    // the test would pass even if the working folder were searched.
    std::filesystem::copy_file(std::filesystem::path(CORVANE_UI_ICONS_DIR) / "linux.svg", elsewhere / "linux.svg",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::current_path(elsewhere);
    const auto image = guestIconImage("linux");
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked and later tests start from the usual one.
    std::filesystem::current_path(working);
    EXPECT_FALSE(image);
}

// On the selection's blue the state caption is drawn in the selection's
// text colour, so it reads there (the secondary colour turned into a dim
// blue on it).
TEST_F(VMRowPainting, ASelectedRowsCaptionReadsOnTheSelection)
{
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        const QPalette base = ui::paletteFor(appearance);
        QPalette palette = base;
        // The rows' main text takes its colour from WindowText, so it gets the selection's text
        // colour here; the caption has to follow from the `selected` argument instead.
        palette.setColor(QPalette::WindowText, base.color(QPalette::HighlightedText));
        const VMRowContent row = vmRowContent(record(1, "Sonoma", VMRuntimeState::stopped), std::nullopt);
        QImage picture(260, vmRowHeight(1.0), QImage::Format_ARGB32);
        picture.fill(base.color(QPalette::Highlight));
        {
            // The inner block ends the painter before the picture's pixels are read.
            QPainter painter(&picture);
            paintVMRow(painter, picture.rect(), row, palette, 1.0, true);
        }
        // The brightest pixel of the caption is near the selection's text colour.
        int brightest = 0;
        // Only the lower half is scanned, to leave out the name, which is bright in any case. In a
        // row 38 high that is y from 21 to 35, and x from 40 starts to the right of the 34-point
        // icon box.
        const int captionTop = picture.height() / 2 + 2;
        for (int x = 40; x < 120; ++x)
            for (int y = captionTop; y < picture.height() - 2; ++y)
                brightest = std::max(brightest, qGray(picture.pixel(x, y)));
        EXPECT_GT(brightest, 200) << widget_testing::appearanceName(appearance);
    }
}

// The badge gets no parent, so the unique_ptr is its sole owner. Its help text is longer than the
// one of the row's auto-start symbol, and the two are checked apart.
TEST_F(VMRowPainting, TheAutoStartBadge)
{
    std::unique_ptr<QLabel> badge(makeAutoStartBadge(1.0, nullptr));
    EXPECT_EQ(badge->text(), "AUTO-START");
    EXPECT_EQ(badge->toolTip(), "Starts automatically (headless) when a login session begins");
}

// Looks the names up in a library of its own over the icons folder, so a symbol renamed in the
// code but not among the icons fails here by name.
TEST_F(VMRowPainting, EverySymbolTheRowsUseResolves)
{
    const ui::IconLibrary icons({CORVANE_UI_ICONS_DIR});
    for (const auto name : {kAutoStartSymbol, kLinkedCloneSymbol, kLayeredDiskSymbol,
                            guestFallbackSymbol(OSKind::macOS), guestFallbackSymbol(OSKind::linux)})
        EXPECT_TRUE(icons.file(name)) << name;
}

}  // namespace
}  // namespace corvane::app
