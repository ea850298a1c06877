#include "app/networks/widgets/bundle_icon_decorator.h"

#include <filesystem>

#include <QPainter>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/viewkit/guest_icons.h"
#include "app/viewkit/widgets/guest_icon_images.h"
#include "app/viewkit/widgets/view_support.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/models/workspace.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using ui::Appearance;

QImage square(QColor colour, int side = 64)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(colour);
    return image;
}

QColor pixelAt(const QImage& image, QPointF point) { return image.pixelColor(point.toPoint()); }

struct BundleIconTest : ::testing::Test {
    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    platform::UserDefaults defaults{"com.halvorn.corvane.bundle-icon-test"};
    fs::path home = std::getenv("HOME");
    std::vector<std::pair<std::string, std::vector<int>>> calls;

    void SetUp() override
    {
        const auto resources = home / "Corvane.app" / "Contents" / "Resources";
        fs::create_directories(resources / "Icons");
        fs::copy_file(fs::path(CORVANE_APP_RESOURCES) / "AppIcon.svg", resources / "AppIcon.svg",
                      fs::copy_options::overwrite_existing);
        for (const char* name : {"macos", "linux"})
            fs::copy_file(fs::path(CORVANE_UI_ICONS_DIR) / (std::string(name) + ".svg"),
                          resources / "Icons" / (std::string(name) + ".svg"), fs::copy_options::overwrite_existing);
        app_bundle_testing::setMainBundlePath(home / "Corvane.app");
        ui::IconLibrary::setShared(ui::IconLibrary({CORVANE_UI_ICONS_DIR}));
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
        ui::setWorkspaceRecorder({});
        ui::IconLibrary::resetShared();
        app_bundle_testing::setMainBundlePath(std::nullopt);
        defaults.removeDomain();
    }
    fs::path bundle(const std::string& name)
    {
        const auto path = home / "VMs" / (name + ".corvanevm");
        fs::create_directories(path);
        return path;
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
        const QColor lock = pixelAt(images[i], BundleIconDecorator::lockBadgeRect(side).topLeft() + QPointF(side * 0.13, 2));
        if (side < 128) {
            EXPECT_EQ(guest, QColor(Qt::blue)) << side;
            EXPECT_EQ(lock, QColor(Qt::blue)) << side;
        } else {
            EXPECT_EQ(guest, QColor(Qt::red)) << side;
            EXPECT_GT(lock.lightness(), 200) << side;  // the white disc
        }
    }
    EXPECT_EQ(BundleIconDecorator::guestBadgeRect(128), QRectF(83.2, 128 - 2.56 - 42.24, 42.24, 42.24));
    EXPECT_EQ(BundleIconDecorator::lockBadgeRect(512).width(), 133.12);
    // A VM's icon has no lock; without the application's icon the guest
    // icon fills every side.
    const auto vm = BundleIconDecorator::renderIcon(square(Qt::red), square(Qt::blue), false);
    EXPECT_EQ(pixelAt(vm[2], BundleIconDecorator::lockBadgeRect(128).center()), QColor(Qt::blue));
    const auto alone = BundleIconDecorator::renderIcon(square(Qt::red), std::nullopt, true);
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
    defaults.setObject(kAppliedIconsKey, nlohmann::json{{other.string(), "linux#vm#v1"}, {"/x", 3}});
    BundleIconDecorator::applyIcon(defaults, config(OSKind::linux, false), other);
    EXPECT_EQ(calls.size(), 6u);
    EXPECT_EQ(defaults.object(kAppliedIconsKey)->size(), 1u);
}

TEST_F(BundleIconTest, Screenshots)
{
    for (const bool isTemplate : {false, true}) {
        const auto guest = guestIconImage(isTemplate ? "macos" : "linux");
        ASSERT_TRUE(guest);
        const auto images = BundleIconDecorator::renderIcon(*guest, applicationIconImage(256), isTemplate);
        ASSERT_EQ(images.size(), 5u);
        QImage sheet(16 + 32 + 128 + 256 + 512 + 60, 532, QImage::Format_ARGB32_Premultiplied);
        for (const auto appearance : {Appearance::light, Appearance::dark}) {
            sheet.fill(ui::namedColour(ui::NamedColour::windowBackground, appearance));
            QPainter painter(&sheet);
            int x = 10;
            for (const auto& image : images) {
                painter.drawImage(x, 522 - image.height(), image);
                x += image.width() + 10;
            }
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
