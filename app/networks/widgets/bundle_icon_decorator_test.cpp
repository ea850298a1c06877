/*
 * Checks the bundle icons from the signature and the rendered pixels up to whole decoration
 * passes. A recorder takes the place of the workspace and notes the path and bitmap sides of each
 * call, so a newly decorated bundle shows up as two calls: an empty removal, then five sides. The
 * applied-icon record lives in a defaults domain whose writes are counted through its observers
 * and whose file openings are counted through inotify. A pass continues on the main queue, so a
 * test has to run that queue before it looks at the final outcome.
 */
#include "app/networks/widgets/bundle_icon_decorator.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>

#include <QPainter>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/library/library_record.h"
#include "app/networks/widgets/bundle_icons.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/view_support.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/models/workspace.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using ui::Appearance;

// One solid colour, so that a single sampled pixel tells which source image was painted there.
QImage square(QColor colour, int side = 64)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

// Rounds to the nearest whole pixel; the point has to lie inside the image.
QColor pixelAt(const QImage& image, QPointF point) { return image.pixelColor(point.toPoint()); }

// Counts the openings of one file (reads and the read before each write),
// from the kernel's events on its folder: a write replaces the file by a
// rename, so the folder is watched, not the file.
class OpenCounter {
public:
    // The folder is created first because a watch needs an existing target. Only openings after
    // this point count, so a test writes its starting record before it makes the counter.
    explicit OpenCounter(const fs::path& file) : name_(file.filename().string())
    {
        fs::create_directories(file.parent_path());
        // Non-blocking, so that take() ends when the queue is drained instead of waiting for the
        // next event.
        descriptor_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(descriptor_, file.parent_path().c_str(), IN_OPEN);
    }
    ~OpenCounter() { ::close(descriptor_); }
    // Drains the events queued so far and returns the openings since the last call, setting the
    // count back to zero.
    int take()
    {
        // The kernel writes whole inotify_event structures into the buffer, so it needs their
        // alignment for the cast below.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const auto length = ::read(descriptor_, buffer, sizeof buffer);
            // With nothing left to read the call returns -1, which ends the loop.
            if (length <= 0) break;
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // An event about the folder itself carries no name (len 0); other files in the
                // folder are passed over by the comparison.
                if (event->len > 0 && name_ == event->name) ++count_;
                // Events vary in length: len covers the name with its padding, so the next one
                // starts after the fixed header plus len.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return std::exchange(count_, 0);
    }

private:
    std::string name_;
    int descriptor_ = -1;
    int count_ = 0;
};

// Gives each test an application bundle on disk, a recorder for icon calls and an applied-icon
// record that starts empty. The application itself is made once for the suite.
struct BundleIconTest : ::testing::Test {
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    platform::UserDefaults defaults{"com.halvorn.corvane.bundle-icon-test"};
    fs::path home = std::getenv("HOME");
    // One entry per icon call, in order: the path and the pixel sides handed over. Empty sides
    // mean that the icon was removed.
    std::vector<std::pair<std::string, std::vector<int>>> calls;

    void SetUp() override
    {
        // A small application bundle under the home folder, with the application's icon and the
        // two guest icons these tests use. The folder outlasts a single test, so the copies must
        // overwrite: copy_file otherwise fails on an existing file.
        const auto resources = home / "Corvane.app" / "Contents" / "Resources";
        fs::create_directories(resources / "Icons");
        fs::copy_file(fs::path(CORVANE_APP_RESOURCES) / "AppIcon.svg", resources / "AppIcon.svg",
                      fs::copy_options::overwrite_existing);
        for (const char* name : {"macos", "linux"})
            fs::copy_file(fs::path(CORVANE_UI_ICONS_DIR) / (std::string(name) + ".svg"),
                          resources / "Icons" / (std::string(name) + ".svg"), fs::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(home / "Corvane.app");
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
        // Answers true, as a system that accepted the icon would, so that the signature is
        // recorded.
        ui::setWorkspaceRecorder({{}, {}, [this](const std::string& path, const auto& icon) {
                                      std::vector<int> sides;
                                      if (icon)
                                          for (const auto& representation : *icon) sides.push_back(representation.pixels);
                                      calls.emplace_back(path, sides);
                                      return true;
                                  }});
    }
    void TearDown() override
    {
        // The recorder holds a pointer to this fixture, so it is cleared before the fixture goes.
        // The icon library and bundle path are shared by the process and are put back as well.
        ui::setWorkspaceRecorder({});
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        // Without this the next test would find the signatures of this one and skip icons it
        // expects to be set.
        defaults.removeDomain();
    }
    // Creates the folder too, since an icon is set only where something exists.
    fs::path bundle(const std::string& name)
    {
        const auto path = home / "VMs" / (name + ".corvanevm");
        fs::create_directories(path);
        return path;
    }
    LibraryRecord record(const std::string& name, OSKind os = OSKind::linux, bool isTemplate = false)
    {
        LibraryRecord record;
        record.config = config(os, isTemplate);
        record.config.name = name;
        record.bundlePath = bundle(name).string();
        return record;
    }
    // Runs the main queue until the pass has decorated every bundle.
    static bool finish(const BundleIconDecorator::Decorations& decorations)
    {
        return dispatch::runMainLoopUntil([&] { return !decorations.isDecorating(); }, std::chrono::seconds(60));
    }
    // Counts the change notices for the applied-icon key that arrive while the work runs. A pass
    // has to be finished inside the work, or its write would come after the observer is removed.
    int writesOf(const std::function<void()>& work)
    {
        int writes = 0;
        const auto token = defaults.observers().add([&](const std::string& key) {
            if (key == kAppliedIconsKey) ++writes;
        });
        work();
        // The observer refers to the local counter and must not outlive this call.
        defaults.observers().remove(token);
        return writes;
    }
    static VMConfig config(OSKind os, bool isTemplate)
    {
        VMConfig config;
        config.id = UUID::random();
        config.name = "VM";
        config.os = os;
        config.isTemplate = isTemplate;
        return config;
    }
};

TEST_F(BundleIconTest, SignaturesNameTheIconTheKindAndTheVersion)
{
    EXPECT_EQ(BundleIconDecorator::iconSignature(config(OSKind::linux, false)), "linux#vm#v1");
    EXPECT_EQ(BundleIconDecorator::iconSignature(config(OSKind::macOS, true)), "macos#template#v1");
    auto named = config(OSKind::linux, false);
    // A name the icon library doesn't have falls back to the icon of the guest system, and the
    // signature carries the resolved name, not the one asked for.
    named.iconName = "not-shipped";
    EXPECT_EQ(BundleIconDecorator::iconSignature(named), "linux#vm#v1");
}

TEST_F(BundleIconTest, FiveSidesWithBadgesFrom128)
{
    const auto images = BundleIconDecorator::renderIcon(square(Qt::red), square(Qt::blue), true);
    ASSERT_EQ(images.size(), 5u);
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int side = kBundleIconSides[i];
        EXPECT_EQ(images[i].size(), QSize(side, side));
        const QColor guest = pixelAt(images[i], BundleIconDecorator::guestBadgeRect(side).center());
        // The lock badge is 0.26 of the side wide, so 0.13 is its horizontal middle. Two pixels
        // below its top edge the sample falls on the disc, above the lock drawn in it.
        const QColor lock = pixelAt(images[i], BundleIconDecorator::lockBadgeRect(side).topLeft() + QPointF(side * 0.13, 2));
        if (side < 128) {
            EXPECT_EQ(guest, QColor(Qt::blue)) << side;
            EXPECT_EQ(lock, QColor(Qt::blue)) << side;
        } else {
            EXPECT_EQ(guest, QColor(Qt::red)) << side;
            EXPECT_GT(lock.lightness(), 200) << side;  // the white disc
        }
    }
    // The badge is 0.33 of the side with a margin of 0.02: for 128 that is 42.24 and 2.56, which
    // leaves 128 - 2.56 - 42.24 = 83.2 for x and y alike.
    EXPECT_EQ(BundleIconDecorator::guestBadgeRect(128), QRectF(83.2, 128 - 2.56 - 42.24, 42.24, 42.24));
    EXPECT_EQ(BundleIconDecorator::lockBadgeRect(512).width(), 133.12);
    // A VM's icon has no lock; without the application's icon the guest
    // icon fills every side.
    const auto vm = BundleIconDecorator::renderIcon(square(Qt::red), square(Qt::blue), false);
    // Index 2 is the 128 pixel bitmap, the smallest that carries badges.
    EXPECT_EQ(pixelAt(vm[2], BundleIconDecorator::lockBadgeRect(128).center()), QColor(Qt::blue));
    const auto alone = BundleIconDecorator::renderIcon(square(Qt::red), std::nullopt, true);
    // Even though a template is asked for, no lock is drawn when there is no base image.
    for (const auto& image : alone) EXPECT_EQ(pixelAt(image, BundleIconDecorator::lockBadgeRect(image.width()).center()), QColor(Qt::red));
}

TEST_F(BundleIconTest, AnIconIsSetOncePerSignatureAndMissingPathsArePruned)
{
    const auto vmBundle = bundle("Builder");
    auto vm = config(OSKind::linux, false);
    BundleIconDecorator::applyIcon(defaults, vm, vmBundle);
    // The old icon removed, the new one set.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0].second.empty());
    EXPECT_EQ(calls[1].second, (std::vector<int>{16, 32, 128, 256, 512}));
    BundleIconDecorator::applyIcon(defaults, vm, vmBundle);
    EXPECT_EQ(calls.size(), 2u);
    // The signature changes from "linux#vm#v1" to "linux#template#v1", so the icon is removed and
    // set again: two more calls, four in all.
    vm.isTemplate = true;
    BundleIconDecorator::applyIcon(defaults, vm, vmBundle);
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_EQ((*defaults.object(kAppliedIconsKey))[vmBundle.string()], "linux#template#v1");

    // Nothing at the path: neither set nor recorded.
    BundleIconDecorator::applyIcon(defaults, vm, home / "VMs" / "Gone.corvanevm");
    EXPECT_EQ(calls.size(), 4u);
    fs::remove_all(vmBundle);
    BundleIconDecorator::pruneMissingPaths(defaults);
    EXPECT_TRUE(defaults.object(kAppliedIconsKey)->empty());

    // A record holding something that isn't a text counts as empty.
    const auto other = bundle("Other");
    // The entry for this bundle already matches, yet the number beside it voids the whole record.
    // The icon is therefore set again (4 + 2 = 6 calls) and the record is written anew with this
    // one entry.
    defaults.setObject(kAppliedIconsKey, nlohmann::json{{other.string(), "linux#vm#v1"}, {"/x", 3}});
    BundleIconDecorator::applyIcon(defaults, config(OSKind::linux, false), other);
    EXPECT_EQ(calls.size(), 6u);
    EXPECT_EQ(defaults.object(kAppliedIconsKey)->size(), 1u);
}

TEST_F(BundleIconTest, APassReadsTheRecordOnceAndWritesItOnce)
{
    // An entry of a bundle that is gone, forgotten in the same write.
    defaults.setObject(kAppliedIconsKey, nlohmann::json{{(home / "VMs" / "Gone.corvanevm").string(), "linux#vm#v1"}});
    std::vector<LibraryRecord> records;
    for (int i = 0; i < 6; ++i) records.push_back(record("VM " + std::to_string(i), i % 2 ? OSKind::macOS : OSKind::linux));
    // The folder exists but the record no longer names it, so five of the six are decorated.
    records[5].bundlePath.reset();
    OpenCounter opens(defaults.file());
    BundleIconDecorator::Decorations decorations(defaults);
    const int writes = writesOf([&] {
        decorations.decorate(records);
        ASSERT_TRUE(finish(decorations));
    });
    EXPECT_EQ(writes, 1);
    // The read, and the store's own read before its write.
    EXPECT_LE(opens.take(), 2);
    // Each bundle's old icon removed and the new one set; none for the
    // record without a bundle.
    ASSERT_EQ(calls.size(), 10u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(calls[2 * i].first, *records[i].bundlePath);
        EXPECT_TRUE(calls[2 * i].second.empty());
        EXPECT_EQ(calls[2 * i + 1].second, (std::vector<int>{16, 32, 128, 256, 512}));
    }
    const auto applied = *defaults.object(kAppliedIconsKey);
    EXPECT_EQ(applied.size(), 5u);
    EXPECT_EQ(applied[*records[0].bundlePath], "linux#vm#v1");
    EXPECT_EQ(applied[*records[1].bundlePath], "macos#vm#v1");
}

// The same Decorations object is used throughout, because the record it keeps in memory is what
// spares the second pass from opening the file.
TEST_F(BundleIconTest, AReloadOfUnchangedVMsRendersReadsAndWritesNothing)
{
    std::vector<LibraryRecord> records;
    for (int i = 0; i < 4; ++i) records.push_back(record("VM " + std::to_string(i)));
    BundleIconDecorator::Decorations decorations(defaults);
    decorations.decorate(records);
    ASSERT_TRUE(finish(decorations));
    ASSERT_EQ(calls.size(), 8u);
    calls.clear();

    OpenCounter opens(defaults.file());
    EXPECT_EQ(writesOf([&] {
                  decorations.decorate(records);
                  ASSERT_TRUE(finish(decorations));
              }),
              0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(opens.take(), 0);

    // One VM made a template: only its icon is set again, in one write.
    records[2].config.isTemplate = true;
    EXPECT_EQ(writesOf([&] {
                  decorations.decorate(records);
                  ASSERT_TRUE(finish(decorations));
              }),
              1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, *records[2].bundlePath);
    EXPECT_EQ((*defaults.object(kAppliedIconsKey))[*records[2].bundlePath], "linux#template#v1");
}

TEST_F(BundleIconTest, NewBundlesAreDecoratedAFewAtATimeOnTheMainQueue)
{
    std::vector<LibraryRecord> records;
    for (int i = 0; i < 200; ++i) records.push_back(record("VM " + std::to_string(i)));
    BundleIconDecorator::Decorations decorations(defaults);
    decorations.decorate(records);
    // The pass returned before it had set every icon: the rest follows on
    // later turns of the main queue.
    EXPECT_TRUE(decorations.isDecorating());
    // Two calls per bundle make 400 for the full pass. The rest can't run until finish() runs the
    // main queue, so the comparison doesn't depend on timing.
    EXPECT_LT(calls.size(), 400u);
    ASSERT_TRUE(finish(decorations));
    EXPECT_EQ(calls.size(), 400u);
    EXPECT_EQ(defaults.object(kAppliedIconsKey)->size(), 200u);

    // A new pass while one is under way takes its place: the bundles it no
    // longer lists are left alone, the rest done once.
    calls.clear();
    defaults.remove(kAppliedIconsKey);
    // A new object is needed, as the first one still remembers all 200 signatures after the key is
    // removed.
    BundleIconDecorator::Decorations fresh(defaults);
    fresh.decorate(records);
    records.resize(50);
    fresh.decorate(records);
    ASSERT_TRUE(finish(fresh));
    // Bundles the first pass had already reached aren't done twice: 50 bundles at two calls each,
    // in the order of the records.
    ASSERT_EQ(calls.size(), 100u);
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(calls[2 * i + 1].first, *records[i].bundlePath);
    EXPECT_EQ(defaults.object(kAppliedIconsKey)->size(), 50u);
}

TEST_F(BundleIconTest, Screenshots)
{
    for (const bool isTemplate : {false, true}) {
        const auto guest = guestIconImage(isTemplate ? "macos" : "linux");
        ASSERT_TRUE(guest);
        const auto images = BundleIconDecorator::renderIcon(*guest, applicationIconImage(256), isTemplate);
        ASSERT_EQ(images.size(), 5u);
        // The five sides add up to 944, and six gaps of 10 around and between them give 1004. The
        // height is the largest side plus 10 above and below.
        QImage sheet(16 + 32 + 128 + 256 + 512 + 60, 532, QImage::Format_ARGB32_Premultiplied);
        for (const auto appearance : {Appearance::light, Appearance::dark}) {
            sheet.fill(ui::namedColour(ui::NamedColour::windowBackground, appearance));
            QPainter painter(&sheet);
            int x = 10;
            for (const auto& image : images) {
                // Aligns the bottom edges at 522, whatever the side.
                painter.drawImage(x, 522 - image.height(), image);
                x += image.width() + 10;
            }
            // Painting has to be over before the sheet is turned into a pixmap.
            painter.end();
            QLabel label;
            label.setPixmap(QPixmap::fromImage(sheet));
            label.resize(sheet.size());
            widget_testing::saveScreenshot(&label, "networks", isTemplate ? "bundle-icon-template" : "bundle-icon-vm",
                                           appearance);
        }
    }
}

}  // namespace
}  // namespace corvane::app
