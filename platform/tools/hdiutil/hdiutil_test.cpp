/*
 * Builds small disc images from staged folders and reads them back with HybridDisc to check volume
 * names, the entries each view shows and file contents. Most tests call the parser and makeHybrid
 * directly through build; the last runs the built hdiutil program and checks its exit status and
 * output. Each test stages its files in its own TempDir, so they share no files and can run in any
 * order.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/foundation/files.h"
#include "platform/foundation/tools.h"
#include "platform/testsupport/temp_home.h"
#include "platform/tools/hdiutil/hybrid_disc.h"
#include "platform/tools/hdiutil/make_hybrid.h"

namespace corvane::tools {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the caller builds an image.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> names(const std::vector<DiscEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry.name);
    // Sorted so that a comparison doesn't depend on the order of entries on the disc. The order is
    // by byte, so expected lists put "." before capitals and capitals before small letters.
    std::sort(out.begin(), out.end());
    return out;
}

// Finds the output file from the value after "-o" in the same arguments it built with. Without
// "-o" it would return an empty string; errors from parsing or building pass through as
// exceptions.
std::string build(const std::vector<std::string>& arguments) {
    makeHybrid(parseMakeHybridArguments(arguments));
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-o") return platform::readFile(arguments[i + 1]);
    return {};
}

// The result points into the caller's vector, so keep that vector in a variable for as long as the
// pointer is used.
const DiscEntry* find(const std::vector<DiscEntry>& entries, const std::string& name) {
    for (const auto& entry : entries)
        if (entry.name == name) return &entry;
    return nullptr;
}

TEST(MakeHybrid, SeedFormHasBothVolumeNamesAndTheFilesAndIsDeterministic) {
    TempDir dir;
    std::string first;
    for (int round = 0; round < 2; ++round) {
        // Each round has its own staging folder and output name, so neither path may leak into the
        // bytes either.
        const fs::path staging = dir.path() / ("staging" + std::to_string(round));
        writeText(staging / "meta-data", "instance-id: \"i-1\"\n");
        writeText(staging / "user-data", "#cloud-config\n");
        if (round == 1) ::sleep(1);  // other file times must not change the bytes
        const std::string bytes = build({"-iso", "-joliet", "-iso-volume-name", "CIDATA", "-joliet-volume-name",
                                         "CIDATA", "-o", (dir.path() / ("out" + std::to_string(round))).string(),
                                         staging.string()});
        // The first round only records its bytes; the second compares against them.
        if (round == 0) {
            first = bytes;
            continue;
        }
        EXPECT_EQ(bytes, first);
    }
    HybridDisc disc(first);
    EXPECT_EQ(disc.isoVolumeName(), "CIDATA");
    EXPECT_EQ(disc.jolietVolumeName(), "CIDATA");
    EXPECT_FALSE(disc.hasHFS());
    const auto joliet = disc.jolietEntries();
    EXPECT_EQ(names(joliet), (std::vector<std::string>{"meta-data", "user-data"}));
    // An ASSERT, not an EXPECT, because the next line dereferences the result.
    ASSERT_NE(find(joliet, "meta-data"), nullptr);
    EXPECT_EQ(disc.contents(*find(joliet, "meta-data")), "instance-id: \"i-1\"\n");
    // ISO 9660 discs are made of 2048-byte sectors, so a whole image ends on a sector boundary.
    EXPECT_EQ(first.size() % 2048, 0u);
}

// Five entries are staged at the top. The two Linux ones are hidden from HFS and Applications from
// ISO and Joliet, so HFS should show three and each of the others four.
TEST(MakeHybrid, ToolsFormNamesEachViewAndHidesEntriesPerView) {
    TempDir dir;
    const fs::path staging = dir.path() / "staging";
    writeText(staging / "CorvaneAgent.app" / "Contents" / "MacOS" / "CorvaneAgent", "agent");
    writeText(staging / "CorvaneGuestLinux" / "install.sh", "#!/bin/sh\n");
    writeText(staging / "install-linux.sh", "#!/bin/sh\n");
    writeText(staging / ".CorvaneAgent.digest", std::string(64, 'a'));
    // The link's target needn't exist on the machine running the test.
    fs::create_symlink("/Applications", staging / "Applications");
    const std::string bytes = build({"-iso", "-joliet", "-iso-volume-name", "CORVANE_AGENT", "-joliet-volume-name",
                                     "CORVANE_AGENT", "-hfs", "-hfs-volume-name", "Corvane Agent", "-hfs-openfolder",
                                     staging.string(), "-hide-hfs", (staging / "CorvaneGuestLinux").string(),
                                     "-hide-hfs", (staging / "install-linux.sh").string(), "-hide-iso",
                                     (staging / "Applications").string(), "-hide-joliet",
                                     (staging / "Applications").string(), "-o", (dir.path() / "out.iso").string(),
                                     staging.string()});
    HybridDisc disc(bytes);
    EXPECT_EQ(disc.isoVolumeName(), "CORVANE_AGENT");
    EXPECT_EQ(disc.jolietVolumeName(), "CORVANE_AGENT");
    EXPECT_EQ(disc.hfsVolumeName(), "Corvane Agent");
    // 2 is the catalog ID of an HFS root folder, and -hfs-openfolder names the staging folder,
    // which becomes the root.
    EXPECT_EQ(disc.hfsOpenFolderID(), 2u);
    auto hfs = disc.hfsRootNames();
    std::sort(hfs.begin(), hfs.end());
    EXPECT_EQ(hfs, (std::vector<std::string>{".CorvaneAgent.digest", "Applications", "CorvaneAgent.app"}));
    EXPECT_EQ(names(disc.jolietEntries()), (std::vector<std::string>{".CorvaneAgent.digest", "CorvaneAgent.app",
                                                                      "CorvaneGuestLinux", "install-linux.sh"}));
    const auto iso = names(disc.isoEntries());
    EXPECT_EQ(iso.size(), 4u);
    // The ISO view holds the name in capitals, while the Joliet view above keeps its case.
    EXPECT_TRUE(std::find(iso.begin(), iso.end(), "CORVANEGUESTLINUX") != iso.end());
    // Hiding the folder from HFS must not empty it in the Joliet view.
    EXPECT_EQ(names(disc.jolietEntries("CorvaneGuestLinux")), (std::vector<std::string>{"install.sh"}));
}

TEST(MakeHybrid, RefusesWhatItDoesNotKnow) {
    TempDir dir;
    fs::create_directories(dir.path() / "src");
    const std::vector<std::vector<std::string>> bad = {
        {"-iso", "-o", (dir.path() / "x.iso").string()},                         // no source
        {"-iso", (dir.path() / "src").string()},                                 // no output
        {"-udf", "-o", (dir.path() / "x.iso").string(), (dir.path() / "src").string()},  // unknown option
        {"-iso", "-o"},                                                          // missing value
    };
    // Only the parser is called, so these must be refused before anything is built.
    for (const auto& arguments : bad) EXPECT_THROW(parseMakeHybridArguments(arguments), std::runtime_error);
    // The hidden path lies outside the source folder. Going through build accepts a refusal from
    // either the parser or the writer.
    EXPECT_THROW(build({"-iso", "-hide-iso", "/elsewhere", "-o", (dir.path() / "x.iso").string(),
                        (dir.path() / "src").string()}),
                 std::runtime_error);
}

TEST(MakeHybrid, TheProgramPrintsNothingOnSuccessAndOneLineOnFailure) {
    testing::TempHome home;
    const fs::path program = testing::builtAppBundle() / "Contents" / "Resources" / "platform-tools" / "hdiutil";
    // Stops the test here if the program isn't in the bundle, rather than failing on each later
    // check.
    ASSERT_TRUE(fs::exists(program)) << program;
    TempDir dir;
    writeText(dir.path() / "src" / "meta-data", "x");
    auto ok = platform::runProcess(program, {"makehybrid", "-iso", "-joliet", "-iso-volume-name", "CIDATA",
                                             "-o", (dir.path() / "a.iso").string(), (dir.path() / "src").string()});
    EXPECT_EQ(ok.exitStatus, 0);
    EXPECT_EQ(ok.standardOutput, "");
    EXPECT_EQ(ok.standardError, "");
    // One case for each way to fail: a verb the program doesn't offer, and an option that makes
    // the parser throw.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"attach", "x"}, std::vector<std::string>{"makehybrid", "-bogus"}}) {
        auto failed = platform::runProcess(program, arguments);
        EXPECT_EQ(failed.exitStatus, 1);
        // Counting line feeds checks that the error is one finished line, whatever its wording.
        EXPECT_EQ(std::count(failed.standardError.begin(), failed.standardError.end(), '\n'), 1);
    }
}

}  // namespace
}  // namespace corvane::tools
