#include "platform/ui/models/icons.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/testsupport/temp_home.h"

namespace corvane::ui {
namespace {

namespace fs = std::filesystem;

void writeIcon(const fs::path& file)
{
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
}

// An application bundle keeps its interface symbols in Symbols and its guest
// icons in Icons; a runner bundle has only Icons. The bundle's library finds
// a symbol in either, Symbols first.
TEST(BundleIconLibrary, LooksInTheSymbolsFolderThenInTheIconsFolder)
{
    const corvane::testing::TempDir folder;
    const fs::path application = folder.path() / "Corvane.app";
    writeIcon(symbolsFolder(application) / "arrow.clockwise.svg");
    writeIcon(symbolsFolder(application) / "linux.svg");
    writeIcon(iconsFolder(application) / "linux.svg");
    writeIcon(iconsFolder(application) / "ubuntu.svg");
    EXPECT_EQ(symbolsFolder(application), application / "Contents/Resources/Symbols");
    EXPECT_EQ(iconsFolder(application), application / "Contents/Resources/Icons");

    const IconLibrary library = bundleIconLibrary(application);
    EXPECT_EQ(library.file("arrow.clockwise"), symbolsFolder(application) / "arrow.clockwise.svg");
    EXPECT_EQ(library.file("linux"), symbolsFolder(application) / "linux.svg");
    EXPECT_EQ(library.file("ubuntu"), iconsFolder(application) / "ubuntu.svg");
    EXPECT_EQ(library.file("cpu"), std::nullopt);

    const fs::path runner = folder.path() / "CorvaneVMRunner.app";
    writeIcon(iconsFolder(runner) / "pause.fill.svg");
    EXPECT_EQ(bundleIconLibrary(runner).file("pause.fill"), iconsFolder(runner) / "pause.fill.svg");
}

}  // namespace
}  // namespace corvane::ui
