// Corvane's menu entry: its files, its text, that desktop-file-validate takes
// it, that its Exec starts the installed tree, and that removal takes exactly
// its files.
#include <sys/stat.h>

#include <fstream>
#include <set>

#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/testsupport/desktop_session.h"
#include "platform/ui/desktop_icons.h"
#include "platform/ui/models/desktop_entry.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

// A tree of the test's own whose Corvane notes that it ran, in a folder
// whose name needs the Exec line's quoting.
class DesktopEntryTest : public ::testing::Test {
protected:
    // Runs before each test. Every test of the fixture uses the same folder under HOME, so two of
    // them running at once with one HOME would remove each other's files.
    void SetUp() override
    {
        root_ = fs::path(std::getenv("HOME")) / "desktop-entry-test";
        // A run that was cut short leaves its tree behind, and an old `started` file would let the
        // Exec test pass without anything having run.
        fs::remove_all(root_);
        // The space, dollar sign, double quotes and backquotes all mean something to a shell, so
        // an Exec line that misses the quoting of one of them doesn't reach this path.
        bundle_ = root_ / "My $VMs \"and\" `more`" / "Corvane.app";
        data_ = root_ / "data";
        fs::create_directories(bundle_ / "Contents" / "MacOS");
        fs::create_directories(bundle_ / "Contents" / "Resources");
        platform::writeFileAtomically(bundle_ / "Contents" / "Resources" / "AppIcon.svg",
                                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
                                      "<rect x=\"8\" y=\"8\" width=\"48\" height=\"48\" fill=\"#3070f0\"/></svg>");
        const fs::path corvane = bundle_ / "Contents" / "MacOS" / "Corvane";
        platform::writeFileAtomically(corvane, "#!/bin/sh\necho started > \"$(dirname \"$0\")/started\"\n", 0755);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Gives the raw text after `key=`, with the file's escapes still in it. `rfind` at position 0
    // looks at the line's start alone, so "Exec" doesn't match "TryExec=". A missing file or key
    // gives an empty string.
    std::string entryLine(const std::string& key)
    {
        std::ifstream file(desktopEntryPath(data_));
        std::string line;
        while (std::getline(file, line))
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        return {};
    }

    fs::path root_, bundle_, data_;
};

TEST_F(DesktopEntryTest, InstallsTheEntryAndTheIconInEveryHicolorSize)
{
    installDesktopEntry(bundle_, data_);
    for (const auto& file : desktopEntryFiles(data_)) EXPECT_TRUE(fs::is_regular_file(file)) << file;
    EXPECT_EQ(desktopEntryPath(data_), data_ / "applications" / "com.halvorn.corvane.desktop");
    EXPECT_EQ(desktopIconPath(data_, 48), data_ / "icons/hicolor/48x48/apps/com.halvorn.corvane.png");
    // The sizes are written out, so one dropped from kDesktopIconSizes fails here. The rectangle
    // spans 8 to 56 of the drawing's 64 units, so the centre lies within it: at side 16, pixel 8
    // stands for unit 32.
    for (const int side : {16, 24, 32, 48, 64, 128, 256, 512}) {
        const QImage image(QString::fromStdString(desktopIconPath(data_, side).string()));
        ASSERT_FALSE(image.isNull()) << side;
        EXPECT_EQ(image.width(), side);
        EXPECT_EQ(image.height(), side);
        // The drawing is there, not a blank square.
        EXPECT_GT(image.pixelColor(side / 2, side / 2).alpha(), 200);
    }
    EXPECT_EQ(entryLine("Name"), "Corvane");
    EXPECT_EQ(entryLine("Icon"), "com.halvorn.corvane");
    EXPECT_EQ(entryLine("Categories"), "System;Emulator;");
    EXPECT_EQ(entryLine("Type"), "Application");
}

TEST_F(DesktopEntryTest, DesktopFileValidateTakesTheEntry)
{
    if (!testing::hasProgram("desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-validate is not installed (package desktop-file-utils)";
    installDesktopEntry(bundle_, data_);
    QProcess validate;
    // Messages may come on either output; merged, one readAll() gets them all.
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start("desktop-file-validate", {QString::fromStdString(desktopEntryPath(data_).string())});
    // False when the program couldn't be started, as well as after 60 seconds.
    ASSERT_TRUE(validate.waitForFinished(60'000));
    const std::string output = validate.readAll().toStdString();
    EXPECT_EQ(validate.exitCode(), 0) << output;
    // Hints are fine; errors and warnings are not.
    EXPECT_EQ(output.find("error"), std::string::npos) << output;
    EXPECT_EQ(output.find("warning"), std::string::npos) << output;
}

TEST_F(DesktopEntryTest, ItsExecStartsTheInstalledTree)
{
    installDesktopEntry(bundle_, data_);
    // The string value's escapes undone; what remains is the Exec line's own
    // quoting, which a POSIX shell reads the same way.
    std::string exec;
    const std::string value = entryLine("Exec");
    // Each backslash is dropped and the character after it kept: `\\$` becomes `\$`, which the
    // shell reads within double quotes as a plain dollar sign. A backslash at the very end stays.
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) exec.push_back(value[++i]);
        else exec.push_back(value[i]);
    }
    // A shell given an empty command exits with 0, so a missing Exec line has to be caught before
    // it.
    ASSERT_FALSE(exec.empty());
    QProcess shell;
    shell.start("/bin/sh", {"-c", QString::fromStdString(exec)});
    ASSERT_TRUE(shell.waitForFinished(60'000));
    EXPECT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    EXPECT_EQ(platform::tryReadFile(bundle_ / "Contents" / "MacOS" / "started"), "started\n");
    // TryExec carries the bare path, without the quoting that Exec needs.
    EXPECT_EQ(entryLine("TryExec"), (bundle_ / "Contents" / "MacOS" / "Corvane").string());
}

TEST_F(DesktopEntryTest, RemovalTakesExactlyItsFiles)
{
    installDesktopEntry(bundle_, data_);
    // Neighbours in the same folders as the entry and its 48-pixel icon: a removal that took whole
    // folders would take these too.
    const fs::path other = data_ / "applications" / "other.desktop";
    const fs::path otherIcon = data_ / "icons/hicolor/48x48/apps/other.png";
    platform::writeFileAtomically(other, "[Desktop Entry]\n");
    platform::writeFileAtomically(otherIcon, "png");
    removeDesktopEntry(data_);
    for (const auto& file : desktopEntryFiles(data_)) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(fs::exists(otherIcon));
    // Removing what is gone already is no failure.
    EXPECT_NO_THROW(removeDesktopEntry(data_));
}

TEST(DesktopEntryText, RefusesPathsNoExecLineCarries)
{
    EXPECT_THROW(desktopEntryText("Corvane.app/Contents/MacOS/Corvane"), DesktopEntryError);
    // A line break would end the Exec value, and the rest of the path would be read as a group and
    // a key of its own.
    EXPECT_THROW(desktopEntryText("/opt/Corvane\n[Desktop Action x]\nExec=/bin/evil"), DesktopEntryError);
    EXPECT_THROW(desktopEntryText(std::string("/opt/Cor\tvane")), DesktopEntryError);
    // A percent sign is written as the literal field code.
    const std::string text = desktopEntryText("/opt/100%/Corvane");
    EXPECT_NE(text.find("Exec=\"/opt/100%%/Corvane\"\n"), std::string::npos) << text;
}

TEST(DesktopEntryText, TheDataFolderIsXdgDataHomeWhenAbsolute)
{
    const char* saved = std::getenv("XDG_DATA_HOME");
    // Copied before the first setenv, which may invalidate the pointer getenv gave; afterwards
    // `saved` only tells whether the variable was set.
    const std::string previous = saved ? saved : "";
    ::setenv("XDG_DATA_HOME", "/tmp/some-data", 1);
    EXPECT_EQ(userDataFolder(), fs::path("/tmp/some-data"));
    ::setenv("XDG_DATA_HOME", "relative/data", 1);
    // A relative value is passed over as if the variable were unset.
    EXPECT_EQ(userDataFolder(), fs::path(std::getenv("HOME")) / ".local" / "share");
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(userDataFolder(), fs::path(std::getenv("HOME")) / ".local" / "share");
    if (saved) ::setenv("XDG_DATA_HOME", previous.c_str(), 1);
}

}  // namespace
}  // namespace corvane::ui
