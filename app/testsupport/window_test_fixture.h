// For the widget tests of the application's own windows on the offscreen
// platform: the installed bundle's icons copied under the test's HOME, an
// empty library on its own defaults domain, and the scripted alert
// responder. The test program defines CORVANE_APP_RESOURCES and
// CORVANE_UI_ICONS_DIR (the application's resources and the platform's
// icons in the source tree).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/foundation/app_bundle.h"
#include "app/library/vm_library.h"
#include "app/library/vm_library_environment.h"
#include "app/viewkit/widgets/widget_test_support.h"
#include "base/uuid.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/models/alert.h"
#include "platform/ui/models/icons.h"
#include "platform/ui/qt_application.h"

namespace corvane::app::window_testing {

using widget_testing::saveScreenshot;
using widget_testing::settle;
using widget_testing::spinUntil;

// Each window is shown, and pictured, in both appearances.
inline constexpr ui::Appearance kAppearances[] = {ui::Appearance::light, ui::Appearance::dark};

// The n-th of a family of fixed ids.
inline UUID idNumber(int n)
{
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0x51;
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

class OffscreenWindowTest : public ::testing::Test {
protected:
    explicit OffscreenWindowTest(std::string defaultsDomain) : defaults_(std::move(defaultsDomain)) {}

    static void SetUpTestSuite() { widget_testing::prepareOffscreenApplication(); }
    static void TearDownTestSuite() { ui::destroyApplication(); }

    void SetUp() override
    {
        namespace fs = std::filesystem;
        const auto bundle = fs::path(std::getenv("HOME")) / "Corvane.app";
        const auto resources = bundle / "Contents" / "Resources";
        fs::create_directories(resources / "Icons");
        fs::copy_file(fs::path(CORVANE_APP_RESOURCES) / "AppIcon.svg", resources / "AppIcon.svg",
                      fs::copy_options::overwrite_existing);
        fs::copy(CORVANE_UI_ICONS_DIR, resources / "Icons",
                 fs::copy_options::overwrite_existing | fs::copy_options::recursive);
        app_bundle_testing::setMainBundlePath(bundle);
        ui::IconLibrary::setShared(ui::IconLibrary({resources / "Icons"}));
        VMLibrary::Environment environment;
        environment.defaults = &defaults_;
        environment.needsEULAAcceptance = [] { return false; };
        environment.after = [](double, std::function<void()>) {};
        library_ = std::make_unique<VMLibrary>(std::move(environment));
        responder_.install();
    }
    void TearDown() override
    {
        widget_testing::setAppearance(ui::Appearance::light);
        widget_testing::settle();
        library_.reset();
        app_bundle_testing::setMainBundlePath(std::nullopt);
    }

    platform::UserDefaults defaults_;
    std::unique_ptr<VMLibrary> library_;
    ui::ScriptedAlertResponder responder_;
};

}  // namespace corvane::app::window_testing
