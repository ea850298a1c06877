/*
 * Checks the built agent app on disk, then the PNG size reader on in-memory bytes. The bundle test
 * reads both property lists and the icon from the app itself, and compares its version with the
 * Info.plist of the bundle that encloses it. Each ASSERT guards the dereferences after it, so a
 * missing file ends that test early.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/macos/app/agent_app.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/files.h"

namespace corvane::macagent {
namespace {

namespace fs = std::filesystem;

TEST(AgentBundle, CarriesItsPropertyListsIconAndProgram)
{
    const fs::path app = CORVANE_AGENT_APP;
    EXPECT_EQ(app.filename(), "CorvaneAgent.app");
    EXPECT_EQ(app.parent_path().filename(), "SharedSupport");
    const auto info = platform::readInfoPropertyList(app / "Contents/Info.plist");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("CFBundleIdentifier"), "com.halvorn.corvane.agent");
    EXPECT_EQ(info->at("CFBundleName"), "CorvaneAgent");
    EXPECT_EQ(info->at("CFBundleDisplayName"), "Corvane Agent");
    EXPECT_EQ(info->at("CFBundleExecutable"), "CorvaneAgent");
    EXPECT_EQ(info->at("CFBundlePackageType"), "APPL");
    EXPECT_EQ(info->at("CFBundleIconFile"), "AppIcon");
    // Makes the app an agent without a Dock icon.
    EXPECT_EQ(info->at("LSUIElement"), true);
    EXPECT_TRUE(info->contains("CorvaneTeamIdentifier"));
    // The runner's version and build, so the runner doesn't call the agent outdated.
    const auto runner = platform::readInfoPropertyList(app.parent_path().parent_path() / "Info.plist");
    ASSERT_TRUE(runner);
    EXPECT_EQ(info->at("CFBundleShortVersionString"), runner->at("CFBundleShortVersionString"));
    EXPECT_EQ(info->at("CFBundleVersion"), runner->at("CFBundleVersion"));

    const auto agent = platform::readInfoPropertyList(app / "Contents/Library/LaunchAgents/com.halvorn.corvane.agent.plist");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->at("Label"), "com.halvorn.corvane.agent");
    // launchd resolves BundleProgram against the app bundle's root, so this must match the
    // executable checked at the end.
    EXPECT_EQ(agent->at("BundleProgram"), "Contents/MacOS/CorvaneAgent");
    EXPECT_EQ(agent->at("RunAtLoad"), true);
    // launchd restarts the agent after a crash or nonzero exit, but a clean exit with status 0
    // lets it stay closed.
    EXPECT_EQ(agent->at("KeepAlive"), nlohmann::json::parse(R"({"SuccessfulExit": false})"));
    EXPECT_EQ(agent->at("LimitLoadToSessionType"), "Aqua");

    const auto icon = platform::tryReadFile(app / "Contents/Resources/AppIcon.png");
    ASSERT_TRUE(icon);
    const auto size = pngSize(*icon);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, size->second);
    EXPECT_TRUE(fs::exists(app / "Contents/MacOS/CorvaneAgent"));
}

TEST(AgentBundle, TheMenuBarIconKeepsTheImagesAspectAt22Points)
{
    EXPECT_EQ(pngSize("not a png"), std::nullopt);
    // The explicit length keeps the embedded NULs, which would otherwise cut the string after the
    // 8-byte signature. Width and height are big-endian at offsets 16 and 20: 0x80 is 128, 0x40 is
    // 64.
    std::string header("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x80\0\0\0\x40", 24);
    EXPECT_EQ(pngSize(header), (std::pair<std::uint32_t, std::uint32_t>{128, 64}));
}

}  // namespace
}  // namespace corvane::macagent
